/*
 * Checks configuration loading from end to end and piece by piece: Load with option lists and
 * variable lookups, plus DecodeFile, WriteDefaultFile, ApplyEnvironment, ParseCommandLine,
 * SplitCidrs and Validate called directly. Values are expected to pass from defaults through the
 * file, then the environment, then the options, each layer replacing what the earlier ones set,
 * with validation of the merged result. Tests on ConfigTest get a fresh temporary directory; those
 * that let Load pick its relative config.yaml must also enter that directory through ScopedChdir.
 * Most error tests compare complete message texts, so a changed wording has to be changed here
 * too. Validation rules are covered by one table of small edits to the defaults.
 */
#include "config/config.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/command_line.hpp"
#include "config/environment.hpp"
#include "config/file.hpp"
#include "config/values.hpp"

namespace brivel::config {

// Shows a configuration in test output as the default file would, plus what
// that file leaves out (found by GoogleTest beside Config).
void PrintTo(const Config& c, std::ostream* os) {
  *os << "\nconfig_file: " << c.config_file << "\n"
      << DefaultFileContent(c) << "trusted_proxy_cidrs:";
  // The brackets make blanks inside an entry visible. Entries are kept untrimmed, so a failed
  // comparison may hinge on " fd00::/8" against "fd00::/8".
  for (const std::string& cidr : c.trusted_proxy_cidrs) *os << " [" << cidr << "]";
  *os << "\nendpoints:";
  for (const auto& [type, url] : c.provider_endpoints) *os << " " << type << "=" << url;
  // Printed only when set, so that an override that is absent looks different from one that holds
  // an empty text.
  if (c.tailscale_endpoint) *os << " tailscale-source=" << *c.tailscale_endpoint;
  *os << "\n";
}

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

using Vars = std::map<std::string, std::string>;

// Builds a variable lookup over a fixed map, so a test does not depend on the real environment of
// the process. The lambda owns the map, which lets callers pass a temporary. Names match exactly,
// including case. A variable mapped to "" comes back as an empty string, while an absent one comes
// back as nullopt; several tests rely on that difference.
EnvLookup MapEnv(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map compares plain std::string keys, so the view has to be turned into a string before
    // find accepts it.
    if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

// Returns the bytes of the file without newline translation, so they can be compared with
// kDefaultFile exactly. A file that cannot be opened yields an empty string, not an error, so a
// missing file shows up as a content mismatch.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content of an existing file. The stream is flushed and closed when the
// function returns, so a Load that follows sees the complete text.
void WriteAll(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Changes the working directory for one test and restores it afterwards.
class ScopedChdir {
 public:
  // The old directory is read in the initializer list, before the body changes it; the other way
  // round there would be nothing to go back to.
  explicit ScopedChdir(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  // Runs at the end of the test body, also when an ASSERT returns early. That is before TearDown,
  // so the temporary directory is no longer the working directory when it is deleted.
  ~ScopedChdir() { fs::current_path(previous_); }
  // A copy would restore the directory a second time, possibly in the middle of another scope, so
  // copying is ruled out.
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  fs::path previous_;
};

// Gives each test its own empty directory, created before the body and removed with its content
// afterwards. Tests can therefore reuse names such as c.yaml without seeing each other's files.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "brivel-config-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of a
    // string variable. The finished name is then in tmpl. Only after that succeeds is it stored in
    // dir_, so TearDown never gets the unfilled template.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown and failing a
    // test that had passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes `content` to a file in the test directory and returns its path.
  std::string File(std::string_view name, std::string_view content) {
    // Loops call this again and again with the same name; each call replaces the previous content.
    // The name must not contain a new subdirectory, because none is created here.
    const fs::path path = dir_ / name;
    WriteAll(path, content);
    return path.string();
  }

  fs::path dir_;
};

// Exact text expected from DefaultFileContent, byte for byte, so key order, indentation and the
// spelling of durations count. Durations are written with their smaller units even when these are
// zero: seven days appear as 168h0m0s and five minutes as 5m0s. A changed default or a new key in
// the file must be changed here as well.
constexpr std::string_view kDefaultFile =
    "server:\n"
    "  listen: 127.0.0.1:8080\n"
    "  open_browser: true\n"
    "database:\n"
    "  path: data/brivel.db\n"
    "log:\n"
    "  level: info\n"
    "  format: text\n"
    "  access_file: data/logs/brivel-access.log\n"
    "  file:\n"
    "    enabled: true\n"
    "    path: data/logs/brivel.log\n"
    "    max_size_mb: 50\n"
    "    max_backups: 7\n"
    "    max_age_days: 28\n"
    "security:\n"
    "  session_duration: 1h30m0s\n"
    "  cookie_secure: true\n"
    "  trusted_proxy_cidrs: []\n"
    "scheduler:\n"
    "  interval: 5m0s\n"
    "  concurrency: 4\n"
    "safe_delete:\n"
    "  grace_period: 168h0m0s\n"
    "updates:\n"
    "  enabled: false\n"
    "  channel: stable\n"
    "  feed_url: https://releases.brivel.dev/download/brivel/manifest.json\n"
    "  interval: 24h0m0s\n"
    "  startup_delay: 2m0s\n";

// Every setting differs from its default.
Config NoDefaults() {
  // A setting that decoding forgets can only be noticed if its starting value is not already the
  // default. A new field in Config therefore needs a differing value here; left out, the tests
  // that decode over this object could not tell whether it was read.
  Config c;
  c.config_file = "other.yaml";
  c.listen = "10.9.9.9:9";
  c.open_browser = false;
  c.database_path = "other.db";
  c.log_level = "debug";
  c.log_format = "json";
  c.log_file_enabled = false;
  c.log_file_path = "other.log";
  c.log_file_max_size_mb = 1;
  c.log_file_max_backups = 2;
  c.log_file_max_age_days = 3;
  c.access_log_file = "other-access.log";
  c.session_duration = 1s;
  c.cookie_secure = false;
  c.trusted_proxy_cidrs = {"10.0.0.0/8"};
  c.scheduler_interval = 2s;
  c.scheduler_concurrency = 5;
  c.safe_delete_grace_period = 3s;
  c.update_enabled = true;
  c.update_channel = "beta";
  c.update_feed_url = "https://feed.example/m.json";
  c.update_interval = 4s;
  c.update_startup_delay = 5s;
  c.provider_endpoints = {{"cloudflare", "https://cf.example"}};
  c.tailscale_endpoint = "https://ts.example";
  return c;
}

// --- First start and the default file ---------------------------------------

TEST_F(ConfigTest, FirstStartWritesDefaultFileAndUsesDefaults) {
  // No path is given to Load below, so it falls back to config.yaml relative to the working
  // directory. Without this line the file would be written wherever the tests were started.
  ScopedChdir cd(dir_);
  // Settings of this start are applied but never written into the file.
  Result<Config> cfg =
      Load({"-scheduler-concurrency", "9"}, MapEnv({{"BRIVEL_LISTEN_ADDR", "0.0.0.0:9000"}}));
  // The message after << is evaluated only when the assertion fails, so error() is not asked for
  // on a successful result. The same pattern is used throughout.
  ASSERT_TRUE(cfg) << cfg.error().Message();

  const fs::path written = dir_ / "config.yaml";
  // Port 9000 and concurrency 9 must not show up here: the file is compared with the plain
  // defaults although this start ran with other values.
  EXPECT_EQ(ReadAll(written), kDefaultFile);
  struct stat st {};
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  // The mask removes the file type bits of st_mode and leaves the permission bits. Mode 0600 means
  // that only the owner can read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Config expected = Defaults();
  expected.listen = "0.0.0.0:9000";
  expected.scheduler_concurrency = 9;
  // Both overrides come from different sources, the listen address from a variable and the
  // concurrency from an option, and both must land in one result while the remaining settings stay
  // at their defaults.
  EXPECT_EQ(*cfg, expected);

  // The written file reads back as exactly the defaults and is not rewritten.
  Result<Config> again = Load({}, EnvLookup{});
  // An empty EnvLookup stands for having no environment at all. This second start finds the file
  // from the first one, so it takes the reading path instead of the writing path.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, Defaults());
  EXPECT_EQ(ReadAll(written), kDefaultFile);
}

TEST_F(ConfigTest, DefaultFileHoldsEveryDefault) {
  const Config defaults = Defaults();
  EXPECT_EQ(DefaultFileContent(defaults), kDefaultFile);

  // Decoded over settings that all differ, the file gives back every default.
  // Its own path and the endpoint overrides are not in it, and stay.
  Config decoded = NoDefaults();
  // Guards the premise of the test. It proves that at least one setting differs, not that each one
  // does, so NoDefaults itself has to be kept complete.
  ASSERT_NE(decoded, defaults);
  // DecodeFile updates the object it is given and does not start from fresh defaults. Settings
  // that the text does not mention keep the value they had, which the next four lines account for.
  ASSERT_TRUE(DecodeFile(DefaultFileContent(defaults), decoded));
  Config expected = defaults;
  expected.config_file = NoDefaults().config_file;
  expected.provider_endpoints = NoDefaults().provider_endpoints;
  expected.tailscale_endpoint = NoDefaults().tailscale_endpoint;
  EXPECT_EQ(decoded, expected);
}

// The inputs fail after something acceptable has already been read: a good interval before a bad
// duration, a good document before a second one, and a known key before an unknown one. Comparing
// with NoDefaults shows that decoding is all or nothing, so a caller never sees half of a file
// applied.
TEST_F(ConfigTest, DecodeFileChangesNothingWhenItFails) {
  for (const std::string text : {
           "scheduler:\n  interval: 1m\nsecurity:\n  session_duration: soon\n",
           "server:\n  listen: a:1\n---\n",
           "server:\n  listen: a:1\n  port: 1\n",
       }) {
    SCOPED_TRACE(text);
    Config cfg = NoDefaults();
    ASSERT_FALSE(DecodeFile(text, cfg));
    EXPECT_EQ(cfg, NoDefaults());
  }
}

TEST_F(ConfigTest, WriteDefaultFileCreatesDirectoriesAndLeavesExistingFileAlone) {
  // Directory modes depend on the process umask, so it is fixed for the check below. With 022, a
  // requested 0750 stays 0750, while a requested 0777 would become 0755 and be noticed. A stricter
  // mask such as 077 would turn 0750 into 0700 and make the expected number wrong.
  const mode_t previous = ::umask(022);
  const fs::path nested = dir_ / "a" / "b" / "config.yaml";
  ASSERT_TRUE(WriteDefaultFile(nested.string(), Defaults()));
  ::umask(previous);
  EXPECT_EQ(ReadAll(nested), kDefaultFile);
  struct stat st {};
  // Looks at the outer of the two new directories, so the mode is checked for a parent created on
  // the way and not only for the last one.
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  const std::string existing = File("existing.yaml", "server:\n  listen: 1.2.3.4:5\n");
  // An existing file counts as success, not as an error, and its content must survive. This is
  // what keeps a later start from discarding settings that a user has edited.
  ASSERT_TRUE(WriteDefaultFile(existing, Defaults()));
  EXPECT_EQ(ReadAll(existing), "server:\n  listen: 1.2.3.4:5\n");
}

TEST_F(ConfigTest, WriteDefaultFileFailures) {
  // The directory part is a regular file.
  const std::string blocker = File("blocker", "");
  // The directory to create would be blocker/sub, but blocker is a regular file. The expected
  // message names blocker, the path element that is in the way, and not the longer path that was
  // asked for.
  Status s = WriteDefaultFile(blocker + "/sub/config.yaml", Defaults());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "create configuration directory: mkdir " + blocker + ": not a directory");

  // The file itself cannot be created (a name longer than the system allows).
  const std::string target = (dir_ / std::string(300, 'n')).string();
  // The parent directory already exists, so the directory step passes and the failure comes from
  // opening the file. That gives the other message prefix, "create default configuration file".
  s = WriteDefaultFile(target, Defaults());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "create default configuration file: open " + target + ": file name too long");
}

// --- Choosing and reading the file --------------------------------------------

TEST_F(ConfigTest, FileSelectionAndReadErrors) {
  // Named but never created. It also lies in an existing directory, so writing a default file
  // there would be possible; the loop below checks that Load does not do it.
  const std::string missing = (dir_ / "missing.yaml").string();
  const std::string good = File("good.yaml", "server:\n  listen: 10.0.0.1:81\n");
  const std::string missing_message =
      "read configuration file: open " + missing + ": no such file or directory";

  // An explicit file that does not exist, by option or by variable.
  for (const auto& [args, vars] : std::vector<std::pair<std::vector<std::string>, Vars>>{
           {{"-config", missing}, {}},
           {{"--config=" + missing}, {}},
           {{}, {{"BRIVEL_CONFIG_FILE", missing}}},
       }) {
    Result<Config> cfg = Load(args, MapEnv(vars));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), missing_message);
    // Only the implicit config.yaml is created on first start. A path that was asked for
    // explicitly must exist, so a typing error is reported instead of quietly producing a file of
    // defaults.
    EXPECT_FALSE(fs::exists(missing));
  }

  // A variable set to the empty text is not treated as unset. It gives an error and does not fall
  // back to config.yaml.
  Result<Config> empty = Load({}, MapEnv({{"BRIVEL_CONFIG_FILE", ""}}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "configuration file path must not be empty");

  // The option wins over the variable.
  Result<Config> cfg = Load({"-config", good}, MapEnv({{"BRIVEL_CONFIG_FILE", missing}}));
  // The variable points to a file that does not exist, so this can only succeed if the option's
  // path was used and the variable's was not opened.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->config_file, good);
  EXPECT_EQ(cfg->listen, "10.0.0.1:81");

  // A directory is not a readable file.
  Result<Config> dir = Load({"-config", dir_.string()}, EnvLookup{});
  // Opening a directory for reading works on Linux and the failure comes with the first read,
  // hence "read" before the path here where a missing file has "open".
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(),
            "read configuration file: read " + dir_.string() + ": is a directory");

  // A file over the limit is refused, an endless one too.
  const std::string comment_line = "#" + std::string(1022, 'x') + "\n";
  std::string large;
  // One comment line is 1 + 1022 + 1 = 1024 bytes, so 1048576 / 1024 = 1024 lines fill the limit
  // exactly. The assertion below would fail if the limit stopped being a multiple of the line
  // length.
  for (std::size_t i = 0; i < kMaxFileBytes / comment_line.size(); ++i) large += comment_line;
  ASSERT_EQ(large.size(), kMaxFileBytes);
  // What is added is valid YAML, and the filling is only comments. The size is therefore the sole
  // reason for refusing this file.
  large += "server:\n  listen: 10.0.0.1:81\n";
  Result<Config> too_large = Load({"-config", File("large.yaml", large)}, EnvLookup{});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().Message(), "read configuration file: read " +
                                             (dir_ / "large.yaml").string() +
                                             ": file is larger than 1048576 bytes");
  // /dev/zero never ends and has no useful size to ask for in advance. The limit has to be
  // enforced while reading; a loader that relied on the reported size, or read to the end first,
  // would not return from this call.
  Result<Config> endless = Load({"-config", "/dev/zero"}, EnvLookup{});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Message(),
            "read configuration file: read /dev/zero: file is larger than 1048576 bytes");
  // At the limit it is read.
  large.resize(kMaxFileBytes - 30);
  // The cut before this falls inside a comment line, so the leading newline is needed to end that
  // comment. Without it, "server:" would become part of the comment.
  large += "\nserver:\n  listen: 10.0.0.1:81\n";
  // The appended text is 31 bytes long, so the string is now limit - 30 + 31, one byte over.
  // Resizing drops the final newline and leaves the address whole, which makes the file exactly as
  // large as allowed.
  large.resize(kMaxFileBytes, ' ');
  Result<Config> at_limit = Load({"-config", File("limit.yaml", large)}, EnvLookup{});
  ASSERT_TRUE(at_limit) << at_limit.error().Message();
  EXPECT_EQ(at_limit->listen, "10.0.0.1:81");
}

