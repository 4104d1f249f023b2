#include "app/service_command.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "app/process.hpp"
#include "app/service_unit.hpp"
#include "config/config.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "store/credential/credential.hpp"

extern char** environ;

namespace brivel::app {

namespace {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

constexpr std::string_view kUsage =
    "用法 | Usage:\n"
    "  brivel service install [flags...]   注册、启动系统服务并开机自启 | Register, start, and "
    "enable automatic startup (extra flags are stored with the service)\n"
    "  brivel service uninstall            注销服务 | Unregister the service\n"
    "  brivel service enable               启用开机自启 | Enable automatic startup\n"
    "  brivel service disable              停止服务并禁用开机自启 | Stop and disable automatic "
    "startup\n"
    "  brivel service start                启动服务 | Start via the platform service manager\n"
    "  brivel service stop                 停止服务 | Stop via the platform service manager\n"
    "  brivel service restart              重启服务 | Restart the service\n"
    "  brivel service status               查看运行与启动状态 | Show runtime and startup status\n";

constexpr std::string_view kAlreadyInstalled =
    "服务已注册，请先运行 brivel service uninstall | service is already installed; run \"brivel "
    "service uninstall\" first";
constexpr std::string_view kNotInstalled =
    "服务未注册，请先运行 brivel service install | service is not installed; run \"brivel service "
    "install\" first";
constexpr std::string_view kStopFailed = "停止服务失败 | stop service";
constexpr std::string_view kStartFailed = "启动服务失败 | start service";
constexpr std::string_view kDeleteFailed = "删除服务失败 | delete service";

// The system user that `install` creates: no home, no login.
std::vector<std::string> UserAddCommand(std::string_view name) {
  return {"useradd",      "--system",         "--user-group",   "--home-dir",
          "/nonexistent", "--no-create-home", "--shell",        "/usr/sbin/nologin",
          "--comment",    "Brivel",           std::string(name)};
}

// A user name that useradd accepts and that reads the same in a unit file and
// on a command line: a lower-case letter or "_" first, then lower-case
// letters, digits, "_" and "-", at most 32 characters.
bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// `path` made absolute against `dir` and cleaned.
std::string AbsoluteIn(std::string_view dir, std::string_view path) {
  if (path.starts_with('/')) return platform::CleanPath(path);
  return platform::CleanPath(std::string(dir) + "/" + std::string(path));
}

// Whether `path` lies below `dir` (and is not `dir` itself); both clean and absolute.
bool Below(std::string_view path, std::string_view dir) {
  if (path == dir) return false;
  if (dir == "/") return true;
  return path.starts_with(dir) && path[dir.size()] == '/';
}

// The entry directly in `dir` that holds `path` (which lies below `dir`).
std::string TopEntry(std::string_view path, std::string_view dir) {
  const std::size_t start = dir == "/" ? 1 : dir.size() + 1;
  const std::size_t end = path.find('/', start);
  return std::string(path.substr(0, end));
}

// What systemd reports about the unit.
struct UnitState {
  std::string load_state;
  std::string active_state;
  std::string unit_file_state;
  std::string fragment_path;

  [[nodiscard]] bool Installed() const { return load_state != "not-found"; }
};

// Everything `install` decided before it changes anything.
struct InstallPlan {
  std::string user;
  bool user_given = false;
  // Entries of the working directory handed to the service user.
  std::vector<std::string> owned;
  // Data directories in the working directory, created when missing.
  std::vector<std::string> data_directories;
  std::string unit_text;
};

class Commands {
 public:
  Commands(const Context& ctx, const ServiceHost& host) : ctx_(ctx), host_(host) {
    for (const std::string& entry : host_.environment) {
      const std::size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      environment_.try_emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }

  Status Install(std::vector<std::string> extra);
  Status Uninstall(std::string_view word);
  Status Enable();
  Status Disable();
  Status Start();
  Status Stop();
  Status Restart();
  Status ShowStatus();

 private:
  [[nodiscard]] config::EnvLookup Env() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      const auto it = environment_.find(std::string(name));
      if (it == environment_.end()) return std::nullopt;
      return it->second;
    };
  }

  [[nodiscard]] std::string UnitPath() const {
    return host_.unit_directory + "/" + std::string(kServiceUnitName);
  }

  void Print(std::string_view text) const { *host_.out << text << std::flush; }

