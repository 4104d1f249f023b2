#include "service/auth/auth.hpp"

#include <algorithm>
#include <utility>

#include <crypt.h>
#include <re2/re2.h>

#include "apperror/apperror.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/try.hpp"
#include "platform/encoding/json.hpp"

namespace brivel::auth {
namespace {

using platform::Error;
using platform::Fail;

Error InvalidCredentials() {
  return apperror::New(apperror::kAuthentication, "invalid credentials");
}

// The digest under which a token is stored.
database::Arg Digest(std::string_view token) { return database::Arg(platform::Sha256(token)); }

std::size_t CountCodePoints(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool HasPunctuationOrSymbol(std::string_view utf8) {
  static const re2::RE2 kSpecial(R"([\p{P}\p{S}])");
  return re2::RE2::PartialMatch(re2::StringPiece(utf8.data(), utf8.size()), kSpecial);
}

// libcrypt's work area holds password-derived state: wiped after every use.
struct CryptArea {
  crypt_data data{};
  ~CryptArea() { platform::SecureZero(&data, sizeof data); }
};

Result<std::string> HashPassword(std::string_view password, int cost) {
  BRIVEL_TRY(auto salt_bytes, platform::RandomBytes(16));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost),
                       reinterpret_cast<const char*>(salt_bytes.data()),
                       static_cast<int>(salt_bytes.size()), setting, sizeof setting) == nullptr) {
    return Fail("bcrypt: cannot make a salt");
  }
  // crypt_rn reads a C string: the caller has refused passwords with NUL.
  std::string phrase(password);
  platform::ZeroOnExit wipe(phrase);
  auto area = std::make_unique<CryptArea>();
  const char* hashed = crypt_rn(phrase.c_str(), setting, &area->data, sizeof area->data);
  if (hashed == nullptr || hashed[0] == '*') return Fail("bcrypt: hashing failed");
  return std::string(hashed);
}

// True when `password` matches the stored bcrypt hash. A password with a NUL
// never matches: the C interface would compare only the part before it.
bool PasswordMatches(std::string_view password, const database::Bytes& stored) {
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string hash(stored.begin(), stored.end());
  if (hash.find('\0') != std::string::npos || hash.empty()) return false;
  std::string phrase(password);
  platform::ZeroOnExit wipe(phrase);
  auto area = std::make_unique<CryptArea>();
  const char* computed = crypt_rn(phrase.c_str(), hash.c_str(), &area->data, sizeof area->data);
  if (computed == nullptr || computed[0] == '*') return false;
  return platform::ConstantTimeEqual(computed, hash);
}

// The administrator's stored hash, or "invalid credentials" when there is none.
Result<database::Bytes> LoadPasswordHash(const Context& ctx, database::Executor& db) {
  auto row =
      db.QueryOne(ctx, "SELECT password_hash FROM administrators WHERE id = ?", {kAdministratorId});
  if (!row) {
    if (row.error().Is(database::NoRows())) return Fail(InvalidCredentials());
    return Fail(row.error().Wrap("load administrator password hash"));
  }
  return row->Blob(0);
}

}  // namespace

Status ValidatePassword(std::string_view password) {
  if (!platform::IsValidUtf8(password)) {
    return Fail(apperror::New(apperror::kValidation, "password must be valid UTF-8"));
  }
  if (password.find('\0') != std::string_view::npos) {
    return Fail(apperror::New(apperror::kValidation, "password must not contain NUL characters"));
  }
  if (CountCodePoints(password) < kMinPasswordChars || password.size() > kMaxPasswordBytes) {
    return Fail(apperror::New(apperror::kValidation,
                              "password must contain at least " +
                                  std::to_string(kMinPasswordChars) + " characters and at most " +
                                  std::to_string(kMaxPasswordBytes) + " bytes"));
  }
  if (!HasPunctuationOrSymbol(password)) {
    return Fail(apperror::New(apperror::kValidation, "password must contain a special character"));
  }
  return platform::Ok();
}

