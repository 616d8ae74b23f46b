/*
 * Runs an install script inside the guest over ssh, with its downloads sent through a proxy on the
 * host. runInstallMaintenanceScript loads the configuration and adapts the script;
 * runMaintenanceScript then starts the proxy, forwards a guest port back to it, and feeds the
 * wrapped script to a shell in a systemd unit. One random token links the two sides: the proxy
 * expects it, and the script's proxy URL carries it. After a failure, the proxy's refusals and the
 * tail of the output decide which error the user sees.
 */
#include <utility>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/guest/components/components.h"
#include "internal/network/egress/egress.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/settings.h"
#include "internal/guest/guestlink/link.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/guest/maintenance/maintenance.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/usererror/failure_texts.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/web/server.h"

#ifndef TOLV_MAINTENANCE_ALLOWED_HOSTS
// Comma-separated host names fixed at compile time. Write them in lower case without spaces or
// ports: SplitList does not trim, and the proxy compares them with a lower-cased bare host.
#define TOLV_MAINTENANCE_ALLOWED_HOSTS ""
#endif
#ifndef TOLV_MAINTENANCE_TUNNEL_ONLY_HOSTS
#define TOLV_MAINTENANCE_TUNNEL_ONLY_HOSTS ""
#endif

namespace tolv::guest::maintenance {

namespace {

// Empty items are dropped: "a,,b" gives a and b. When pos equals the size, one last pass sees an
// empty item and then ends the loop.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string item(list.substr(pos, end - pos));
    if (!item.empty()) out.push_back(std::move(item));
    pos = end + 1;
  }
  return out;
}

// Accepts exactly 24 characters from 0-9 and a-f; upper-case hex fails.
bool IsAccountID(std::string_view id) {
  return id.size() == 24 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The umask comes before any file is written because apt.conf will contain the proxy URL with its
// token. The EXIT trap removes the directory on failure as well as on success.
constexpr std::string_view kScopeHead = R"SH(set -euo pipefail
umask 077
tolv_maintenance_dir="$(mktemp -d)"
trap 'rm -rf "$tolv_maintenance_dir"' EXIT
# A plain shell variable, not exported: installers started later, the
# official ones among them, inherit only the standard proxy variables below.
)SH";

// The heredoc delimiter is unquoted on purpose: the shell must put the real proxy URL into the
// file, as APT would not expand a shell variable.
constexpr std::string_view kScopeAPT = R"SH(TOLV_APT_CONFIG="$tolv_maintenance_dir/apt.conf"
cat >"$TOLV_APT_CONFIG" <<TOLV_APT_CONF
Acquire::http::Proxy "$TOLV_INSTALL_PROXY";
Acquire::https::Proxy "$TOLV_INSTALL_PROXY";
Acquire::Retries "1";
Acquire::http::Timeout "15";
Acquire::https::Timeout "15";
TOLV_APT_CONF
)SH";

// Hides the APT sources of other desktop apps from this run: their
// desktop-app-<id>.list entries and the source files their app.json lists.
constexpr std::string_view kScopeSources = R"SH(tolv_refresh_apt_sources() {
  local sources_dir="${tolv_apt_sources_dir:-/etc/apt/sources.list.d}"
  local apps_dir="${tolv_desktop_apps_dir:-/usr/local/lib/desktop-apps}"
  local view="$tolv_maintenance_dir/sources.list.d"
  local excluded="$tolv_maintenance_dir/apt-excluded"
  local entry name id
  [ -d "$sources_dir" ] || return 0
  : >"$excluded"
  for entry in "$sources_dir"/desktop-app-*.list; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name="${entry##*/}"
    id="${name#desktop-app-}"
    id="${id%.list}"
    if [ -n "$tolv_apt_allowed_app_id" ] && [ "$id" = "$tolv_apt_allowed_app_id" ]; then
      continue
    fi
    printf '%s\n' "$name" >>"$excluded"
  done
  if command -v python3 >/dev/null 2>&1; then
    python3 -I - "$apps_dir" "$sources_dir" "$tolv_apt_allowed_app_id" >>"$excluded" 2>/dev/null <<'TOLV_APT_FILTER' || true
import json
import os
import sys

apps, sources, allowed = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3]
try:
    names = sorted(os.listdir(apps))
except OSError:
    names = []
