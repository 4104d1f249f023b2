// Debug logging of outgoing HTTP requests, with secrets redacted.
#include <memory>
#include <string>

#include "logging/handlers.hpp"
#include "logging/logging.hpp"

namespace brivel::logging {

namespace {

// Request bodies are logged up to this many bytes.
constexpr std::size_t kMaxLoggedBodyBytes = 64 * 1024;

// Wraps another client: the request goes to the base exactly as it came and the base's result is
// returned as is, so logging is only a side effect.
class DebugRoundTripper final : public platform::HttpClient {
 public:
  DebugRoundTripper(std::shared_ptr<platform::HttpClient> base, Logger logger)
      : base_(std::move(base)), logger_(std::move(logger)) {}

  platform::Result<platform::HttpResponse> Do(const platform::Context& ctx,
                                              const platform::HttpRequest& request) override {
    // A null base is accepted at construction and turns into a failed Result here, before anything
    // is logged.
    if (!base_) return platform::Fail("debug round tripper base transport is missing");
    // Asked once per call, so the response line is attempted exactly when the request line was.
    // The redacted URL built for the first is reused in the second.
    const bool debug = logger_.Enabled(platform::LogLevel::Debug);
    std::string url;
    if (debug) {
      url = RedactUrl(request.url);
      // The request keeps its own body; only a bounded copy is looked at.
      const std::string_view body = std::string_view(request.body).substr(0, kMaxLoggedBodyBytes);
      // The cut comes before redaction, so a JSON secret may arrive without its closing quote; the
      // patterns in RedactFormBody mask such a value up to the end of the text.
      logger_.Debug("HTTP request", {{"operation", "http.request"},
                                     {"method", request.method},
                                     {"url", url},
                                     {"body", RedactFormBody(body)}});
    }
    auto result = base_->Do(ctx, request);
    if (debug) {
      if (result) {
        logger_.Debug("HTTP response", {{"operation", "http.response"},
                                        {"method", request.method},
                                        {"url", url},
                                        {"status", result->status}});
      } else {
        // A failed call has no status to show, so the error takes its place under its own key.
        logger_.Debug("HTTP response", {{"operation", "http.response"},
                                        {"method", request.method},
                                        {"url", url},
                                        {"error", result.error()}});
      }
    }
    return result;
  }

 private:
  std::shared_ptr<platform::HttpClient> base_;
  Logger logger_;
};

}  // namespace

std::shared_ptr<platform::HttpClient> NewDebugRoundTripper(
    std::shared_ptr<platform::HttpClient> base, Logger logger) {
  return std::make_shared<DebugRoundTripper>(std::move(base), std::move(logger));
}

}  // namespace brivel::logging