// An empty lookup must be accepted rather than called. The value 2 differs from the default
// concurrency of 4, which proves that the existing config.yaml in the working directory was read.
TEST_F(ConfigTest, WithoutLookupNoVariableIsConsulted) {
  ScopedChdir cd(dir_);
  WriteAll(dir_ / "config.yaml", "scheduler:\n  concurrency: 2\n");
  Result<Config> cfg = Load({}, EnvLookup{});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The path is reported as the relative name that was used, not as an absolute one.
  EXPECT_EQ(cfg->config_file, "config.yaml");
  EXPECT_EQ(cfg->scheduler_concurrency, 2);
}

// Pins the complete messages for files that cannot be decoded, including one-based line numbers
// and the dotted path of the key. A prefix is compared only for the unclosed bracket, whose
// remaining text is left open.
TEST_F(ConfigTest, DecodeErrors) {
  struct Case {
    std::string name;
    std::string content;
    std::string message;  // exact, or a prefix when `prefix` is set
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"empty", "", "decode configuration file: EOF"},
      {"blank", "  \n\n", "decode configuration file: EOF"},
      {"comment only", "# nothing here\n", "decode configuration file: EOF"},
      {"two documents", "server:\n  listen: a:1\n---\ndatabase:\n  path: x\n",
       "configuration file must contain one YAML document"},
      {"empty second document", "server:\n  listen: a:1\n---\n",
       "configuration file must contain one YAML document"},
      {"unknown key", "server:\n  listen: a:1\n  port: 8080\n",
       "decode configuration file: line 3: unknown key \"server.port\""},
      {"unknown top-level key", "servers:\n  listen: a:1\n",
       "decode configuration file: line 1: unknown key \"servers\""},
      {"unknown nested key", "log:\n  file:\n    rotate: true\n",
       "decode configuration file: line 3: unknown key \"log.file.rotate\""},
      {"duplicate key", "scheduler:\n  interval: 1m\n  interval: 2m\n",
       "decode configuration file: line 3: key \"scheduler.interval\" already defined at line 2"},
      {"integer as text", "scheduler:\n  concurrency: many\n",
       "decode configuration file: line 2: scheduler.concurrency: cannot decode \"many\" as an "
       "integer"},
      {"quoted boolean", "server:\n  open_browser: \"true\"\n",
       "decode configuration file: line 2: server.open_browser: cannot decode \"true\" as a "
       "boolean"},
      {"mapping for a text", "server:\n  listen:\n    host: a\n",
       "decode configuration file: line 2: server.listen: expected a text, found a mapping"},
      {"text for a sequence", "security:\n  trusted_proxy_cidrs: 10.0.0.0/8\n",
       "decode configuration file: line 2: security.trusted_proxy_cidrs: expected a sequence of "
       "texts, found a scalar"},
      {"scalar document", "hello\n",
       "decode configuration file: line 1: document: expected a mapping, found a scalar"},
      {"syntax error", "server: [\n", "decode configuration file: ", true},
      // A document that starts with "," is a syntax error, not an endless
      // run of empty documents.
      {"lone comma", ",", "decode configuration file: line 1: unexpected ','"},
      {"comma before a mapping", ",a: 1", "decode configuration file: line 1: unexpected ','"},
      {"comma after a comment", "# c\n,", "decode configuration file: line 2: unexpected ','"},
      {"comma in a second document", "server:\n  listen: a:1\n---\n,",
       "decode configuration file: line 4: unexpected ','"},
      {"comma after an anchor", "&x ,", "decode configuration file: line 1: unexpected ','"},
      {"comma after a flow sequence", "[a],", "decode configuration file: line 1: unexpected ','"},
      {"comma after a byte order mark",
       "\xEF\xBB\xBF"
       "a: 1\n---\n,",
       "decode configuration file: line 3: unexpected ','"},
      {"comma after a directive", "%YAML 1.2\n---\n,",
       "decode configuration file: line 3: unexpected ','"},
      {"three documents", "server:\n  listen: a:1\n---\n---\n",
       "configuration file must contain one YAML document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One file name serves all rows, each overwriting the last, so the path plays no part in the
    // expected messages.
    const std::string path = File("c.yaml", c.content);
    Result<Config> cfg = Load({"-config", path}, EnvLookup{});
    ASSERT_FALSE(cfg);
    if (c.prefix) {
      EXPECT_THAT(cfg.error().Message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(cfg.error().Message(), c.message);
    }
  }
}

// Broader companion to the comma rows in DecodeErrors. Only the common prefix is compared, because
// the inputs fail for different reasons. The prefix still excludes the "must contain one YAML
// document" message, so each input has to fail in decoding itself. It also matters that Load
// returns at all for these inputs.
TEST_F(ConfigTest, DocumentsStartingWithAnIndicatorFailToDecode) {
  for (const std::string content :
       {",", ",,", "]", "}", "[", "{", ":", "?", ", a", "- a\n,", "{a: 1} ,", "\"x\" ,", "--- ,",
        "... ,", "\xef\xbb\xbf,", "server:\n  listen: a:1\n...\n,"}) {
    SCOPED_TRACE(content);
    const std::string path = File("c.yaml", content);
    Result<Config> cfg = Load({"-config", path}, EnvLookup{});
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().Message(), StartsWith("decode configuration file: "));
  }
}

