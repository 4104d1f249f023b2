// The service commands against fake systemctl, getent, useradd and chown
// programs on PATH; the unit text; the readiness notifier; running programs.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/process.hpp"
#include "app/service_command.hpp"
#include "app/service_notify.hpp"
#include "app/service_seam.hpp"
#include "app/service_unit.hpp"
#include "config/config.hpp"
#include "config/file.hpp"
#include "support/notify_socket.hpp"
#include "support/temp_dir.hpp"

namespace brivel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Yields an empty string when the file cannot be opened, because nothing is inserted into the
// stringstream. Calls() leans on that: if no fake program ran there is no log, and the result is
// an empty list instead of an error.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncation lets a test rewrite the same script file: Installed() and NotInstalled() both target
// out-systemctl-show, and the last call wins.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The kind matters for "$" alone: systemd expands variables in command lines, so a command
// argument doubles the sign ($HOME becomes "$$HOME"), while a plain value keeps it. "%" starts a
// specifier, so 50% becomes "50%%". An empty word must still be quoted, or the argument would
// vanish from the line.
TEST(QuoteUnitWordTest, KeepsPlainWordsAndQuotesTheRest) {
  struct Case {
    std::string word;
    UnitWord kind;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"--listen", UnitWord::kCommandArgument, "--listen"},
      {"0.0.0.0:8080", UnitWord::kCommandArgument, "0.0.0.0:8080"},
      {"/srv/brivel", UnitWord::kValue, "/srv/brivel"},
      {"", UnitWord::kCommandArgument, "\"\""},
      {"a b", UnitWord::kCommandArgument, "\"a b\""},
      {"a\"b\\c", UnitWord::kCommandArgument, "\"a\\\"b\\\\c\""},
      {"$HOME", UnitWord::kCommandArgument, "\"$$HOME\""},
      {"$HOME", UnitWord::kValue, "\"$HOME\""},
      {"50%", UnitWord::kValue, "\"50%%\""},
      {";", UnitWord::kCommandArgument, "\";\""},
      {"it's", UnitWord::kCommandArgument, "\"it's\""},
      {"数据", UnitWord::kValue, "\"数据\""},
  };
  for (const auto& c : cases) {
    auto quoted = QuoteUnitWord(c.word, c.kind);
    ASSERT_TRUE(quoted.has_value()) << c.word;
    EXPECT_EQ(*quoted, c.want) << c.word;
  }
  // Control characters are refused instead of escaped. The explicit length 3 keeps the NUL inside
  // the string; built from the bare literal, it would end after "a" and be an ordinary word that
  // is accepted.
  for (const std::string& bad :
       std::vector<std::string>{"a\nb", std::string("a\0b", 3), "tab\there", "\x7f"}) {
    auto refused = QuoteUnitWord(bad, UnitWord::kValue);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Message().ends_with(" cannot be written into a systemd unit"))
        << refused.error().Message();
  }
}

TEST(UnitTextTest, MatchesTheGoldenFile) {
  UnitSettings settings;
  settings.comment =
      "Written by \"brivel service install\"; remove it with \"brivel service uninstall\".";
  settings.executable = "/opt/brivel dns/brivel";
  // The values exercise quoting in a full unit: a space, a dollar sign, a percent sign, quote and
  // backslash, a lone semicolon, and an empty last argument. Changing one of them means changing
  // the golden file as well.
  settings.arguments = {"--workdir",   "/srv/brivel dns",
                        "--listen",    "0.0.0.0:8080",
                        "--log-level", "$HOME",
                        "--config",    "50%.yaml",
                        "--x",         "a\"b\\c",
                        "--y",         ";",
                        "--z",         ""};
  settings.user = "brivel";
  // The %i would be replaced by systemd as a specifier if it were written undoubled, and the space
  // in the path forces quotes around the assignment.
  settings.environment = {{"BRIVEL_LOG_FORMAT", "json"},
                          {"BRIVEL_CONFIG_FILE", "/etc/my conf/%i.yaml"}};
  settings.read_write_paths = {"/srv/brivel dns", "/var/lib/brivel-db"};
  auto text = UnitText(settings);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // The comparison covers the whole text, so section order, blank lines and the final newline
  // count as much as the quoting.
  EXPECT_EQ(*text, ReadText(fs::path(BRIVEL_TEST_DATA) / "brivel.service"));

  settings.protect_home = false;
  // A bad environment value fails the whole unit. The error quotes the assignment as one word,
  // name included, and shows the newline as \n so that the message stays on one line.
  settings.environment = {{"BRIVEL_X", "line\nbreak"}};
  auto refused = UnitText(settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "\"BRIVEL_X=line\\nbreak\" cannot be written into a systemd unit");
}

