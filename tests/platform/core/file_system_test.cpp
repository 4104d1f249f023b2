#include "platform/core/file_system.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777 + 1;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

std::string Message(const Status& s) { return s ? "" : s.error().Message(); }
template <typename T>
std::string Message(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

TEST(FileSystemTest, PathErrorTextsAndSentinels) {
  struct Case {
    int err;
    std::string want;
    bool not_exist = false;
    bool exist = false;
  };
  const Case cases[] = {
      {ENOENT, "open a/b: no such file or directory", true},
      {EEXIST, "open a/b: file exists", false, true},
      {ENOTDIR, "open a/b: not a directory"},
      {ENAMETOOLONG, "open a/b: file name too long"},
      {EACCES, "open a/b: permission denied"},
      {EISDIR, "open a/b: is a directory"},
  };
  for (const Case& c : cases) {
    const Error err = PathError("open", "a/b", c.err).Wrap("load thing");
    EXPECT_EQ(err.Message(), "load thing: " + c.want);
    EXPECT_EQ(err.Is(ErrNotExist()), c.not_exist) << c.want;
    EXPECT_EQ(err.Is(ErrExist()), c.exist) << c.want;
  }
}

TEST(FileSystemTest, CleanPathAndDirName) {
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."},
      {".", "."},
      {"a/../b", "b"},
      {"a/b/../..", "."},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"//a//b/./", "/a/b"},
      {"./a/./b/", "a/b"},
      {"/", "/"},
      {"../a/..", ".."},
      {"x/./../y", "y"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;

  const std::vector<std::pair<std::string, std::string>> dirs = {
      {"config.yaml", "."},
      {"./config.yaml", "."},
      {"/config.yaml", "/"},
      {"data/a.db", "data"},
      {"data//logs/x.log", "data/logs"},
      {"data/logs/", "data/logs"},
  };
  for (const auto& [in, want] : dirs) EXPECT_EQ(DirName(in), want) << in;
}

TEST(FileSystemTest, MakeDirectories) {
  TempDir dir;
  WriteAll(dir.path() / "file", "x");
  const std::string root = dir.path().string();
  struct Case {
    std::string name;
    std::string path;  // under the test directory
    mode_t mode;
    std::string want_error;              // empty: success
    std::vector<std::string> made = {};  // directories that must then exist with `mode`
  };
  const std::vector<Case> cases = {
      {"nested", "a/b/c", 0750, "", {"a", "a/b", "a/b/c"}},
      {"private", "p/q", 0700, "", {"p", "p/q"}},
      {"existing", "a/b", 0700, "", {}},
      {"trailing and repeated separators", "s//t/", 0750, "", {"s", "s/t"}},
      {"dot segment", "d/./e", 0750, "", {"d", "d/e"}},
      {"file in the way", "file", 0750, "mkdir " + root + "/file: not a directory"},
      {"file on the way", "file/sub/x", 0750, "mkdir " + root + "/file: not a directory"},
      {"NUL byte", std::string("n\0m", 3), 0750,
       "mkdir " + root + "/" + std::string("n\0m", 3) + ": invalid argument"},
  };
  ScopedUmask mask(022);
  for (const bool synced : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (synced ? " (synced)" : ""));
      const std::string path = root + "/" + c.path;
      const Status made =
          synced ? MakeDirectoriesSynced(path, c.mode) : MakeDirectories(path, c.mode);
      EXPECT_EQ(Message(made), c.want_error);
      for (const std::string& d : c.made) EXPECT_EQ(Mode(dir.path() / d), c.mode) << d;
    }
    // The second round finds everything made: only the failures remain.
    if (!synced) {
      for (const char* top : {"a", "p", "s", "d"}) fs::remove_all(dir.path() / top);
    }
  }
  // The umask applies, as for mkdir(2).
  ScopedUmask strict(077);
  ASSERT_TRUE(MakeDirectories(root + "/u/v", 0755));
  EXPECT_EQ(Mode(dir.path() / "u"), 0700u);
  EXPECT_EQ(Mode(dir.path() / "u" / "v"), 0700u);
}

