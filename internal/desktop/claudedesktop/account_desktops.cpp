// Account desktops: the per-instance routes (display stream, credentials,
// input relay, clipboard, resize and the action jobs), and the change of
// an instance that prepares the guest and runs the account desktop program.
//
// The program's five arguments are checked here before anything runs in
// the guest, and quoted all the same: the profile name comes from a field
// of the accounts file, which the user can edit.
#include <utility>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/desktop/display/resize.h"
#include "internal/guest/guestpayload/payload.h"
#include "internal/guest/guestpayload/writer.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::desktop::claudedesktop {

namespace {

namespace ca = accounts::claudeaccounts;

constexpr std::string_view kNotFoundText = "404 page not found";
constexpr std::string_view kStartEnvironment = "请先启动环境";
constexpr std::string_view kNotRunning = "此 Desktop 尚未启动";
constexpr std::string_view kResizeFailed = "Desktop 画面尺寸未能调整";
constexpr std::string_view kBindingChanged = "Desktop 归属已变化，请刷新列表";
constexpr std::string_view kNoBrowser = "此账号没有独立浏览器配置";
constexpr std::string_view kNodeUnusable = "账号出口不可用，请检查节点或确认切换出口。";
constexpr std::string_view kDeleteFailed = "无法清理客机内的 Desktop 实例数据，暂未删除记录，请重试";
constexpr std::string_view kNetworkNotReady = "此账号的专属网络尚未就绪";
constexpr std::string_view kBrowserFailed = "账号浏览器未能打开，请检查 Chromium 和账号出口。";
constexpr std::string_view kActionFailed =
    "Desktop 操作失败，请确认已安装 Claude Desktop 并检查客机服务";

// Each guest step has its own limit, not the change as a whole: a start that uses up the helpers,
// folders and program limits spends 20 + 15 + 100 = 135 seconds on them, besides the time its
// callbacks take.
constexpr auto kHelpersLimit = std::chrono::seconds(20);
constexpr std::string_view kHelpersStamp = "/var/lib/workbench/account-desktop-helpers.stamp";
constexpr auto kFoldersLimit = std::chrono::seconds(15);
constexpr auto kProgramLimit = std::chrono::seconds(100);
constexpr auto kCredentialsLimit = std::chrono::seconds(5);

// Ids go unquoted into unit names, paths and guest scripts below, so this check has to come before
// any of those is built from a request.
bool Hex24(std::string_view id) { return ca::ValidClaudeID(id); }

bool IdOrDefault(std::string_view id) { return id == "default" || Hex24(id); }

// The route's method and action pairs.
bool KnownPair(std::string_view method, std::string_view action) {
  if (method == "GET") {
    return action == "vnc" || action == "vnc-credentials" || action == "input" ||
           action == "clipboard";
  }
  if (method == "POST") {
    return action == "resize" || action == "start" || action == "stop" || action == "browser" ||
           action == "browser-ip" || action == "browser-claude";
  }
  // A known action with the wrong method ends here too, so GET resize is answered with 404 and not
  // 405.
  return false;
}

// An entry with an empty target counts as no redirect.
bool RedirectedFrom(const ca::ClaudeAccountList& list, const std::string& id) {
  auto it = list.desktop_redirects.find(id);
  return it != list.desktop_redirects.end() && !it->second.empty();
}

// Returns the first account bound to the instance, or null. The pointer leads into the list, so a
// caller that needs the account after with_accounts has returned must copy it.
const ca::ClaudeAccount* BoundAccount(const ca::ClaudeAccountList& list, const std::string& id) {
  for (const ca::ClaudeAccount& a : list.accounts) {
    if (a.desktop_instance_id == id) return &a;
  }
  return nullptr;
}

// A failure as the user's text (a user failure stays as it is).
base::Error AccountUserText(const base::Error& err) {
  // No error stays no error, so callers can wrap a result without testing it first.
  if (!err) return {};
  if (dynamic_cast<const usererror::Failure*>(err.node()) != nullptr) return err;
  return usererror::Text(err.message(), err);
}

base::Error AccountSaid(std::string_view text) { return usererror::Text(std::string(text), {}); }

// For POST actions that take no data: their body still goes through ReadJSON, which has no field
// to fill.
struct NoMembers {};
constexpr auto JsonFields(const NoMembers*) { return json::Fields(); }

}  // namespace

std::string_view AccountDesktopProgram() { return GuestFileOf("account_desktop.sh"); }

