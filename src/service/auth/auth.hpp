// The authentication service: one administrator ("local-admin"), sessions
// handed out as random bearer tokens, and a CSRF token per session. The
// database keeps only SHA-256 digests of both tokens and the bcrypt hash of
// the password; the clear tokens exist only in Login's and RotateCSRF's
// answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "store/database/database.hpp"

namespace brivel::auth {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::Time;

// The identifier of the one administrator.
inline constexpr std::string_view kAdministratorId = "local-admin";

// Password rules.
inline constexpr std::size_t kMinPasswordChars = 8;
inline constexpr std::size_t kMaxPasswordBytes = 72;  // the most bcrypt reads

// Checks a new password: valid UTF-8, no NUL (the C interface of bcrypt would
// end the password there), 8 characters to 72 bytes, at least one Unicode
// punctuation or symbol character. Failures are of kind validation.
Status ValidatePassword(std::string_view password);

// 32 random bytes as unpadded URL-safe Base64 (43 characters).
Result<std::string> RandomToken();

struct ServiceOptions {
  // bcrypt's cost; tests lower it to keep hashing fast.
  int bcrypt_cost = 12;
};

struct LoginResult {
  std::string session_token;
  std::string csrf_token;
  Time expires_at;
};

class Service {
 public:
  // Fails, without a kind, when the database is missing or the session
  // lifetime is not positive. `clock` must outlive the service.
  static Result<std::shared_ptr<Service>> New(std::shared_ptr<database::Database> db,
                                              const platform::Clock& clock,
                                              std::chrono::nanoseconds session_lifetime,
                                              ServiceOptions options = {});

  Result<bool> HasAdministrator(const Context& ctx) const;
  // Creates the administrator once; a second call fails with kind conflict
  // and never replaces the password.
  Status CreateInitialAdministrator(const Context& ctx, std::string_view password) const;
  // A new session; the same authentication error for a wrong password and
  // for a missing administrator alike.
  Result<LoginResult> Login(const Context& ctx, std::string_view password) const;
  // The administrator of a live session.
  Result<std::string> Authenticate(const Context& ctx, std::string_view session_token) const;
  // Kind authorization for a missing or wrong CSRF token.
  Status ValidateCSRF(const Context& ctx, std::string_view session_token,
                      std::string_view csrf_token) const;
  // Replaces the session's CSRF token; the old one stops working at once.
  Result<std::string> RotateCSRF(const Context& ctx, std::string_view session_token) const;
  // In one transaction: checks the current password, stores the new hash and
  // ends every other session; the caller's session and CSRF token stay valid.
  Status ChangePassword(const Context& ctx, std::string_view session_token,
                        std::string_view current_password, std::string_view new_password) const;
  Status Logout(const Context& ctx, std::string_view session_token) const;
  Status InvalidateAllSessions(const Context& ctx) const;

 private:
  Service(std::shared_ptr<database::Database> db, const platform::Clock& clock,
          std::chrono::nanoseconds lifetime, ServiceOptions options)
      : db_(std::move(db)), clock_(clock), lifetime_(lifetime), options_(options) {}

  std::shared_ptr<database::Database> db_;
  const platform::Clock& clock_;
  const std::chrono::nanoseconds lifetime_;
  const ServiceOptions options_;
};

// Limits unauthenticated attempts (login and set-up) per client: a fixed
// window that starts at a key's first attempt and allows `max_attempts` until
// `window` after it. At most 1024 keys are tracked; when full, new keys are
// refused until old windows end, so a flood of addresses cannot grow memory.
//
// A key that is an IP address is counted per client network: an IPv4 address
// (also when written IPv4-mapped in IPv6) as itself, an IPv6 address by its
// /64, since one host commonly owns a whole /64 and could otherwise rotate
// through it for unlimited attempts.
class RateLimiter {
 public:
  static constexpr std::size_t kMaxKeys = 1024;

  explicit RateLimiter(const platform::Clock& clock, int max_attempts = 10,
                       std::chrono::nanoseconds window = std::chrono::minutes(15))
      : clock_(clock), max_attempts_(max_attempts), window_(window) {}

  // Counts one attempt; false when refused (an empty key always is). A
  // refusal leaves the key's count as it was.
  bool Allow(std::string_view key);

  // The key an address is counted under (see above); other text unchanged.
  static std::string KeyFor(std::string_view key);

 private:
  struct Entry {
    int count = 0;
    Time window_start;
  };

  const platform::Clock& clock_;
  const int max_attempts_;
  const std::chrono::nanoseconds window_;
  std::mutex mu_;  // guards attempts_
  std::map<std::string, Entry, std::less<>> attempts_;
};

}  // namespace brivel::auth
