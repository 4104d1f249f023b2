// The answer when a request's change was stored but a step after it failed.
#include "api/response/response.hpp"
#include "api/server.hpp"
#include "apperror/apperror.hpp"

namespace brivel::api {

ServerResponse StoredChangeIncomplete(const Server& s, const Context& ctx, std::string_view stored,
                                      const platform::Error& err) {
  // The step's own kind decides the status; the detail says what stands.
  const platform::Error described =
      apperror::New(apperror::KindOf(err), err.Wrap(std::string(stored)));
  const std::string request_id = middleware::RequestIDFromContext(ctx);
  s.Deps().logger.Error("API request stored a change but a later step failed",
                        {{"request_id", request_id}, {"error", described}});
  ServerResponse out;
  response::WriteApplicationErrorWithDetail(out, described, request_id,
                                            ctx.Value<SessionKey>() != nullptr);
  return out;
}

std::optional<ServerResponse> AfterStoredChange(const Server& s, const Context& ctx,
                                                const platform::Status& step,
                                                std::string_view stored) {
  if (step) return std::nullopt;
  return StoredChangeIncomplete(s, ctx, stored, step.error());
}

}  // namespace brivel::api