std::string_view SessionLibrary() { return GuestFileOf("session_lib.sh"); }

// Puts each library at the first place of its mark; a program without the mark stays as it is. The
// session library goes in first, so a launch mark inside its text would be found as well. A mark
// includes its newline, so the library must end its own last line.
std::string WithSessionLibrary(std::string_view program) {
  std::string out(program);
  for (const auto& [mark, text] : {std::pair{std::string_view("@DESKTOP_SESSION_LIB@\n"), SessionLibrary()},
                                   std::pair{std::string_view("@DESKTOP_LAUNCH_LIB@\n"),
                                             GuestFileOf("launch_lib.sh")}}) {
    if (size_t at = out.find(mark); at != std::string::npos) out.replace(at, mark.size(), text);
  }
  return out;
}

// Reads what DesktopCredentialsScript prints: eight characters of password, 0 or 1 for native
// input, then perhaps a space and the scale. Eight characters and "1" give native input at a fixed
// scale of 1; eight characters and "0 1.5" give no native input and a dynamic scale of 1.5.
std::optional<AccountDesktopCredentials> ParseAccountDesktopCredentials(std::string_view output) {
  // A unit that is not active prints nothing and ends here. So does a password of another length,
  // or one followed by a newline, since the flag must be the ninth character.
  if (output.size() <= 8 || (output[8] != '0' && output[8] != '1')) return std::nullopt;
  AccountDesktopCredentials c;
  c.password = std::string(output.substr(0, 8));
  c.native_input = output[8] == '1';
  if (output.size() == 9) {
    c.display_scale = 1;
    c.dynamic_scale = false;
    return c;
  }
  if (output[9] != ' ') return std::nullopt;
  // Anything but 1.5 means 2, also an empty rest when the scale file could not be read. With
  // exactly ten characters substr(10) is empty and does not throw.
  c.display_scale = base::TrimSpace(output.substr(10)) == "1.5" ? 1.5 : 2;
  c.dynamic_scale = true;
  return c;
}

// Prints nothing, and still succeeds, when the unit is not active. The home is put in double
// quotes, so a $HOME in it is expanded by the guest's shell for the user who runs the script. The
// scale part is printed only if xsettings.pid exists, which is how the parser tells a dynamic
// scale from a fixed one.
std::string DesktopCredentialsScript(std::string_view id, std::string_view input_home) {
  const std::string unit = "desktop-" + std::string(id);
  const std::string run = "/run/" + unit;
  return "if systemctl is-active --quiet " + unit + ".service; then\n"
         "  cat " + run + "/password\n"
         "  if [ -S \"" + std::string(input_home) +
         "/.cache/tolv-input/input.sock\" ]; then printf 1; else printf 0; fi\n"
         "  if [ -e " + run + "/xsettings.pid ]; then printf ' '; cat " + run +
         "/base-display-scale 2>/dev/null || true; fi\n"
         "fi\n";
}

std::string AccountDesktopCredentialsScript(std::string_view id) {
  return DesktopCredentialsScript(id, "$HOME/.local/share/desktop-profiles/" + std::string(id) + "/home");
}

std::string AccountDesktopResizeScript(std::string_view id, int64_t width, int64_t height,
                                       std::string_view scale_text) {
  const std::string unit = "desktop-" + std::string(id);
  const std::string run = "/run/" + unit;
  // Stops unless the unit has a main process and a display number made of digits. systemd reports
  // MainPID 0 for a unit with no process, which the -gt 1 test rejects.
  const std::string environment =
      "pid=$(systemctl show -p MainPID --value " + unit + ".service 2>/dev/null || true)\n"
      "case $pid in '' | *[!0-9]*) exit 1 ;; esac\n"
      "[ \"$pid\" -gt 1 ] || exit 1\n"
      "display=$(cat " + run + "/display 2>/dev/null || true)\n"
      "case $display in '' | *[!0-9]*) exit 1 ;; esac";
  // The mode commands run inside the mount and network namespaces of the desktop's process, where
  // its display is reached, but with the caller's own user and group ids instead of root's. bash
  // -s takes the commands from standard input, and -e stops at the first that fails.
  const std::string modes = "sudo nsenter --target \"$pid\" --mount --net --setuid \"$(id -u)\" "
                            "--setgid \"$(id -g)\" env DISPLAY=\":$display\" XAUTHORITY=" +
                            run + "/Xauthority /bin/bash -se";
  return display::DisplayResizeScript(run, environment, "", modes, width, height, scale_text);
}