// The package ships what the program would write itself.
TEST(UnitTextTest, PackagedFilesMatchWhatTheProgramWrites) {
  // A change to PackagedUnitSettings(), UnitText() or the configuration defaults must be carried
  // into the packaging directory in the same step, because both files are compared in full.
  auto unit = UnitText(PackagedUnitSettings());
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(*unit, ReadText(fs::path(BRIVEL_SOURCE_DIR) / "packaging" / "brivel.service"));
  EXPECT_EQ(config::DefaultFileContent(config::Defaults()),
            ReadText(fs::path(BRIVEL_SOURCE_DIR) / "packaging" / "config.yaml"));
}

TEST(UnitTextTest, HomeAndTemporaryDirectoriesAreThoseTheSandboxHides) {
  // Matching works on whole path components after normalising: /home//alice/../bob reduces to
  // /home/bob and counts as inside, whereas /homes/x and /rooted below merely share leading
  // letters with a hidden directory.
  for (const std::string in : {"/home", "/home/alice/brivel", "/root", "/root/x", "/run/user/1000",
                               "/home//alice/../bob"}) {
    EXPECT_TRUE(InHomeDirectory(in)) << in;
  }
  for (const std::string out :
       {"/", "/srv/brivel", "/homes/x", "/rooted", "/run/users", "/var/home", "/tmp/x"}) {
    EXPECT_FALSE(InHomeDirectory(out)) << out;
  }
  for (const std::string in : {"/tmp", "/tmp/brivel", "/var/tmp/x"}) {
    EXPECT_TRUE(InTemporaryDirectory(in)) << in;
  }
  // A parent of a temporary directory is not itself one (/var against /var/tmp), and a component
  // called tmp deeper in the tree, as in /home/tmp, does not count.
  for (const std::string out : {"/", "/tmpfs/x", "/var/tmpx", "/var", "/home/tmp"}) {
    EXPECT_FALSE(InTemporaryDirectory(out)) << out;
  }
}

TEST(ServiceLabelsTest, MapSystemdStates) {
  // Several states share a label: a reloading service still runs, and a failed one is reported as
  // stopped. States without a label are shown raw inside unknown(...), so the empty string gives
  // unknown().
  const std::map<std::string, std::string> states = {
      {"active", "运行中 | running"},          {"reloading", "运行中 | running"},
      {"inactive", "已停止 | stopped"},        {"failed", "已停止 | stopped"},
      {"activating", "启动中 | starting"},     {"deactivating", "停止中 | stopping"},
      {"maintenance", "unknown(maintenance)"}, {"", "unknown()"},
  };
  for (const auto& [state, label] : states) EXPECT_EQ(ServiceStateLabel(state), label) << state;
  // The -runtime variants, which systemd uses for settings lasting until the next boot, get the
  // same label as the lasting ones.
  const std::map<std::string, std::string> start_types = {
      {"enabled", "开机自启 | automatic"},     {"enabled-runtime", "开机自启 | automatic"},
      {"disabled", "手动 | manual"},           {"masked", "已禁用 | disabled"},
      {"masked-runtime", "已禁用 | disabled"}, {"static", "unknown(static)"},
  };
  for (const auto& [state, label] : start_types) EXPECT_EQ(StartTypeLabel(state), label) << state;
}

TEST(StartedByServiceManagerTest, LooksForSystemdsVariables) {
  // Builds a lookup function over a fixed map. The inner lambda copies the map, so the lookup
  // stays valid after this helper returns, and the real process environment plays no part in the
  // test.
  const auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      const auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_TRUE(StartedByServiceManager(env({{"INVOCATION_ID", "0123abcd"}})));
  EXPECT_TRUE(StartedByServiceManager(env({{"NOTIFY_SOCKET", "/run/systemd/notify"}})));
  // A variable that is set but empty counts as absent, so an empty INVOCATION_ID is not taken as a
  // sign of systemd. HOME has no influence.
  EXPECT_FALSE(StartedByServiceManager(env({{"INVOCATION_ID", ""}, {"HOME", "/root"}})));
  EXPECT_FALSE(StartedByServiceManager(env({})));
  // A null lookup function is a permitted argument and means "not started by the service manager";
  // calling it unchecked would throw std::bad_function_call.
  EXPECT_FALSE(StartedByServiceManager(nullptr));
}