Result<std::string> RandomToken() {
  BRIVEL_TRY(auto bytes, platform::RandomBytes(32));
  platform::ZeroOnExit wipe(bytes);
  std::string token = platform::Base64Encode(bytes);
  std::erase(token, '=');
  std::ranges::replace(token, '+', '-');
  std::ranges::replace(token, '/', '_');
  return token;
}

Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<database::Database> db,
                                              const platform::Clock& clock,
                                              std::chrono::nanoseconds session_lifetime,
                                              ServiceOptions options) {
  if (!db) return Fail("authentication database is missing");
  if (session_lifetime <= std::chrono::nanoseconds::zero()) {
    return Fail("session lifetime must be positive");
  }
  return std::shared_ptr<Service>(new Service(std::move(db), clock, session_lifetime, options));
}

Result<bool> Service::HasAdministrator(const Context& ctx) const {
  BRIVEL_TRY(auto row,
             db_->QueryOne(ctx, "SELECT EXISTS(SELECT 1 FROM administrators WHERE id = ?)",
                           {kAdministratorId}),
             "check administrator");
  return row.Bool(0);
}

Status Service::CreateInitialAdministrator(const Context& ctx, std::string_view password) const {
  if (auto st = ValidatePassword(password); !st) return st;
  BRIVEL_TRY(auto hash, HashPassword(password, options_.bcrypt_cost),
             "hash administrator password");
  BRIVEL_TRY(auto inserted,
             db_->Exec(ctx,
                       "INSERT INTO administrators (id, password_hash, created_at) "
                       "VALUES (?, ?, ?) ON CONFLICT(id) DO NOTHING",
                       {kAdministratorId, database::Arg(database::Bytes(hash.begin(), hash.end())),
                        clock_.Now()}),
             "create administrator");
  if (inserted == 0) {
    return Fail(apperror::New(apperror::kConflict, "administrator already configured"));
  }
  return platform::Ok();
}

Result<LoginResult> Service::Login(const Context& ctx, std::string_view password) const {
  auto stored = LoadPasswordHash(ctx, *db_);
  if (!stored) return Fail(stored.error());
  if (!PasswordMatches(password, *stored)) return Fail(InvalidCredentials());

  const Time now = clock_.Now();
  if (auto deleted = db_->Exec(ctx,
                               "DELETE FROM auth_sessions "
                               "WHERE brivel_time_ns(expires_at) <= brivel_time_ns(?)",
                               {now});
      !deleted) {
    return Fail(deleted.error().Wrap("delete expired sessions"));
  }
  auto session = RandomToken();
  if (!session) return Fail(session.error().Wrap("generate session token"));
  BRIVEL_TRY(auto csrf, RandomToken(), "generate CSRF token");
  const Time expires = now + std::chrono::duration_cast<Time::duration>(lifetime_);
  // The session is created only while the hash that was checked is still the
  // stored one: a password change that commits between the check and here
  // (it ends every other session) must not be outlived by a session opened
  // with the old password.
  BRIVEL_TRY(auto created,
             db_->Exec(ctx,
                       "INSERT INTO auth_sessions (token_hash, administrator_id, "
                       "csrf_token_hash, expires_at, created_at) "
                       "SELECT ?, id, ?, ?, ? FROM administrators "
                       "WHERE id = ? AND password_hash = ?",
                       {Digest(*session), Digest(csrf), expires, now, kAdministratorId,
                        database::Arg(*stored)}),
             "create session");
  if (created != 1) return Fail(InvalidCredentials());
  return LoginResult{
      .session_token = std::move(*session), .csrf_token = std::move(csrf), .expires_at = expires};
}

Result<std::string> Service::Authenticate(const Context& ctx,
                                          std::string_view session_token) const {
  if (session_token.empty()) return Fail(InvalidCredentials());
  auto row = db_->QueryOne(ctx,
                           "SELECT administrator_id FROM auth_sessions WHERE token_hash = ? "
                           "AND brivel_time_ns(expires_at) > brivel_time_ns(?)",
                           {Digest(session_token), clock_.Now()});
  if (!row) {
    if (row.error().Is(database::NoRows())) return Fail(InvalidCredentials());
    return Fail(row.error().Wrap("authenticate session"));
  }
  return row->Text(0);
}

