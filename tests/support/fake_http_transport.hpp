// An in-memory HTTP transport for tests: records requests and answers each
// with the next scripted handler.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/http.hpp"
#include "platform/httpclient/http_client.hpp"

namespace brivel::testsupport {

// Behaves like the real client above the wire: redirects go through the
// request's policy (each hop is a recorded request), bodies beyond
// max_response_bytes are cut and marked truncated, the response's url is the
// request's, a done context fails the call with its error without recording
// anything, and every error (a responder's too) reads `Get "url": <cause>`.
class FakeHttpTransport final : public platform::HttpClient {
 public:
  using Responder =
      std::function<platform::Result<platform::HttpResponse>(const platform::HttpRequest&)>;

  // Answers every request with `responder` (after the queued ones run out).
  void SetDefault(Responder responder);
  // Answers the next request with `responder`. With no responder left and no
  // default, a request fails with "fake transport: no response scripted for
  // <METHOD> <url>".
  void Enqueue(Responder responder);
  // Answers the next request with this status and body.
  void EnqueueResponse(int status, std::string body, platform::HttpHeaders headers = {});

  platform::Result<platform::HttpResponse> Do(const platform::Context& ctx,
                                              const platform::HttpRequest& request) override;

  // Copies of every request seen, in order.
  [[nodiscard]] std::vector<platform::HttpRequest> Requests() const;
  void ClearRequests();

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<Responder> queue_;
  std::size_t next_ = 0;
  Responder default_;
  std::vector<platform::HttpRequest> requests_;
};

}  // namespace brivel::testsupport