TEST(ServiceNotifierTest, SendsToPathAndAbstractSockets) {
  testsupport::TempDir dir;
  const std::string path = dir.File("notify");
  // A leading "@" marks an abstract socket name. Such names live in the kernel and not in the
  // temporary directory, so the process id keeps two test runs on one machine from claiming the
  // same name.
  const std::string abstract = "@brivel-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    // The receiving socket has to exist before Notify() is called, since a datagram sent to an
    // unbound name fails.
    testsupport::NotifySocket socket(name);
    ASSERT_TRUE(socket.ok());
    auto notifier =
        ServiceNotifier::FromEnvironment([&](std::string_view var) -> std::optional<std::string> {
          if (var == "NOTIFY_SOCKET") return name;
          return std::nullopt;
        });
    ASSERT_TRUE(notifier.has_value()) << notifier.error().Message();
    // Two layers are checked: the outer result tells whether NOTIFY_SOCKET was usable, the inner
    // optional whether there is a notifier at all. Both must hold before the double dereference
    // below.
    ASSERT_TRUE(notifier->has_value());
    ASSERT_TRUE((*notifier)->Notify("READY=1").has_value());
    EXPECT_EQ(socket.Receive(), "READY=1");
  }
}

TEST(ServiceNotifierTest, RefusesUnusableNamesAndIsAbsentWithoutOne) {
  // Answers whatever variable is asked for with the same value, so a case is described by that
  // value alone.
  const auto with = [](std::optional<std::string> value) {
    return ServiceNotifier::FromEnvironment(
        [value](std::string_view) -> std::optional<std::string> { return value; });
  };
  // Unset and empty are both a success without a notifier. A program started by hand therefore
  // gets no error, just nobody to notify.
  auto unset = with(std::nullopt);
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->has_value());
  auto empty = with("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  EXPECT_EQ(with("relative/notify").error().Message(),
            "invalid NOTIFY_SOCKET \"relative/notify\": not an absolute path or an abstract socket "
            "name");
  // With its slash the name has 201 characters, more than the 108 bytes Linux gives a Unix socket
  // path. It is refused here and not cut short, which would address a different socket.
  EXPECT_TRUE(with("/" + std::string(200, 'x')).error().Message().ends_with(": name too long"));

  testsupport::TempDir dir;
  // A well-formed name with no listener still produces a notifier. The missing socket shows up
  // when the message is sent, so callers must check the result of Notify() too.
  auto nobody = with(dir.File("nobody-listens"));
  ASSERT_TRUE(nobody.has_value());
  ASSERT_TRUE(nobody->has_value());
  const auto sent = (*nobody)->Notify("READY=1");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "notify service manager: no such file or directory");
}

TEST(ProcessTest, RunCollectsOutputAndExitCode) {
  const platform::Context ctx = platform::Context::Background();
  // A program that ran and exited with 3 is a successful result carrying that code; the caller
  // decides whether it is an error and uses ExitError() to word it. The two output streams are
  // kept apart.
  auto run = process::Run(ctx, {"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");
  // ExitError() quotes arguments containing a space, so the command can be read back
  // unambiguously, and drops the newline that ends the error output.
  EXPECT_EQ(process::ExitError({"sh", "-c", "x y"}, *run).Message(),
            "sh -c \"x y\": exit status 3: err");

  // More output than the limit is read to the end and cut.
  auto chatty = process::Run(ctx, {"head", "-c", "200000", "/dev/zero"});
  ASSERT_TRUE(chatty.has_value());
  EXPECT_EQ(chatty->exit_code, 0);
  EXPECT_EQ(chatty->out.size(), process::kMaxOutputBytes);

  // A program that cannot be started is an error, not an exit code, which keeps it distinct from a
  // program that ran and failed.
  auto missing = process::Run(ctx, {"brivel-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "exec: \"brivel-no-such-program\": no such file or directory");
}

TEST(ProcessTest, RunKillsTheProgramWhenTheContextEnds) {
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto run = process::Run(ctx, {"sleep", "30"});
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(run.error().Is(platform::DeadlineExceeded()));
  // The bound lies far below the 30 seconds of sleep but well above the 200 ms deadline: it proves
  // that the child was not waited for, and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  auto [cancelled, cancel_now] = platform::WithCancel(platform::Context::Background());
  // Cancels from a second thread because Run() blocks this one. The delay gives the child time to
  // start, so that the usual case tested is ending a running program. The thread keeps its own
  // copy of the handle.
  std::thread canceller([handle = cancel_now] {
    std::this_thread::sleep_for(100ms);
    handle.Cancel();
  });
  auto stopped = process::Run(cancelled, {"sleep", "30"});
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the whole test program.
  canceller.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(platform::Cancelled()));
  cancel.Cancel();
}

// A fake of every program the service commands run. Each call is recorded
// as one line ("systemctl show brivel.service ..."); for the key
// "<program>-<first argument>" the files out-<key>, err-<key> and exit-<key>
// script its output and exit status.
constexpr std::string_view kFakeProgram = R"sh(#!/bin/sh
dir=$(dirname "$0")/..
name=$(basename "$0")
line="$name"
for a in "$@"; do line="$line $a"; done
printf '%s\n' "$line" >> "$dir/calls"
key="$name-$1"
[ -f "$dir/out-$key" ] && cat "$dir/out-$key"
[ -f "$dir/err-$key" ] && cat "$dir/err-$key" >&2
[ -f "$dir/exit-$key" ] && exit "$(cat "$dir/exit-$key")"
exit 0
)sh";

