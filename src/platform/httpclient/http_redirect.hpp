// The part of an HTTP call above the wire: redirects handed to the request's
// policy, and errors that name the method and the URL before the cause.
// Internal to the HTTP client package; the tests' fake transport uses it too,
// so that it behaves like the libcurl client above the wire.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/httpclient/http_client.hpp"

namespace brivel::platform::http_internal {

// Sends one request over the wire. A failure is the bare cause; the caller
// adds the method and URL.
using SendFunc = std::function<Result<HttpResponse>(const HttpRequest&)>;

// Sends `request` and, while the answer is a redirect that the request's
// policy accepts, the next hop (at most 10 hops). Sets the response's url.
Result<HttpResponse> DoWithRedirects(const Context& ctx, const HttpRequest& request,
                                     const SendFunc& send);

// The URL as error texts show it: without query and fragment (they may carry
// secrets), a password replaced by "***".
std::string UrlForError(std::string_view url);

// "GET" -> "Get", as in error texts.
std::string MethodForError(std::string_view method);

}  // namespace brivel::platform::http_internal