// Turns an account and an action into the program's five words. A start for an account with a node
// gets the scope "node-" and the account's id, not the node's; a node wins over a dedicated
// network, and shared is what remains.
AccountDesktopArgs AccountDesktopArguments(std::string_view id, std::string_view action,
                                           const ca::ClaudeAccount& account) {
  AccountDesktopArgs a;
  a.id = std::string(id);
  // A pending desktop has no account yet and arrives with an empty record, so it uses the default
  // code.
  a.code = account.id.empty() ? "default" : ca::GuestID(account);
  // The network scope only goes with a start: a stop or a delete with a
  // scope would be taken by the program for a start.
  if (action == "start" || action == "browser") {
    if (!account.proxy_node_id.empty()) {
      a.scope = "node-" + account.id;
    } else if (account.desktop_dedicated_network) {
      a.scope = "dedicated";
    } else {
      a.scope = "shared";
    }
  } else {
    // Any other action than delete, restore-default included, gets the stop scope.
    a.scope = action == "delete" ? "delete" : "stop";
  }
  a.profile = account.browser_profile ? "persistent" : "legacy";
  a.action = std::string(action);
  return a;
}

// Checks each word by itself against a fixed set or the id form. That the scope suits the action
// is not tested here; it rests on AccountDesktopArguments.
bool ValidAccountDesktopArgs(const AccountDesktopArgs& a) {
  if (!IdOrDefault(a.id) || !IdOrDefault(a.code)) return false;
  const bool scope = a.scope == "shared" || a.scope == "dedicated" || a.scope == "stop" ||
                     a.scope == "delete" ||
                     (a.scope.starts_with("node-") && Hex24(std::string_view(a.scope).substr(5)));
  if (!scope) return false;
  if (a.profile != "persistent" && a.profile != "legacy") return false;
  return a.action == "start" || a.action == "browser" || a.action == "stop" ||
         a.action == "delete" || a.action == "restore-default";
}

// Builds the single command line that ssh hands to the guest's shell. The word "--" after the
// program becomes $0, so id, code, scope, profile and action arrive as $1 to $5 and their order
// must match the program.
std::string AccountDesktopCommand(const AccountDesktopArgs& a, std::string_view timezone,
                                  std::string_view language) {
  std::string cmd = "exec env ";
  // An empty value leaves the variable out altogether, so the program sees it unset and not set to
  // nothing.
  if (!timezone.empty()) cmd += "TOLV_ACCOUNT_TZ=" + base::ShellSingleQuote(timezone) + " ";
  if (!language.empty()) cmd += "TOLV_ACCOUNT_LANGUAGE=" + base::ShellSingleQuote(language) + " ";
  cmd += "/bin/bash -c " + base::ShellSingleQuote(WithSessionLibrary(AccountDesktopProgram())) + " --";
  for (const std::string* word : {&a.id, &a.code, &a.scope, &a.profile, &a.action}) {
    cmd += " " + base::ShellQuote(*word);
  }
  return cmd;
}