// The query exactly as the fake systemctl logs it, including the order of the properties. Tests
// compare against it to show that a command asked for the state first, or did nothing beyond
// asking.
constexpr std::string_view kShow =
    "systemctl show brivel.service --property=LoadState,ActiveState,UnitFileState,FragmentPath";

// Runs the service commands with files and programs confined to a temporary directory. By default
// the caller is root and systemd reports an installed, stopped service. PATH and the working
// directory belong to the whole process, so tests using this fixture cannot run in parallel
// threads.
class ServiceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes live one level below fake_ because the script takes the parent of its own
    // directory as the place for the call log and the out-, err- and exit- files.
    fs::create_directories(fake_ / "bin");
    fs::create_directories(units_);
    fs::create_directories(work_);
    for (const char* name : {"systemctl", "getent", "useradd", "chown"}) {
      WriteText(fake_ / "bin" / name, std::string(kFakeProgram));
      // WriteText() creates files without the execute bit, and the fakes could not be run without
      // it.
      fs::permissions(fake_ / "bin" / name, fs::perms::owner_all);
    }
    // The fake directory goes in front of the old PATH rather than replacing it: the fakes win
    // over the real programs, while the scripts still find dirname, basename and cat. The null
    // check is needed because a std::string cannot be built from a null pointer.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((fake_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    saved_cwd_ = fs::current_path();
    // Install takes the current directory as the service's working directory, so config.yaml and
    // data end up in work_ instead of wherever the tests were started.
    fs::current_path(work_);
    // Scripts only what systemd reports; no unit file is written. Tests that need one on disk
    // create it themselves.
    Installed("inactive", "enabled", UnitPath());
  }
  void TearDown() override {
    // Leave the temporary directory before dir_ is destroyed, so later tests do not start in a
    // directory that no longer exists.
    fs::current_path(saved_cwd_);
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  // What `systemctl show` reports.
  void Installed(const std::string& active, const std::string& file_state,
                 const std::string& fragment) {
    // One Key=value line for each property named in kShow. The fragment is the path of the unit
    // file, by which uninstall tells its own unit from a packaged one.
    WriteText(fake_ / "out-systemctl-show", "LoadState=loaded\nActiveState=" + active +
                                                "\nUnitFileState=" + file_state +
                                                "\nFragmentPath=" + fragment + "\n");
  }
  // The exit status stays 0 here, as no exit file is written. An absent unit has to be recognised
  // by LoadState=not-found, not by a failing systemctl.
  void NotInstalled() {
    WriteText(fake_ / "out-systemctl-show",
              "LoadState=not-found\nActiveState=inactive\nUnitFileState=\nFragmentPath=\n");
  }
  // The key joins program and first argument, so "getent-passwd" applies to each getent passwd
  // call, whoever the user is. A script stays in force until its files are removed, which is why
  // tests delete the exit file before the next scenario.
  void Script(const std::string& key, int exit_code, const std::string& err = "") {
    WriteText(fake_ / ("exit-" + key), std::to_string(exit_code));
    if (!err.empty()) WriteText(fake_ / ("err-" + key), err);
  }

  platform::Status Run(std::vector<std::string> args) {
    // Clearing the buffer first means out_ holds the output of the latest command alone, which the
    // tests compare as a whole.
    out_.str("");
    ServiceHost host;
    host.out = &out_;
    // The host is built anew for each run, so a test may change environment_ or root_ between two
    // calls and the second one sees it.
    host.environment = environment_;
    host.unit_directory = units_.string();
    host.is_root = [this] { return root_; };
    host.executable_path = [] { return platform::Result<std::string>("/usr/bin/brivel"); };
    host.command_timeout = 30s;
    return RunServiceCommand(platform::Context::Background(), args, host);
  }

  // Reading also empties the log: the result covers the programs run since the previous call.
  // Tests call it and discard the result to keep earlier commands out of the next comparison.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(fake_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(fake_ / "calls");
    return lines;
  }

  std::string UnitPath() const { return (units_ / "brivel.service").string(); }
  // The current directory is reported with symbolic links resolved, so the expected path must be
  // resolved too, or the comparison would fail where the temporary directory is reached through a
  // link.
  std::string Work() const { return fs::canonical(work_).string(); }

  // Must stay ahead of the three paths below: members are initialised in order of declaration, and
  // their initialisers call dir_.path().
  testsupport::TempDir dir_;
  fs::path fake_ = dir_.path() / "fake";
  fs::path units_ = dir_.path() / "units";
  fs::path work_ = dir_.path() / "work";
  std::vector<std::string> environment_ = {"HOME=/root", "LANG=C.UTF-8"};
  bool root_ = true;
  std::ostringstream out_;
  std::string saved_path_;
  fs::path saved_cwd_;
};

