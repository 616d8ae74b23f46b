/*
 * Builds the shell scripts that install or remove a desktop app and runs them through callbacks in
 * ChangeCore. An install goes from the target to quoted shell variables, then to a script joined
 * from the guest library and program files. ChangeDesktopApp puts settings and, for an update, a
 * service stop in front of it and hands it to the maintenance runner. LaunchDesktopAppChange wraps
 * that call in a background job.
 */
#include "internal/desktop/desktopapps/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"
#include "internal/desktop/desktopapps/route.h"
#include "internal/guest/guestpayload/payload.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/rooted_dir.h"

namespace tolv::desktop::desktopapps {

namespace {

// Applies to removal only; an install passes no limit of its own to its runner.
constexpr auto kRemoveLimit = std::chrono::seconds(300);

// For lists whose items contain no spaces: {"main", "extra"} becomes "main extra", and the borders
// between items are lost if one does.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Keeps word borders where Joined can't: {"run", "a b"} becomes ["run","a b"]. Used for the
// command and the resolver's arguments.
std::string JSONArray(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ',';
    json::AppendQuoted(out, words[i]);
  }
  return out + "]";
}

// The resolver's bytes, read beneath the plugin folder without links.
base::Result<std::string> ReadResolver(const std::string& dir, const std::string& rel) {
  auto fail = [](const base::Error& cause) {
    return base::Fail(std::string("读取插件的版本解析程序：") + cause.message());
  };
  auto root = platform::RootedDir::Open(dir);
  if (!root) return fail(root.error());
  struct stat st {};
  auto fd = root->OpenRead(-1, rel, platform::Resolve::kNoLinks, &st);
  if (!fd) return fail(fd.error());
  // Anything that isn't a regular file is refused before reading, and reported as EISDIR whatever
  // it is.
  if (!S_ISREG(st.st_mode)) return fail(base::SysErr(rel, EISDIR));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      return fail(base::SysErr("read " + rel, errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Checked after each block, so a file of exactly kMaxResolverBytes passes and memory use
    // exceeds the limit by at most one buffer.
    if (bytes.size() > kMaxResolverBytes) return base::Fail(std::string("插件的版本解析程序过大"));
  }
  return bytes;
}

// Ignores case, so "Resolve.PY" counts as Python too.
bool EndsWithPy(std::string_view path) {
  if (path.size() < 3) return false;
  std::string tail(path.substr(path.size() - 3));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".py";
}

// Writes one name='value' assignment. The quoting keeps spaces and shell characters in manifest
// values from being interpreted; the name is written as it is and must be a valid variable name.
void Line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += '=';
  out += base::ShellSingleQuote(value);
  out += '\n';
}

// Keeps the last line of one script part from running into the first line of the next. An empty
// part stays empty.
void EnsureNewline(std::string& s) {
  if (!s.empty() && !s.ends_with('\n')) s += '\n';
}

}  // namespace

// Writes the same set of variables for each source type; fields that the type doesn't use come out
// empty. Fails only when the resolver can't be read.
base::Result<std::string> DesktopAppVariables(const desktopAppTarget& t) {
  const tools::plugins::AppSource& src = t.app.source;
  std::string resolver;
  std::string kind;
  std::string args = "[]";
  // The first word is the resolver's path in the plugin folder, the rest its arguments:
  // {"resolve.sh", "beta"} gives kind "sh" and args ["beta"]. The contents travel as Base64 inside
  // the script, so the plugin folder isn't needed when it runs.
  if (!src.resolve.empty()) {
    auto bytes = ReadResolver(t.dir, src.resolve.front());
    if (!bytes) return base::Fail(bytes.error());
    resolver = base::Base64Encode(*bytes, base::Base64Alphabet::Std);
    kind = EndsWithPy(src.resolve.front()) ? "py" : "sh";
    args = JSONArray(std::vector<std::string>(src.resolve.begin() + 1, src.resolve.end()));
  }
  std::string out;
  Line(out, "app_id", t.id);
  Line(out, "app_source", src.type);
  Line(out, "app_command", JSONArray(t.app.command));
  Line(out, "app_schemes", Joined(t.app.schemes));
  Line(out, "app_packages", Joined(t.app.packages));
  Line(out, "app_dependencies", kAppDependencies);
  Line(out, "app_repository", src.repository);
  Line(out, "app_suite", src.suite);
  Line(out, "app_components", Joined(src.components));
  Line(out, "app_key", src.key);
  Line(out, "app_fingerprint", src.fingerprint);
  Line(out, "app_package", src.package);
  Line(out, "app_hosts", Joined(src.hosts));
  Line(out, "app_resolver", resolver);
  Line(out, "app_resolver_kind", kind);
  Line(out, "app_resolver_args", args);
  return out;
}

std::string_view InstallProgram() { return AppGuestFile("install.sh"); }
std::string_view RemovalProgram() { return AppGuestFile("remove.sh"); }

// The order matters: the library and support code come first, then the variables, then the
// programs placed after them. A resolver error returns before any text is joined.
base::Result<std::string> DesktopAppInstallScript(const desktopAppTarget& t) {
  auto vars = DesktopAppVariables(t);
  if (!vars) return base::Fail(vars.error());
  std::string s = guest::guestpayload::ToolLibrary();
  EnsureNewline(s);
  s += guest::guestpayload::DesktopAppSupportScript();
  EnsureNewline(s);
  s += *vars;
  s += AppGuestFile("schemes.sh");
  EnsureNewline(s);
  s += InstallProgram();
  EnsureNewline(s);
  return s;
}

