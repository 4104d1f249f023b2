// Outgoing HTTP: an interface every component uses, so tests can swap the
// transport and decorators (debug logging) can wrap it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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
  // Errors read like `Get "https://host/path": <cause>` (the URL without its
  // query, a password in it replaced by "***"); when the context ended, the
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

// An in-memory transport for tests: records requests and answers each with
// the next scripted handler. It behaves like the real client above the wire:
// redirects go through the request's policy (each hop is a recorded request),
// bodies beyond max_response_bytes are cut and marked truncated, the
// response's url is the request's, a done context fails the call with its
// error without recording anything, and every error (a responder's too) reads
// `Get "url": <cause>`.
class FakeHttpTransport final : public HttpClient {
 public:
  using Responder = std::function<Result<HttpResponse>(const HttpRequest&)>;

  // Answers every request with `responder` (after the queued ones run out).
  void SetDefault(Responder responder);
  // Answers the next request with `responder`. With no responder left and no
  // default, a request fails with "fake transport: no response scripted for
  // <METHOD> <url>".
  void Enqueue(Responder responder);
  // Answers the next request with this status and body.
  void EnqueueResponse(int status, std::string body, HttpHeaders headers = {});

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override;

  // Copies of every request seen, in order.
  [[nodiscard]] std::vector<HttpRequest> Requests() const;
  void ClearRequests();

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<Responder> queue_;
  std::size_t next_ = 0;
  Responder default_;
  std::vector<HttpRequest> requests_;
};

}  // namespace brivel::platform
