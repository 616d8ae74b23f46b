#include "internal/desktop/claudedesktop/claudedesktop.h"

#include <optional>
#include <span>
#include <utility>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/guest/guestpayload/payload.h"
#include "internal/foundation/usererror/failure_texts.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::desktop::claudedesktop {

namespace guest_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace guest_files

namespace {

constexpr std::string_view kSource = "claude-desktop";
constexpr std::string_view kNotStarted = "请先启动 Tolv 环境";
constexpr std::string_view kCredentialsMissing = "Claude Desktop 尚未启动";
constexpr std::string_view kStateOperation = "读取 Claude Desktop 状态";
constexpr std::string_view kStateAdvice =
    "请确认环境仍在运行；重新连接后再打开应用。持续失败时导出诊断包。";
constexpr std::string_view kStateInvalid =
    "读取 Claude Desktop 状态失败：环境返回的应用状态格式无效。请更新环境组件；仍失败时导出诊断包。";
constexpr std::string_view kClosingInstall = "工作台正在退出，请稍后重试安装";
constexpr std::string_view kScriptOperation = "准备或关闭 Claude Desktop";
constexpr std::string_view kStartOperation = "打开 Claude Desktop";
constexpr std::string_view kLocked = "请先登录 Tolv，再打开 Claude Desktop";
constexpr std::string_view kStartHelper = "/usr/local/libexec/claude-desktop-start";
constexpr std::string_view kDefaultSocket = "/run/desktop-session/vnc.sock";

constexpr auto kRequestLimit = std::chrono::seconds(8);
constexpr auto kStopLimit = std::chrono::seconds(30);
constexpr auto kPrepareLimit = std::chrono::seconds(20);
constexpr auto kStartLimit = std::chrono::seconds(210);
constexpr auto kUnitStopLimit = std::chrono::seconds(5);


// An error as the user failure whose text it is (a user failure stays).
base::Error AsUserText(const base::Error& err) {
  if (dynamic_cast<const usererror::Failure*>(err.node()) != nullptr) return err;
  return usererror::Text(err.message(), err);
}

// The body of the action routes: an empty object.
struct EmptyBody {};
constexpr auto JsonFields(const EmptyBody*) { return json::Fields(); }

}  // namespace

std::string_view GuestFileOf(std::string_view name) {
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles()) {
    if (path == name) return bytes;
  }
  return {};
}

std::string_view StateProbeProgram() { return GuestFileOf("state_probe.py"); }
std::string_view CredentialsProbeScript() { return GuestFileOf("credentials_probe.sh"); }
std::string_view InstallScript() { return GuestFileOf("claude_desktop_install.sh"); }
std::string_view TLS12Prelude() { return GuestFileOf("tls12_prelude.sh"); }
std::string_view InspectionProgram() { return GuestFileOf("inspect_desktops.py"); }
std::string_view LoginWatcherProgram() { return GuestFileOf("login_watcher.py"); }

std::string StateProbeCommand() {
  std::string cmd = "python3 - <<'TOLV_DESKTOP_STATE_PY'\n";
  cmd += StateProbeProgram();
  if (!cmd.ends_with('\n')) cmd += '\n';
  cmd += "TOLV_DESKTOP_STATE_PY\n";
  return cmd;
}

std::string ClaudeDesktopInstallScript(const Settings& settings, bool tls12) {
  std::string s;
  if (tls12) {
    s += TLS12Prelude();
    if (!s.ends_with('\n')) s += '\n';
  }
  s += guest::guestpayload::ToolLibrary();
  if (!s.ends_with('\n')) s += '\n';
  s += "CLAUDE_DESKTOP_HOST=" + base::ShellSingleQuote(settings.download_host) + "\n";
  s += "CLAUDE_DESKTOP_KEY_FINGERPRINT=" + base::ShellSingleQuote(settings.key_fingerprint) + "\n";
  s += InstallScript();
  s += '\n';
  s += guest::guestpayload::ClaudeDesktopProvisionScript();
  return s;
}

std::string DesktopScriptCommand(bool managed_host, std::chrono::seconds limit) {
  const std::string secs = std::to_string(limit.count());
  if (managed_host) {
    return "sudo systemd-run --quiet --pipe --wait --collect --unit=desktop-operation "
           "--property=User=tolv-ctl --property=RuntimeMaxSec=" +
           secs +
           " --property=KillMode=control-group --setenv=HOME=/home/tolv-ctl --working-directory=/ "
           "/bin/bash -se";
  }
  return "sudo systemd-run --quiet --pipe --wait --collect --unit=desktop-operation "
         "--property=User=tolv --property=RuntimeMaxSec=" +
         secs +
         " --property=KillMode=control-group --setenv=HOME=/home/tolv "
         "--working-directory=/home/tolv /bin/bash -se";
}

