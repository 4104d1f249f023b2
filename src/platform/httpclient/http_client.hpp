// Outgoing HTTP: an interface every component uses, so tests can swap the
// transport and decorators (debug logging) can wrap it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/http.hpp"

namespace brivel::platform {

enum class IpFamily { kAny, kV4Only, kV6Only };

// Transport failures a caller may want to retry, recognised with Error::Is
// anywhere in the chain of an error that Do returns.
//
// The call's own time-out passed (the context's deadline yields
// DeadlineExceeded() instead).
const Error& HttpTimeout();
// The peer reset the connection while sending or receiving.
const Error& HttpConnectionReset();
// The connection closed before a complete answer arrived.
const Error& HttpUnexpectedEof();

struct HttpRequest;

// Decides whether a redirect may be followed: gets the next request (already
// resolved against the current URL) and the requests made so far. An error
// stops the call with that error. Without a policy, redirects are not
// followed and the 3xx answer is returned as it is.
using RedirectPolicy =
    std::function<Status(const HttpRequest& next, const std::vector<HttpRequest>& via)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Bytes of the answer's body to keep at most; more marks the response
  // `body_truncated` and stops the transfer.
  std::size_t max_response_bytes = 10 * 1024 * 1024;
  // Overall time-out of this call, redirects included; without one the
  // client's default applies. Zero or less means none. The context's
  // deadline applies as well.
  std::optional<std::chrono::milliseconds> timeout;
  IpFamily ip_family = IpFamily::kAny;
  RedirectPolicy redirect_policy;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  bool body_truncated = false;  // the answer was longer than max_response_bytes
  std::string url;              // the URL that answered (after redirects)
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request. Transport failures (DNS, connect, TLS, time-out,
  // cancellation) are errors; any HTTP status is a response.
  // An error names the method and the URL (without its query, a password in
  // it replaced by "***"), then the cause; when the context ended, the
  // chain holds Cancelled() or DeadlineExceeded().
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) = 0;
};

struct CurlHttpClientOptions {
  // Applies to every request without a time-out of its own (zero: none).
  std::chrono::milliseconds default_timeout{15000};
  // CA bundle; empty means SSL_CERT_FILE / SSL_CERT_DIR from the environment
  // when set, else the system default.
  std::string ca_file;
  std::string ca_dir;
};

// The real client over libcurl: DNS and TLS sessions shared by every call,
// idle connections kept for reuse, safe for concurrent calls. TLS peers and
// host names are always verified; only http and https are spoken.
std::shared_ptr<HttpClient> NewCurlHttpClient(CurlHttpClientOptions options = {});

}  // namespace brivel::platform