// A bare 300 could mean seconds or minutes, so it is refused for each duration setting in the
// file. The error comes from parsing the duration and starts with "parse" and the key, not with
// the prefix used for decoding errors. A bare 0 is accepted, as FileValuesApplied shows for
// startup_delay.
TEST_F(ConfigTest, FileDurationsWithoutUnitAreRefused) {
  for (const std::string key :
       {"security.session_duration", "scheduler.interval", "safe_delete.grace_period",
        "updates.interval", "updates.startup_delay"}) {
    SCOPED_TRACE(key);
    // Splits the dotted key into section and setting, because YAML needs them nested:
    // "scheduler.interval" becomes "scheduler:" with an indented "interval: 300" below it. Each
    // key in the list has exactly one dot.
    const std::size_t dot = key.find('.');
    const std::string path =
        File("d.yaml", key.substr(0, dot) + ":\n  " + key.substr(dot + 1) + ": 300\n");
    Result<Config> cfg = Load({"-config", path}, EnvLookup{});
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().Message(), StartsWith("parse " + key + ": "));
    EXPECT_THAT(cfg.error().Message(), HasSubstr("300"));
  }
}

// A section that is present but incomplete must not reset its other settings. Here concurrency
// stays at its default although the scheduler section appears in the file.
TEST_F(ConfigTest, FileSettingOnlySchedulerIntervalKeepsOtherDefaults) {
  const std::string path = File("c.yaml", "scheduler:\n  interval: 90s\n");
  Result<Config> cfg = Load({"-config", path}, EnvLookup{});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  Config expected = Defaults();
  expected.config_file = path;
  expected.scheduler_interval = 90s;
  EXPECT_EQ(*cfg, expected);
}

