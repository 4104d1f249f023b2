#include "logging/logging.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "apperror/apperror.hpp"
#include "logging/handlers.hpp"
#include "logging/test_util.hpp"
#include "platform/core/time_text.hpp"

namespace brivel::logging {
namespace {

using namespace std::chrono_literals;
using platform::Attr;
using platform::Error;
using platform::FakeClock;
using platform::LogGroup;
using platform::LogLevel;
using testing::CaptureWriter;
using testing::ReadFile;
using testing::TempDir;

const platform::Time kT =
    std::chrono::sys_days(std::chrono::year(2026) / 8 / 28) + 7h + 22min + 43s + 250ms;

TEST(ParseLevelTest, AcceptsTrimmedAnyCase) {
  EXPECT_EQ(ParseLevel(" DEBUG\t"), LogLevel::Debug);
  EXPECT_EQ(ParseLevel("Info"), LogLevel::Info);
  EXPECT_EQ(ParseLevel("warn"), LogLevel::Warn);
  EXPECT_EQ(ParseLevel("error "), LogLevel::Error);
  EXPECT_EQ(ParseLevel("verbose").error().Message(), R"(invalid log level "verbose")");
  EXPECT_EQ(ParseLevel("").error().Message(), R"(invalid log level "")");
}

struct ConsoleFixture : ::testing::Test {
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  FakeClock clock{kT};
  platform::Logger logger{NewConsoleHandler(out, static_cast<int>(LogLevel::Debug)), clock};
  std::string stamp = platform::FormatTimeLocalPlain(kT);
};

TEST_F(ConsoleFixture, LineLayoutAndQuoting) {
  logger.Info("Brivel started", {{"listen", "127.0.0.1:8080"}, {"count", 3}, {"ok", true}});
  logger.Warn("", {{"error", "dial tcp: i/o timeout"}, {"empty", ""}, {"", "no key"}});
  logger.Error("failed",
               {{"eq", "a=b"}, {"q", "say \"hi\""}, {"nl", "x\ny"}, {"cn", "\u4f60\u597d"}});
  logger.Debug("d", {LogGroup("zone", {{"name", "example.com"}, LogGroup("ttl", {{"v", 300}})})});
  logger.Log(static_cast<LogLevel>(-2), "custom");
  logger.WithGroup("req").With({{"id", "r1"}}).WithGroup("inner").Info("m", {{"k", "v"}});

  const std::string s = stamp;
  EXPECT_EQ(out->Data(),
            s + " INFO  Brivel started listen=127.0.0.1:8080 count=3 ok=true\n" + s +
                " WARN  - error=\"dial tcp: i/o timeout\"\n" + s +
                " ERROR failed eq=\"a=b\" q=\"say \\\"hi\\\"\" nl=\"x\\ny\" cn=\u4f60\u597d\n" + s +
                " DEBUG d zone.name=example.com zone.ttl.v=300\n" + s + " DEBUG+2 custom\n" + s +
                " INFO  m req.id=r1 req.inner.k=v\n");
}

TEST_F(ConsoleFixture, RedactionBySecretWordsAndErrorDetail) {
  platform::Logger redacted(NewRedactionHandler(logger.Handler()), clock);
  const Error app_err =
      apperror::New(apperror::kValidation, "bad input password=hunter2").Wrap("save");
  redacted.With({{"csrf_token", "t0"}})
      .Info("m", {{"api_token", "t1"},
                  {"Authorization", "Bearer x"},
                  {"AccessKeyId", "AKIA"},
                  {"x_signature_v2", "sig"},
                  {"user", "admin"},
                  {"error", app_err},
                  {"cause", Error("save: timeout")},
                  LogGroup("provider", {{"secret", "s"}, {"type", "cloudflare"}})});
  redacted.Info("plain", {{"error", "just text"}});

  const std::string s = stamp;
  EXPECT_EQ(out->Data(),
            s +
                " INFO  m csrf_token=[REDACTED] api_token=[REDACTED] Authorization=[REDACTED] "
                "AccessKeyId=[REDACTED] x_signature_v2=[REDACTED] user=admin "
                "error=\"bad input password=[REDACTED]\" "
                "cause=\"save: timeout\" "
                "provider.secret=[REDACTED] provider.type=cloudflare\n" +
                s + " INFO  plain error=\"just text\"\n");
  EXPECT_TRUE(IsSecretKey("X-Auth-Token"));
  EXPECT_TRUE(IsSecretKey("ApiKey"));
  EXPECT_FALSE(IsSecretKey("record_name"));
}

class FailingHandler final : public platform::LogHandler {
 public:
  explicit FailingHandler(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] bool Enabled(int) const override { return true; }
  platform::Status Handle(const platform::LogRecord&) override {
    ++handled;
    return platform::Fail(text_);
  }
  std::shared_ptr<platform::LogHandler> WithAttrs(std::vector<Attr>) override { return nullptr; }
  std::shared_ptr<platform::LogHandler> WithGroup(std::string) override { return nullptr; }
  platform::Status Close() override { return platform::Fail("close " + text_); }
  int handled = 0;

