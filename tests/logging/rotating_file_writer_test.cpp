#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "logging/handlers.hpp"
#include "logging/test_util.hpp"

namespace brivel::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FakeClock;
using testing::ReadFile;
using testing::TempDir;

// 2026-08-28T07:22:43.600Z
const platform::Time kT =
    std::chrono::sys_days(std::chrono::year(2026) / 8 / 28) + 7h + 22min + 43s + 600ms;

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

void Touch(const fs::path& p) { std::ofstream(p) << "old\n"; }

TEST(RotatingFileWriterTest, ValidatesSettingsInOrder) {
  FakeClock clock(kT);
  const struct {
    std::string path;
    std::int64_t bytes, backups, days;
    std::string want;
  } cases[] = {
      {"  ", 0, 0, 0, "log file path must not be empty"},
      {"a.log", 0, 0, 0, "log file max size must be positive"},
      {"a.log", 1, 0, 0, "log file max backups must be positive"},
      {"a.log", 1, 1, -1, "log file max age must be positive"},
  };
  for (const auto& c : cases) {
    auto w = RotatingFileWriter::Create(c.path, c.bytes, c.backups, c.days, clock);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), c.want);
  }
  TempDir dir;
  Touch(dir.path() / "file");
  auto w =
      RotatingFileWriter::Create((dir.path() / "file" / "sub" / "a.log").string(), 1, 1, 1, clock);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Message().starts_with("create log directory: mkdir "))
      << w.error().Message();
}

TEST(RotatingFileWriterTest, CreatesPrivateDirectoryAndFile) {
  TempDir dir;
  FakeClock clock(kT);
  const fs::path logs = dir.path() / "data" / "logs";
  auto w = RotatingFileWriter::Create((logs / "brivel.log").string(), 1024, 7, 28, clock);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(Mode(dir.path() / "data"), 0750u);
  EXPECT_EQ(Mode(logs), 0750u);
  EXPECT_FALSE(fs::exists(logs / "brivel.log"));  // opened at the first write
  ASSERT_TRUE((*w)->Write("x\n"));
  EXPECT_EQ(Mode(logs / "brivel.log"), 0600u);

  // An existing file with wider permissions is narrowed when opened.
  ASSERT_TRUE((*w)->Close());
  ::chmod((logs / "brivel.log").c_str(), 0644);
  ASSERT_TRUE((*w)->Write("y\n"));  // a write after Close reopens
  EXPECT_EQ(Mode(logs / "brivel.log"), 0600u);
  EXPECT_EQ(ReadFile(logs / "brivel.log"), "x\ny\n");
}

TEST(RotatingFileWriterTest, RotatesBeforeOverflowingWithCounterPerSecond) {
  TempDir dir;
  FakeClock clock(kT);
  const fs::path path = dir.path() / "brivel.log";
  auto w = RotatingFileWriter::Create(path.string(), 1000, 7, 28, clock);
  ASSERT_TRUE(w);
  // Existing content counts toward the size.
  std::ofstream(path) << std::string(600, 'a');
  ASSERT_TRUE((*w)->Write(std::string(400, 'b')));  // exactly full: no rotation
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"brivel.log"});

  ASSERT_TRUE((*w)->Write(std::string(500, 'c')));
  ASSERT_TRUE((*w)->Write(std::string(600, 'd')));  // same second: counter 01
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"brivel-2026-08-28T07-22-4300.log",
                                      "brivel-2026-08-28T07-22-4301.log", "brivel.log"}));
  EXPECT_EQ(ReadFile(dir.path() / "brivel-2026-08-28T07-22-4300.log"),
            std::string(600, 'a') + std::string(400, 'b'));
  EXPECT_EQ(ReadFile(dir.path() / "brivel-2026-08-28T07-22-4301.log"), std::string(500, 'c'));
  EXPECT_EQ(ReadFile(path), std::string(600, 'd'));
  EXPECT_EQ(Mode(path), 0600u);

  // A single write larger than the limit goes whole into a fresh file.
  ASSERT_TRUE((*w)->Write(std::string(1500, 'e')));
  EXPECT_EQ(ReadFile(path), std::string(1500, 'e'));
}