Status Service::ValidateCSRF(const Context& ctx, std::string_view session_token,
                             std::string_view csrf_token) const {
  if (session_token.empty() || csrf_token.empty()) {
    return Fail(apperror::New(apperror::kAuthorization, "CSRF token required"));
  }
  BRIVEL_TRY(auto row,
             db_->QueryOne(ctx,
                           "SELECT EXISTS(SELECT 1 FROM auth_sessions WHERE token_hash = ? "
                           "AND csrf_token_hash = ? "
                           "AND brivel_time_ns(expires_at) > brivel_time_ns(?))",
                           {Digest(session_token), Digest(csrf_token), clock_.Now()}),
             "validate CSRF token");
  if (!row.Bool(0)) return Fail(apperror::New(apperror::kAuthorization, "invalid CSRF token"));
  return platform::Ok();
}

Result<std::string> Service::RotateCSRF(const Context& ctx, std::string_view session_token) const {
  if (session_token.empty()) return Fail(InvalidCredentials());
  BRIVEL_TRY(auto csrf, RandomToken(), "generate CSRF token");
  BRIVEL_TRY(auto updated,
             db_->Exec(ctx,
                       "UPDATE auth_sessions SET csrf_token_hash = ? WHERE token_hash = ? "
                       "AND brivel_time_ns(expires_at) > brivel_time_ns(?)",
                       {Digest(csrf), Digest(session_token), clock_.Now()}),
             "rotate CSRF token");
  if (updated != 1) return Fail(InvalidCredentials());
  return csrf;
}

Status Service::ChangePassword(const Context& ctx, std::string_view session_token,
                               std::string_view current_password,
                               std::string_view new_password) const {
  if (session_token.empty()) return Fail(InvalidCredentials());
  if (auto st = ValidatePassword(new_password); !st) return st;
  BRIVEL_TRY(auto tx, db_->Begin(ctx), "begin password change");
  // Every early return below rolls back through the transaction's destructor.
  BRIVEL_TRY(auto stored, LoadPasswordHash(ctx, tx));
  if (!PasswordMatches(current_password, stored)) return Fail(InvalidCredentials());
  if (new_password == current_password) {
    return Fail(
        apperror::New(apperror::kValidation, "new password must differ from the current password"));
  }
  BRIVEL_TRY(auto hash, HashPassword(new_password, options_.bcrypt_cost),
             "hash new administrator password");
  BRIVEL_TRY(
      auto updated,
      tx.Exec(ctx, "UPDATE administrators SET password_hash = ? WHERE id = ? AND password_hash = ?",
              {database::Arg(database::Bytes(hash.begin(), hash.end())), kAdministratorId,
               database::Arg(stored)}),
      "update administrator password");
  if (updated != 1) return Fail(InvalidCredentials());
  if (auto ended =
          tx.Exec(ctx, "DELETE FROM auth_sessions WHERE token_hash <> ?", {Digest(session_token)});
      !ended) {
    return Fail(ended.error().Wrap("invalidate other sessions after password change"));
  }
  if (auto st = tx.Commit(); !st) return Fail(st.error().Wrap("commit password change"));
  return platform::Ok();
}

Status Service::Logout(const Context& ctx, std::string_view session_token) const {
  if (session_token.empty()) return Fail(InvalidCredentials());
  if (auto deleted =
          db_->Exec(ctx, "DELETE FROM auth_sessions WHERE token_hash = ?", {Digest(session_token)});
      !deleted) {
    return Fail(deleted.error().Wrap("delete session"));
  }
  return platform::Ok();
}

Status Service::InvalidateAllSessions(const Context& ctx) const {
  if (auto deleted = db_->Exec(ctx, "DELETE FROM auth_sessions"); !deleted) {
    return Fail(deleted.error().Wrap("invalidate all sessions"));
  }
  return platform::Ok();
}

}  // namespace brivel::auth
