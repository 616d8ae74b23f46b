/*
 * Resolves a plugin and an app to a target with a stable instance id and carries out one action on
 * it. Route checks the method and action, the target, the body, the container setting and the
 * running VM in that order, and the first failure decides the reply. The instance id then names
 * the app's run folder, its home and its state query in the guest. Opening and closing go through
 * Ops, whose snapshot Status merges into the guest's answer, and install, update and remove go to
 * the change callback. Callbacks are tested before use, so a missing one leads to a refusal or a
 * default.
 */
#include "internal/desktop/desktopapps/route.h"

#include <span>
#include <utility>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/desktop/display/resize.h"
#include "internal/tools/plugins/host_view.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::desktop::desktopapps {

namespace guest_files {
// AppGuestFile hands out views of these bytes, so they must live as long as callers use them.
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace guest_files

namespace {

constexpr std::string_view kNoSuchApp = "插件未启用，或这个版本的 Tolv 还不能运行它的应用";
constexpr std::string_view kNoApps = "此环境暂不支持插件桌面应用";
constexpr std::string_view kStartFirst = "请先启动 Tolv 环境";
constexpr std::string_view kStateFailed = "读取应用状态失败，请确认环境仍在运行";
constexpr std::string_view kNotOpen = "应用尚未打开";
constexpr std::string_view kResizeFailed = "应用画面尺寸未能调整";
constexpr auto kStateLimit = std::chrono::seconds(8);
constexpr auto kCredentialsLimit = std::chrono::seconds(5);

// A refused pair gets 404, not 405. Since unknown actions stop here, only install, update and
// remove can reach the end of Route.
bool AllowedAction(std::string_view method, std::string_view action) {
  if (method == "GET" || method == "HEAD") {
    return action == "status" || action == "vnc" || action == "vnc-credentials" ||
           action == "clipboard" || action == "input";
  }
  if (method == "POST") {
    return action == "install" || action == "update" || action == "remove" || action == "start" ||
           action == "stop" || action == "resize";
  }
  return false;
}

// Has no fields, so a body such as {"x":1} is refused with 400 while {} passes.
struct EmptyRequest {};
constexpr auto JsonFields(const EmptyRequest*) { return json::Fields(); }

}  // namespace

// The zero bytes keep the two ids apart: without them "viewer-kit" with "viewer" and "viewer-ki"
// with "tviewer" would hash the same text. Guest folders and sockets are named after the result,
// so a changed rule would lose track of existing instances.
std::string DesktopAppInstance(std::string_view plugin, std::string_view app) {
  std::string input = "desktop-app";
  input.push_back('\0');
  input += plugin;
  input.push_back('\0');
  input += app;
  return crypto::Sha256Hex(input).substr(0, 24);
}

std::string DesktopAppJobTarget(const desktopAppTarget& t) { return t.plugin + "/" + t.app.id; }

std::string_view AppGuestFile(std::string_view name) {
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles()) {
    if (path == name) return bytes;
  }
  return {};
}

std::string_view StateQueryProgram() { return AppGuestFile("state_query.py"); }

// python3 reads the program from standard input and gets the id as its argument. The quoted
// delimiter stops the shell from expanding anything in the program. The id itself is unquoted, so
// it must be a plain word like the hex id.
std::string StateQueryCommand(std::string_view id) {
  std::string cmd = "python3 - " + std::string(id) + " <<'TOLV_DESKTOP_APP_STATE'\n";
  cmd += StateQueryProgram();
  // The closing delimiter must stand on a line of its own, or the shell would not see the end of
  // the program.
  if (!cmd.ends_with('\n')) cmd += '\n';
  return cmd + "TOLV_DESKTOP_APP_STATE\n";
}

// $HOME is left for the guest shell to expand, so callers must not put the result in single
// quotes.
std::string InstanceHome(std::string_view id) {
  return "$HOME/.local/share/desktop-apps/" + std::string(id);
}

std::optional<desktopAppTarget> Apps::Target(const std::string& plugin, const std::string& app) {
  if (!core_.plugin_base) return std::nullopt;
  const std::string base = core_.plugin_base();
  auto m = tools::plugins::HostViewManifest(base, plugin, core_.version, true,
                                     core_.switched_off ? core_.switched_off() : "");
  // The plugin must have a manifest for this version, not be switched off, and be of the guest
  // kind.
  if (!m || m->kind != "guest") return std::nullopt;
  for (const tools::plugins::DesktopApp& a : m->contribution().desktop_apps) {
    if (a.id != app) continue;
    return desktopAppTarget{plugin, base + "/plugins/" + plugin, a, DesktopAppInstance(plugin, app)};
  }
  return std::nullopt;
}