TEST_F(ServiceCommandTest, UsageWithoutWordAndUnknownWordsFail) {
  // No subcommand is a request for help and succeeds. An unknown one prints the same usage but
  // fails.
  const platform::Status none = Run({});
  ASSERT_TRUE(none.has_value());
  const std::string usage = out_.str();
  std::vector<std::string> lines;
  std::istringstream in(usage);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "用法 | Usage:");
  EXPECT_TRUE(usage.ends_with("\n"));
  // Every description starts in one column (counted in characters).
  const auto column = [](const std::string& line) {
    // The search starts at 2 to skip the indentation, finds the first run of three spaces, which
    // ends the command, and then the first character after it, where the description begins.
    const std::size_t at = line.find("   ", 2);
    return line.find_first_not_of(' ', at);
  };
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("  brivel service ")) << lines[i];
    EXPECT_EQ(column(lines[i]), column(lines[1])) << lines[i];
  }

  // The word is trimmed and lowercased before it is looked up, so the error names "frobnicate".
  const platform::Status unknown = Run({" Frobnicate "});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(),
            "未知的 service 子命令 | unknown service subcommand: frobnicate");
  EXPECT_EQ(out_.str(), usage);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ServiceCommandTest, InstallCreatesTheUserHandsOverDataAndStartsTheService) {
  NotInstalled();
  // getent exits with 2 when the key is not found. For the default user this leads to useradd
  // instead of an error.
  Script("getent-passwd", 2);
  // Of the three variables now in the environment, this one alone reaches the unit; HOME and LANG
  // are not carried over.
  environment_.push_back("BRIVEL_LOG_LEVEL=debug");
  ASSERT_TRUE(Run({" INSTALL ", "--listen", "0.0.0.0:9000", "--log-format=json"}).has_value())
      << out_.str();

  const std::string work = Work();
  // The order matters: the user must exist before chown can name it, and systemd must reload its
  // units before it can enable the new one. Ownership changes before the start, so that the
  // service finds data it can write.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         std::string(kShow),
                         "getent passwd brivel",
                         "useradd --system --user-group --home-dir /nonexistent --no-create-home "
                         "--shell /usr/sbin/nologin --comment Brivel brivel",
                         "chown -R -P -- brivel: " + work + "/config.yaml " + work + "/data",
                         "systemctl daemon-reload",
                         "systemctl enable brivel.service",
                         "systemctl start brivel.service",
                     }));
  EXPECT_EQ(
      out_.str(),
      "已创建系统用户 \"brivel\"。| Created system user \"brivel\".\n"
      "已注册并启动 systemd 服务 \"brivel.service\"（开机自启，异常退出自动重启）。\n"
      "工作目录: " +
          work +
          "\n"
          "Registered and started systemd service \"brivel.service\" (starts on boot, restarts "
          "on failure).\n");

  // Validation wrote the default configuration; the data directory is ready for the user.
  EXPECT_TRUE(fs::exists(work_ / "config.yaml"));
  EXPECT_TRUE(fs::is_directory(work_ / "data"));

  UnitSettings want;
  want.comment =
      "Written by \"brivel service install\"; remove it with \"brivel service uninstall\".";
  want.executable = "/usr/bin/brivel";
  // The working directory is made explicit and put first. The caller's options follow as typed,
  // including the --name=value form.
  want.arguments = {"--workdir", work, "--listen", "0.0.0.0:9000", "--log-format=json"};
  want.user = "brivel";
  want.environment = {{"BRIVEL_LOG_LEVEL", "debug"}};
  want.read_write_paths = {work};
  // The test's working directory lies in /tmp, which a private /tmp would hide.
  want.private_tmp = false;
  // The expected text comes from UnitText() too, so this checks which settings install chooses;
  // their formatting is covered by the golden file test.
  EXPECT_EQ(ReadText(UnitPath()), *UnitText(want));
  // The mode is 0644: writable by the owner and readable by everyone.
  EXPECT_EQ(fs::status(UnitPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(ServiceCommandTest, InstallForAnotherUserKeepsOutsideDataWritable) {
  // getent has no script here and exits with 0, so alice counts as existing and useradd is not
  // called.
  NotInstalled();
  const std::string outside = (dir_.path() / "db").string();
  ASSERT_TRUE(
      Run({"install", "--user", "alice", "--database", outside + "/brivel.db"}).has_value());
  const std::string work = Work();
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         std::string(kShow),
                         "getent passwd alice",
                         // The log directory lies in "data"; the database elsewhere is not touched.
                         "chown -R -P -- alice: " + work + "/config.yaml " + work + "/data",
                         "systemctl daemon-reload",
                         "systemctl enable brivel.service",
                         "systemctl start brivel.service",
                     }));
  const std::string unit = ReadText(UnitPath());
  EXPECT_NE(unit.find("\nUser=alice\n"), std::string::npos) << unit;
  // The directory holding the database is opened for writing, not the file alone. The line breaks
  // in the pattern pin both entries as neighbouring whole lines, with the working directory first.
  EXPECT_NE(unit.find("\nReadWritePaths=" + work + "\nReadWritePaths=" + outside + "\n"),
            std::string::npos)
      << unit;

  // Root's own service hands nothing over.
  ASSERT_TRUE(fs::remove(UnitPath()));
  ASSERT_TRUE(Run({"install", "--user=root"}).has_value());
  const std::vector<std::string> calls = Calls();
  // Five calls are the six of the first install less chown. The loop then makes sure that chown is
  // the one that is gone.
  EXPECT_EQ(calls.size(), 5u);
  for (const std::string& call : calls) EXPECT_FALSE(call.starts_with("chown")) << call;
}

