// The answer when a request's change was stored but a step after it failed.
#include "api/response/response.hpp"
#include "api/server.hpp"
#include "apperror/apperror.hpp"

namespace brivel::api {

std::optional<ServerResponse> AfterStoredChange(const Server& s, const Context& ctx,
                                                const platform::Status& step,
                                                std::string_view stored) {
  if (step) return std::nullopt;
  // The step's own kind decides the status; the detail says what stands.
  const platform::Error& cause = step.error();
  const platform::Error err = apperror::New(apperror::KindOf(cause), cause.Wrap(stored));
  const std::string request_id = middleware::RequestIDFromContext(ctx);
  s.Deps().logger.Error("API request failed after its change was stored",
                        {{"request_id", request_id}, {"error", err}});
  ServerResponse out;
  response::WriteApplicationErrorWithDetail(out, err, request_id,
                                            ctx.Value<SessionKey>() != nullptr);
  return out;
}

}  // namespace brivel::api