void Apps::Route(web::ResponseWriter& w, web::Request& r) {
  const std::string action = r.PathValue("action");
  if (!AllowedAction(r.method, action)) return web::Error(w, "404 page not found", 404);
  std::optional<desktopAppTarget> t = Target(r.PathValue("plugin"), r.PathValue("app"));
  if (!t) return web::Error(w, kNoSuchApp, 404);
  display::DisplaySize size;
  if (action == "resize") {
    // A bad body has already been answered when this returns false. Bodies are read before the
    // environment is checked, so a bad size gets 400 even when the VM is stopped.
    if (!display::ReadDisplaySize(w, r, size)) return;
  } else if (r.method == "POST") {
    EmptyRequest body;
    if (!webjson::ReadJSON(w, r, body)) return;
  }
  if (core_.container_configured && core_.container_configured()) return web::Error(w, kNoApps, 501);
  if (!core_.vm_running || !core_.vm_running(r.ctx)) return web::Error(w, kStartFirst, 409);

  const std::string run = "/run/desktop-" + t->id;
  if (action == "status") return Status(w, r, *t);
  if (action == "vnc") {
    if (!core_.stream_socket) return web::Error(w, "无法连接应用画面", 502);
    return core_.stream_socket(w, r, run + "/vnc.sock");
  }
  if (action == "input") {
    if (!core_.stream_command) return web::Error(w, "无法连接应用画面", 502);
    // The guest shell expands the inner $HOME before env sets the new one. With exec the relay
    // replaces the shell.
    std::string command = "exec env HOME=\"" + InstanceHome(t->id) +
                          "/input\" /usr/local/libexec/native-input --relay";
    if (core_.wrap_as_work_user) command = core_.wrap_as_work_user(command);
    return core_.stream_command(w, r, command);
  }
  if (action == "clipboard") {
    if (!core_.clipboard) return web::Error(w, "剪贴板暂不可用", 503);
    return core_.clipboard(w, r, t->id);
  }
  if (action == "vnc-credentials") {
    // Set before the guest is asked, so the 409 reply carries it too.
    w.header().Set("Cache-Control", "no-store");
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kCredentialsLimit);
    std::string script = claudedesktop::DesktopCredentialsScript(t->id, InstanceHome(t->id) + "/input");
    if (core_.wrap_as_work_user) script = core_.wrap_as_work_user(script);
    // A missing guest link becomes a failed result and takes the same path as a failed command.
    auto out = core_.guest ? core_.guest(ctx, script)
                           : base::Result<std::string>(base::Fail(std::string("not running")));
    cancel();
    std::optional<claudedesktop::AccountDesktopCredentials> c;
    if (out) c = claudedesktop::ParseAccountDesktopCredentials(*out);
    if (!c) return web::Error(w, kNotOpen, 409);
    return webjson::JSONReply(w, *c);
  }
  if (action == "resize") {
    auto [ctx, cancel] = base::WithTimeout(r.ctx, display::kResizeLimit);
    // Cancels the context on both the error return and the normal one.
    base::ScopeExit done{[&cancel] { cancel(); }};
    auto out = core_.guest ? core_.guest(ctx, claudedesktop::AccountDesktopResizeScript(
                                                  t->id, size.width, size.height, size.scale_text))
                           : base::Result<std::string>(base::Fail(std::string("not running")));
    if (!out) return web::Error(w, kResizeFailed, 502);
    return display::DisplayResizeReply(w, size.scale_text, *out, size.scale);
  }
  if (action == "start" || action == "stop") {
    if (!core_.ops) return webjson::NotBuilt(w, "环境桌面与音频");
    // The run gets its own copies because it can outlast this request and this Apps object. It
    // works with the operation's context, not the request's, so it is not tied to the client's
    // connection.
    const SessionCore session = core_.session;
    const desktopAppTarget target = *t;
    Ops::Started s = core_.ops->Start(
        action,
        [session, action, target](const base::Context& ctx) {
          return RunDesktopAppSession(session, ctx, action, target);
        },
        target);
    if (s.status != 200) return web::Error(w, s.error, s.status);
    return webjson::JSONReply(w, s.reply);
  }
  if (!core_.change) return webjson::NotBuilt(w, "环境桌面与音频");
  core_.change(w, r, action, *t);
}

void Apps::Status(web::ResponseWriter& w, web::Request& r, const desktopAppTarget& t) {
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kStateLimit);
  auto out = core_.guest ? core_.guest(ctx, StateQueryCommand(t.id))
                         : base::Result<std::string>(base::Fail(std::string("not running")));
  cancel();
  DesktopAppState state;
  // The guest's answer must name the instance that was asked for. Unknown members are ignored.
  if (!out || json::DecodeLenient(*out, state) || state.id != t.id) {
    return web::Error(w, kStateFailed, 502);
  }
  if (core_.ops) {
    // Cleared before the snapshot is taken, or an app that runs by now would still show the error
    // of an earlier failed open.
    if (state.running) core_.ops->ClearError(t.id);
    Ops::Snapshot snap = core_.ops->Snap(t.id);
    state.busy = snap.busy;
    state.action = snap.action;
    state.message = snap.message;
    state.error = snap.error;
  }
  webjson::JSONReply(w, state);
}

}  // namespace tolv::desktop::desktopapps