TEST_F(ServiceCommandTest, InstallRefusalsComeBeforeAnythingChanges) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool root = true;
    std::string want;  // the start of the error
    std::size_t calls = 0;
  };
  const std::string validate = "校验服务参数失败 | validate service flags: ";
  // Most refusals carry the validation prefix; missing root and the key variable have messages of
  // their own. In the bad name case "-o" is taken as the value of --user and then rejected as a
  // name, so it cannot reach another program as an option.
  const std::vector<Case> cases = {
      {"not root",
       {"install"},
       {},
       false,
       "需要 root 权限，请运行 sudo brivel service install | root privileges are required; run "
       "\"sudo brivel service install\""},
      {"key in the environment",
       {"install"},
       {"BRIVEL_ENCRYPTION_KEY=c2VjcmV0"},
       true,
       "BRIVEL_ENCRYPTION_KEY 不能写入服务单元，请改用 BRIVEL_ENCRYPTION_KEY_FILE"},
      {"invalid option",
       {"install", "--listen", ":8080"},
       {},
       true,
       validate + "invalid listen address \":8080\": host must not be empty"},
      {"workdir is not an option",
       {"install", "--workdir", "/srv"},
       {},
       true,
       validate + "parse command line: "},
      {"user without a name",
       {"install", "--user"},
       {},
       true,
       validate + "--user requires a user name"},
      {"bad user name",
       {"install", "--user", "-o"},
       {},
       true,
       validate + "invalid service user name \"-o\""},
      {"control character in a carried variable",
       {"install"},
       {"BRIVEL_NOTE=a\tb"},
       true,
       validate + "\"BRIVEL_NOTE=a\\tb\" cannot be written into a systemd unit"},
  };
  NotInstalled();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the environment instead of adding to it, so a variable from one case cannot cause
    // the refusal in the next.
    environment_ = c.env;
    root_ = c.root;
    const platform::Status st = Run(c.args);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    // Not even the state query has run, which shows that these checks come before the first
    // contact with systemd.
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(fs::exists(UnitPath()));
    EXPECT_TRUE(out_.str().empty());
  }
  // Nothing was written before the root check.
  fs::remove(work_ / "config.yaml");
  root_ = false;
  environment_ = {};
  ASSERT_FALSE(Run({"install"}).has_value());
  EXPECT_FALSE(fs::exists(work_ / "config.yaml"));
}