  Status RequireRoot(std::string_view word) const {
    if (host_.is_root()) return Ok();
    const std::string command = "sudo brivel service " + std::string(word);
    return Fail("需要 root 权限，请运行 " + command + " | root privileges are required; run " +
                platform::Quote(command));
  }

  // Runs a program under the command time-out; exits other than 0 are errors.
  Result<process::Output> RunProgram(const std::vector<std::string>& argv) const {
    auto [ctx, cancel] = platform::WithTimeout(ctx_, host_.command_timeout);
    platform::CancelOnExit release(cancel);
    Result<process::Output> output = process::Run(ctx, argv);
    if (!output) return Fail(output.error());
    if (output->exit_code != 0) return Fail(process::ExitError(argv, *output));
    return output;
  }

  Status Systemctl(std::string_view verb, bool with_unit = true) const {
    std::vector<std::string> argv = {"systemctl", std::string(verb)};
    if (with_unit) argv.emplace_back(kServiceUnitName);
    Result<process::Output> output = RunProgram(argv);
    if (!output) return Fail(output.error());
    return Ok();
  }

  // Asks systemd about the unit; failing to ask at all means the service
  // manager is out of reach.
  Result<UnitState> Show() const {
    Result<process::Output> output =
        RunProgram({"systemctl", "show", std::string(kServiceUnitName),
                    "--property=LoadState,ActiveState,UnitFileState,FragmentPath"});
    if (!output)
      return Fail(output.error().Wrap("连接服务管理器失败 | connect to service manager"));
    UnitState state;
    std::string_view rest = output->out;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, eq);
      const std::string value(line.substr(eq + 1));
      if (key == "LoadState") state.load_state = value;
      if (key == "ActiveState") state.active_state = value;
      if (key == "UnitFileState") state.unit_file_state = value;
      if (key == "FragmentPath") state.fragment_path = value;
    }
    if (state.load_state.empty()) {
      return Fail(Error("systemctl show reported no LoadState")
                      .Wrap("连接服务管理器失败 | connect to service manager"));
    }
    return state;
  }

  // The state of the installed unit, or `message` wrapping why it is not there.
  Result<UnitState> OpenInstalled(std::string_view message) const {
    Result<UnitState> state = Show();
    if (!state) return Fail(state.error());
    if (!state->Installed()) {
      return Fail(Error("systemd has no unit " + platform::Quote(kServiceUnitName)).Wrap(message));
    }
    return state;
  }

  // Takes "--user NAME" and "--user=NAME" out of the install flags (the last one wins).
  static Result<std::pair<std::vector<std::string>, std::optional<std::string>>> TakeUserFlag(
      std::vector<std::string> args) {
    std::vector<std::string> rest;
    std::optional<std::string> user;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--user") {
        if (i + 1 >= args.size()) return Fail("--user requires a user name");
        user = args[++i];
      } else if (args[i].starts_with("--user=")) {
        user = args[i].substr(7);
      } else {
        rest.push_back(std::move(args[i]));
      }
    }
    if (user && !ValidUserName(*user)) {
      return Fail("invalid service user name " + platform::Quote(*user));
    }
    return std::pair{std::move(rest), std::move(user)};
  }

  Result<InstallPlan> PlanInstall(const std::string& executable, const std::string& workdir,
                                  std::vector<std::string> extra) const;
  Status PrepareUser(const InstallPlan& plan) const;
  Status HandOverData(const InstallPlan& plan) const;
  Status CreateService(const InstallPlan& plan) const;

  const Context& ctx_;
  const ServiceHost& host_;
  std::map<std::string, std::string> environment_;  // sorted by name
};

