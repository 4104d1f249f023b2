// Values read from a request's query string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/encoding/url.hpp"
#include "platform/httpserver/http_server.hpp"

namespace brivel::api {

// The decoded query parameters of a request; a malformed escape is the
// "validation" error "invalid query string".
platform::Result<platform::QueryValues> QueryOf(const platform::ServerRequest& request);

// The first value of parameter `name`; empty when it is absent.
std::string QueryValue(const platform::QueryValues& query, std::string_view name);

// A whole decimal integer: an optional sign and digits only, within int64.
// Anything else (empty, spaces, trailing text, overflow) is nothing, so that
// callers answer with their own message rather than a parser's.
std::optional<std::int64_t> ParseDecimalInt(std::string_view text);

}  // namespace brivel::api
