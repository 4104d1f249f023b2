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

std::optional<ServerResponse> Reported(const Server& s, const Context& ctx,
                                       const audit::ChangeReport& report) {
  for (const platform::Error& failed : report.audit_failures) s.Audit(ctx, platform::Fail(failed));
  if (!report.incomplete) return std::nullopt;
  return StoredChangeIncomplete(s, ctx, report.incomplete->stored, report.incomplete->error);
}

}  // namespace brivel::api
