#include "app/app.hpp"

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "app/browser.hpp"
#include "app/signals.hpp"
#include "service/update/update.hpp"

namespace brivel::app {
namespace {

namespace fs = std::filesystem;

// Restores the working directory changed by a test.
class WorkdirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("brivel-workdir-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::current_path(saved_);
    fs::remove_all(dir_);
  }
  fs::path saved_;
  fs::path dir_;
};

TEST_F(WorkdirTest, TakesOutTheOptionAndChangesDirectoryLastOneWins) {
  auto rest = ApplyWorkingDirectory(
      {"--listen", "x", "--workdir", "/", "--workdir=" + dir_.string(), "-workdir", "y"});
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_EQ(*rest, (std::vector<std::string>{"--listen", "x", "-workdir", "y"}));
  EXPECT_EQ(fs::current_path(), fs::canonical(dir_));
}

TEST_F(WorkdirTest, EmptyValueKeepsDirectoryAndMissingValueFails) {
  const fs::path before = fs::current_path();
  auto rest = ApplyWorkingDirectory({"--workdir=", "a"});
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, std::vector<std::string>{"a"});
  EXPECT_EQ(fs::current_path(), before);

  auto missing = ApplyWorkingDirectory({"a", "--workdir"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "--workdir requires a directory");

  auto absent = ApplyWorkingDirectory({"--workdir", (dir_ / "nope").string()});
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().Message().starts_with("change to service working directory \"" +
                                                   (dir_ / "nope").string() + "\": "))
      << absent.error().Message();
}

// The build stamps the project version (and, from a checkout, git describe
// as build metadata): a version the update checker can compare.
TEST(VersionTest, StampIsACheckableVersion) {
  const std::string version(Version());
  EXPECT_TRUE(version.starts_with("v1.0.0")) << version;
  EXPECT_EQ(update::NormalizeVersion(version), version);
  EXPECT_EQ(update::CompareVersions(version, "v1.0.0"), 0);
}

TEST(LocalURLTest, MapsAnyAddressesToLoopbackAndBracketsIPv6) {
  struct Case {
    std::string listen;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080"}, {" 0.0.0.0:8080 ", "http://127.0.0.1:8080"},
      {"[::]:9000", "http://127.0.0.1:9000"},      {":8080", "http://127.0.0.1:8080"},
      {"[::1]:8080", "http://[::1]:8080"},         {"localhost:8080", "http://localhost:8080"},
      {"[fe80::1]:80", "http://[fe80::1]:80"},
  };
  for (const auto& c : cases) {
    auto url = browser::LocalURL(c.listen);
    ASSERT_TRUE(url.has_value()) << c.listen << ": " << url.error().Message();
    EXPECT_EQ(*url, c.want) << c.listen;
  }
  auto bad = browser::LocalURL("localhost");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("split listen address \"localhost\": "))
      << bad.error().Message();
  EXPECT_EQ(browser::Open("").error().Message(), "browser URL must not be empty");
}

TEST(BannerTest, PrintsSetupLinesOnlyWhenNeeded) {
  const std::string rule(59, '=');
  std::ostringstream with_setup;
  PrintStartupBanner(with_setup, "http://127.0.0.1:8080", true);
  EXPECT_EQ(with_setup.str(), rule +
                                  "\n\n"
                                  "  Brivel 已启动 | Brivel is running\n"
                                  "  访问地址 | Address: http://127.0.0.1:8080\n"
                                  "\n"
                                  "  [ 首次配置 | Initial setup required ]\n"
                                  "  请在网页设置页直接创建管理员密码。\n"
                                  "  Create an administrator password directly on the web setup "
                                  "page.\n"
                                  "\n"
                                  "  按 Ctrl+C 停止服务 | Press Ctrl+C to stop.\n"
                                  "\n" +
                                  rule + "\n");
  std::ostringstream without;
  PrintStartupBanner(without, "http://[::1]:1", false);
  EXPECT_EQ(without.str().find("Initial setup"), std::string::npos);
  EXPECT_NE(without.str().find("Address: http://[::1]:1\n\n  按 Ctrl+C"), std::string::npos);
}

// The first signal cancels; each later one reaches the repeat handler, which
// the entry point uses to end a hung shut-down. Each test runs in its own
// process, so the signals sent here reach only this test.
TEST(SignalContextTest, FirstSignalCancelsLaterOnesReachTheRepeatHandler) {
  BlockTerminationSignals();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> repeats;
  SignalContext signals(platform::Context::Background(), [&](int signal_number) {
    const std::lock_guard lock(mu);
    repeats.push_back(signal_number);
    cv.notify_all();
  });
  EXPECT_FALSE(signals.context().Done());

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  std::unique_lock lock(mu);
  for (int i = 0; i < 500 && !signals.context().Done(); ++i) {
    cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(signals.context().Done());
  EXPECT_TRUE(repeats.empty());

  lock.unlock();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !repeats.empty(); }));
  EXPECT_EQ(repeats, std::vector<int>{SIGINT});
}

}  // namespace
}  // namespace brivel::app