// Uses less obvious spellings along with plain ones. An unquoted no is false, 1.5h is 90 minutes,
// +8 is 8, and a startup delay of 0 needs no unit. The channel ' Beta ' is trimmed and lowered,
// and the feed address is trimmed.
TEST_F(ConfigTest, FileValuesApplied) {
  const std::string path = File("c.yaml",
                                "server:\n"
                                "  listen: '[::1]:9443'\n"
                                "  open_browser: no\n"
                                "database:\n"
                                "  path: /var/lib/brivel/db\n"
                                "log:\n"
                                "  level: debug\n"
                                "  format: json\n"
                                "  access_file: /var/log/access.log\n"
                                "  file:\n"
                                "    enabled: true\n"
                                "    path: /var/log/app.log\n"
                                "    max_size_mb: 10\n"
                                "    max_backups: 3\n"
                                "    max_age_days: 5\n"
                                "security:\n"
                                "  session_duration: 1.5h\n"
                                "  cookie_secure: false\n"
                                "  trusted_proxy_cidrs: [10.0.0.0/8, ' fd00::/8']\n"
                                "scheduler:\n"
                                "  interval: 1m\n"
                                "  concurrency: +8\n"
                                "safe_delete:\n"
                                "  grace_period: 48h\n"
                                "updates:\n"
                                "  enabled: true\n"
                                "  channel: ' Beta '\n"
                                "  feed_url: ' https://feed.example/m.json '\n"
                                "  interval: 12h\n"
                                "  startup_delay: 0\n");
  Result<Config> cfg = Load({"-config", path}, EnvLookup{});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->listen, "[::1]:9443");
  EXPECT_FALSE(cfg->open_browser);
  EXPECT_EQ(cfg->database_path, "/var/lib/brivel/db");
  EXPECT_EQ(cfg->log_level, "debug");
  EXPECT_EQ(cfg->log_format, "json");
  EXPECT_EQ(cfg->access_log_file, "/var/log/access.log");
  EXPECT_EQ(cfg->log_file_path, "/var/log/app.log");
  EXPECT_EQ(cfg->log_file_max_size_mb, 10);
  EXPECT_EQ(cfg->log_file_max_backups, 3);
  EXPECT_EQ(cfg->log_file_max_age_days, 5);
  EXPECT_EQ(cfg->session_duration, 90min);
  EXPECT_FALSE(cfg->cookie_secure);
  // Entries of this list are not trimmed, so the blank inside the quotes of the second one is
  // still there, unlike the blanks around the channel and the feed address.
  EXPECT_EQ(cfg->trusted_proxy_cidrs, (std::vector<std::string>{"10.0.0.0/8", " fd00::/8"}));
  EXPECT_EQ(cfg->scheduler_interval, 1min);
  EXPECT_EQ(cfg->scheduler_concurrency, 8);
  EXPECT_EQ(cfg->safe_delete_grace_period, 48h);
  EXPECT_TRUE(cfg->update_enabled);
  EXPECT_EQ(cfg->update_channel, "beta");
  EXPECT_EQ(cfg->update_feed_url, "https://feed.example/m.json");
  EXPECT_EQ(cfg->update_interval, 12h);
  EXPECT_EQ(cfg->update_startup_delay, 0s);
}

// Covers null at three depths: a single value, a nested mapping and, with "~", a whole section.
// Each means "not set" and keeps the defaults. This differs from an environment variable, where an
// empty value does count as set.
TEST_F(ConfigTest, EmptyValuesInFileLeaveDefaults) {
  const std::string path = File("c.yaml", "server:\n  listen:\nlog:\n  file:\nupdates: ~\n");
  Result<Config> cfg = Load({"-config", path}, EnvLookup{});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  Config expected = Defaults();
  expected.config_file = path;
  EXPECT_EQ(*cfg, expected);
}

// --- Layers ---------------------------------------------------------------------

TEST_F(ConfigTest, LaterLayersOverrideEarlierOnes) {
  // The three layers use different ports, 1 for the file, 2 for the variable and 3 for the option,
  // so the address found in the result tells which layer won.
  const std::string path = File("c.yaml", "server:\n  listen: 10.0.0.1:1\n");
  const Vars env = {{"BRIVEL_CONFIG_FILE", path}, {"BRIVEL_LISTEN_ADDR", "10.0.0.2:2"}};

  Result<Config> file_only = Load({}, MapEnv({{"BRIVEL_CONFIG_FILE", path}}));
  ASSERT_TRUE(file_only) << file_only.error().Message();
  EXPECT_EQ(file_only->listen, "10.0.0.1:1");

  Result<Config> with_env = Load({}, MapEnv(env));
  ASSERT_TRUE(with_env) << with_env.error().Message();
  EXPECT_EQ(with_env->listen, "10.0.0.2:2");

  Result<Config> with_option = Load({"--listen", "10.0.0.3:3"}, MapEnv(env));
  ASSERT_TRUE(with_option) << with_option.error().Message();
  EXPECT_EQ(with_option->listen, "10.0.0.3:3");
  // An option that was not given never overrides with its own default.
  EXPECT_TRUE(with_option->open_browser);
  EXPECT_TRUE(with_option->cookie_secure);
  EXPECT_EQ(with_option->scheduler_concurrency, 4);
}

TEST_F(ConfigTest, EnvironmentValues) {
  const std::string path = File("c.yaml", "log:\n  file:\n    enabled: false\n");
  const Vars base = {{"BRIVEL_CONFIG_FILE", path}};

  // Without log variables the file's choice holds.
  Result<Config> off = Load({}, MapEnv(base));
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE(off->log_file_enabled);

  // Naming either log path in the environment also switches file logging on, even though the file
  // said false. The user would otherwise set a path and get no log.
  for (const std::string var : {"BRIVEL_ACCESS_LOG_FILE", "BRIVEL_LOG_FILE"}) {
    SCOPED_TRACE(var);
    Vars vars = base;
    vars[var] = (dir_ / "x.log").string();
    Result<Config> cfg = Load({}, MapEnv(vars));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_TRUE(cfg->log_file_enabled);
  }

  Vars all = base;
  all.insert({{"BRIVEL_OPEN_BROWSER", "F"},
              {"BRIVEL_DATABASE_PATH", "db.sqlite"},
              {"BRIVEL_LOG_LEVEL", "WARN"},
              {"BRIVEL_LOG_FORMAT", "json"},
              {"BRIVEL_SESSION_DURATION", "2h"},
              {"BRIVEL_COOKIE_SECURE", "0"},
              {"BRIVEL_TRUSTED_PROXY_CIDRS", "10.0.0.0/8, 192.168.0.0/16"},
              {"BRIVEL_SCHEDULER_INTERVAL", "30s"},
              {"BRIVEL_SCHEDULER_CONCURRENCY", "-0012"},
              {"BRIVEL_SAFE_DELETE_GRACE_PERIOD", "1h"},
              {"BRIVEL_UPDATE_CHECK_ENABLED", "True"},
              {"BRIVEL_UPDATE_CHANNEL", "STABLE"},
              {"BRIVEL_UPDATE_FEED_URL", "https://feed.example/x"},
              {"BRIVEL_UPDATE_CHECK_INTERVAL", "2h"},
              {"BRIVEL_UPDATE_STARTUP_DELAY", "1m"}});
  // Calls ApplyEnvironment directly, without the steps that Load adds. Values are therefore seen
  // exactly as parsed: a concurrency of -12 is stored although Validate would refuse it, and
  // "STABLE" keeps its capitals.
  Config cfg = Defaults();
  ASSERT_TRUE(ApplyEnvironment(cfg, MapEnv(all)));
  EXPECT_FALSE(cfg.open_browser);
  EXPECT_EQ(cfg.database_path, "db.sqlite");
  EXPECT_EQ(cfg.log_level, "WARN");
  EXPECT_EQ(cfg.log_format, "json");
  EXPECT_EQ(cfg.session_duration, 2h);
  EXPECT_FALSE(cfg.cookie_secure);
  EXPECT_EQ(cfg.trusted_proxy_cidrs, (std::vector<std::string>{"10.0.0.0/8", " 192.168.0.0/16"}));
  EXPECT_EQ(cfg.scheduler_interval, 30s);
  // Leading zeros do not switch to octal. The text -0012 gives -12, where an octal reading would
  // give -10.
  EXPECT_EQ(cfg.scheduler_concurrency, -12);
  EXPECT_EQ(cfg.safe_delete_grace_period, 1h);
  EXPECT_TRUE(cfg.update_enabled);
  EXPECT_EQ(cfg.update_channel, "STABLE");
  EXPECT_EQ(cfg.update_feed_url, "https://feed.example/x");
  EXPECT_EQ(cfg.update_interval, 2h);
  EXPECT_EQ(cfg.update_startup_delay, 1min);

  // An empty value counts as set.
  cfg = Defaults();
  ASSERT_TRUE(ApplyEnvironment(cfg, MapEnv({{"BRIVEL_LISTEN_ADDR", ""}})));
  // The empty text replaces the default address instead of being skipped. Refusing it is left to
  // Validate, which reports an invalid listen address.
  EXPECT_EQ(cfg.listen, "");
}

