#include "platform/log/log.hpp"

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/core/time_text.hpp"

namespace brivel::platform {
namespace {

using namespace std::chrono_literals;

class CaptureWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    data_.append(data);
    return Ok();
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::string data_;
};

const Time kT = std::chrono::sys_days(std::chrono::year(2026) / 8 / 28) + 7h + 22min + 43s + 500ms;

TEST(LogLevelNameTest, UsesNearestLevelBelowWithOffset) {
  const std::vector<std::pair<int, std::string>> cases = {
      {-8, "DEBUG-4"}, {-5, "DEBUG-1"}, {-4, "DEBUG"},   {-2, "DEBUG+2"},
      {-1, "DEBUG+3"}, {0, "INFO"},     {1, "INFO+1"},   {4, "WARN"},
      {7, "WARN+3"},   {8, "ERROR"},    {12, "ERROR+4"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(LogLevelName(level), name) << level;
}

TEST(LogValueTest, TextForms) {
  const std::vector<std::pair<LogValue, std::string>> cases = {
      {LogValue("plain text"), "plain text"},
      {LogValue(-42), "-42"},
      {LogValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {LogValue(1.5), "1.5"},
      {LogValue(123456.0), "123456"},
      {LogValue(1e6), "1e+06"},
      {LogValue(0.0001), "0.0001"},
      {LogValue(0.00001), "1e-05"},
      {LogValue(-2.5e-10), "-2.5e-10"},
      {LogValue(true), "true"},
      {LogValue(std::chrono::nanoseconds(90min)), "1h30m0s"},
      {LogValue(Error("boom")), "boom"},
      {LogValue::Group({{"a", 1}, {"b", "x y"}}), "[a=1 b=x y]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.Text(), text);
  EXPECT_EQ(LogValue(kT).Text(), FormatTimeLocal(kT));
}

std::string Prefix(std::string_view level, std::string_view msg) {
  return R"({"time":")" + FormatTimeLocal(kT) + R"(","level":")" + std::string(level) +
         R"(","msg":")" + std::string(msg) + "\"";
}

TEST(JsonLogHandlerTest, WritesOneObjectPerLineWithTypedValues) {
  auto out = std::make_shared<CaptureWriter>();
  FakeClock clock(kT);
  const Logger logger(NewJsonLogHandler(out, static_cast<int>(LogLevel::Info)), clock);
  logger.Info("saved <a&b>", {{"s", "x\"y"},
                              {"i", -3},
                              {"u", 7u},
                              {"f", 1.5},
                              {"big", 1e21},
                              {"tiny", 1e-7},
                              {"b", false},
                              {"d", std::chrono::nanoseconds(1500ms)},
                              {"err", Error("zone <x> not found")},
                              {"at", kT},
                              {"", "skipped"},
                              LogGroup("g", {{"k", 1}, LogGroup("empty", {})}),
                              LogGroup("empty", {}),
                              LogGroup("", {{"inlined", true}})});
  EXPECT_EQ(out->Data(),
            Prefix("INFO", R"(saved \u003ca\u0026b\u003e)") +
                R"(,"s":"x\"y","i":-3,"u":7,"f":1.5,"big":1e+21,"tiny":1e-7,"b":false,)"
                R"("d":1500000000,"err":"zone \u003cx\u003e not found","at":")" +
                FormatTimeLocal(kT) + R"(","g":{"k":1},"inlined":true})" + "\n");
}

TEST(JsonLogHandlerTest, NonFiniteFloatsBecomeErrorText) {
  auto out = std::make_shared<CaptureWriter>();
  FakeClock clock(kT);
  const Logger logger(NewJsonLogHandler(out, static_cast<int>(LogLevel::Info)), clock);
  logger.Info("m", {{"x", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(out->Data(),
            Prefix("INFO", "m") + R"(,"x":"!ERROR:json: unsupported value: NaN"})" + "\n");
}

TEST(JsonLogHandlerTest, WithAttrsAndGroupsNest) {
  auto out = std::make_shared<CaptureWriter>();
  FakeClock clock(kT);
  const Logger base(NewJsonLogHandler(out, static_cast<int>(LogLevel::Debug)), clock);
  const Logger nested = base.With({{"a", 1}}).WithGroup("g").With({{"b", 2}}).WithGroup("h");

  nested.Warn("one", {{"x", 3}});
  nested.Warn("two");  // the empty innermost group is left out
  base.WithGroup("only").Error("three");
  base.WithGroup("only").Log(LogLevel::Debug, "four", {{"y", "z"}});

  EXPECT_EQ(out->Data(), Prefix("WARN", "one") + R"(,"a":1,"g":{"b":2,"h":{"x":3}}})" + "\n" +
                             Prefix("WARN", "two") + R"(,"a":1,"g":{"b":2}})" + "\n" +
                             Prefix("ERROR", "three") + "}\n" + Prefix("DEBUG", "four") +
                             R"(,"only":{"y":"z"}})" + "\n");
}

class CountingHandler final : public LogHandler {
 public:
  [[nodiscard]] bool Enabled(int level) const override { return level >= 0; }
  Status Handle(const LogRecord& record) override {
    records.push_back(record);
    return Fail("disk full");
  }
  std::shared_ptr<LogHandler> WithAttrs(std::vector<Attr>) override { return nullptr; }
  std::shared_ptr<LogHandler> WithGroup(std::string) override { return nullptr; }
  std::vector<LogRecord> records;
};

TEST(LoggerTest, FiltersByLevelStampsWithClockAndDropsHandlerErrors) {
  auto handler = std::make_shared<CountingHandler>();
  FakeClock clock(kT);
  const Logger logger(handler, clock);
  logger.Debug("hidden");
  logger.Info("shown", {{"k", "v"}});  // the handler's error is dropped
  ASSERT_EQ(handler->records.size(), 1u);
  EXPECT_EQ(handler->records[0].time, kT);
  EXPECT_EQ(handler->records[0].level, 0);
  EXPECT_EQ(handler->records[0].message, "shown");
  ASSERT_EQ(handler->records[0].attrs.size(), 1u);

  const Logger none;
  none.Error("dropped");  // a logger without handler drops everything
  EXPECT_FALSE(none.Enabled(LogLevel::Error));
  EXPECT_FALSE(none.With({{"a", 1}}));
}

TEST(FdWriterTest, WritesEverythingToTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter writer(fds[1]);
  ASSERT_TRUE(writer.Write("hello "));
  ASSERT_TRUE(writer.Write("world\n"));
  ::close(fds[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  EXPECT_EQ(got, "hello world\n");
  EXPECT_FALSE(FdWriter(-1).Write("x"));
}

}  // namespace
}  // namespace brivel::platform