// Collects the helper files and the settings step in one writer, then wraps the text so that it
// runs only when something changed.
base::Result<std::string> AccountDesktopHelpersScript() {
  struct Helper {
    std::string_view path;
    std::string_view marker;
    std::optional<std::string_view> mode;
  };
  const Helper before[] = {
      {"/usr/local/libexec/desktop-files", "TOLV_HELPER_DESKTOP_FILES", "0755"},
      {"/usr/local/lib/desktop-downloads.py", "TOLV_HELPER_DESKTOP_DOWNLOADS", std::nullopt},
      {"/usr/local/libexec/save-download", "TOLV_HELPER_SAVE_DOWNLOAD", "0755"},
      {"/usr/local/lib/desktop-start.sh", "TOLV_HELPER_DESKTOP_START", std::nullopt},
      {"/usr/local/lib/desktop-finish.sh", "TOLV_HELPER_DESKTOP_FINISH", std::nullopt},
  };
  guest::guestpayload::ScriptWriter w;
  std::vector<std::string> targets;
  auto write = [&w, &targets](const Helper& h) -> base::Error {
    std::optional<std::string_view> content = guest::guestpayload::Program(h.path);
    // A helper missing from the payload fails the whole build, so a script with only some of the
    // helpers is not returned.
    if (!content) return base::Error::New("desktop helper missing: " + std::string(h.path));
    targets.emplace_back(h.path);
    return w.File(h.path, h.marker, *content, h.mode);
  };
  for (const Helper& h : before) {
    if (base::Error err = write(h)) return base::Fail(err);
  }
  // The step below writes its .new file in this directory and renames it into place, so the
  // directory must exist by then.
  if (base::Error err = w.Dir("/etc/workbench")) return base::Fail(err);
  // Only the workspace of the browser settings, for the download helpers.
  w.Shell(
      "if [ -f /etc/workbench/browser-control.json ]; then\n"
      "  sudo /usr/bin/python3 -I -c 'import json, os, sys\n"
      "with open(sys.argv[1], encoding=\"utf-8\") as f:\n"
      "    control = json.load(f)\n"
      "workspace = control.get(\"workspace\") if isinstance(control, dict) else None\n"
      "with open(sys.argv[2] + \".new\", \"w\", encoding=\"utf-8\") as f:\n"
      "    f.write(json.dumps({\"workspace\": workspace}) + \"\\n\")\n"
      "os.chmod(sys.argv[2] + \".new\", 0o644)\n"
      "os.replace(sys.argv[2] + \".new\", sys.argv[2])' /etc/workbench/browser-control.json "
      "/etc/workbench/desktop-downloads.json\n"
      "fi");
  // write also adds the path to targets, so each file has to be written before WhenChanged takes
  // the list.
  if (base::Error err = write({"/usr/local/lib/desktop-auth-browser.py",
                               "TOLV_HELPER_AUTH_BROWSER", "0755"})) {
    return base::Fail(err);
  }
  // Every start of an account desktop runs this within a short bound: the
  // helpers are written in one root shell (each sudo costs a noticeable
  // part of a second on a slow guest), and not at all while they are
  // unchanged since the last run that finished.
  auto stamped = guest::guestpayload::WhenChanged(w.text(), targets, kHelpersStamp,
                                           guest::guestpayload::DownloadSettingsStale());
  if (!stamped) return stamped;
  // The options stand before everything else so that a failing step ends the script with an error
  // instead of being passed over.
  return "set -euo pipefail\n" + *stamped;
}

// Checks the route, then the body, then the environment, then the id, and answers at the first
// that fails. Streams, the clipboard, resize and credentials are served within the request; start,
// stop and the browser actions are handed to launch_request as a job.
void Desktops::AccountDesktop(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  const std::string action = r.PathValue("action");
  if (!Hex24(id) || !KnownPair(r.method, action)) return web::Error(w, kNotFoundText, 404);
  display::DisplaySize size;
  if (action == "resize") {
    // On false the reply has been written already, so the handler must only return.
    if (!display::ReadDisplaySize(w, r, size)) return;
  } else if (r.method == "POST") {
    NoMembers body;
    if (!webjson::ReadJSON(w, r, body)) return;
  }
  // A callback that is not set counts as the cautious answer: no container here, and an
  // environment that is not running just below.
  if (core_.container_configured && core_.container_configured()) {
    return web::Error(w, kNoAccountDesktops, 501);
  }
  if (!core_.vm_running || !core_.vm_running(r.ctx)) return web::Error(w, kStartEnvironment, 409);
  bool known = false;
  if (!core_.with_accounts) return webjson::RequestError(w, base::Error::New("未找到所属账号"));
  if (base::Error err = core_.with_accounts([&](ca::ClaudeAccountList& list) -> base::Result<bool> {
        // An id is known if an account is bound to it, if it is the pending desktop, or if it is
        // the id of an account that has not been redirected elsewhere. The last case lets a
        // desktop be started before it was ever bound.
        known = BoundAccount(list, id) != nullptr || list.pending_desktop == id ||
                (list.Find(id) != nullptr && !RedirectedFrom(list, id));
        // The list was only read, so false reports no change to it.
        return false;
      })) {
    return webjson::RequestError(w, err);
  }
  if (!known) return web::Error(w, kNotFoundText, 404);

  const std::string run = "/run/desktop-" + id;
  if (action == "vnc") return StreamDesktopSocket(w, r, run + "/vnc.sock");
  if (action == "input") {
    // The relay gets the profile's home as its HOME, the same directory in which the credentials
    // script looks for the input socket. $HOME is left for the guest's shell to expand.
    std::string command = "exec env HOME=\"$HOME/.local/share/desktop-profiles/" + id +
                          "/home\" /usr/local/libexec/native-input --relay";
    if (core_.wrap_as_work_user) command = core_.wrap_as_work_user(command);
    return StreamDesktopCommand(w, r, command);
  }
  if (action == "clipboard") {
    if (!core_.clipboard) return web::Error(w, "剪贴板暂不可用", 503);
    return core_.clipboard(w, r, id);
  }
  if (action == "resize") {
    auto [ctx, cancel] = base::WithTimeout(r.ctx, display::kResizeLimit);
    // Cancels on both ways out of this block, after a failed run and after the reply.
    base::ScopeExit done{[&cancel] { cancel(); }};
    const std::string script =
        AccountDesktopResizeScript(id, size.width, size.height, size.scale_text);
    auto out = core_.guest ? core_.guest(ctx, script)
                           : base::Result<std::string>(base::Fail(std::string("not running")));
    if (!out) return web::Error(w, kResizeFailed, 502);
    return display::DisplayResizeReply(w, size.scale_text, *out, size.scale);
  }
  if (action == "vnc-credentials") {
    // The reply holds the display password, so it must not stay in a cache.
    w.header().Set("Cache-Control", "no-store");
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kCredentialsLimit);
    std::string script = AccountDesktopCredentialsScript(id);
    if (core_.wrap_as_work_user) script = core_.wrap_as_work_user(script);
    auto out = core_.guest ? core_.guest(ctx, script)
                           : base::Result<std::string>(base::Fail(std::string("not running")));
    cancel();
    std::optional<AccountDesktopCredentials> c;
    if (out) c = ParseAccountDesktopCredentials(*out);
    // A failed call, empty output and output of the wrong form all end here, with the same answer.
    if (!c) return web::Error(w, kNotRunning, 409);
    return webjson::JSONReply(w, *c);
  }
  if (!core_.launch_request) return web::Error(w, kStartEnvironment, 409);
  // The job holds its own copies of id and action, since the handler's strings end with the
  // request.
  core_.launch_request(w, r, "desktop-instance-" + action,
                       [this, id, action] { return AccountDesktopJob(id, action); });
}