// Covers variables that are set to something unusable. Integers are strict decimal here: blanks
// and the 0x form are syntax errors, while 9223372036854775808, one more than the largest signed
// 64-bit value, is reported as out of range. The last row parses well and is stopped by
// validation, so its message does not name the variable.
TEST_F(ConfigTest, EnvironmentErrors) {
  struct Case {
    Vars vars;
    std::string message;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {{{"BRIVEL_OPEN_BROWSER", "yes"}},
       "parse BRIVEL_OPEN_BROWSER: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {{{"BRIVEL_COOKIE_SECURE", ""}},
       "parse BRIVEL_COOKIE_SECURE: strconv.ParseBool: parsing \"\": invalid syntax"},
      // The first bad variable in table order is the one reported.
      {{{"BRIVEL_UPDATE_CHECK_ENABLED", "on"}, {"BRIVEL_COOKIE_SECURE", "x"}},
       "parse BRIVEL_COOKIE_SECURE: strconv.ParseBool: parsing \"x\": invalid syntax"},
      {{{"BRIVEL_SCHEDULER_CONCURRENCY", " 4"}},
       "parse BRIVEL_SCHEDULER_CONCURRENCY: strconv.Atoi: parsing \" 4\": invalid syntax"},
      {{{"BRIVEL_SCHEDULER_CONCURRENCY", "0x10"}},
       "parse BRIVEL_SCHEDULER_CONCURRENCY: strconv.Atoi: parsing \"0x10\": invalid syntax"},
      {{{"BRIVEL_SCHEDULER_CONCURRENCY", "9223372036854775808"}},
       "parse BRIVEL_SCHEDULER_CONCURRENCY: strconv.Atoi: parsing \"9223372036854775808\": value "
       "out of range"},
      {{{"BRIVEL_SCHEDULER_INTERVAL", "300"}}, "parse BRIVEL_SCHEDULER_INTERVAL: ", true},
      {{{"BRIVEL_UPDATE_STARTUP_DELAY", "soon"}}, "parse BRIVEL_UPDATE_STARTUP_DELAY: ", true},
      // Parses, then fails validation.
      {{{"BRIVEL_SCHEDULER_CONCURRENCY", "0"}}, "scheduler concurrency must be positive"},
  };
  // These calls name no configuration file, so Load may create the default one; it must end up in
  // the temporary directory.
  ScopedChdir cd(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Result<Config> cfg = Load({}, MapEnv(c.vars));
    ASSERT_FALSE(cfg);
    if (c.prefix) {
      EXPECT_THAT(cfg.error().Message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(cfg.error().Message(), c.message);
    }
  }
}

// --- Provider endpoints -----------------------------------------------------------

using Endpoints = std::map<std::string, std::string>;

// Follows the endpoint overrides through the file, the environment and the final check. Entries
// are merged by type, so a variable affects its own type and leaves the others from the file in
// place.
TEST_F(ConfigTest, ProviderEndpointsFromFileAndEnvironment) {
  const std::string path = File("c.yaml",
                                "providers:\n"
                                "  endpoints:\n"
                                "    cloudflare: https://cf.gateway.example/client/v4\n"
                                "    porkbun: http://127.0.0.1:9000/api/json/v3/dns\n"
                                "    godaddy:\n");
  Result<Config> file_only = Load({"--config", path}, EnvLookup{});
  ASSERT_TRUE(file_only) << file_only.error().Message();
  // The godaddy key has no value in the file, so no entry is made for it, in line with other empty
  // values.
  EXPECT_EQ(file_only->provider_endpoints,
            (Endpoints{{"cloudflare", "https://cf.gateway.example/client/v4"},
                       {"porkbun", "http://127.0.0.1:9000/api/json/v3/dns"}}));

  // A variable replaces the file's entry of its type and adds others.
  Result<Config> with_env =
      Load({"--config", path},
           MapEnv({{"BRIVEL_PROVIDER_ENDPOINT_CLOUDFLARE", "https://cf.env.example/v4"},
                   {"BRIVEL_PROVIDER_ENDPOINT_VOSPERA", "https://vospera.env.example"},
                   {"BRIVEL_PROVIDER_ENDPOINT_cloudflare", "https://ignored.example"}}));
  ASSERT_TRUE(with_env) << with_env.error().Message();
  // The variable with the lower-case ending has no effect, because the name looked up for a type
  // ends in its capitals. Were it honoured, the cloudflare entry could come out as the ignored
  // address.
  EXPECT_EQ(with_env->provider_endpoints,
            (Endpoints{{"cloudflare", "https://cf.env.example/v4"},
                       {"porkbun", "http://127.0.0.1:9000/api/json/v3/dns"},
                       {"vospera", "https://vospera.env.example"}}));

  // Values are checked like every other setting, whichever layer set them.
  Result<Config> bad_env =
      Load({"--config", path}, MapEnv({{"BRIVEL_PROVIDER_ENDPOINT_HUAWEI", ""}}));
  // An empty variable creates an entry with an empty address, which then fails the check. In the
  // file, the empty godaddy value above was simply skipped.
  ASSERT_FALSE(bad_env);
  EXPECT_EQ(bad_env.error().Message(),
            "provider endpoint for \"huawei\" must be an absolute HTTPS URL without credentials, "
            "query or fragment");
  const std::string unknown = File("u.yaml", "providers:\n  endpoints:\n    harlune: https://h\n");
  Result<Config> bad_file = Load({"--config", unknown}, EnvLookup{});
  // Type names are not part of the file's fixed structure. An unknown one decodes without error
  // and is refused afterwards, so the message has no line number.
  ASSERT_FALSE(bad_file);
  EXPECT_EQ(bad_file.error().Message(), "unknown provider type \"harlune\" in providers.endpoints");

  // Nothing configured: no overrides, and the default file does not mention them.
  ScopedChdir cd(dir_);
  Result<Config> defaults = Load({}, EnvLookup{});
  ASSERT_TRUE(defaults) << defaults.error().Message();
  EXPECT_TRUE(defaults->provider_endpoints.empty());
  EXPECT_EQ(ReadAll(dir_ / "config.yaml"), kDefaultFile);
}

// Concerns the shape of the section only. A wrong key beside "endpoints", a wrong kind of value or
// a type given twice is found while decoding and reported with its line.
TEST_F(ConfigTest, ProviderEndpointDecodeErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"providers:\n  gateways: {}\n",
       "decode configuration file: line 2: unknown key \"providers.gateways\""},
      {"providers:\n  endpoints: https://x\n",
       "decode configuration file: line 2: providers.endpoints: expected a mapping of texts, "
       "found a scalar"},
      {"providers:\n  endpoints:\n    cloudflare: [a]\n",
       "decode configuration file: line 3: providers.endpoints.cloudflare: expected a text, found "
       "a sequence"},
      {"providers:\n  endpoints:\n    cloudflare: https://a\n    cloudflare: https://b\n",
       "decode configuration file: line 4: key \"providers.endpoints.cloudflare\" already defined "
       "at line 3"},
  };
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(content);
    Result<Config> cfg = Load({"-config", File("c.yaml", content)}, EnvLookup{});
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), message);
  }
}