Result<InstallPlan> Commands::PlanInstall(const std::string& executable, const std::string& workdir,
                                          std::vector<std::string> extra) const {
  auto flags = TakeUserFlag(std::move(extra));
  if (!flags) return Fail(flags.error());
  auto& [args, user] = *flags;

  // Loaded exactly as the service will load it; like any start, this writes
  // the default configuration file when there is none.
  Result<config::Config> cfg = config::Load(args, Env());
  if (!cfg) return Fail(cfg.error());

  InstallPlan plan;
  plan.user_given = user.has_value();
  plan.user = user.value_or(std::string(kServiceUser));

  // What lies in the working directory goes to the service user; data
  // directories elsewhere stay as they are and are only kept writable.
  std::vector<std::string> data_dirs = {platform::DirName(AbsoluteIn(workdir, cfg->database_path))};
  if (cfg->log_file_enabled) {
    data_dirs.push_back(platform::DirName(AbsoluteIn(workdir, cfg->log_file_path)));
    data_dirs.push_back(platform::DirName(AbsoluteIn(workdir, cfg->access_log_file)));
  }
  std::vector<std::string> read_write = {workdir};
  const auto add_unique = [](std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  };
  const std::string config_file = AbsoluteIn(workdir, cfg->config_file);
  if (Below(config_file, workdir)) add_unique(plan.owned, TopEntry(config_file, workdir));
  for (const std::string& dir : data_dirs) {
    if (Below(dir, workdir)) {
      add_unique(plan.data_directories, dir);
      add_unique(plan.owned, TopEntry(dir, workdir));
    } else if (dir != workdir) {
      add_unique(read_write, dir);
    }
  }

  UnitSettings settings;
  settings.comment =
      "Written by \"brivel service install\"; remove it with \"brivel service uninstall\".";
  settings.executable = executable;
  settings.arguments = {"--workdir", workdir};
  settings.arguments.insert(settings.arguments.end(), args.begin(), args.end());
  settings.user = plan.user;
  // The service starts with the settings that were just validated.
  for (const auto& [name, value] : environment_) {
    if (name.starts_with("BRIVEL_")) settings.environment.emplace_back(name, value);
  }
  settings.read_write_paths = read_write;
  settings.protect_home = std::none_of(read_write.begin(), read_write.end(),
                                       [](const std::string& p) { return InHomeDirectory(p); });
  settings.private_tmp = std::none_of(read_write.begin(), read_write.end(),
                                      [](const std::string& p) { return InTemporaryDirectory(p); });
  Result<std::string> text = UnitText(settings);
  if (!text) return Fail(text.error());
  plan.unit_text = std::move(*text);
  return plan;
}

Status Commands::PrepareUser(const InstallPlan& plan) const {
  // getent answers 2 for a name it does not know.
  const std::vector<std::string> lookup = {"getent", "passwd", plan.user};
  auto [ctx, cancel] = platform::WithTimeout(ctx_, host_.command_timeout);
  platform::CancelOnExit release(cancel);
  Result<process::Output> found = process::Run(ctx, lookup);
  if (found && found->exit_code == 0) return Ok();
  if (!found || found->exit_code != 2) {
    const Error err = found ? process::ExitError(lookup, *found) : found.error();
    return Fail(err.Wrap("查找服务用户失败 | look up service user"));
  }
  if (plan.user_given) {
    return Fail("服务用户 " + platform::Quote(plan.user) + " 不存在 | service user " +
                platform::Quote(plan.user) + " does not exist");
  }
  if (Result<process::Output> added = RunProgram(UserAddCommand(plan.user)); !added) {
    return Fail(added.error().Wrap("创建服务用户失败 | create service user"));
  }
  Print("已创建系统用户 " + platform::Quote(plan.user) + "。| Created system user " +
        platform::Quote(plan.user) + ".\n");
  return Ok();
}

Status Commands::HandOverData(const InstallPlan& plan) const {
  if (plan.user == "root" || plan.owned.empty()) return Ok();
  constexpr std::string_view kContext = "移交数据失败 | hand data over to the service user";
  for (const std::string& dir : plan.data_directories) {
    if (Status made = platform::MakeDirectories(dir, 0750); !made) {
      return Fail(made.error().Wrap(kContext));
    }
  }
  // The user's own group; symbolic links are changed, never followed.
  std::vector<std::string> argv = {"chown", "-R", "-P", "--", plan.user + ":"};
  argv.insert(argv.end(), plan.owned.begin(), plan.owned.end());
  if (Result<process::Output> changed = RunProgram(argv); !changed) {
    return Fail(changed.error().Wrap(kContext));
  }
  return Ok();
}

Status Commands::CreateService(const InstallPlan& plan) const {
  Result<platform::Published> written =
      platform::PublishFile(UnitPath(), plan.unit_text, {.mode = 0644, .replace = false});
  if (!written) return Fail(written.error());
  if (*written == platform::Published::kExisted) {
    return Fail("unit file " + platform::Quote(UnitPath()) + " exists already");
  }
  Status registered = Systemctl("daemon-reload", false);
  if (registered) registered = Systemctl("enable");
  if (!registered) {
    // Leave nothing half-installed behind.
    (void)::unlink(UnitPath().c_str());
    (void)Systemctl("daemon-reload", false);
    return registered;
  }
  return Ok();
}