std::optional<DesktopCredentials> ParseCredentials(std::string_view output) {
  std::string text(base::TrimSpace(output));
  std::string_view rest = text;
  size_t nl = rest.find('\n');
  std::string_view password = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (password.size() != 8) return std::nullopt;
  nl = rest.find('\n');
  std::string_view scale = rest.substr(0, nl);
  std::string_view mode = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  DesktopCredentials c;
  c.password = std::string(password);
  c.display_scale = scale == "1.5" ? 1.5 : 2;
  c.dynamic_scale = mode == "dynamic";
  return c;
}

Desktops::Desktops(Core core) : core_(std::move(core)) {}

Desktops::~Desktops() { Close(); }

void Desktops::Close() {
  status_.Close();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(watch_.mu);
    watch_.closed = true;
    threads.swap(watch_.threads);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

void Desktops::Log(std::string_view level, std::string_view source, std::string_view message) {
  if (core_.log) return core_.log(level, source, message);
  eventlog::Log(level, source, message);
}

void Desktops::Message(std::string_view text) {
  if (core_.set_message) core_.set_message(text);
}

base::Context Desktops::Operation() {
  if (core_.operation_context) return core_.operation_context();
  return core_.lifetime ? core_.lifetime() : base::Context::Background();
}

base::Result<std::string> Desktops::ProbeState(const base::Context& parent) {
  if (!core_.guest) return base::Fail(std::string("environment is not running"));
  auto [ctx, cancel] = base::WithTimeout(parent, kRequestLimit);
  std::string cmd = StateProbeCommand();
  if (core_.wrap_as_work_user) cmd = core_.wrap_as_work_user(cmd);
  auto out = core_.guest(ctx, cmd);
  cancel();
  return out;
}

void Desktops::Status(web::ResponseWriter& w, web::Request& r) {
  const base::Context life = core_.lifetime ? core_.lifetime() : base::Context::Background();
  if (!core_.vm_running || !core_.vm_running(r.ctx)) return web::Error(w, kNotStarted, 409);
  auto [wait, cancel] = base::WithTimeout(r.ctx, kRequestLimit);
  auto out = status_.Read(wait, life,
                          [this](const base::Context& ctx) { return ProbeState(ctx); });
  cancel();
  if (!out) {
    Log("warn", kSource, "read state: " + out.error().message());
    return web::Error(w, usererror::Wrap(kStateOperation, out.error(), kStateAdvice).message(),
                      502);
  }
  ClaudeDesktopState state;
  if (json::DecodeLenient(*out, state)) return web::Error(w, kStateInvalid, 502);
  webjson::JSONReply(w, state);
}

void Desktops::Action(web::ResponseWriter& w, web::Request& r) {
  const std::string action = r.PathValue("action");
  if (action != "install" && action != "update" && action != "start" && action != "stop") {
    return web::Error(w, "404 page not found", 404);
  }
  EmptyBody body;
  if (!webjson::ReadJSON(w, r, body)) return;
  if (!core_.vm_running || !core_.vm_running(r.ctx)) return web::Error(w, kNotStarted, 409);
  if (!core_.launch_request) return web::Error(w, kNotStarted, 409);
  core_.launch_request(w, r, "claude-desktop-" + action, [this, action]() -> base::Error {
    status_.Invalidate();
    base::ScopeExit again{[this] { status_.Invalidate(); }};
    if (action == "update") return UpdateClaudeDesktop();
    if (action == "start") return StartClaudeDesktop();
    if (action == "stop") {
      Message("正在关闭 Claude Desktop…");
      return RunDesktopScript(std::string(kStopDefaultSession), kStopLimit);
    }
    return InstallClaudeDesktop();
  });
}

base::Error Desktops::InstallClaudeDesktop() {
  bool tls12 = false;
  {
    std::lock_guard lock(*core_.mu);
    if (core_.closing_locked && core_.closing_locked()) {
      return usererror::Text(std::string(kClosingInstall), {});
    }
  }
  const base::Context ctx = Operation();
  std::function<void()> keep_stop;
  if (core_.keep_network_alive_during_install) {
    keep_stop = core_.keep_network_alive_during_install(ctx);
  }
  base::ScopeExit stop_keep{[&keep_stop] {
    if (keep_stop) keep_stop();
  }};
  Message("正在下载并安装 Claude Desktop，可在操作详情查看进度…");
  {
    std::lock_guard lock(*core_.mu);
    tls12 = core_.install_tls12_compat_locked && core_.install_tls12_compat_locked();
  }
  const std::string script = ClaudeDesktopInstallScript(core_.settings, tls12);
  if (!core_.run_install_maintenance_script) {
    return base::Error::New("环境出口不可用，无法为安装准备下载代理");
  }
  Writer out = core_.job_output ? core_.job_output() : Writer();
  return core_.run_install_maintenance_script(ctx, script, out);
}

base::Error RunCollecting(const base::Context& ctx, proc::Command cmd, std::string_view input,
                          const Writer& also, std::string& output) {
  auto failure = std::make_shared<usererror::FailureOutput>();
  proc::Writer both = [failure, also](std::string_view data) {
    failure->Write(data);
    if (also) also(data);
  };
  // Input through a pipe of ours, so that no copy of a key stays behind.
  cmd.in = proc::Input::Pipe();
  cmd.out = proc::Sink::To(both);
  cmd.err = proc::Sink::To(both);
  cmd.kill_grace = std::chrono::seconds(1);
  cmd.wait_delay = std::chrono::seconds(2);
  base::Error err;
  if (auto child = proc::Start(ctx, std::move(cmd)); !child) {
    err = child.error();
  } else {
    // A child that ends without reading all of it answers through Wait.
    (void)(*child)->in().WriteAll(input);
    (void)(*child)->in().Close();
    err = (*child)->Wait();
  }
  output = failure->String();
  return err;
}

base::Error Desktops::RunGuest(const base::Context& ctx, const std::vector<std::string>& args,
                               std::string_view input, std::string& tail) {
  if (!core_.ssh_command) return base::Error::New("environment is not running");
  auto cmd = core_.ssh_command(args);
  if (!cmd) return cmd.error();
  Writer job = core_.job_output ? core_.job_output() : Writer();
  return RunCollecting(ctx, std::move(*cmd), input, job, tail);
}

std::string DesktopScriptInput(std::string_view script) {
  constexpr size_t kReadAsItIs = 16 * 1024;
  if (script.size() <= kReadAsItIs) return std::string(script);
  // One line: the shell has read nothing past it when cat takes the rest.
  // The file removes itself as its first step.
  std::string out =
      "tolv_script=\"$(mktemp)\" && { printf '%s\\n' 'rm -f -- \"$0\"' && cat; } >\"$tolv_script\" "
      "&& exec /bin/bash -e \"$tolv_script\"; exit 1\n";
  out.append(script);
  return out;
}

base::Error Desktops::RunDesktopScript(const std::string& script, std::chrono::seconds limit) {
  return RunDesktopScriptIn(Operation(), script, limit);
}

base::Error Desktops::RunDesktopScriptIn(const base::Context& parent, const std::string& script,
                                         std::chrono::seconds limit) {
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  base::ScopeExit done{[&cancel] { cancel(); }};
  bool managed = core_.is_managed_host && core_.is_managed_host();
  std::string command = DesktopScriptCommand(managed, limit);
  std::string body = script;
  if (core_.linux_template) {
    auto c = core_.linux_template(command);
    if (!c) return c.error();
    command = std::move(*c);
    auto b = core_.linux_template(script);
    if (!b) return b.error();
    body = std::move(*b);
  }
  auto target = core_.ssh_target ? core_.ssh_target()
                                 : base::Result<std::string>(
                                       base::Fail(std::string("environment is not running")));
  if (!target) return target.error();
  std::string tail;
  base::Error err = RunGuest(ctx, {"-T", *target, "--", command}, DesktopScriptInput(body), tail);
  if (!err) return {};
  if (ctx.done()) {
    base::Error cause = ctx.err();
    if (core_.guest) {
      auto [stop_ctx, stop_cancel] = base::WithTimeout(
          core_.lifetime ? core_.lifetime() : base::Context::Background(), kUnitStopLimit);
      (void)core_.guest(stop_ctx, "sudo systemctl stop desktop-operation.service");
      stop_cancel();
    }
    return cause;
  }
  return usererror::ExecutionFailure(kScriptOperation, err, tail);
}

base::Error Desktops::StartClaudeDesktop() {
  base::ScopeExit views{[this] {
    if (!core_.displays) return;
    core_.displays->DesktopViews().Reset();
    core_.displays->DesktopViews().Background(core_.displays->DesktopVisibility());
  }};
  status_.Invalidate();
  base::ScopeExit again{[this] { status_.Invalidate(); }};
  Message("正在打开 Claude Desktop…");

  if (!core_.desktop_key) return usererror::Text(std::string(kLocked), {});
  auto key = core_.desktop_key();
  // The account's text is the whole message the user sees.
  if (!key) return AsUserText(key.error());
  // The key lives in this buffer only and is wiped on every way out (the
  // SecureBytes does it); the child's copy is its standard input.
  crypto::SecureBytes secret = std::move(*key);

  const base::Context op = Operation();
  auto scoped = DefaultDesktopScope(op);
  if (!scoped) return scoped.error();
  std::string scope = std::move(*scoped);
  std::string script =
      "if [ \"$(dpkg-query -W -f='${Status}' claude-desktop 2>/dev/null)\" != \"install ok "
      "installed\" ]; then echo '请先安装 Claude Desktop。' >&2; exit 1; fi\n";
  script += scope;
  if (!script.ends_with('\n')) script += '\n';
  script += guest::guestpayload::ClaudeDesktopProvisionScript();
  if (!script.ends_with('\n')) script += '\n';
  if (core_.host_tools_serving && core_.host_tools_serving()) {
    if (core_.is_managed_host && core_.is_managed_host()) {
      script += "sudo -n -u tolv -H mkdir -p /home/tolv/.config/Claude\n";
    } else {
      script += "mkdir -p \"$HOME/.config/Claude\"\n";
    }
  }
  if (base::Error err = RunDesktopScript(script, kPrepareLimit)) return err;
  if (core_.sync_host_tools_config_now) core_.sync_host_tools_config_now(op);

  auto [ctx, cancel] = base::WithTimeout(op, kStartLimit);
  base::ScopeExit done{[&cancel] { cancel(); }};
  auto target = core_.ssh_target ? core_.ssh_target()
                                 : base::Result<std::string>(
                                       base::Fail(std::string("environment is not running")));
  if (!target) return usererror::ExecutionFailure(kStartOperation, target.error(), "");
  std::string tail;
  base::Error err;
  err = RunGuest(ctx, {"-T", *target, "--", std::string(kStartHelper)}, secret.view(), tail);
  if (err) {
    std::vector<base::Error> causes;
    if (ctx.done()) causes.push_back(ctx.err());
    causes.push_back(err);
    return usererror::ExecutionFailure(kStartOperation, base::Join(causes), tail);
  }
  Watch();
  return {};
}

void Desktops::Credentials(web::ResponseWriter& w, web::Request& r) {
  w.header().Set("Cache-Control", "no-store");
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kRequestLimit);
  std::string script(CredentialsProbeScript());
  if (core_.wrap_as_work_user) script = core_.wrap_as_work_user(script);
  auto out = core_.guest ? core_.guest(ctx, script)
                         : base::Result<std::string>(base::Fail(std::string("not running")));
  cancel();
  std::optional<DesktopCredentials> c;
  if (out) c = ParseCredentials(*out);
  if (!c) return web::Error(w, kCredentialsMissing, 409);
  webjson::JSONReply(w, *c);
}