TEST_F(ConfigTest, TailscaleSourceEndpoint) {
  const std::string path =
      File("c.yaml", "sources:\n  endpoints:\n    tailscale: http://127.0.0.1:9443/ts\n");
  Result<Config> file_only = Load({"--config", path}, EnvLookup{});
  ASSERT_TRUE(file_only) << file_only.error().Message();
  // Plain HTTP is accepted here because the address is a loopback one. The same scheme on
  // ts.example is refused further down.
  EXPECT_EQ(file_only->tailscale_endpoint, "http://127.0.0.1:9443/ts");
  Result<Config> with_env = Load(
      {"--config", path}, MapEnv({{"BRIVEL_SOURCE_ENDPOINT_TAILSCALE", "https://ts.example"}}));
  ASSERT_TRUE(with_env) << with_env.error().Message();
  EXPECT_EQ(with_env->tailscale_endpoint, "https://ts.example");

  const std::string refused =
      "source endpoint for \"tailscale\" must be an absolute HTTPS URL without credentials, "
      "query or fragment";
  // Each address breaks one requirement: there is no address at all, plain HTTP to a host that is
  // not loopback, credentials, a query, and a missing scheme. The file holds a usable endpoint
  // meanwhile, so the failure shows that a bad variable is not dropped in favour of the file's
  // value.
  for (const char* url : {"", "http://ts.example", "https://u:p@ts.example",
                          "https://ts.example?a=1", "ts.example"}) {
    SCOPED_TRACE(url);
    Result<Config> bad =
        Load({"--config", path}, MapEnv({{"BRIVEL_SOURCE_ENDPOINT_TAILSCALE", url}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), refused);
  }
  // In contrast to provider types, the names under sources.endpoints are fixed keys. An unknown
  // one is therefore a decoding error with a line number, not a validation error.
  for (const auto& [content, message] : std::vector<std::pair<std::string, std::string>>{
           {"sources:\n  endpoints:\n    wan-ip: https://x\n",
            "decode configuration file: line 3: unknown key \"sources.endpoints.wan-ip\""},
           {"sources:\n  endpoints:\n    tailscale: [a]\n",
            "decode configuration file: line 3: sources.endpoints.tailscale: expected a text, "
            "found a sequence"},
       }) {
    SCOPED_TRACE(content);
    Result<Config> cfg = Load({"--config", File("d.yaml", content)}, EnvLookup{});
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), message);
  }
  ScopedChdir cd(dir_);
  Result<Config> defaults = Load({}, EnvLookup{});
  ASSERT_TRUE(defaults) << defaults.error().Message();
  // The setting stays an empty optional, which is distinct from an override holding an empty text.
  EXPECT_FALSE(defaults->tailscale_endpoint);
}

TEST(ProviderEndpoints, VariableNames) {
  EXPECT_EQ(ProviderEndpointVariable("tencentcloud"), "BRIVEL_PROVIDER_ENDPOINT_TENCENTCLOUD");
}

// Commas alone decide the pieces. Blanks around them are kept and empty pieces stay in the list,
// so "a," gives two entries and "a,,b" gives three. Text made up only of blanks is the exception
// and gives an empty list, not one blank entry.
TEST(SplitCidrs, KeepsPiecesUntrimmed) {
  using List = std::vector<std::string>;
  EXPECT_EQ(SplitCidrs(""), List{});
  EXPECT_EQ(SplitCidrs(" \t "), List{});
  EXPECT_EQ(SplitCidrs("10.0.0.0/8"), List{"10.0.0.0/8"});
  EXPECT_EQ(SplitCidrs("a, b"), (List{"a", " b"}));
  EXPECT_EQ(SplitCidrs("a,,b"), (List{"a", "", "b"}));
  EXPECT_EQ(SplitCidrs("a,"), (List{"a", ""}));
}

// --- Command line -------------------------------------------------------------------

TEST(ParseCommandLine, AcceptedForms) {
  // One dash and two dashes are equivalent, and a value may follow "=" or come as the next
  // argument. After "--" nothing is read as an option any more, so -ignored is reported as a
  // leftover argument and not as an unknown option.
  Result<CommandLine> cli = ParseCommandLine(
      {"-listen", "a:1", "--database=x.db", "-open-browser", "--cookie-secure=false",
       "-scheduler-concurrency=0x10", "--scheduler-interval", "1m30s", "-session-duration=2h",
       "-trusted-proxy-cidrs", "a,b", "-log-level=", "--", "-ignored"});
  ASSERT_FALSE(cli);  // "-ignored" is left over after "--"
  EXPECT_EQ(cli.error().Message(), "unexpected command line argument \"-ignored\"");

  cli = ParseCommandLine({"-listen", "a:1", "--database=x.db", "-open-browser",
                          "--cookie-secure=false", "-scheduler-concurrency=1_000",
                          "--scheduler-interval", "1m30s", "-session-duration=2h",
                          "-trusted-proxy-cidrs", "a,b", "-log-level=", "-listen=b:2", "--"});
  ASSERT_TRUE(cli) << cli.error().Message();
  EXPECT_EQ(cli->listen, "b:2");  // the last one wins
  EXPECT_EQ(cli->database, "x.db");
  // The bare form of a boolean option means true. Its opposite has to be written with "=", as for
  // cookie-secure.
  EXPECT_TRUE(cli->open_browser);
  EXPECT_FALSE(cli->cookie_secure);
  // Underscores may separate digits, so 1_000 is one thousand. Doubling them, as in 1__0, is a
  // parse error in the test below.
  EXPECT_EQ(cli->scheduler_concurrency, 1000);
  EXPECT_EQ(cli->scheduler_interval, 90s);
  EXPECT_EQ(cli->session_duration, 2h);
  EXPECT_EQ(cli->trusted_proxy_cidrs, "a,b");
  EXPECT_EQ(cli->log_level, "");
  // Records which options appeared, by name without dashes and once even if repeated, as listen
  // is. It is needed because a value alone cannot tell: log_level is empty here since it was given
  // as "-log-level=", which looks the same as not being given.
  EXPECT_EQ(cli->given,
            (std::set<std::string, std::less<>>{
                "listen", "database", "open-browser", "cookie-secure", "scheduler-concurrency",
                "scheduler-interval", "session-duration", "trusted-proxy-cidrs", "log-level"}));

  cli = ParseCommandLine({"-scheduler-concurrency", "0x10"});
  ASSERT_TRUE(cli);
  // Options accept the hexadecimal form, whereas BRIVEL_SCHEDULER_CONCURRENCY refuses the same
  // text "0x10". The two number parsers are deliberately checked with different rules.
  EXPECT_EQ(cli->scheduler_concurrency, 16);
}

TEST(ParseCommandLine, Errors) {
  // Two kinds of failure are kept apart. Problems with an option carry the prefix "parse command
  // line:", while a word that is no option is an "unexpected command line argument" without it. A
  // lone "-" belongs to the second kind. Messages show an option with one dash even if it was
  // typed with two, as in --port. A request for help also comes back as an error, which the caller
  // has to recognise.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-h"}, "parse command line: flag: help requested"},
      {{"-help"}, "parse command line: flag: help requested"},
      {{"--help=1"}, "parse command line: flag: help requested"},
      {{"-x"}, "parse command line: flag provided but not defined: -x"},
      {{"--port=1"}, "parse command line: flag provided but not defined: -port"},
      {{"-listen"}, "parse command line: flag needs an argument: -listen"},
      {{"---listen"}, "parse command line: bad flag syntax: ---listen"},
      {{"-=x"}, "parse command line: bad flag syntax: -=x"},
      {{"-scheduler-concurrency", "x"},
       "parse command line: invalid value \"x\" for flag -scheduler-concurrency: parse error"},
      {{"-scheduler-concurrency=1__0"},
       "parse command line: invalid value \"1__0\" for flag -scheduler-concurrency: parse error"},
      {{"-scheduler-concurrency=99999999999999999999"},
       "parse command line: invalid value \"99999999999999999999\" for flag "
       "-scheduler-concurrency: value out of range"},
      {{"-scheduler-interval", "300"},
       "parse command line: invalid value \"300\" for flag -scheduler-interval: parse error"},
      {{"-open-browser=yes"},
       "parse command line: invalid boolean value \"yes\" for -open-browser: parse error"},
      // A boolean takes no separate value: "false" ends the options.
      {{"-open-browser", "false"}, "unexpected command line argument \"false\""},
      {{"serve", "-listen", "a:1"}, "unexpected command line argument \"serve\""},
      {{"-"}, "unexpected command line argument \"-\""},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    Result<CommandLine> cli = ParseCommandLine(args);
    ASSERT_FALSE(cli);
    EXPECT_EQ(cli.error().Message(), message);
  }
}