for app in names:
    if allowed and app == allowed:
        continue
    try:
        with open(os.path.join(apps, app, "app.json"), encoding="utf-8") as f:
            files = json.load(f).get("vendor_files", [])
    except (OSError, ValueError, AttributeError):
        continue
    if not isinstance(files, list):
        continue
    for path in files:
        if isinstance(path, str) and os.path.dirname(path) == sources and os.path.basename(path):
            print(os.path.basename(path))
TOLV_APT_FILTER
  fi
  rm -rf "$view"
  if [ ! -s "$excluded" ]; then
    grep -v '^Dir::Etc::sourceparts ' "$TOLV_APT_CONFIG" >"$TOLV_APT_CONFIG.new" || true
    mv -f "$TOLV_APT_CONFIG.new" "$TOLV_APT_CONFIG"
    return 0
  fi
  mkdir -m 0755 "$view"
  for entry in "$sources_dir"/*; do
    [ -f "$entry" ] || continue
    name="${entry##*/}"
    if grep -Fx -- "$name" "$excluded" >/dev/null; then
      continue
    fi
    ln -s "$entry" "$view/$name"
  done
  grep -v '^Dir::Etc::sourceparts ' "$TOLV_APT_CONFIG" >"$TOLV_APT_CONFIG.new" || true
  printf 'Dir::Etc::sourceparts "%s";\n' "$view" >>"$TOLV_APT_CONFIG.new"
  mv -f "$TOLV_APT_CONFIG.new" "$TOLV_APT_CONFIG"
}
tolv_refresh_apt_sources
unset ALL_PROXY all_proxy NO_PROXY no_proxy FTP_PROXY ftp_proxy
export http_proxy="$TOLV_INSTALL_PROXY" https_proxy="$TOLV_INSTALL_PROXY"
export HTTP_PROXY="$TOLV_INSTALL_PROXY" HTTPS_PROXY="$TOLV_INSTALL_PROXY"
(
umask 022
)SH";

// Has to follow the source filter, which creates the final apt.conf. A later call of
// tolv_refresh_apt_sources keeps this line, since it strips just the Dir::Etc::sourceparts
// setting.
constexpr std::string_view kSeparateArchives =
    "sudo install -d -m 0755 /var/cache/apt/install-archives\n"
    "printf '%s\\n' 'Dir::Cache::archives \"/var/cache/apt/install-archives\";' "
    ">>\"$TOLV_APT_CONFIG\"\n";

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
const HostTables& BuiltinHostTables() {
  static const HostTables tables{SplitList(TOLV_MAINTENANCE_ALLOWED_HOSTS),
                                 SplitList(TOLV_MAINTENANCE_TUNNEL_ONLY_HOSTS)};
  return tables;
}

// The order of the pieces matters. The head creates the directory that apt.conf goes into, and the
// proxy URL must be set before apt.conf is written. The app id must be set before the source
// filter, which runs at once and would stop on an unset variable under set -u. The filter text
// ends by opening a subshell, which the final parenthesis closes after the script. The token goes
// into the URL without percent-encoding, so it must contain only characters that are valid there.
std::string maintenanceScriptWithAPTScope(std::string_view script, std::string_view token,
                                          bool separate_archive_cache, std::string_view app_id) {
  std::string out(kScopeHead);
  out += "TOLV_INSTALL_PROXY=" +
         guestlink::ShellQuote("http://" + std::string(kProxyUser) + ":" + std::string(token) +
                               "@127.0.0.1:" + std::to_string(kGuestProxyPort)) +
         "\n";
  out += kScopeAPT;
  // An id of any other form is not passed on, so no app's source entries are then exempted from
  // the filter.
  out += "tolv_apt_allowed_app_id=" + guestlink::ShellQuote(IsAccountID(app_id) ? app_id : "") +
         "\n";
  out += kScopeSources;
  if (separate_archive_cache) out += kSeparateArchives;
  out += script;
  // Without this newline, a script ending in a comment such as "# done" would swallow the closing
  // parenthesis.
  if (!out.ends_with('\n')) out.push_back('\n');
  out += ")\n";
  return out;
}