TEST(RotatingFileWriterTest, PrunesByCountAndAgeAndIgnoresOtherNames) {
  TempDir dir;
  const fs::path d = dir.path();
  FakeClock clock(kT);
  // Nine well-formed backups, one per day back from now (all inside 28 days).
  for (int i = 0; i < 9; ++i) {
    Touch(d / ("brivel-2026-08-" + std::to_string(27 - i) + "T00-00-0000.log"));
  }
  const std::vector<std::string> kept_anyway = {
      "brivel-2020-01-01T00-00-000.log",          // 20-character stamp
      "brivel-2020-13-01T00-00-0000.log",         // no 13th month
      "brivel-2020-01-01T00-00-00xx.log",         // counter not digits
      "brivel-access-2020-01-01T00-00-0000.log",  // the other log's backup
      "other-2020-01-01T00-00-0000.log",
  };
  for (const auto& n : kept_anyway) Touch(d / n);
  fs::create_directory(d / "brivel-2020-01-02T00-00-0000.log");  // a directory

  auto w = RotatingFileWriter::Create((d / "brivel.log").string(), 10, 7, 28, clock);
  ASSERT_TRUE(w);
  // Creation pruned the two oldest of the nine.
  EXPECT_FALSE(fs::exists(d / "brivel-2026-08-19T00-00-0000.log"));
  EXPECT_FALSE(fs::exists(d / "brivel-2026-08-20T00-00-0000.log"));
  EXPECT_TRUE(fs::exists(d / "brivel-2026-08-21T00-00-0000.log"));
  for (const auto& n : kept_anyway) EXPECT_TRUE(fs::exists(d / n)) << n;
  EXPECT_TRUE(fs::is_directory(d / "brivel-2020-01-02T00-00-0000.log"));

  // Next rotation adds one backup: the then eighth-newest goes.
  ASSERT_TRUE((*w)->Write(std::string(8, 'x')));
  ASSERT_TRUE((*w)->Write(std::string(8, 'y')));
  EXPECT_TRUE(fs::exists(d / "brivel-2026-08-28T07-22-4300.log"));
  EXPECT_FALSE(fs::exists(d / "brivel-2026-08-21T00-00-0000.log"));
  EXPECT_TRUE(fs::exists(d / "brivel-2026-08-22T00-00-0000.log"));
  for (const auto& n : kept_anyway) EXPECT_TRUE(fs::exists(d / n)) << n;
}

TEST(RotatingFileWriterTest, PrunesOldBackupsEvenWhenFew) {
  TempDir dir;
  const fs::path d = dir.path();
  FakeClock clock(kT);
  Touch(d / "app-2026-07-31T07-22-4400.log");  // 27 days 23:59:59.6 before now
  Touch(d / "app-2026-07-31T07-22-4300.log");  // 28 days and 0.6 s before now
  auto w = RotatingFileWriter::Create((d / "app.json").string(), 10, 7, 28, clock);
  ASSERT_TRUE(w);
  EXPECT_EQ(Names(d), std::vector<std::string>{"app-2026-07-31T07-22-4400.log"});
}

TEST(RotatingFileWriterTest, FailedRotationLeavesFileClosedAndNextWriteReopens) {
  TempDir dir;
  FakeClock clock(kT);
  // A base name so long that every backup name is too long for the file system.
  const fs::path path = dir.path() / (std::string(240, 'n') + ".log");
  auto w = RotatingFileWriter::Create(path.string(), 100, 7, 28, clock);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(std::string(60, 'a')));
  auto st = (*w)->Write(std::string(60, 'b'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("rotate log file: stat ")) << st.error().Message();

  fs::remove(path);
  ASSERT_TRUE((*w)->Write("c"));  // reopens the same path
  EXPECT_EQ(ReadFile(path), "c");
}

}  // namespace
}  // namespace brivel::logging