// Options are parsed before the configuration file is touched, so asking for help or mistyping an
// argument must not leave a config.yaml behind. With several leftover words only the first one is
// named.
TEST_F(ConfigTest, CommandLineErrorsStopLoadBeforeAnyFileIsWritten) {
  ScopedChdir cd(dir_);
  Result<Config> cfg = Load({"-h"}, EnvLookup{});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "parse command line: flag: help requested");
  cfg = Load({"extra", "more"}, EnvLookup{});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "unexpected command line argument \"extra\"");
  // Load would have used this path, since the working directory is dir_ and no file was named.
  EXPECT_FALSE(fs::exists(dir_ / "config.yaml"));
}

TEST_F(ConfigTest, CommandLineValuesApplied) {
  const std::string path = File("c.yaml", "security:\n  trusted_proxy_cidrs: [a]\n");
  // The file already holds the list [a]. The option must replace it as a whole and not add to it,
  // so the expected result is "b" and " c" with the blank kept.
  Result<Config> cfg = Load({"-config",
                             path,
                             "-open-browser=false",
                             "-database",
                             "d.db",
                             "-log-level",
                             "error",
                             "-log-format",
                             "json",
                             "-session-duration",
                             "10m",
                             "-cookie-secure=0",
                             "-trusted-proxy-cidrs",
                             "b, c",
                             "-scheduler-interval",
                             "2m",
                             "-scheduler-concurrency",
                             "2",
                             "-safe-delete-grace-period",
                             "1h"},
                            EnvLookup{});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_FALSE(cfg->open_browser);
  EXPECT_EQ(cfg->database_path, "d.db");
  EXPECT_EQ(cfg->log_level, "error");
  EXPECT_EQ(cfg->log_format, "json");
  EXPECT_EQ(cfg->session_duration, 10min);
  EXPECT_FALSE(cfg->cookie_secure);
  EXPECT_EQ(cfg->trusted_proxy_cidrs, (std::vector<std::string>{"b", " c"}));
  EXPECT_EQ(cfg->scheduler_interval, 2min);
  EXPECT_EQ(cfg->scheduler_concurrency, 2);
  EXPECT_EQ(cfg->safe_delete_grace_period, 1h);
}

// --- Validation -----------------------------------------------------------------------