TEST(FileSystemTest, SyncDirectory) {
  TempDir dir;
  WriteAll(dir.path() / "file", "x");
  EXPECT_TRUE(SyncDirectory(dir.path().string()));
  const std::string missing = dir.File("missing");
  const Status gone = SyncDirectory(missing);
  EXPECT_EQ(Message(gone), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(gone.error().Is(ErrNotExist()));
  EXPECT_EQ(Message(SyncDirectory(dir.File("file"))),
            "open " + dir.File("file") + ": not a directory");
}

TEST(FileSystemTest, ReadFileLimited) {
  TempDir dir;
  const std::string big(100000, 'b');  // grows the buffer several times
  WriteAll(dir.path() / "empty", "");
  WriteAll(dir.path() / "ten", "0123456789");
  WriteAll(dir.path() / "big", big);
  struct Case {
    std::string name;
    std::string path;
    std::size_t limit;
    std::string want;        // the content on success
    std::string want_error;  // empty: success
  };
  const std::string missing = dir.File("missing");
  const std::vector<Case> cases = {
      {"empty", dir.File("empty"), 0, "", ""},
      {"exactly the limit", dir.File("ten"), 10, "0123456789", ""},
      {"one byte over", dir.File("ten"), 9, "",
       "read " + dir.File("ten") + ": file is larger than 9 bytes"},
      {"nothing allowed", dir.File("ten"), 0, "",
       "read " + dir.File("ten") + ": file is larger than 0 bytes"},
      {"large under the limit", dir.File("big"), 1 << 20, big, ""},
      {"large over the limit", dir.File("big"), 99999, "",
       "read " + dir.File("big") + ": file is larger than 99999 bytes"},
      {"endless device", "/dev/zero", 64 * 1024, "",
       "read /dev/zero: file is larger than 65536 bytes"},
      {"missing", missing, 10, "", "open " + missing + ": no such file or directory"},
      {"directory", dir.path().string(), 10, "",
       "read " + dir.path().string() + ": is a directory"},
      {"NUL byte", std::string("a\0b", 3), 10, "",
       "open " + std::string("a\0b", 3) + ": invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> read = ReadFileLimited(c.path, c.limit);
    EXPECT_EQ(Message(read), c.want_error);
    if (read) {
      EXPECT_EQ(*read, c.want);
    } else {
      EXPECT_EQ(read.error().Is(ErrFileTooLarge()),
                c.want_error.find("larger") != std::string::npos);
      EXPECT_EQ(read.error().Is(ErrNotExist()), c.path == missing);
    }
  }
}

TEST(FileSystemTest, PublishFileCreatesKeepsAndReplaces) {
  TempDir dir;
  ScopedUmask mask(077);  // the mode is exact whatever the umask
  const std::string path = dir.File("key");

  auto created = PublishFile(path, "first\n", {.mode = 0640});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, Published::kCreated);
  EXPECT_EQ(ReadAll(path), "first\n");
  EXPECT_EQ(Mode(path), 0640u);

  // Kept: the existing file is untouched, whatever the new options say.
  auto kept = PublishFile(path, "second\n", {.mode = 0600});
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(*kept, Published::kExisted);
  EXPECT_EQ(ReadAll(path), "first\n");
  EXPECT_EQ(Mode(path), 0640u);

  // Replaced: new content and mode.
  auto replaced = PublishFile(path, "third\n", {.mode = 0600, .replace = true});
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(*replaced, Published::kCreated);
  EXPECT_EQ(ReadAll(path), "third\n");
  EXPECT_EQ(Mode(path), 0600u);

  // A dangling symbolic link is an existing entry, never followed.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "link");
  auto linked = PublishFile(dir.File("link"), "x");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, Published::kExisted);
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  // An empty file, and a path without a directory part.
  auto empty = PublishFile(dir.File("empty"), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(ReadAll(dir.path() / "empty"), "");
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  auto relative = PublishFile("relative", "r");
  fs::current_path(previous);
  ASSERT_TRUE(relative) << relative.error().Message();
  EXPECT_EQ(ReadAll(dir.path() / "relative"), "r");

  // No temporary file is left behind.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"empty", "key", "link", "relative"}));
}

TEST(FileSystemTest, PublishFileFailuresNameThePath) {
  TempDir dir;
  WriteAll(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "sub");
  const std::string long_name = dir.File(std::string(300, 'n'));
  struct Case {
    std::string name;
    std::string path;
    PublishOptions options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing directory",
       dir.File("none/key"),
       {},
       "open " + dir.File("none/key") + ": no such file or directory"},
      {"file as directory",
       dir.File("file/key"),
       {},
       "open " + dir.File("file/key") + ": not a directory"},
      {"name too long", long_name, {}, "open " + long_name + ": file name too long"},
      {"trailing separator",
       dir.File("sub") + "/",
       {},
       "open " + dir.File("sub") + "/: is a directory"},
      {"replacing a directory",
       dir.File("sub"),
       {.replace = true},
       "rename " + dir.File("sub") + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(PublishFile(c.path, "data", c.options)), c.want);
  }
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"file", "sub"}));
  EXPECT_TRUE(fs::is_empty(dir.path() / "sub"));
}

TEST(FileSystemTest, PublishFileRemovesAPartlyWrittenFile) {
  TempDir dir;
  const std::string path = dir.File("big");
  // Files may grow to 10 bytes only: the write fails with EFBIG instead of a
  // signal.
  struct sigaction ignore {};
  struct sigaction previous_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_action), 0);
  struct rlimit previous_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  struct rlimit limit = previous_limit;
  limit.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto published = PublishFile(path, std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &previous_limit);
  ::sigaction(SIGXFSZ, &previous_action, nullptr);

  EXPECT_EQ(Message(published), "write " + path + ": file too large");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FileSystemTest, ConcurrentPublishersAgreeOnOneWinner) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    const std::string path = dir.File("key");
    std::vector<Result<Published>> results(kThreads);
    {
      std::latch start(kThreads);
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          results[i] = PublishFile(path, "writer " + std::to_string(i));
        });
      }
    }
    int winner = -1;
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(results[i]) << results[i].error().Message();
      if (*results[i] == Published::kCreated) {
        EXPECT_EQ(winner, -1) << "two writers created the file";
        winner = i;
      }
    }
    ASSERT_NE(winner, -1);
    EXPECT_EQ(ReadAll(path), "writer " + std::to_string(winner));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"key"});
  }
}

}  // namespace
}  // namespace brivel::platform