// Looks the binding up again, because the accounts may have changed since the request was checked.
// A desktop bound to an account, or one still pending, goes on; the first start of an account's
// own desktop makes the binding here.
base::Error Desktops::AccountDesktopJob(const std::string& id, const std::string& action) {
  ca::ClaudeAccount bound;
  bool found = false;
  bool pending = false;
  if (!core_.with_accounts) return AccountSaid("未找到所属账号");
  if (base::Error err = core_.with_accounts([&](ca::ClaudeAccountList& list) -> base::Result<bool> {
        pending = list.pending_desktop == id;
        if (const ca::ClaudeAccount* a = BoundAccount(list, id)) {
          bound = *a;
          found = true;
          return false;
        }
        // Only a start may bind, and not for a pending or redirected id. An account that already
        // has another instance is left as it is, so the job then fails with the changed-binding
        // text.
        if (pending || RedirectedFrom(list, id) || action != "start") return false;
        ca::ClaudeAccount* own = list.Find(id);
        if (own == nullptr || !own->desktop_instance_id.empty()) return false;
        own->desktop_instance_id = id;
        // Copied after the id is set, so the rest of the job sees the new binding. True reports
        // that the list was changed.
        bound = *own;
        found = true;
        return true;
      })) {
    return AccountUserText(err);
  }
  if (!found && !pending) return AccountSaid(kBindingChanged);
  const base::Context ctx = Operation();
  // A pending desktop without an account gets this far with an empty record.
  if (action == "start" || action == "stop") return AccountUserText(ChangeDesktop(ctx, id, action, bound));
  if (!bound.browser_profile) return AccountSaid(kNoBrowser);
  // The plain browser action leaves the page empty; the other two take theirs from the settings.
  std::string page;
  if (action == "browser-ip") page = core_.settings.ip_check_page;
  if (action == "browser-claude") page = core_.settings.login_page;
  if (!core_.open_account_browser_page) return AccountSaid(kBrowserFailed);
  return AccountUserText(core_.open_account_browser_page(ctx, page, bound));
}

base::Error Desktops::ChangeDesktop(const base::Context& ctx, const std::string& id,
                                    std::string_view action, const ca::ClaudeAccount& account) {
  // A callback set here replaces the whole change, including the argument check and the
  // preparation; the context is not passed to it.
  if (core_.change_account_desktop) {
    return core_.change_account_desktop(std::string(action), account, id);
  }
  return ChangeAccountDesktop(ctx, id, action, account);
}