struct ValidateCase {
  std::string name;
  // Applied to a fresh copy of the defaults, so a case only states what it changes and cannot
  // influence another one.
  std::function<void(Config&)> change;
  std::string message;  // empty: valid; otherwise exact, or a prefix with `prefix`
  bool prefix = false;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

// Carries no fixture of its own; the cases come from the table at the end. Validation works on an
// object in memory, so no directory is needed.
class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

// Because the defaults are valid by themselves, which the first case checks, an error can be
// attributed to the change made by the case.
TEST_P(ValidateTest, Check) {
  const ValidateCase& c = GetParam();
  Config cfg = Defaults();
  c.change(cfg);
  Status s = cfg.Validate();
  if (c.message.empty()) {
    EXPECT_TRUE(s) << s.error().Message();
    // There is no error object to inspect after a successful validation, so the checks below must
    // not be reached.
    return;
  }
  ASSERT_FALSE(s);
  if (c.prefix) {
    EXPECT_THAT(s.error().Message(), StartsWith(c.message));
  } else {
    EXPECT_EQ(s.error().Message(), c.message);
  }
}

// The empty message is what marks the case as valid for the test body.
ValidateCase Valid(std::string name, std::function<void(Config&)> change) {
  return {std::move(name), std::move(change), ""};
}
// Needs a message that is not empty; with an empty one, the case would be run as one that must
// succeed. Setting prefix is for messages whose ending comes from a detail that is not pinned
// here.
ValidateCase Invalid(std::string name, std::function<void(Config&)> change, std::string message,
                     bool prefix = false) {
  return {std::move(name), std::move(change), std::move(message), prefix};
}

// Enables update checks before `change`.
std::function<void(Config&)> Updates(std::function<void(Config&)> change) {
  // Update settings are checked only while updates are enabled, and they are off by default.
  // Without this wrapper an Invalid case would pass validation and fail, and a Valid case would
  // prove nothing. The inner function is moved into the closure because the parameter is gone when
  // the test runs.
  return [change = std::move(change)](Config& c) {
    c.update_enabled = true;
    change(c);
  };
}

// Repeats the address as it was entered, so one helper serves ports that are zero, too large,
// signed, named or missing.
std::string PortRange(const std::string& address) {
  return "invalid listen address \"" + address + "\": port must be between 1 and 65535";
}
const char kBadFeed[] =
    "update feed_url must be an absolute HTTPS URL without credentials or fragments";

// Sets one endpoint override for `type`.
std::function<void(Config&)> Endpoint(std::string type, std::string url) {
  // Both texts are stored in the closure, since it is called long after this function has
  // returned. The entry is written straight into the map, so even a type name that no provider has
  // can be tested.
  return [type = std::move(type), url = std::move(url)](Config& c) {
    c.provider_endpoints[type] = url;
  };
}
std::string BadEndpoint(const std::string& type) {
  return "provider endpoint for \"" + type +
         "\" must be an absolute HTTPS URL without credentials, query or fragment";
}

// Limits are tested on both sides: ports 1 and 65535 pass while 0 and 65536 fail, and a delay of
// 1h passes while 1h + 1ns fails. Allowed update intervals include both 1h and 168h. Paths are
// compared after cleaning, so "data/x/../logs//brivel.log" equals the default
// "data/logs/brivel.log". An empty query or fragment, just "?" or "#", is refused for endpoints
// like a filled one.
INSTANTIATE_TEST_SUITE_P(
    Config, ValidateTest,
    ::testing::Values(
        Valid("defaults", [](Config&) {}),
        // Listen addresses.
        Valid("ipv6 any", [](Config& c) { c.listen = "[::]:8080"; }),
        Valid("host name", [](Config& c) { c.listen = "localhost:65535"; }),
        Valid("ipv4 any", [](Config& c) { c.listen = "0.0.0.0:1"; }),
        Invalid("port alone", [](Config& c) { c.listen = ":8080"; },
                "invalid listen address \":8080\": host must not be empty"),
        Invalid("port 0", [](Config& c) { c.listen = "127.0.0.1:0"; }, PortRange("127.0.0.1:0")),
        Invalid("port 65536", [](Config& c) { c.listen = "127.0.0.1:65536"; },
                PortRange("127.0.0.1:65536")),
        Invalid("signed port", [](Config& c) { c.listen = "127.0.0.1:+80"; },
                PortRange("127.0.0.1:+80")),
        Invalid("named port", [](Config& c) { c.listen = "127.0.0.1:http"; },
                PortRange("127.0.0.1:http")),
        Invalid("empty port", [](Config& c) { c.listen = "127.0.0.1:"; },
                PortRange("127.0.0.1:")),
        Invalid("no port", [](Config& c) { c.listen = "127.0.0.1"; },
                "invalid listen address \"127.0.0.1\": ", true),
        Invalid("listen checked first",
                [](Config& c) {
                  // Both settings are wrong, but only one error can be returned. Expecting the
                  // address error fixes the order of the checks.
                  c.listen = "";
                  c.database_path = "";
                },
                "invalid listen address \"\": ", true),
        // Paths, durations, counts.
        Invalid("blank database", [](Config& c) { c.database_path = " \t"; },
                "database path must not be empty"),
        Invalid("zero session", [](Config& c) { c.session_duration = 0s; },
                "session duration must be positive"),
        Invalid("negative interval", [](Config& c) { c.scheduler_interval = -1s; },
                "scheduler interval must be positive"),
        Invalid("zero concurrency", [](Config& c) { c.scheduler_concurrency = 0; },
                "scheduler concurrency must be positive"),
        Invalid("zero grace", [](Config& c) { c.safe_delete_grace_period = 0s; },
                "safe delete grace period must be positive"),
        // Update settings, only when enabled.
        Valid("disabled updates unchecked",
              [](Config& c) {
                // Each of these four values would be refused with updates enabled. They are
                // accepted together because the feature is off in the defaults.
                c.update_channel = "nightly";
                c.update_feed_url = "http://x";
                c.update_interval = 0s;
                c.update_startup_delay = -1s;
              }),
        Invalid("unknown channel", Updates([](Config& c) { c.update_channel = " Nightly "; }),
                "invalid update channel \"nightly\""),
        Valid("beta in capitals", Updates([](Config& c) { c.update_channel = "  BETA "; })),
        Valid("interval 1h", Updates([](Config& c) { c.update_interval = 1h; })),
        Valid("interval 168h", Updates([](Config& c) { c.update_interval = 168h; })),
        Invalid("interval 59m", Updates([](Config& c) { c.update_interval = 59min; }),
                "update interval must be between 1h and 168h"),
        Invalid("interval 169h", Updates([](Config& c) { c.update_interval = 169h; }),
                "update interval must be between 1h and 168h"),
        Valid("delay 0", Updates([](Config& c) { c.update_startup_delay = 0s; })),
        Valid("delay 1h", Updates([](Config& c) { c.update_startup_delay = 1h; })),
        Invalid("negative delay", Updates([](Config& c) { c.update_startup_delay = -1s; }),
                "update startup_delay must be between 0 and 1h"),
        Invalid("delay over 1h", Updates([](Config& c) { c.update_startup_delay = 1h + 1ns; }),
                "update startup_delay must be between 0 and 1h"),
        Valid("scheme in capitals",
              Updates([](Config& c) { c.update_feed_url = "HTTPS://feed.example/m.json"; })),
        Valid("feed with port",
              Updates([](Config& c) { c.update_feed_url = " https://feed.example:8443/m "; })),
        Invalid("http feed",
                Updates([](Config& c) { c.update_feed_url = "http://feed.example/m.json"; }),
                kBadFeed),
        Invalid("feed with user",
                Updates([](Config& c) { c.update_feed_url = "https://u:p@feed.example/m"; }),
                kBadFeed),
        Invalid("feed with fragment",
                Updates([](Config& c) { c.update_feed_url = "https://feed.example/m#x"; }),
                kBadFeed),
        Invalid("feed without host", Updates([](Config& c) { c.update_feed_url = "https:///m"; }),
                kBadFeed),
        Invalid("relative feed", Updates([](Config& c) { c.update_feed_url = "/m.json"; }),
                kBadFeed),
        // Log settings.
        Valid("level in capitals with blanks", [](Config& c) { c.log_level = " WARN "; }),
        Invalid("unknown level", [](Config& c) { c.log_level = " Verbose"; },
                "invalid log level \" Verbose\""),
        Invalid("unknown format", [](Config& c) { c.log_format = "xml"; },
                "invalid log format \"xml\""),
        Invalid("blank log path", [](Config& c) { c.log_file_path = " "; },
                "log file path must not be empty when the log file is enabled"),
        Invalid("zero size", [](Config& c) { c.log_file_max_size_mb = 0; },
                "log file max_size_mb must be positive"),
        Invalid("zero backups", [](Config& c) { c.log_file_max_backups = 0; },
                "log file max_backups must be positive"),
        Invalid("zero age", [](Config& c) { c.log_file_max_age_days = -1; },
                "log file max_age_days must be positive"),
        Invalid("blank access path", [](Config& c) { c.access_log_file = ""; },
                "log access_file path must not be empty when the log file is enabled"),
        Invalid("paths equal after cleaning",
                [](Config& c) { c.access_log_file = "data/x/../logs//brivel.log"; },
                "log access_file path must differ from the application log file path"),
        Invalid("paths equal with dot segments",
                [](Config& c) {
                  // Cleaning has to be applied to the log path as well as to the access path. This
                  // time the "." segment is in the former, and both come out as /var/log/b.log.
                  c.log_file_path = "/var/log/./b.log";
                  c.access_log_file = "/var/log/b.log";
                },
                "log access_file path must differ from the application log file path"),
        Valid("log file disabled skips file checks",
              [](Config& c) {
                c.log_file_enabled = false;
                c.log_file_path = "";
                c.log_file_max_size_mb = 0;
                c.log_file_max_backups = 0;
                c.log_file_max_age_days = 0;
                // Also makes the two paths equal, so the comparison between them must be skipped
                // too, not only the checks for empty paths and limits.
                c.access_log_file = c.log_file_path;
              }),
        // Provider endpoint overrides.
        Valid("https endpoint with port and path",
              Endpoint("cloudflare", "HTTPS://gw.example:8443/client/v4")),
        Valid("http on 127.0.0.0/8", Endpoint("porkbun", "http://127.1.2.3:8080/api")),
        Valid("http on ::1", Endpoint("dnspod", "http://[::1]:9000")),
        Valid("http on localhost", Endpoint("kitrel", "http://LocalHost:9000/")),
        Invalid("http elsewhere", Endpoint("cloudflare", "http://gw.example/client/v4"),
                BadEndpoint("cloudflare")),
        Invalid("http on a name under localhost",
                Endpoint("cloudflare", "http://localhost.example/"), BadEndpoint("cloudflare")),
        Invalid("http on the any-address", Endpoint("cloudflare", "http://0.0.0.0:80/"),
                BadEndpoint("cloudflare")),
        Invalid("endpoint with user", Endpoint("alidns", "https://u:p@gw.example/"),
                BadEndpoint("alidns")),
        Invalid("endpoint with query", Endpoint("alidns", "https://gw.example/?a=1"),
                BadEndpoint("alidns")),
        Invalid("endpoint with empty query", Endpoint("alidns", "https://gw.example/?"),
                BadEndpoint("alidns")),
        Invalid("endpoint with fragment", Endpoint("alidns", "https://gw.example/#x"),
                BadEndpoint("alidns")),
        Invalid("endpoint with empty fragment", Endpoint("alidns", "https://gw.example/#"),
                BadEndpoint("alidns")),
        Invalid("endpoint without host", Endpoint("baidu", "https:///x"), BadEndpoint("baidu")),
        Invalid("relative endpoint", Endpoint("baidu", "gw.example/x"), BadEndpoint("baidu")),
        Invalid("other scheme", Endpoint("baidu", "ftp://127.0.0.1/"), BadEndpoint("baidu")),
        Invalid("unknown type", Endpoint("harlune", "https://gw.example"),
                "unknown provider type \"harlune\" in providers.endpoints"),
        Invalid("type key in capitals", Endpoint("Cloudflare", "https://gw.example"),
                "unknown provider type \"Cloudflare\" in providers.endpoints"),
        Invalid("endpoints checked last",
                [](Config& c) {
                  // An unknown type with an unusable address is two faults at once, yet the log
                  // format is the one reported. Endpoints are thus looked at after the log
                  // settings.
                  c.provider_endpoints["nope"] = "x";
                  c.log_format = "xml";
                },
                "invalid log format \"xml\"")),
    [](const ::testing::TestParamInfo<ValidateCase>& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "port 0" becomes port_0.
      // The results must also be unique: two case names that differ only in punctuation or blanks
      // would turn into the same name and be rejected at start.
      std::string name;
      // isalnum is undefined for negative values other than EOF, and plain char may be signed,
      // hence the cast.
      for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

}  // namespace
}  // namespace brivel::config