// Gives an error only when the proxy refused something and the output also mentions 403 or
// forbidden. A refusal alone is not enough, because the script may have coped with it and failed
// later: a refused host with a tail of "disk full" returns an empty error, and the caller tries
// its next explanation.
base::Error maintenanceProxyFailure(std::string_view operation, const base::Error& cause,
                                    const std::vector<std::string>& refused,
                                    std::string_view plugin_name, std::string_view output_tail) {
  if (refused.empty()) return {};
  const std::string tail = base::AsciiLower(output_tail);
  if (tail.find("403") == std::string::npos && tail.find("forbidden") == std::string::npos) {
    return {};
  }
  const std::string joined = Join(refused, "、");
  std::string reason, advice;
  // A named plugin points the user to updating or reinstalling it; otherwise the advice is to
  // upgrade or to check the official source.
  if (!plugin_name.empty()) {
    reason = "该插件版本未经当前版本 Tolv 审核，额外下载源未开放";
    advice = "安装代理已拒绝未放行的下载源（" + joined + "）。插件 " + std::string(plugin_name) +
             " 的当前版本或文件与本版 Tolv 已审核内容不一致。请在插件市场更新或重新安装该插件，或升级 "
             "Tolv 后重试。";
  } else {
    reason = "安装代理已拦截未放行的下载源";
    advice = "安装代理已拒绝访问 " + joined +
             "（这是 Tolv 的安装代理策略限制，而非上游网络故障）。请升级 Tolv "
             "或确认插件的官方下载源是否已变更。";
  }
  return usererror::New(operation, reason, advice, cause);
}

// Builds the guest command whose shell reads the script from standard input. The fixed unit name
// must match the one runMaintenanceScript stops on cancellation, and --collect unloads a failed
// unit so that the name can be used again. With KillMode=control-group, stopping the unit also
// reaches processes the script started.
std::string RemoteCommand(const RunOptions& o, std::string_view workspace) {
  const guestprofile::Profile* p = o.profile ? &*o.profile : nullptr;
  const std::string quoted = guestlink::ShellQuote(workspace);
  // Here the script runs directly in the workspace. The quoted path is added after the profile
  // rewrite, so the rewrite cannot alter it.
  if (!o.config.IsManagedHost()) {
    return guestprofile::Linux(
               p,
               "sudo systemd-run --quiet --pipe --wait --collect --unit=maintenance-operation "
               "--property=User=tolv --property=RuntimeMaxSec=infinity "
               "--property=KillMode=control-group --setenv=HOME=/home/tolv ") +
           "--working-directory=" + quoted + " /bin/bash -se";
  }
  // On a managed host the unit runs as a control account from /, so the work user, home and
  // workspace are handed over as environment variables.
  const std::string user = guestprofile::WorkUser(p);
  const std::string home = guestprofile::WorkHomePath(p);
  return "sudo systemd-run --quiet --pipe --wait --collect --unit=maintenance-operation "
         "--property=User=tolv-ctl --property=RuntimeMaxSec=infinity "
         "--property=KillMode=control-group --setenv=HOME=/home/tolv-ctl --setenv=TOLV_WORK_USER=" +
         guestlink::ShellQuote(user) + " --setenv=TOLV_WORK_HOME=" + guestlink::ShellQuote(home) +
         " --setenv=TOLV_WORKSPACE=" + quoted + " --working-directory=/ /bin/bash -se";
}

