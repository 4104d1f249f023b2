#include "support/fake_http_transport.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/httpclient/http_redirect.hpp"

namespace brivel::testsupport {

using platform::Fail;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Result;

void FakeHttpTransport::SetDefault(Responder responder) {
  std::lock_guard lock(mu_);
  default_ = std::move(responder);
}

void FakeHttpTransport::Enqueue(Responder responder) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(responder));
}

void FakeHttpTransport::EnqueueResponse(int status, std::string body,
                                        platform::HttpHeaders headers) {
  Enqueue([status, body = std::move(body),
           headers = std::move(headers)](const HttpRequest&) -> Result<HttpResponse> {
    HttpResponse response;
    response.status = status;
    response.headers = headers;
    response.body = body;
    return response;
  });
}

Result<HttpResponse> FakeHttpTransport::Do(const platform::Context& ctx,
                                           const HttpRequest& request) {
  return platform::http_internal::DoWithRedirects(
      ctx, request, [this](const HttpRequest& hop) -> Result<HttpResponse> {
        Responder responder;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(hop);
          if (next_ < queue_.size()) {
            responder = std::move(queue_[next_++]);
          } else {
            responder = default_;
          }
        }
        // Outside the lock: a responder may look at the recorded requests.
        if (!responder) {
          return Fail(fmt::format("fake transport: no response scripted for {} {}",
                                  hop.method.empty() ? "GET" : hop.method, hop.url));
        }
        auto response = responder(hop);
        if (response && response->body.size() > hop.max_response_bytes) {
          response->body.resize(hop.max_response_bytes);
          response->body_truncated = true;
        }
        return response;
      });
}

std::vector<HttpRequest> FakeHttpTransport::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpTransport::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace brivel::testsupport
