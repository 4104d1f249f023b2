// Starts the real binary in a temporary directory and talks to it over loopback.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_cloudflare.hpp"
#include "support/loopback_http_server.hpp"
#include "support/notify_socket.hpp"
#include "support/test_certificate_authority.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port that was free a moment ago.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One run of the binary with its standard error captured.
class Process {
 public:
  Process(const fs::path& workdir, std::vector<std::string> args,
          std::vector<std::string> extra_env = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> argv_store{BRIVEL_BINARY, "--workdir", workdir.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A clean environment: nothing of the developer's BRIVEL_* settings leaks
    // in. A PATH among `extra_env` replaces the default one.
    std::vector<std::string> env_store{"TZ=UTC"};
    if (std::none_of(extra_env.begin(), extra_env.end(),
                     [](const std::string& e) { return e.starts_with("PATH="); })) {
      env_store.push_back("PATH=/usr/bin:/bin");
    }
    env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    EXPECT_EQ(::posix_spawn(&pid_, BRIVEL_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    stderr_fd_ = fds[0];
  }

  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
  }

  // Reads standard error until `needle` shows up or the time is up.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (output_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      if (!ReadSome(100)) {
        if (output_.find(needle) != std::string::npos) return true;
        if (eof_) return false;
      }
    }
    return true;
  }

  // Waits for the exit code (-1 when it does not end within the limit).
  int Wait(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      ReadSome(50);
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        while (ReadSome(50)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }

  void Signal(int sig) const { ::kill(pid_, sig); }
  const std::string& output() const { return output_; }

 private:
  bool ReadSome(int timeout_ms) {
    if (eof_) return false;
    pollfd p{stderr_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  bool eof_ = false;
  std::string output_;
};

// Sends `request` as it stands over loopback; returns the whole answer.
std::string HttpRaw(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  (void)::write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// A plain HTTP/1.1 GET over loopback; returns the whole answer.
std::string HttpGet(int port, const std::string& path) {
  return HttpRaw(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// The process wrote exactly one line, the fatal JSON line `message`, whose
// error starts with `want`.
void ExpectOneFatalLine(const std::string& output, const std::string& want,
                        const std::string& message = "brivel stopped") {
  std::istringstream lines(output);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_EQ(all.size(), 1u) << output;
  const auto fatal = nlohmann::json::parse(all[0], nullptr, false);
  ASSERT_TRUE(fatal.is_object()) << all[0];
  EXPECT_EQ(fatal.value("level", ""), "ERROR");
  EXPECT_EQ(fatal.value("msg", ""), message);
  EXPECT_TRUE(fatal.value("error", "").starts_with(want)) << fatal.dump();
  EXPECT_TRUE(fatal.contains("time"));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the server on a free port and stops it with `sig`.
void StartAndStop(const fs::path& workdir, std::vector<std::string> extra_env = {},
                  int sig = SIGINT) {
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  Process p(workdir, {"--listen", listen, "--open-browser=false"}, std::move(extra_env));
  ASSERT_TRUE(p.WaitForOutput("HTTP server starting")) << p.output();
  p.Signal(sig);
  EXPECT_EQ(p.Wait(), 0) << p.output();
}

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("brivel-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(E2ETest, FirstStartWritesDefaultsServesAndStopsOnInterrupt) {
  const int port = FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Process p(dir_, {"--listen", listen, "--open-browser=false"});
  ASSERT_TRUE(p.WaitForOutput("HTTP server starting")) << p.output();

  // The default file: 30 lines, written with the built-in defaults only.
  std::ifstream in(dir_ / "config.yaml");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "server:");
  EXPECT_EQ(lines[1], "  listen: 127.0.0.1:8080");
  EXPECT_EQ(lines[16], "  session_duration: 1h30m0s");
  EXPECT_EQ(lines[18], "  trusted_proxy_cidrs: []");
  EXPECT_EQ(fs::status(dir_ / "config.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_NE(p.output().find("  访问地址 | Address: http://" + listen + "\n"), std::string::npos)
      << p.output();
  EXPECT_NE(p.output().find("Initial setup required"), std::string::npos);
  EXPECT_NE(p.output().find("listen=" + listen), std::string::npos) << p.output();

  // The API answers under /api and /health, the front end everywhere else.
  const std::string answer = HttpGet(port, "/api/anything?x=1");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
  EXPECT_NE(answer.find("application/json; charset=utf-8"), std::string::npos) << answer;
  EXPECT_TRUE(std::regex_search(
      answer, std::regex(R"(\{"error":\{"code":"NOT_FOUND","message":"resource not found",)"
                         R"("request_id":"[0-9a-f]{32}"\}\}\n$)")))
      << answer;
  EXPECT_TRUE(HttpGet(port, "/health/live").starts_with("HTTP/1.1 200")) << p.output();
  EXPECT_TRUE(HttpGet(port, "/health/ready").starts_with("HTTP/1.1 200")) << p.output();
  const std::string page = HttpGet(port, "/");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_NE(page.find("<title>Brivel</title>"), std::string::npos) << page;
  EXPECT_TRUE(HttpGet(port, "/anything").starts_with("HTTP/1.1 404"));

  // A body over the limit is refused before it is read: under /api with the
  // API's error body, elsewhere in plain text.
  const auto oversize = [port](const std::string& path) {
    return HttpRaw(port, "POST " + path +
                             " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: 2000000\r\n\r\n{");
  };
  const std::string refused = oversize("/api/v1/auth/login");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
  EXPECT_NE(refused.find("application/json; charset=utf-8"), std::string::npos) << refused;
  EXPECT_NE(refused.find("X-Content-Type-Options: nosniff"), std::string::npos) << refused;
  EXPECT_TRUE(std::regex_search(
      refused,
      std::regex(R"(X-Request-ID: ([0-9a-f]{32})\r\n[\s\S]*\{"error":\{"code":"REQUEST_TOO_LARGE",)"
                 R"("message":"request body too large","request_id":"\1"\}\}\n$)")))
      << refused;
  const std::string plain = oversize("/upload");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 413")) << plain;
  EXPECT_NE(plain.find("text/plain"), std::string::npos) << plain;

  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.output();
  EXPECT_TRUE(fs::exists(dir_ / "data" / "logs" / "brivel.log"));

  // The database file is private and carries every migration.
  const fs::path db_path = dir_ / "data" / "brivel.db";
  ASSERT_TRUE(fs::exists(db_path));
  EXPECT_EQ(fs::status(db_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM schema_migrations", -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // Every script of the source tree was applied.
  const auto scripts = std::ranges::count_if(
      fs::directory_iterator(BRIVEL_MIGRATIONS_DIR),
      [](const fs::directory_entry& e) { return e.path().extension() == ".sql"; });
  EXPECT_EQ(sqlite3_column_int(stmt, 0), scripts);
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  // The generated master key: private, 44 Base64 characters and a line feed,
  // and read again (not replaced) by the next start.
  const fs::path key_path = dir_ / "data" / "credential.key";
  ASSERT_TRUE(fs::exists(key_path));
  EXPECT_EQ(fs::status(key_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string key = ReadFile(key_path);
  ASSERT_EQ(key.size(), 45u);
  EXPECT_EQ(
      key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      44u);
  EXPECT_EQ(key.back(), '\n');
  StartAndStop(dir_);
  EXPECT_EQ(ReadFile(key_path), key);
}

TEST_F(E2ETest, TerminationHangUpAndQuitStopInOrder) {
  for (const int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    StartAndStop(dir_, {}, sig);
  }
}

TEST_F(E2ETest, StartFailuresEndWithOneFatalLineAndExitCodeOne) {
  // Something listens on this port for the "already in use" case.
  const int busy_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy_fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"help", {"-h"}, {}, "load configuration: parse command line: "},
      {"unknown option", {"--no-such-option"}, {}, "load configuration: parse command line: "},
      {"bad listen",
       {"--listen", ":8080"},
       {},
       "load configuration: invalid listen address \":8080\": host must not be empty"},
      {"concurrency",
       {},
       {"BRIVEL_SCHEDULER_CONCURRENCY=0"},
       "load configuration: scheduler concurrency must be positive"},
      {"missing explicit file",
       {"--config", "missing.yaml"},
       {},
       "load configuration: read configuration file: "},
      {"listen in use",
       {"--listen", busy, "--open-browser=false"},
       {},
       "listen HTTP on " + busy + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(dir_, c.args, c.env);
    EXPECT_EQ(p.Wait(), 1) << p.output();
    ExpectOneFatalLine(p.output(), c.want);
  }
  ::close(busy_fd);
  // Nothing wrote a configuration for the explicit missing file.
  EXPECT_FALSE(fs::exists(dir_ / "missing.yaml"));
}

// One process per database: a second start on the same data directory stops
// at once while the first keeps running.
TEST_F(E2ETest, ASecondProcessOnTheSameDatabaseStops) {
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  Process first(dir_, {"--listen", listen, "--open-browser=false"});
  ASSERT_TRUE(first.WaitForOutput("HTTP server starting")) << first.output();
  {
    const std::string other = "127.0.0.1:" + std::to_string(FreePort());
    Process second(dir_, {"--listen", other, "--open-browser=false"});
    EXPECT_EQ(second.Wait(), 1) << second.output();
    ExpectOneFatalLine(second.output(), "database is in use by another Brivel process");
  }
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0) << first.output();
  StartAndStop(dir_);  // the lock ends with its process
}

// The database's directory need not exist: start-up makes it (0750) before
// the one-process lock beside the database, wherever the path comes from.
TEST_F(E2ETest, StartsWithADatabaseDirectoryThatDoesNotExistYet) {
  // Logs outside data/, so that nothing else makes the database's directory.
  const std::vector<std::string> logs_elsewhere = {"BRIVEL_LOG_FILE=logs/brivel.log",
                                                   "BRIVEL_ACCESS_LOG_FILE=logs/access.log"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    fs::path database;  // relative to the working directory
  };
  const std::vector<Case> cases = {
      {"default path, logs elsewhere", {}, logs_elsewhere, "data/brivel.db"},
      {"environment", {}, {"BRIVEL_DATABASE_PATH=state/x.db"}, "state/x.db"},
      {"flag, nested new directories", {"--database", "sub/dir/x.db"}, {}, "sub/dir/x.db"},
      {"absolute flag", {"--database", "{workdir}/abs/new/x.db"}, logs_elsewhere, "abs/new/x.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh working directory for each case, given as --workdir, so every
    // relative path above resolves under it.
    const fs::path workdir = dir_ / std::to_string(&c - cases.data());
    fs::create_directories(workdir);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a.starts_with("{workdir}")) a = workdir.string() + a.substr(9);
    }
    const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
    args.insert(args.end(), {"--listen", listen, "--open-browser=false"});
    Process p(workdir, args, c.env);
    ASSERT_TRUE(p.WaitForOutput("HTTP server starting")) << p.output();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0) << p.output();
    const fs::path db = workdir / c.database;
    EXPECT_TRUE(fs::exists(db));
    EXPECT_TRUE(fs::exists(db.string() + ".lock"));
    EXPECT_EQ(fs::status(db.parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
}

// A database directory that cannot be made stops start-up with its path named.
TEST_F(E2ETest, ADatabaseDirectoryThatCannotBeMadeIsNamed) {
  { std::ofstream blocker(dir_ / "file"); }
  Process p(dir_, {"--database", "file/x.db", "--open-browser=false"});
  EXPECT_EQ(p.Wait(), 1) << p.output();
  ExpectOneFatalLine(p.output(), "mkdir file: not a directory");
}

TEST_F(E2ETest, StoredCredentialsRefuseAnotherOrAMissingKey) {
  StartAndStop(dir_);

  // One encrypted credential, as the provider manager would have stored it.
  const fs::path db_path = dir_ / "data" / "brivel.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO credentials (id, encrypted_secret, created_at, updated_at) "
                         "VALUES ('00112233445566778899aabbccddeeff', "
                         "randomblob(40), '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  const fs::path key_path = dir_ / "data" / "credential.key";
  const std::string other_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // Used only if start-up wrongly went on.
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  {
    SCOPED_TRACE("another key");
    Process p(dir_, {"--listen", listen, "--open-browser=false"},
              {"BRIVEL_ENCRYPTION_KEY=" + other_key});
    EXPECT_EQ(p.Wait(), 1) << p.output();
    ExpectOneFatalLine(p.output(),
                       "validate credential master key: credential master key cannot decrypt "
                       "stored credentials");
    EXPECT_EQ(p.output().find(other_key), std::string::npos);
  }
  {
    SCOPED_TRACE("key file deleted");
    ASSERT_TRUE(fs::remove(key_path));
    Process p(dir_, {"--listen", listen, "--open-browser=false"});
    EXPECT_EQ(p.Wait(), 1) << p.output();
    ExpectOneFatalLine(p.output(),
                       "load credential master key: generated encryption key is missing while "
                       "encrypted credentials exist");
    EXPECT_FALSE(fs::exists(key_path));
  }
}

// A fake desktop URL handler that leaves a file behind when it runs.
fs::path FakeBrowser(const fs::path& dir) {
  fs::create_directories(dir / "bin");
  const fs::path program = dir / "bin" / "xdg-open";
  std::ofstream(program) << "#!/bin/sh\necho \"$1\" > \"" << (dir / "browser-opened").string()
                         << "\"\n";
  fs::permissions(program, fs::perms::owner_all);
  return dir / "bin";
}

TEST_F(E2ETest, UnderSystemdReportsReadinessAndStoppingAndOpensNoBrowser) {
  const fs::path bin = FakeBrowser(dir_);
  const std::string path_var = "PATH=" + bin.string() + ":/usr/bin:/bin";
  const int port = FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  {
    SCOPED_TRACE("console: the browser opens");
    Process p(dir_, {"--listen", listen}, {path_var});
    ASSERT_TRUE(p.WaitForOutput("HTTP server starting")) << p.output();
    for (int i = 0; i < 200 && !fs::exists(dir_ / "browser-opened"); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(ReadFile(dir_ / "browser-opened"), "http://" + listen + "\n");
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0) << p.output();
    fs::remove(dir_ / "browser-opened");
  }

  brivel::testsupport::NotifySocket notify("@brivel-e2e-notify-" + std::to_string(::getpid()));
  ASSERT_TRUE(notify.ok());
  const std::vector<std::string> service_env = {path_var, "INVOCATION_ID=0123456789abcdef",
                                                "NOTIFY_SOCKET=" + notify.name()};
  Process p(dir_, {"--listen", listen}, service_env);
  ASSERT_EQ(notify.Receive(20s), "READY=1") << p.output();
  // Ready means the listener takes connections.
  EXPECT_TRUE(HttpGet(port, "/health/live").starts_with("HTTP/1.1 200")) << p.output();
  p.Signal(SIGTERM);
  EXPECT_EQ(notify.Receive(20s), "STOPPING=1") << p.output();
  EXPECT_EQ(p.Wait(), 0) << p.output();
  EXPECT_FALSE(fs::exists(dir_ / "browser-opened"));

  // A failure under systemd names the service in its fatal line.
  Process failed(dir_, {"--listen", ":8080"}, service_env);
  EXPECT_EQ(failed.Wait(), 1) << failed.output();
  ExpectOneFatalLine(failed.output(), "load configuration: invalid listen address",
                     "Brivel service stopped");
}

// One HTTP answer of the API.
struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The value of the first header `name` (matched without case), or empty.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    if (std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      std::size_t from = colon + 1;
      while (from < line.size() && line[from] == ' ') ++from;
      return line.substr(from);
    }
  }
  return "";
}

// A signed-in user's client, as curl with a cookie jar and the CSRF header
// would be: one request per connection.
class ApiClient {
 public:
  explicit ApiClient(int port) : port_(port) {}

  Answer Call(const std::string& method, const std::string& path,
              const std::optional<nlohmann::json>& body = std::nullopt) {
    std::string request = method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\n";
    if (!cookie_.empty()) request += "Cookie: " + cookie_ + "\r\n";
    if (!csrf_.empty() && method != "GET") request += "X-CSRF-Token: " + csrf_ + "\r\n";
    const std::string payload = body ? body->dump() : "";
    if (body) request += "Content-Type: application/json\r\n";
    if (method != "GET") request += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
    request += "\r\n" + payload;

    Answer answer;
    const std::string raw = Exchange(request);
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return answer;
    answer.status = std::stoi(raw.substr(9, 3));
    answer.head = raw.substr(0, end);
    answer.body = raw.substr(end + 4);
    if (HeaderValue(answer.head, "Transfer-Encoding") == "chunked") {
      answer.body = Unchunk(answer.body);
    }
    // The cookie jar: the session cookie as the server last set it.
    if (const std::string set = HeaderValue(answer.head, "Set-Cookie"); !set.empty()) {
      cookie_ = set.substr(0, set.find(';'));
    }
    return answer;
  }

  void SetCsrf(std::string token) { csrf_ = std::move(token); }
  const std::string& cookie() const { return cookie_; }

 private:
  std::string Exchange(const std::string& request) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return raw;
  }

  static std::string Unchunk(const std::string& in) {
    std::string out;
    std::size_t at = 0;
    while (at < in.size()) {
      const std::size_t line_end = in.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const std::size_t size = std::stoul(in.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      out += in.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    return out;
  }

  int port_;
  std::string cookie_;
  std::string csrf_;
};

// Every file under `dir`, read whole.
std::vector<std::pair<fs::path, std::string>> FilesUnder(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out.emplace_back(entry.path(), ReadFile(entry.path()));
  }
  return out;
}

// A new user's session with the API only: set-up, sign-in, a Cloudflare
// account on a loopback fake, a zone, a WAN source over loopback TLS echo
// servers, a DDNS record, sync, preview and apply, the audit trail, a forced
// delete, retire and restore, sign-out. The provider token is never stored,
// logged or shown in clear.
TEST_F(E2ETest, ApiDrivesADdnsRecordFromSetUpToSignOut) {
  using brivel::testsupport::LoopbackFamily;
  using brivel::testsupport::LoopbackHttpServer;
  using brivel::testsupport::LoopbackRequest;
  using brivel::testsupport::TestCertificateAuthority;
  using nlohmann::json;
  const std::string token = "cf-blackbox-token-5b1e";
  const TestCertificateAuthority& ca = TestCertificateAuthority::Shared();

  brivel::testsupport::FakeCloudflare cloudflare(
      token, {{"u1", "www.example.com", "A", "198.51.100.7", nullptr}});
  LoopbackHttpServer cloudflare_server(
      [&](const LoopbackRequest& r) { return cloudflare.Handle(r); }, {.tls = &ca});
  LoopbackHttpServer echo4(
      [](const LoopbackRequest&) { return brivel::testsupport::JsonReply(200, "203.0.113.10\n"); },
      {.family = LoopbackFamily::kIPv4, .tls = &ca});
  LoopbackHttpServer echo6(
      [](const LoopbackRequest&) { return brivel::testsupport::JsonReply(200, "2001:db8::10\n"); },
      {.family = LoopbackFamily::kIPv6, .tls = &ca});

  const int port = FreePort();
  Process p(dir_,
            {"--listen", "127.0.0.1:" + std::to_string(port), "--open-browser=false",
             "--cookie-secure=false"},
            {"SSL_CERT_FILE=" + ca.CaFile(),
             "BRIVEL_PROVIDER_ENDPOINT_CLOUDFLARE=" + cloudflare_server.Url("/client/v4"),
             "BRIVEL_LOG_LEVEL=debug", "BRIVEL_UPDATE_CHECK_ENABLED=false"});
  ASSERT_TRUE(p.WaitForOutput("HTTP server starting")) << p.output();
  ApiClient api(port);

  // Set-up and sign-in.
  Answer a = api.Call("GET", "/api/v1/auth/setup");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json().value("setup_required", false), true) << a.body;
  const json password = {{"password", "a long pass phrase!"}};
  a = api.Call("POST", "/api/v1/auth/setup", password);
  ASSERT_EQ(a.status, 201) << a.body;
  a = api.Call("POST", "/api/v1/auth/login", password);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(api.cookie().starts_with("brivel_session=")) << a.head;
  api.SetCsrf(a.Json().value("csrf_token", ""));
  a = api.Call("GET", "/api/v1/auth/me");
  EXPECT_EQ(a.status, 200) << a.body;

  // The provider, its connection test, and the zone.
  a = api.Call(
      "POST", "/api/v1/providers",
      json{{"name", "cf"}, {"type", "cloudflare"}, {"api_token", token}, {"enabled", true}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.body.find(token), std::string::npos);
  EXPECT_EQ(a.Json().value("credential_configured", false), true) << a.body;
  const std::string provider_id = a.Json().value("id", "");
  a = api.Call("POST", "/api/v1/providers/" + provider_id + "/test");
  EXPECT_EQ(a.status, 200) << a.body;
  a = api.Call("POST", "/api/v1/zones",
               json{{"provider_id", provider_id},
                    {"name", "example.com"},
                    {"record_prefix", ""},
                    {"default_ttl", 300},
                    {"enabled", true}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string zone_id = a.Json().value("id", "");

  // The WAN source, the DDNS record, and a sync.
  a = api.Call("POST", "/api/v1/sources",
               json{{"type", "wan-ip"},
                    {"name", "home"},
                    {"enabled", true},
                    {"config",
                     {{"ipv4", {{"enabled", true}, {"api_urls", {echo4.Url("/")}}}},
                      {"ipv6", {{"enabled", true}, {"api_urls", {echo6.Url("/")}}}}}}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string source_id = a.Json().value("id", "");
  a = api.Call("POST", "/api/v1/dns/records/ddns",
               json{{"source_id", source_id},
                    {"zone_id", zone_id},
                    {"record_name", "home"},
                    {"record_type", "A"},
                    {"ttl", 300},
                    {"enabled", true}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string ddns_id = a.Json().value("id", "");
  EXPECT_EQ(a.Json().value("record_name", ""), "home.example.com") << a.body;
  a = api.Call("POST", "/api/v1/sources/" + source_id + "/sync");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(echo4.Requests().empty());
  EXPECT_FALSE(echo6.Requests().empty());

  // Preview, then apply exactly that preview.
  a = api.Call("POST", "/api/v1/reconcile/preview");
  ASSERT_EQ(a.status, 200) << a.body;
  const json preview = a.Json();
  ASSERT_EQ(preview["zones"].size(), 1u) << a.body;
  const json& actions = preview["zones"][0]["plan"]["actions"];
  const auto create = std::find_if(actions.begin(), actions.end(),
                                   [](const json& x) { return x.value("action", "") == "create"; });
  ASSERT_NE(create, actions.end()) << a.body;
  EXPECT_EQ(create->value("record", ""), "home.example.com");
  EXPECT_EQ(create->value("value", ""), "203.0.113.10");
  EXPECT_EQ(cloudflare.Records().size(), 1u);  // a preview changes nothing
  a = api.Call("POST", "/api/v1/reconcile/apply",
               json{{"preview_id", preview.value("preview_id", "")}, {"confirm_deletes", false}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json().value("status", ""), "succeeded") << a.body;
  EXPECT_EQ(a.Json().value("created_count", -1), 1) << a.body;
  EXPECT_EQ(cloudflare.TakeWrites(), std::vector<std::string>{"POST home.example.com A"});
  const std::vector<std::string> records = cloudflare.Records();
  EXPECT_NE(std::ranges::find(records, "home.example.com A 203.0.113.10 marked"), records.end());

  // Retiring the DDNS record lets its managed record be deleted at once
  // rather than after the grace period; restoring it brings it back.
  const std::string ddns = "/api/v1/dns/records/ddns/" + ddns_id;
  a = api.Call("POST", ddns + "/retire", json{{"confirm", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json().value("status", ""), "retired") << a.body;
  a = api.Call("GET", "/api/v1/zones/" + zone_id + "/managed-records");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.Json()["records"].size(), 1u) << a.body;
  const std::string managed_id = a.Json()["records"][0].value("id", "");
  a = api.Call("POST",
               "/api/v1/zones/" + zone_id + "/managed-records/" + managed_id + "/force-delete",
               json{{"confirm", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(cloudflare.TakeWrites(), std::vector<std::string>{"DELETE home.example.com A"});

  a = api.Call("POST", ddns + "/restore", json{{"confirm", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json().value("id", ""), ddns_id) << a.body;

  // The audit list shows each step.
  a = api.Call("GET", "/api/v1/audit?limit=100");
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::string> audited;
  const json events = a.Json()["events"];
  for (const json& e : events) audited.push_back(e.value("action", ""));
  std::ranges::reverse(audited);  // oldest first
  std::string trail;
  for (const auto& x : audited) trail += x + " ";
  // The scheduler's start-up pass (no zones yet) may land anywhere before
  // the provider exists; it is not a step of this session.
  const auto provider_event = std::ranges::find(audited, "provider.create");
  if (const auto startup = std::find(audited.begin(), provider_event, "reconcile");
      startup != provider_event) {
    audited.erase(startup);
  }
  // Oldest first: every change through the API, each run with its record
  // change at the provider.
  EXPECT_EQ(audited, (std::vector<std::string>{"admin.setup", "login", "provider.create",
                                               "zone.change", "source.create",
                                               "ddns_record.change",       // created
                                               "dns.create", "reconcile",  // the apply
                                               "ddns_record.change",       // retired
                                               "dns.delete", "reconcile",  // the forced delete
                                               "ddns_record.change"}))     // restored
      << trail;
  EXPECT_EQ(a.body.find(token), std::string::npos);

  // Sign-out ends the session.
  a = api.Call("POST", "/api/v1/auth/logout");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(api.Call("GET", "/api/v1/auth/me").status, 401);

  // The fake service saw the token only in its Authorization header, over TLS.
  const auto requests = cloudflare_server.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer " + token) << r.method << " " << r.target;
    EXPECT_EQ(r.target.find(token), std::string::npos);
    EXPECT_EQ(r.body.find(token), std::string::npos);
  }

  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.output();
  EXPECT_EQ(p.output().find(token), std::string::npos);
  // The database, its journal, the key file and the logs hold no clear token.
  const auto files = FilesUnder(dir_);
  EXPECT_TRUE(std::ranges::any_of(
      files, [&](const auto& f) { return f.first == dir_ / "data" / "credential.key"; }));
  EXPECT_TRUE(std::ranges::any_of(
      files, [&](const auto& f) { return f.first == dir_ / "data" / "logs" / "brivel.log"; }));
  for (const auto& [path, content] : files) {
    EXPECT_EQ(content.find(token), std::string::npos) << path;
  }
}

}  // namespace