// Expects o.config and o.profile to be loaded already and returns an empty error on success. Each
// setup step returns its own error before anything is started in the guest.
base::Error runMaintenanceScript(const base::Context& ctx, const std::string& config_path,
                                 std::string_view script, const RunOptions& o,
                                 const GuestAccess& guest) {
  // The managed proxy and the egress come first: without them nothing
  // reaches the guest.
  const std::string config_dir = platform::DirOf(config_path);
  if (base::Error err = network::netconfig::RequireManagedProxy(o.config, config_dir, o.applied)) return err;
  auto egress = network::egress::Egress::New(o.config);
  if (!egress) return egress.error();
  std::shared_ptr<network::egress::Egress> dialer = *egress;
  auto [run_ctx, cancel_run] = base::WithCancel(ctx);
  // Cancels the run's context on every return path, including the early ones below.
  struct CancelAtEnd {
    base::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel_run};

  // Shared by the proxy's refusal notices and the child's stderr, which may arrive at the same
  // time.
  std::shared_ptr<syncWriter> status =
      o.status ? std::make_shared<syncWriter>(o.status) : nullptr;
  maintenanceProxy::Options po;
  po.token = platform::RandomToken();
  po.install_https_hosts = o.extra_https_hosts;
  po.ctx = run_ctx;
  // Capturing the shared pointer keeps the egress alive for as long as the proxy can dial.
  po.dial = [dialer](const base::Context& c, std::string_view network, std::string_view address) {
    return dialer->DialContext(c, network, address);
  };
  po.tables = o.tables;
  po.on_reject = [status](const std::string& destination) {
    base::log::Warn("blocked software source=" + destination, {{"source", "maintenance"}});
    if (status) status->Write("安装代理已拒绝未放行的下载源：" + destination + "\n");
  };
  // Copied now because po is moved from in the next statement, and the script needs the same
  // token.
  const std::string token = po.token;
  // Closed on the way out, and as soon as the run is cancelled.
  auto served = ServedProxy::Start(std::move(po));
  if (!served) return served.error();

  auto target = guest.ssh_target();
  if (!target) return target.error();
  const std::string forward = "127.0.0.1:" + std::to_string(kGuestProxyPort) + ":127.0.0.1:" +
                              std::to_string((*served)->port());
  // The script works in the environment directory, at its place in the
  // guest.
  const std::string environment_dir =
      guest.environment_dir ? guest.environment_dir() : environment::EnvironmentDir(config_dir);
  // With ExitOnForwardFailure, ssh gives up if the guest port is taken, instead of running the
  // script with no proxy behind it. -T asks for no terminal, so the script and its output pass
  // through unchanged.
  auto cmd = guest.ssh_command({"-o", "ExitOnForwardFailure=yes", "-R", forward, "-T", *target,
                                "--", RemoteCommand(o, environment::GuestPath(environment_dir))});
  if (!cmd) return cmd.error();
  const std::string text =
      components::AptPreamble(o.mirror_choice) + "\n" + std::string(script);
  // Sent as input, which keeps the token out of the ssh and systemd-run argument lists.
  cmd->in = proc::Input::Data(maintenanceScriptWithAPTScope(text, token, o.container, o.app_id));
  // Collects stdout and stderr together, as the text that explains a failure may be on either;
  // shared ownership keeps it valid for both sinks.
  auto tail = std::make_shared<usererror::FailureOutput>();
  Writer output = o.output;
  cmd->out = proc::Sink::To([tail, output](std::string_view d) {
    if (output) output(d);
    tail->Write(d);
    return d.size();
  });
  cmd->err = proc::Sink::To([tail, status](std::string_view d) {
    if (status) status->Write(d);
    tail->Write(d);
    return d.size();
  });
  auto child = proc::Start(run_ctx, std::move(*cmd));
  // A child that could not start and one that exited with an error are handled alike from here on.
  base::Error err = child ? (*child)->Wait() : child.error();
  if (!err) return {};
  // Checked before the output is examined, so a cancelled run is not reported as a failed
  // installation. Ending the local ssh process does not by itself guarantee that the guest's unit
  // stops.
  if (run_ctx.err()) {
    // Stop the unit as a whole; the cancelled context must not cut this short.
    auto [stop_ctx, cancel_stop] =
        base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    (void)guest.run(stop_ctx, "sudo systemctl stop maintenance-operation.service");
    cancel_stop();
    // The caller's own cancellation reason takes precedence over that of the derived context.
    return ctx.err() ? ctx.err() : run_ctx.err();
  }
  base::log::Err("software installation error=" + err.message(), {{"source", "maintenance"}});
  const std::string out_tail = tail->String();
  // Goes from the most specific cause to the most general. A refused source can also make APT
  // fail, so the proxy is asked before the package check; the last call covers the rest.
  if (auto refusal = maintenanceProxyFailure(kOperation, err, (*served)->proxy().blockedDestinations(),
                                             o.plugin_name, out_tail)) {
    return refusal;
  }
  if (auto apt = usererror::PackageInstallFailure(kOperation, err, out_tail)) return apt;
  return usererror::ExecutionFailure(kOperation, err, out_tail);
}

// Replaces any config and profile in options with those loaded from config_path; the other options
// pass through as given. The script is adapted to the profile here, before the mirror preamble and
// proxy scope are added, so those parts are not rewritten.
base::Error runInstallMaintenanceScript(const base::Context& ctx, const std::string& config_path,
                                        std::string_view script, RunOptions options,
                                        const GuestAccess& guest) {
  std::optional<guestprofile::Profile> profile;
  auto config = network::netconfig::Load(config_path, &profile);
  if (!config) return config.error();
  options.config = std::move(*config);
  options.profile = profile;
  const std::string rewritten = guestprofile::Linux(profile ? &*profile : nullptr, script);
  return runMaintenanceScript(ctx, config_path, rewritten, options, guest);
}

}  // namespace tolv::guest::maintenance