Status Commands::Install(std::vector<std::string> extra) {
  if (Status root = RequireRoot("install"); !root) return root;
  Result<std::string> executable = host_.executable_path();
  if (!executable) return Fail(executable.error().Wrap("resolve executable path"));
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Error(ec.message()).Wrap("resolve working directory"));
  const std::string workdir = platform::CleanPath(cwd.string());

  // The unit file is readable by everyone: it never holds the master key.
  if (environment_.contains(std::string(credential::kKeyEnv))) {
    return Fail(
        "BRIVEL_ENCRYPTION_KEY 不能写入服务单元，请改用 BRIVEL_ENCRYPTION_KEY_FILE，或权限为 0600 "
        "的 EnvironmentFile= | BRIVEL_ENCRYPTION_KEY cannot be stored in the service unit; use "
        "BRIVEL_ENCRYPTION_KEY_FILE, or an EnvironmentFile= of mode 0600 (systemctl edit brivel)");
  }

  Result<InstallPlan> plan = PlanInstall(*executable, workdir, std::move(extra));
  if (!plan) return Fail(plan.error().Wrap("校验服务参数失败 | validate service flags"));

  Result<UnitState> state = Show();
  if (!state) return Fail(state.error());
  if (state->Installed()) return Fail(std::string(kAlreadyInstalled));

  if (Status st = PrepareUser(*plan); !st) return st;
  if (Status st = HandOverData(*plan); !st) return st;
  if (Status st = CreateService(*plan); !st) {
    return Fail(st.error().Wrap("创建服务失败 | create service"));
  }
  if (Status started = Systemctl("start"); !started) {
    return Fail(started.error().Wrap(
        "systemd 服务已注册但启动失败，请运行 brivel service start 重试 | systemd service was "
        "registered but failed to start; run \"brivel service start\" to retry"));
  }
  const std::string name = platform::Quote(kServiceUnitName);
  Print("已注册并启动 systemd 服务 " + name +
        "（开机自启，异常退出自动重启）。\n工作目录: " + workdir + "\n");
  Print("Registered and started systemd service " + name +
        " (starts on boot, restarts on failure).\n");
  return Ok();
}

Status Commands::Uninstall(std::string_view word) {
  if (Status root = RequireRoot(word); !root) return root;
  Result<UnitState> state =
      OpenInstalled("服务未注册或无法访问 | service is not installed or not accessible");
  if (!state) return Fail(state.error());
  if (!state->fragment_path.empty() && state->fragment_path != UnitPath()) {
    return Fail("服务由软件包安装，请用 apt remove brivel 卸载 | service " +
                platform::Quote(state->fragment_path) +
                " was not installed by \"brivel service install\"; remove the package with "
                "\"apt remove brivel\"");
  }
  if (Status st = Systemctl("stop"); !st) return Fail(st.error().Wrap(kStopFailed));
  if (Status st = Systemctl("disable"); !st) return Fail(st.error().Wrap(kDeleteFailed));
  if (::unlink(UnitPath().c_str()) != 0 && errno != ENOENT) {
    return Fail(platform::PathError("remove", UnitPath(), errno).Wrap(kDeleteFailed));
  }
  if (Status st = Systemctl("daemon-reload", false); !st) {
    return Fail(st.error().Wrap(kDeleteFailed));
  }
  // Forget a failed state, so that nothing of the unit stays listed.
  (void)Systemctl("reset-failed");
  const std::string name = platform::Quote(kServiceUnitName);
  Print("已注销 systemd 服务 " + name + "。| Unregistered systemd service " + name + ".\n");
  return Ok();
}

Status Commands::Enable() {
  if (Status root = RequireRoot("enable"); !root) return root;
  if (Result<UnitState> state = OpenInstalled(kNotInstalled); !state) return Fail(state.error());
  if (Status st = Systemctl("enable"); !st) {
    return Fail(st.error().Wrap("启用服务开机自启失败 | enable service automatic startup"));
  }
  const std::string name = platform::Quote(kServiceUnitName);
  Print("已启用 systemd 服务 " + name +
        " 的开机自启。| Enabled automatic startup for systemd service " + name + ".\n");
  return Ok();
}