void Desktops::VNC(web::ResponseWriter& w, web::Request& r) {
  if (!core_.vm_running || !core_.vm_running(r.ctx)) return web::Error(w, "环境尚未启动", 409);
  if (!core_.displays) return web::Error(w, "无法恢复 Claude Desktop 画面，请重新连接", 502);
  auto release = core_.displays->DesktopViews().Acquire(core_.displays->DesktopVisibility());
  if (!release) return web::Error(w, "无法恢复 Claude Desktop 画面，请重新连接", 502);
  display::ViewRelease view = std::move(*release);
  base::ScopeExit releaser{[&view] { view(); }};
  StreamDesktopSocket(w, r, kDefaultSocket);
}

void Desktops::StreamDesktopSocket(web::ResponseWriter& w, web::Request& r, std::string_view path) {
  std::string command = "exec socat STDIO UNIX-CONNECT:" + std::string(path);
  if (core_.wrap_as_work_user) command = core_.wrap_as_work_user(command);
  StreamDesktopCommand(w, r, command);
}

void Desktops::StreamDesktopCommand(web::ResponseWriter& w, web::Request& r,
                                    const std::string& command) {
  auto target = core_.ssh_target ? core_.ssh_target()
                                 : base::Result<std::string>(base::Fail(std::string("not running")));
  if (!target) return web::Error(w, "无法连接应用画面", 502);
  if (!core_.displays) return web::Error(w, "无法连接应用画面", 502);
  core_.displays->StreamVNCOverSSH(w, r, {"-T", *target, "--", command});
}

}  // namespace tolv::desktop::claudedesktop