 private:
  std::string text_;
};

TEST(FanOutHandlerTest, EveryMemberRunsAndErrorsAreJoined) {
  auto a = std::make_shared<FailingHandler>("a");
  auto b = std::make_shared<FailingHandler>("b");
  auto fan = NewFanOutHandler({a, b});
  auto st = fan->Handle(platform::LogRecord{kT, 0, "m", {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "a\nb");
  EXPECT_EQ(a->handled, 1);
  EXPECT_EQ(b->handled, 1);
  EXPECT_EQ(fan->Close().error().Message(), "close a\nclose b");
}

TEST(NewTest, RejectsBadLevelAndFormat) {
  Options o{"info", "xml", false, "", 50, 7, 28};
  const platform::FakeClock clock(platform::Time{});
  EXPECT_EQ(New(o, clock).error().Message(), R"(invalid log format "xml")");
  o.level = "loud";
  EXPECT_EQ(New(o, clock).error().Message(), R"(invalid log level "loud")");
}

TEST(NewTest, FileDisabledWritesOnlyToConsole) {
  TempDir dir;
  const auto path = dir.path() / "logs" / "brivel.log";
  auto console = std::make_shared<CaptureWriter>();
  FakeClock clock(kT);
  Options o{"info", " JSON ", false, path.string(), 50, 7, 28};
  auto logger = NewWithConsole(o, console, clock);
  ASSERT_TRUE(logger) << logger.error().Message();
  logger->Info("hello", {{"password", "p"}});
  EXPECT_EQ(console->Data(), R"({"time":")" + platform::FormatTimeLocal(kT) +
                                 R"(","level":"INFO","msg":"hello","password":"[REDACTED]"})" +
                                 "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
  EXPECT_TRUE(Close(*logger));

  auto access = NewAccessLogger(o, clock);
  ASSERT_TRUE(access);
  EXPECT_FALSE(access->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
}

TEST(NewTest, FileEnabledWritesTextToConsoleAndJsonToFile) {
  TempDir dir;
  const auto path = dir.path() / "logs" / "brivel.log";
  auto console = std::make_shared<CaptureWriter>();
  FakeClock clock(kT);
  Options o{"debug", "", true, path.string(), 50, 7, 28};
  auto logger = NewWithConsole(o, console, clock);
  ASSERT_TRUE(logger) << logger.error().Message();
  logger->Debug("saved", {{"token", "t"}, {"zone", "a b"}});
  EXPECT_EQ(console->Data(),
            platform::FormatTimeLocalPlain(kT) + " DEBUG saved token=[REDACTED] zone=\"a b\"\n");
  EXPECT_EQ(ReadFile(path), R"({"time":")" + platform::FormatTimeLocal(kT) +
                                R"(","level":"DEBUG","msg":"saved","token":"[REDACTED]",)"
                                R"("zone":"a b"})" +
                                "\n");
  EXPECT_TRUE(Close(*logger));
  EXPECT_TRUE(Close(platform::Logger()));
}

TEST(NewAccessLoggerTest, UsesConfiguredLevel) {
  TempDir dir;
  const auto path = dir.path() / "brivel-access.log";
  FakeClock clock(kT);
  Options o{"warn", "text", true, path.string(), 50, 7, 28};
  auto access = NewAccessLogger(o, clock);
  ASSERT_TRUE(access && access->has_value());
  (*access)->Info("http request", {{"path", "/api/v1/health"}});
  EXPECT_FALSE(std::filesystem::exists(path));
  (*access)->Warn("slow", {{"path", "/x"}});
  EXPECT_EQ(ReadFile(path), R"({"time":")" + platform::FormatTimeLocal(kT) +
                                R"(","level":"WARN","msg":"slow","path":"/x"})" + "\n");
  EXPECT_TRUE(Close(**access));

  o.max_size_mb = 0;
  EXPECT_EQ(NewAccessLogger(o, clock).error().Message(), "log file max size must be positive");
}

}  // namespace
}  // namespace brivel::logging