// Needs only the instance id and reads nothing from the plugin folder. It sets the shell's strict
// mode itself, as the tool library isn't part of this script.
std::string DesktopAppRemovalScript(std::string_view id) {
  std::string s = "set -euo pipefail\napp_id=" + base::ShellSingleQuote(id) + "\n";
  s += AppGuestFile("schemes.sh");
  EnsureNewline(s);
  s += RemovalProgram();
  EnsureNewline(s);
  return s;
}

base::Error ChangeDesktopApp(const ChangeCore& core, const std::string& action,
                             const desktopAppTarget& t) {
  // Comes before the action is even looked at, so other operations on this app id are cancelled
  // and waited for before a script touches it.
  if (core.ops) core.ops->CancelAndWait(t.id);
  auto message = [&core](const std::string& text) {
    if (core.set_message) core.set_message(text);
  };
  const std::string& title = t.app.title;
  // Removal ends in this block; the exit check, keep-alive and preparation below concern installs
  // and updates only.
  if (action == "remove") {
    message("正在卸载 " + title + "…");
    if (!core.run_desktop_script) return base::Error::New("环境桌面与音频尚未可用");
    return core.run_desktop_script(DesktopAppRemovalScript(t.id), kRemoveLimit);
  }
  if (action != "install" && action != "update") return base::Error::New("未知的应用操作");
  bool tls12 = false;
  {
    // Without a mutex the lock stays empty and owns nothing. Both callbacks ending in _locked are
    // called while it is held, and it is released before the long work starts, so they must not
    // take the mutex themselves.
    std::unique_lock<std::mutex> lock;
    if (core.mu) lock = std::unique_lock(*core.mu);
    if (core.closing_locked && core.closing_locked()) {
      return base::Error::New("工作台正在退出，请稍后重试安装");
    }
    tls12 = core.install_tls12_compat_locked && core.install_tls12_compat_locked();
  }
  const base::Context ctx = core.operation_context ? core.operation_context() : base::Context::Background();
  std::function<void()> stop_keep_alive;
  if (core.keep_network_alive_during_install) stop_keep_alive = core.keep_network_alive_during_install(ctx);
  // Ends the keep-alive on each return below, whether preparation fails or the script has
  // finished. It refers to stop_keep_alive, which is declared earlier and so outlives it.
  struct StopKeepAlive {
    std::function<void()>& stop;
    ~StopKeepAlive() {
      if (stop) stop();
    }
  } stop_on_exit{stop_keep_alive};

  if (!core.prepare) return base::Error::New("插件未提供已审核的桌面应用");
  auto prepared = core.prepare(t);
  if (!prepared) return prepared.error();
  Writer out = core.job_output ? core.job_output() : Writer();
  // Only a notice: the install goes on without the extra hosts.
  if (!prepared->unreviewed_plugin.empty() && out) {
    out("提示：插件 " + prepared->unreviewed_plugin +
        " 的当前版本或内容未经此版 Tolv 审核，额外官方下载源未开放；若下载被拦截，请在插件市场更新插件或升级 "
        "Tolv。\n");
  }
  // Goes in front of the prepared script so that its settings are in place when that starts. A
  // negative pause is written as 0.
  std::string preamble;
  if (core.download_retry_pause) {
    const auto seconds = std::max<std::chrono::seconds::rep>(0, core.download_retry_pause->count());
    preamble = "desktop_app_retry_pause=" + std::to_string(seconds) + "\n";
  }
  if (tls12) {
    preamble += core.tls12_prelude;
    EnsureNewline(preamble);
  }
  std::string script;
  // The running app is stopped before its files are replaced. Under set -e a failing stop, for
  // instance of a service that doesn't exist, would end the update, hence the "|| true".
  if (action == "update") {
    message("正在把 " + title + " 更新到官方最新版本，可在操作详情查看进度…");
    script = "set -e\nsudo systemctl stop " + base::ShellSingleQuote("desktop-" + t.id + ".service") +
             " >/dev/null 2>&1 || true\n" + preamble + prepared->script;
  } else {
    message("正在下载并安装 " + title + "，可在操作详情查看进度…");
    script = preamble + prepared->script;
  }
  if (!core.run_install_maintenance_script) return base::Error::New("环境出口不可用，无法为安装准备下载代理");
  // The whole prepared result goes along, since the runner needs more than the script text, such
  // as the hosts to open.
  return core.run_install_maintenance_script(ctx, script, out, *prepared);
}

// Answers 409 when no launcher is set. Otherwise the job gets its own copies of the callbacks and
// target, as the references may be gone when it runs; what core.mu points to is not copied and
// must outlive the job.
void LaunchDesktopAppChange(const ChangeCore& core, web::ResponseWriter& w, web::Request& r,
                            const std::string& action, const desktopAppTarget& t) {
  if (!core.launch_request) return web::Error(w, "另一个操作仍在进行，请稍候", 409);
  ChangeCore copy = core;
  desktopAppTarget target = t;
  // Uses core and t, not the copies: those are moved into the lambda in the same call, and the
  // order in which arguments are evaluated isn't fixed.
  core.launch_request(w, r, "desktop-app-" + action, DesktopAppJobTarget(t),
                      [copy = std::move(copy), action, target = std::move(target)] {
                        return ChangeDesktopApp(copy, action, target);
                      });
}

}  // namespace tolv::desktop::desktopapps
