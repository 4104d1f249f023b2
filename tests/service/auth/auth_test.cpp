#include "service/auth/auth.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/time_text.hpp"
#include "store/repository/store_fixture.hpp"

namespace brivel::auth {
namespace {

using repository::testing::kCtx;

// "<kind>|<reason>": the reason is the text under the kind.
std::string Outcome(const platform::Status& st) {
  return st ? "ok" : apperror::KindOf(st.error()) + "|" + apperror::DetailText(st.error());
}
template <typename T>
std::string Outcome(const platform::Result<T>& r) {
  return r ? "ok" : apperror::KindOf(r.error()) + "|" + apperror::DetailText(r.error());
}

const platform::Time kT0 = *platform::ParseTime("2026-05-01T12:00:00Z");
constexpr std::string_view kPassword = "correct horse!";

TEST(ValidatePasswordTest, Rules) {
  const std::string length_message =
      "validation|password must contain at least 8 characters and at most 72 bytes";
  struct Case {
    std::string password;
    std::string want;
  };
  const Case cases[] = {
      {"abc!def", length_message},                   // 7 characters
      {std::string(72, 'a') + "!", length_message},  // 73 bytes
      {"abcd1234", "validation|password must contain a special character"},
      {"abcd 1234", "validation|password must contain a special character"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC", "ok"},  // é×7 + €
      {"abcdefg\xFF!", "validation|password must be valid UTF-8"},
      {std::string("abcd\0efgh!", 10), "validation|password must not contain NUL characters"},
      {"abcdefg!", "ok"},
      {std::string(71, 'a') + "!", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(ValidatePassword(c.password)), c.want) << c.password;
  }
}

TEST(RandomTokenTest, UrlSafeAndDistinct) {
  auto a = RandomToken();
  auto b = RandomToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(ServiceNewTest, RefusesBadArguments) {
  platform::FakeClock clock(kT0);
  EXPECT_EQ(Outcome(Service::New(nullptr, clock, std::chrono::hours(1))),
            "internal|authentication database is missing");
}

class ServiceTest : public repository::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    EXPECT_EQ(Outcome(Service::New(db_, clock_, std::chrono::nanoseconds(0))),
              "internal|session lifetime must be positive");
    auto svc = Service::New(db_, clock_, std::chrono::hours(1), ServiceOptions{.bcrypt_cost = 4});
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = *svc;
  }
  LoginResult MustLogin(std::string_view password = kPassword) {
    auto r = svc_->Login(kCtx, password);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : LoginResult{};
  }

  platform::FakeClock clock_{kT0};
  std::shared_ptr<Service> svc_;
};

TEST_F(ServiceTest, SetupOnceAndLogin) {
  EXPECT_EQ(Outcome(svc_->Login(kCtx, kPassword)), "authentication|invalid credentials");
  ASSERT_EQ(svc_->HasAdministrator(kCtx).value_or(true), false);
  EXPECT_EQ(Outcome(svc_->CreateInitialAdministrator(kCtx, "short!")),
            "validation|password must contain at least 8 characters and at most 72 bytes");
  ASSERT_EQ(Outcome(svc_->CreateInitialAdministrator(kCtx, kPassword)), "ok");
  EXPECT_EQ(svc_->HasAdministrator(kCtx).value_or(false), true);
  EXPECT_EQ(Outcome(svc_->CreateInitialAdministrator(kCtx, "another pass!")),
            "conflict|administrator already configured");
  EXPECT_EQ(Outcome(svc_->Login(kCtx, "another pass!")), "authentication|invalid credentials");
  EXPECT_EQ(Text("SELECT substr(password_hash, 1, 7) FROM administrators"), "$2b$04$");

  // A password cut at a NUL must not match the password before the NUL.
  const std::string with_nul = std::string(kPassword) + std::string("\0x", 2);
  EXPECT_EQ(Outcome(svc_->Login(kCtx, with_nul)), "authentication|invalid credentials");

  const LoginResult login = MustLogin();
  EXPECT_EQ(login.expires_at, kT0 + std::chrono::hours(1));
  EXPECT_EQ(svc_->Authenticate(kCtx, login.session_token).value_or(""), "local-admin");
  // Only digests are stored.
  EXPECT_EQ(Count("SELECT count(*) FROM auth_sessions WHERE token_hash = ? OR csrf_token_hash = ?",
                  {login.session_token, login.csrf_token}),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM auth_sessions WHERE length(token_hash) = 32"), 1);
  EXPECT_EQ(Outcome(svc_->Authenticate(kCtx, "")), "authentication|invalid credentials");
  EXPECT_EQ(Outcome(svc_->Authenticate(kCtx, "unknown")), "authentication|invalid credentials");
}

TEST_F(ServiceTest, CsrfValidationAndRotation) {
  ASSERT_EQ(Outcome(svc_->CreateInitialAdministrator(kCtx, kPassword)), "ok");
  const LoginResult a = MustLogin();
  const LoginResult b = MustLogin();
  EXPECT_EQ(Outcome(svc_->ValidateCSRF(kCtx, a.session_token, a.csrf_token)), "ok");
  EXPECT_EQ(Outcome(svc_->ValidateCSRF(kCtx, a.session_token, "")),
            "authorization|CSRF token required");
  EXPECT_EQ(Outcome(svc_->ValidateCSRF(kCtx, a.session_token, b.csrf_token)),
            "authorization|invalid CSRF token");

  auto rotated = svc_->RotateCSRF(kCtx, a.session_token);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(Outcome(svc_->ValidateCSRF(kCtx, a.session_token, a.csrf_token)),
            "authorization|invalid CSRF token");
  EXPECT_EQ(Outcome(svc_->ValidateCSRF(kCtx, a.session_token, *rotated)), "ok");
  EXPECT_EQ(Outcome(svc_->ValidateCSRF(kCtx, b.session_token, b.csrf_token)), "ok");
  EXPECT_EQ(Outcome(svc_->RotateCSRF(kCtx, "unknown")), "authentication|invalid credentials");
}

TEST_F(ServiceTest, ExpiryLogoutAndRestart) {
  ASSERT_EQ(Outcome(svc_->CreateInitialAdministrator(kCtx, kPassword)), "ok");
  const LoginResult old = MustLogin();
  clock_.Advance(std::chrono::minutes(30));
  const LoginResult fresh = MustLogin();
  clock_.Advance(std::chrono::minutes(30));  // `old` expires exactly now
  EXPECT_EQ(Outcome(svc_->Authenticate(kCtx, old.session_token)),
            "authentication|invalid credentials");
  EXPECT_EQ(Outcome(svc_->ValidateCSRF(kCtx, old.session_token, old.csrf_token)),
            "authorization|invalid CSRF token");
  EXPECT_EQ(Outcome(svc_->Authenticate(kCtx, fresh.session_token)), "ok");
  (void)MustLogin();  // sweeps the expired session
  EXPECT_EQ(Count("SELECT count(*) FROM auth_sessions"), 2);

  ASSERT_EQ(Outcome(svc_->Logout(kCtx, fresh.session_token)), "ok");
  EXPECT_EQ(Outcome(svc_->Authenticate(kCtx, fresh.session_token)),
            "authentication|invalid credentials");
  EXPECT_EQ(Outcome(svc_->Logout(kCtx, fresh.session_token)), "ok");
  EXPECT_EQ(Outcome(svc_->Logout(kCtx, "")), "authentication|invalid credentials");
  ASSERT_EQ(Outcome(svc_->InvalidateAllSessions(kCtx)), "ok");
  EXPECT_EQ(Count("SELECT count(*) FROM auth_sessions"), 0);
}

TEST_F(ServiceTest, ChangePassword) {
  ASSERT_EQ(Outcome(svc_->CreateInitialAdministrator(kCtx, kPassword)), "ok");
  const LoginResult mine = MustLogin();
  const LoginResult other = MustLogin();
  const std::string hash_before = Text("SELECT hex(password_hash) FROM administrators");

  struct Case {
    std::string current, next, want;
  };
  const Case failures[] = {
      // Rules come before the current password is checked.
      {"wrong password!", "weak",
       "validation|password must contain at least 8 characters and "
       "at most 72 bytes"},
      {"wrong password!", std::string("new pass\0word!", 14),
       "validation|password must not contain NUL characters"},
      {"wrong password!", "new password!", "authentication|invalid credentials"},
      {std::string(kPassword), std::string(kPassword),
       "validation|new password must differ from the current password"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(Outcome(svc_->ChangePassword(kCtx, mine.session_token, c.current, c.next)), c.want)
        << c.next;
  }
  EXPECT_EQ(Outcome(svc_->ChangePassword(kCtx, "", kPassword, "new password!")),
            "authentication|invalid credentials");
  EXPECT_EQ(Text("SELECT hex(password_hash) FROM administrators"), hash_before);
  EXPECT_EQ(Outcome(svc_->Authenticate(kCtx, other.session_token)), "ok");

  ASSERT_EQ(Outcome(svc_->ChangePassword(kCtx, mine.session_token, kPassword, "new password!")),
            "ok");
  EXPECT_EQ(Outcome(svc_->Authenticate(kCtx, mine.session_token)), "ok");
  EXPECT_EQ(Outcome(svc_->ValidateCSRF(kCtx, mine.session_token, mine.csrf_token)), "ok");
  EXPECT_EQ(Outcome(svc_->Authenticate(kCtx, other.session_token)),
            "authentication|invalid credentials");
  EXPECT_EQ(Outcome(svc_->Login(kCtx, kPassword)), "authentication|invalid credentials");
  EXPECT_EQ(Outcome(svc_->Login(kCtx, "new password!")), "ok");
}

// A clock that, once armed, holds the next caller of Now() until released:
// it stops a login after its password check and before its session is stored.
class GateClock final : public platform::Clock {
 public:
  [[nodiscard]] platform::Time Now() const override {
    std::unique_lock lock(mu_);
    if (armed_) {
      armed_ = false;
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return kT0;
  }
  void Arm() {
    const std::lock_guard lock(mu_);
    armed_ = true;
  }
  void WaitReached() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return reached_; });
  }
  void Release() {
    const std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable bool armed_ = false;
  mutable bool reached_ = false;
  bool released_ = false;
};

TEST_F(ServiceTest, LoginRacingPasswordChangeOpensNoSessionWithTheOldPassword) {
  GateClock gate;
  auto gated = Service::New(db_, gate, std::chrono::hours(1), ServiceOptions{.bcrypt_cost = 4});
  ASSERT_TRUE(gated);
  ASSERT_EQ(Outcome(svc_->CreateInitialAdministrator(kCtx, kPassword)), "ok");
  const LoginResult mine = MustLogin();

  // The login has read and checked the old hash when the change commits.
  gate.Arm();
  platform::Result<LoginResult> raced = platform::Fail("not run");
  std::thread login([&] { raced = (*gated)->Login(kCtx, kPassword); });
  gate.WaitReached();
  const auto changed = svc_->ChangePassword(kCtx, mine.session_token, kPassword, "new password!");
  gate.Release();
  login.join();
  ASSERT_EQ(Outcome(changed), "ok");

  EXPECT_EQ(Outcome(raced), "authentication|invalid credentials");
  if (raced) {
    EXPECT_EQ(Outcome(svc_->Authenticate(kCtx, raced->session_token)),
              "authentication|invalid credentials");
  }
  EXPECT_EQ(Count("SELECT count(*) FROM auth_sessions"), 1);
}

}  // namespace
}  // namespace brivel::auth