TEST_F(ServiceCommandTest, InstallFailuresSayWhatIsLeft) {
  {
    SCOPED_TRACE("already installed");
    // Uses the state from SetUp(), in which systemd reports the service as loaded.
    const platform::Status st = Run({"install"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(),
              "服务已注册，请先运行 brivel service uninstall | service is already installed; run "
              "\"brivel service uninstall\" first");
    EXPECT_EQ(Calls(), std::vector<std::string>{std::string(kShow)});
  }
  NotInstalled();
  {
    SCOPED_TRACE("named user missing");
    Script("getent-passwd", 2);
    const platform::Status st = Run({"install", "--user", "ghost"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(),
              "服务用户 \"ghost\" 不存在 | service user \"ghost\" does not exist");
    // Just the state query and getent: a user named by the caller is not created when missing,
    // unlike the default one.
    EXPECT_EQ(Calls().size(), 2u);
    fs::remove(fake_ / "exit-getent-passwd");
  }
  {
    SCOPED_TRACE("no service manager");
    // The two lines of error output are joined with "; " in the message, keeping it on one line.
    Script("systemctl-show", 1,
           "System has not been booted with systemd as init system (PID 1).\n"
           "Failed to connect to bus: Host is down\n");
    const platform::Status st = Run({"install"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(),
              "连接服务管理器失败 | connect to service manager: " + std::string(kShow) +
                  ": exit status 1: System has not been booted with systemd as init system (PID "
                  "1).; Failed to connect to bus: Host is down");
    // The err file stays behind, but the fake now exits with 0 again, and error text alone does
    // not make the query fail.
    fs::remove(fake_ / "exit-systemctl-show");
    (void)Calls();
  }
  {
    SCOPED_TRACE("enable fails: the unit file goes again");
    Script("systemctl-enable", 1, "Failed to enable unit: Access denied\n");
    const platform::Status st = Run({"install"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(),
              "创建服务失败 | create service: systemctl enable brivel.service: exit status 1: "
              "Failed to enable unit: Access denied");
    // A failed enable is rolled back. The second daemon-reload, checked below, makes systemd
    // forget the unit it had already loaded from the deleted file.
    EXPECT_FALSE(fs::exists(UnitPath()));
    const std::vector<std::string> calls = Calls();
    // Guards the index below: with fewer than two entries, size() - 2 would wrap around to a huge
    // number.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "systemctl enable brivel.service");
    EXPECT_EQ(calls.back(), "systemctl daemon-reload");
    fs::remove(fake_ / "exit-systemctl-enable");
  }
  {
    SCOPED_TRACE("start fails: the service stays installed");
    Script("systemctl-start", 1, "Job for brivel.service failed.\n");
    const platform::Status st = Run({"install"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(
        st.error().Message(),
        "systemd 服务已注册但启动失败，请运行 brivel service start 重试 | systemd service was "
        "registered but failed to start; run \"brivel service start\" to retry: systemctl "
        "start brivel.service: exit status 1: Job for brivel.service failed.");
    // Unlike a failed enable, a failed start keeps the registration, so that the retry named in
    // the message has a unit to start.
    EXPECT_TRUE(fs::exists(UnitPath()));
    EXPECT_EQ(Calls().back(), "systemctl start brivel.service");
  }
}

TEST_F(ServiceCommandTest, SubcommandsRunTheirSystemctlSequence) {
  struct Case {
    std::vector<std::string> args;
    std::string active;              // ActiveState reported
    std::vector<std::string> calls;  // after the show
    std::string out;
  };
  const std::string name = "\"brivel.service\"";
  // The reported state decides little: start on an active service runs nothing more, while stop on
  // an inactive one still calls systemctl. Restart is a stop followed by a start, so it also works
  // for a stopped service.
  const std::vector<Case> cases = {
      {{"uninstall"},
       "active",
       {"systemctl stop brivel.service", "systemctl disable brivel.service",
        "systemctl daemon-reload", "systemctl reset-failed brivel.service"},
       "已注销 systemd 服务 " + name + "。| Unregistered systemd service " + name + ".\n"},
      {{"enable"},
       "inactive",
       {"systemctl enable brivel.service"},
       "已启用 systemd 服务 " + name +
           " 的开机自启。| Enabled automatic startup for systemd service " + name + ".\n"},
      {{"disable"},
       "active",
       {"systemctl disable brivel.service", "systemctl stop brivel.service"},
       "已停止并禁用 systemd 服务 " + name + "。| Stopped and disabled systemd service " + name +
           ".\n"},
      {{"start"},
       "inactive",
       {"systemctl start brivel.service"},
       "服务已启动。| Service started.\n"},
      {{"start"}, "active", {}, "服务已在运行。| Service is already running.\n"},
      {{"stop"}, "inactive", {"systemctl stop brivel.service"}, "服务已停止。| Service stopped.\n"},
      {{"restart"},
       "inactive",
       {"systemctl stop brivel.service", "systemctl start brivel.service"},
       "服务已重启。| Service restarted.\n"},
      {{"status"},
       "active",
       {},
       "brivel.service 状态 | runtime: 运行中 | running\n启动策略 | startup: 开机自启 | "
       "automatic\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " while " + c.active);
    // Written again for each case because the uninstall case deletes it.
    WriteText(UnitPath(), "[Unit]\n");
    Installed(c.active, "enabled", UnitPath());
    const platform::Status st = Run(c.args);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    std::vector<std::string> want = {std::string(kShow)};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(Calls(), want);
    EXPECT_EQ(out_.str(), c.out);
  }
  // Uninstall removed the unit file; "remove" is the same word.
  WriteText(UnitPath(), "[Unit]\n");
  Installed("failed", "disabled", UnitPath());
  ASSERT_TRUE(Run({"REMOVE"}).has_value());
  EXPECT_FALSE(fs::exists(UnitPath()));
  // Five calls are the state query and the four steps of uninstall: a failed service that is
  // already disabled goes through the full sequence.
  EXPECT_EQ(Calls().size(), 5u);
}

TEST_F(ServiceCommandTest, MissingServiceRootAndPackageUnitAreRefused) {
  const std::string not_installed =
      "服务未注册，请先运行 brivel service install | service is not installed; run \"brivel "
      "service install\" first: systemd has no unit \"brivel.service\"";
  NotInstalled();
  for (const std::string word : {"enable", "disable", "start", "stop", "restart", "status"}) {
    SCOPED_TRACE(word);
    const platform::Status st = Run({word});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), not_installed);
    // The query is the last thing that happens: a missing unit ends the command before systemctl
    // is asked to change it.
    EXPECT_EQ(Calls(), std::vector<std::string>{std::string(kShow)});
  }
  const platform::Status gone = Run({"uninstall"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(
      gone.error().Message(),
      "服务未注册或无法访问 | service is not installed or not accessible: systemd has no unit "
      "\"brivel.service\"");
  (void)Calls();

  // Everything but status needs root, and says so before asking systemd.
  root_ = false;
  // The service is reported as installed, so the missing root rights are the one reason left for a
  // refusal.
  Installed("active", "disabled", UnitPath());
  for (const std::string word :
       {"uninstall", "remove", "enable", "disable", "start", "stop", "restart"}) {
    SCOPED_TRACE(word);
    const platform::Status st = Run({word});
    ASSERT_FALSE(st.has_value());
    // The hint repeats the word the user typed: "remove" is not turned into "uninstall", and the
    // suggested command can be run as shown.
    EXPECT_EQ(st.error().Message(),
              "需要 root 权限，请运行 sudo brivel service " + word +
                  " | root privileges are required; run \"sudo brivel service " + word + "\"");
    EXPECT_TRUE(Calls().empty());
  }
  ASSERT_TRUE(Run({"status"}).has_value());
  EXPECT_EQ(out_.str(),
            "brivel.service 状态 | runtime: 运行中 | running\n启动策略 | startup: 手动 | manual\n");
  (void)Calls();

  // The package's unit is removed with the package.
  root_ = true;
  // The reported unit path lies outside the host's unit directory, which marks the unit as not
  // written by install.
  Installed("active", "enabled", "/usr/lib/systemd/system/brivel.service");
  const platform::Status packaged = Run({"uninstall"});
  ASSERT_FALSE(packaged.has_value());
  EXPECT_TRUE(packaged.error().Message().starts_with(
      "服务由软件包安装，请用 apt remove brivel 卸载 | service "
      "\"/usr/lib/systemd/system/brivel.service\" was not installed by \"brivel service install\""))
      << packaged.error().Message();
  // The refusal follows directly on the query, so the packaged service is neither stopped nor
  // disabled.
  EXPECT_EQ(Calls(), std::vector<std::string>{std::string(kShow)});
}

}  // namespace
}  // namespace brivel::app
