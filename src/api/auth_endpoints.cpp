// Set-up, sign-in and sign-out, the CSRF token, password change, and the
// health probes.
#include <ctime>

#include "api/server.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/time_text.hpp"
#include "platform/encoding/netaddr.hpp"

namespace brivel::api {
namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(platform::Time t) {
  // The date form has no fraction of a second, so it is dropped: 15:04:05.900 becomes 15:04:05.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  // gmtime_r fills the local tm, whereas gmtime would use static storage shared between threads.
  gmtime_r(&secs, &tm);
  char buf[64];
  // The form shown above takes 29 characters, so 64 bytes also hold the terminator, which n does
  // not count.
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Login and Logout both build their cookie here because a browser replaces a cookie only when name
// and path match; a different path at sign-out would leave the old one in place. The lifetime is
// ready-made attribute text, such as "Expires=...", and is inserted unchanged.
std::string SessionCookie(const Server& s, std::string_view value, std::string_view lifetime) {
  std::string cookie = std::string(kSessionCookie) + "=" + std::string(value) + "; Path=/api/v1; " +
                       std::string(lifetime) + "; HttpOnly";
  if (s.Deps().cookie_secure) cookie += "; Secure";
  cookie += "; SameSite=Strict";
  return cookie;
}

// The limiter's verdict on one unauthenticated attempt (set-up or login):
// nothing when it may proceed, else the refusal.
std::optional<ServerResponse> RefuseAttempt(const Server& s, const Context& ctx,
                                            const ServerRequest& request) {
  const Dependencies& d = s.Deps();
  auto ip = d.client_ip->Resolve(request);
  // An address that can't be resolved is refused just like one over its limit, and the limiter is
  // not asked about it.
  if (!ip || !d.limiter->Allow(*ip)) {
    return s.Error(ctx, 429, "RATE_LIMITED", "too many requests");
  }
  return std::nullopt;
}

// Reads {"password": "..."}.
platform::Status DecodePassword(const Server& s, const ServerRequest& request,
                                std::string& password) {
  // The text goes straight into the caller's string, which the caller's ZeroOnExit covers.
  return s.DecodeJSON(request,
                      [&](platform::JsonObjectReader& r) { r.String("password", password); });
}

// Returns a reference, so the empty fallback has to be static to outlive the call. A found token
// belongs to the context and must not be used after it is gone.
const std::string& SessionOf(const Context& ctx) {
  static const std::string kNone;
  const std::string* token = ctx.Value<SessionKey>();
  return token ? *token : kNone;
}

// The address the request claims to come from, shown to the user only.
std::string ClaimedClientAddress(const ServerRequest& request) {
  const std::string forwarded = request.headers.Get("X-Forwarded-For");
  if (!forwarded.empty()) {
    // The list's first entry is taken: "a, b" gives "a". Without a comma the whole value is used.
    return std::string(
        platform::TrimSpace(std::string_view(forwarded).substr(0, forwarded.find(','))));
  }
  const std::string real = request.headers.Get("X-Real-IP");
  if (!real.empty()) return std::string(platform::TrimSpace(real));
  auto hostport = platform::SplitHostPort(request.remote_address);
  // When the remote address does not split into host and port, it is shown as it stands.
  return hostport ? hostport->first : request.remote_address;
}

}  // namespace

ServerResponse SetupStatus(const Server& s, const Context& ctx, const ServerRequest& request,
                           const PathIds&) {
  auto has = s.Deps().authentication->HasAdministrator(ctx);
  if (!has) return s.ApplicationError(ctx, has.error());
  nlohmann::ordered_json body;
  body["setup_required"] = !*has;
  body["client_ip"] = ClaimedClientAddress(request);
  return s.JSON(200, body);
}

ServerResponse CreateAdministrator(const Server& s, const Context& ctx,
                                   const ServerRequest& request, const PathIds&) {
  // The limiter comes first, so a refused attempt costs neither body decoding nor password work.
  if (auto refused = RefuseAttempt(s, ctx, request)) return *refused;
  std::string password;
  // Set up before the password is read, so each return below wipes it. Being declared after the
  // string, the wiper is destroyed first, while the string still exists.
  platform::ZeroOnExit wipe(password);
  if (auto st = DecodePassword(s, request, password); !st)
    return s.ApplicationError(ctx, st.error());
  if (auto st = s.Deps().authentication->CreateInitialAdministrator(ctx, password); !st) {
    return s.ApplicationError(ctx, st.error());
  }
  // Reached only once the administrator has been created; a failed audit write does not undo that
  // or change the answer.
  s.Audit(ctx, s.Deps().audit->AdminSetup(ctx));
  return s.JSON(201, {{"created", true}});
}

// On success the session token leaves in the cookie and the CSRF token in the body, so a client
// has to keep the latter itself and send it back in X-CSRF-Token. The expiry goes out twice, as
// stored time text in the body and as an HTTP date in the cookie.
ServerResponse Login(const Server& s, const Context& ctx, const ServerRequest& request,
                     const PathIds&) {
  if (auto refused = RefuseAttempt(s, ctx, request)) return *refused;
  std::string password;
  platform::ZeroOnExit wipe(password);
  if (auto st = DecodePassword(s, request, password); !st)
    return s.ApplicationError(ctx, st.error());
  auto session = s.Deps().authentication->Login(ctx, password);
  if (!session) return s.ApplicationError(ctx, session.error());
  // These wipers refer to strings inside session, so they must be declared after it. They run once
  // the body and the cookie have been built from the tokens.
  platform::ZeroOnExit wipe_session(session->session_token);
  platform::ZeroOnExit wipe_csrf(session->csrf_token);
  s.Audit(ctx, s.Deps().audit->Login(ctx));
  nlohmann::ordered_json body;
  body["csrf_token"] = session->csrf_token;
  body["expires_at"] = platform::FormatTime(session->expires_at);
  ServerResponse out = s.JSON(200, body);
  out.headers.Add("Set-Cookie", SessionCookie(s, session->session_token,
                                              "Expires=" + HttpDate(session->expires_at)));
  return out;
}

// The cookie is cleared only after the service has ended the session. If that fails, the error
// response leaves the cookie alone and the client can try again.
ServerResponse Logout(const Server& s, const Context& ctx, const ServerRequest&, const PathIds&) {
  if (auto st = s.Deps().authentication->Logout(ctx, SessionOf(ctx)); !st) {
    return s.ApplicationError(ctx, st.error());
  }
  s.Audit(ctx, s.Deps().audit->Logout(ctx));
  ServerResponse out = s.JSON(200, {{"logged_out", true}});
  // A past date together with Max-Age=0 makes the browser drop the cookie.
  out.headers.Add("Set-Cookie",
                  SessionCookie(s, "", "Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0"));
  return out;
}

ServerResponse ChangePassword(const Server& s, const Context& ctx, const ServerRequest& request,
                              const PathIds&) {
  std::string current;
  std::string next;
  // Both wipers are in place before decoding, so a body that fails halfway still has the part
  // already read wiped.
  platform::ZeroOnExit wipe_current(current);
  platform::ZeroOnExit wipe_next(next);
  if (auto st = s.DecodeJSON(request,
                             [&](platform::JsonObjectReader& r) {
                               r.String("current_password", current);
                               r.String("new_password", next);
                             });
      !st) {
    return s.ApplicationError(ctx, st.error());
  }
  if (auto st = s.Deps().authentication->ChangePassword(ctx, SessionOf(ctx), current, next); !st) {
    return s.ApplicationError(ctx, st.error());
  }
  s.Audit(ctx, s.Deps().audit->AdminPasswordChange(ctx));
  return s.JSON(200, {{"changed", true}});
}

// Answers with a constant and looks nothing up; whether the caller is signed in has to be settled
// by a guard before this runs.
ServerResponse Me(const Server& s, const Context&, const ServerRequest&, const PathIds&) {
  return s.JSON(200, {{"id", auth::kAdministratorId}});
}

ServerResponse Csrf(const Server& s, const Context& ctx, const ServerRequest&, const PathIds&) {
  auto token = s.Deps().authentication->RotateCSRF(ctx, SessionOf(ctx));
  if (!token) return s.ApplicationError(ctx, token.error());
  // Runs after the response has been built from the token, so the body still gets the full text.
  platform::ZeroOnExit wipe(*token);
  return s.JSON(200, {{"csrf_token", *token}});
}

// Checks no dependency, so it can answer 200 while Ready answers 503.
ServerResponse Live(const Server& s, const Context&, const ServerRequest&, const PathIds&) {
  return s.JSON(200, {{"status", "ok"}});
}

// The database is asked first, and the key check is skipped if that fails. Both failures give the
// same 503, so the caller can't tell which one it was.
ServerResponse Ready(const Server& s, const Context& ctx, const ServerRequest&, const PathIds&) {
  const Dependencies& d = s.Deps();
  if (auto ping = d.database_ready(ctx); !ping) return s.NotReady(ctx);
  if (auto readable = d.credential_key_readable(); !readable) return s.NotReady(ctx);
  return s.JSON(200, {{"status", "ok"}});
}

}  // namespace brivel::api