// Checks the words, prepares the guest for a start or a browser, then runs the program and turns a
// failure into a fixed text for the user. A stop or delete skips the preparation, so it needs
// neither a key nor a working network.
base::Error Desktops::ChangeAccountDesktop(const base::Context& ctx, const std::string& id,
                                           std::string_view action,
                                           const ca::ClaudeAccount& account) {
  const AccountDesktopArgs args = AccountDesktopArguments(id, action, account);
  // Nothing reaches the guest unless every argument is a plain word or id.
  if (!ValidAccountDesktopArgs(args)) return AccountSaid(kActionFailed);
  const bool prepares = action == "start" || action == "browser";
  crypto::SecureBytes key;
  Core::Region region;
  if (prepares) {
    // The account's network comes up before its node is checked, and either failure ends the
    // change before any helper is written.
    if (!account.proxy_node_id.empty()) {
      base::Error net = core_.ensure_account_network
                            ? core_.ensure_account_network(ctx, account.id, account.proxy_node_id)
                            : ca::ErrAccountNetworkFailed();
      if (net) return AccountUserText(net);
      if (account.browser_profile) {
        base::Error node = core_.check_account_browser_node
                               ? core_.check_account_browser_node(ctx, account.proxy_node_id)
                               : AccountSaid(kNodeUnusable);
        if (node) return AccountUserText(node);
      }
    }
    if (!core_.desktop_key) return AccountSaid("请先登录 Tolv，再打开 Claude Desktop");
    auto k = core_.desktop_key();
    if (!k) return AccountUserText(k.error());
    key = std::move(*k);
    auto helpers = AccountDesktopHelpersScript();
    if (!helpers) return helpers.error();
    // This must finish before the program is run, so that it finds the current helpers.
    if (base::Error err = RunDesktopScriptIn(ctx, *helpers, kHelpersLimit)) return err;
  }
  if (action == "start" && Hex24(id) && core_.host_tools_serving && core_.host_tools_serving()) {
    // The string opens a double quote that each use closes: adding /data and a quote gives one
    // quoted path, in which the guest's shell still expands $HOME.
    const std::string profile = "\"$HOME/.local/share/desktop-profiles/" + id;
    std::string script = "umask 077\nmkdir -p -- " + profile + "/data\"";
    // The code folder is made only for the default code; other codes get the data folder alone.
    if (args.code == "default") script += " " + profile + "/code\"";
    script += "\n";
    if (core_.is_managed_host && core_.is_managed_host()) {
      // Single quotes keep $HOME away from the outer shell, and -H sets it to the other user's
      // home, so the folders are made there.
      script = "sudo -n -u tolv -H /bin/sh -c " + base::ShellSingleQuote(script) + "\n";
    }
    // No error means success, so the settings are synced only once the folders exist. A failure
    // here is not reported and the start goes on without the sync.
    if (!RunDesktopScriptIn(ctx, script, kFoldersLimit) && core_.sync_host_tools_config_now) {
      core_.sync_host_tools_config_now(ctx);
    }
  }
  // For a stop, or an account without a node, the region stays empty and the command sets neither
  // time zone nor language.
  if (prepares && !account.proxy_node_id.empty() && core_.region_overrides) {
    region = core_.region_overrides(account.proxy_node_id);
  }
  const std::string command = AccountDesktopCommand(args, region.timezone, region.language);
  auto target = core_.ssh_target ? core_.ssh_target()
                                 : base::Result<std::string>(
                                       base::Fail(std::string("environment is not running")));
  base::Error err;
  std::string output;
  if (!target) {
    err = target.error();
  } else {
    auto [run_ctx, cancel] = base::WithTimeout(ctx, kProgramLimit);
    // The key is passed apart from the command, so it does not appear among the arguments; a stop
    // or delete passes an empty one.
    err = RunGuest(run_ctx, {"-T", *target, "--", command},
                   prepares ? key.view() : std::string_view(), output);
    cancel();
  }
  if (err) {
    // The error's own text is dropped for a fixed one. An environment without an ssh target ends
    // here as well, with no output to search.
    if (action == "delete") return AccountSaid(kDeleteFailed);
    // Only the guest's output tells this failure from the others, so the phrase must stay word for
    // word what the guest prints.
    if (output.find("专属网络尚未就绪") != std::string::npos) return AccountSaid(kNetworkNotReady);
    if (action == "browser") return AccountSaid(kBrowserFailed);
    return AccountSaid(kActionFailed);
  }
  // Reached only when the program succeeded, so a failed start does not call Watch.
  if (action == "start") Watch();
  return {};
}

}  // namespace tolv::desktop::claudedesktop