Status Commands::Disable() {
  if (Status root = RequireRoot("disable"); !root) return root;
  if (Result<UnitState> state = OpenInstalled(kNotInstalled); !state) return Fail(state.error());
  if (Status st = Systemctl("disable"); !st) {
    return Fail(st.error().Wrap("禁用服务开机自启失败 | disable service automatic startup"));
  }
  if (Status st = Systemctl("stop"); !st) return Fail(st.error().Wrap(kStopFailed));
  const std::string name = platform::Quote(kServiceUnitName);
  Print("已停止并禁用 systemd 服务 " + name + "。| Stopped and disabled systemd service " + name +
        ".\n");
  return Ok();
}

Status Commands::Start() {
  if (Status root = RequireRoot("start"); !root) return root;
  Result<UnitState> state = OpenInstalled(kNotInstalled);
  if (!state) return Fail(state.error());
  if (state->active_state == "active") {
    Print("服务已在运行。| Service is already running.\n");
    return Ok();
  }
  if (Status st = Systemctl("start"); !st) return Fail(st.error().Wrap(kStartFailed));
  Print("服务已启动。| Service started.\n");
  return Ok();
}

Status Commands::Stop() {
  if (Status root = RequireRoot("stop"); !root) return root;
  if (Result<UnitState> state = OpenInstalled(kNotInstalled); !state) return Fail(state.error());
  // systemctl waits for the stop; stopping a stopped unit succeeds.
  if (Status st = Systemctl("stop"); !st) return Fail(st.error().Wrap(kStopFailed));
  Print("服务已停止。| Service stopped.\n");
  return Ok();
}

Status Commands::Restart() {
  if (Status root = RequireRoot("restart"); !root) return root;
  if (Result<UnitState> state = OpenInstalled(kNotInstalled); !state) return Fail(state.error());
  if (Status st = Systemctl("stop"); !st) return Fail(st.error().Wrap(kStopFailed));
  if (Status st = Systemctl("start"); !st) return Fail(st.error().Wrap(kStartFailed));
  Print("服务已重启。| Service restarted.\n");
  return Ok();
}

Status Commands::ShowStatus() {
  Result<UnitState> state = OpenInstalled(kNotInstalled);
  if (!state) return Fail(state.error());
  Print(std::string(kServiceUnitName) +
        " 状态 | runtime: " + ServiceStateLabel(state->active_state) +
        "\n启动策略 | startup: " + StartTypeLabel(state->unit_file_state) + "\n");
  return Ok();
}

}  // namespace

std::string ServiceStateLabel(std::string_view active_state) {
  if (active_state == "active" || active_state == "reloading") return "运行中 | running";
  if (active_state == "inactive" || active_state == "failed") return "已停止 | stopped";
  if (active_state == "activating") return "启动中 | starting";
  if (active_state == "deactivating") return "停止中 | stopping";
  return "unknown(" + std::string(active_state) + ")";
}

std::string StartTypeLabel(std::string_view unit_file_state) {
  if (unit_file_state == "enabled" || unit_file_state == "enabled-runtime") {
    return "开机自启 | automatic";
  }
  if (unit_file_state == "disabled") return "手动 | manual";
  if (unit_file_state == "masked" || unit_file_state == "masked-runtime") {
    return "已禁用 | disabled";
  }
  return "unknown(" + std::string(unit_file_state) + ")";
}

ServiceHost SystemServiceHost() {
  ServiceHost host;
  host.out = &std::cout;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) host.environment.emplace_back(*e);
  host.is_root = [] { return ::geteuid() == 0; };
  host.executable_path = []() -> Result<std::string> {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Fail(Error(ec.message()));
    return exe.string();
  };
  return host;
}

Status RunServiceCommand(const Context& ctx, const std::vector<std::string>& args,
                         const ServiceHost& host) {
  if (args.empty()) {
    *host.out << kUsage << std::flush;
    return Ok();
  }
  const std::string word = platform::ToLowerAscii(platform::TrimSpace(args.front()));
  Commands commands(ctx, host);
  if (word == "install") return commands.Install({args.begin() + 1, args.end()});
  if (word == "uninstall" || word == "remove") return commands.Uninstall(word);
  if (word == "enable") return commands.Enable();
  if (word == "disable") return commands.Disable();
  if (word == "start") return commands.Start();
  if (word == "stop") return commands.Stop();
  if (word == "restart") return commands.Restart();
  if (word == "status") return commands.ShowStatus();
  *host.out << kUsage << std::flush;
  return Fail("未知的 service 子命令 | unknown service subcommand: " + word);
}

}  // namespace brivel::app
