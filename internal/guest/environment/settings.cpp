/*
 * Converts between the saved configuration and preferences and the one record the settings screen
 * shows and submits. SettingsView merges the pair for display, and ProposedSettings splits a
 * submission back into a new pair, checking the configuration before the preferences and saving
 * nothing itself. ClaudeTerminalCommand serves both directions, so a blank command reads the same
 * when shown and when saved. PreferencesWriter is a separate path for single changes that does
 * write to disk, under its own lock.
 */
#include "internal/guest/environment/settings.h"

#include "internal/foundation/base/text.h"
#include "internal/guest/environment/records.h"
#include "internal/browser/phonerelay/relay.h"
#include "internal/foundation/mounts/mounts.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::guest::environment {
namespace {

bool PolicyEmpty(const ExitPolicy& p) { return p == ExitPolicy{}; }

// The phone link's own rule of relay origins (an https origin, or http on
// a loopback host for a relay of this computer).
bool ValidRelayOrigin(std::string_view origin) { return browser::phonerelay::RelayOrigin(origin).has_value(); }

bool ValidHomePage(std::string_view page) {
  auto u = url::Parse(page);
  return u && (u->scheme == "https" || u->scheme == "http") && !u->host.empty() && !u->has_user &&
         !u->has_password;
}

}  // namespace

Settings SettingsView(const SavedProfile& current) {
  Settings s;
  static_cast<Preferences&>(s) = current.preferences;
  // Clears the address only in the reply; the stored preference keeps it, since s is a copy.
  if (s.mobile_relay == kFormerBuiltinRelay) s.mobile_relay.clear();
  if (s.browser_home_url.empty()) s.browser_home_url = std::string(kDefaultHomePage);
  s.claude_terminal_command = ClaudeTerminalCommand(current.preferences);
  s.dns_fallback_urls = current.config.dns.FallbackURLs();
  s.dns_bootstrap_urls = current.config.dns.BootstrapURLs();
  s.dns_url = current.config.dns_url;
  s.timezone = current.config.timezone;
  s.locale = current.config.locale;
  s.browser_language = current.config.browser_language;
  s.dns_public_fallback = current.config.dns.PublicFallback();
  s.exit_policy = current.config.exit_policy.Normalized();
  return s;
}

base::Error AbsentConfigValidator(const Config&) {
  return base::Error::New(webjson::NotBuiltText("环境状态与设置"));
}

base::Result<SavedProfile> ProposedSettings(std::string_view config_dir,
                                            const SettingsProposal& proposal,
                                            const Config& current, const ConfigValidator& validate) {
  // A policy equal to the default counts as not submitted and keeps the current one, so a proposal
  // cannot reset the policy by sending an empty one.
  const ExitPolicy policy = PolicyEmpty(proposal.exit_policy) ? current.exit_policy : proposal.exit_policy;
  SavedProfile out;
  Config& c = out.config;
  // The configuration starts from defaults and takes just the proxy address and revision from the
  // current one. A field that is not assigned here, such as managed_host, does not carry over.
  c.proxy_url = current.proxy_url;
  c.proxy_revision = current.proxy_revision;
  c.dns_url = proposal.dns_url;
  c.timezone = proposal.timezone;
  c.locale = proposal.locale;
  c.browser_language = proposal.browser_language;
  c.exit_policy = policy.Normalized();
  c.dns = NewDNSOptions(proposal.dns_fallback_urls, proposal.dns_bootstrap_urls,
                        proposal.dns_public_fallback);
  c.tls_client_hello_split = proposal.tls_client_hello_split;
  // An empty std::function would throw when called, so it falls back to the validator that
  // refuses.
  if (base::Error err = (validate ? validate : AbsentConfigValidator)(c)) return base::Fail(err);

  Preferences p = proposal;
  if (p.keyboard != "mac" && p.keyboard != "native") return base::Fail("请选择 Mac 或原生 Linux 按键习惯");
  if (!p.debian_mirror.empty() && p.debian_mirror != "official" && p.debian_mirror != "nju" &&
      p.debian_mirror != "ustc" && p.debian_mirror != "auto") {
    return base::Fail("Debian 软件源只能选择官方源优先、指定国内镜像优先或固定官方源");
  }
  std::string relay(base::TrimSpace(p.mobile_relay));
  if (relay.ends_with('/')) relay.pop_back();
  if (!relay.empty() && !ValidRelayOrigin(relay)) {
    return base::Fail("中继地址须为 HTTPS 地址，只包含主机和可选端口");
  }
  p.mobile_relay = relay;
  // The length is measured before trimming, so surrounding spaces count towards the 4096 bytes.
  // The explicit length 3 keeps the leading NUL in the search set, where a plain literal would end
  // at once.
  if (p.claude_terminal_command.size() > 4096 ||
      p.claude_terminal_command.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return base::Fail("Claude 终端命令必须为一行，且不超过 4096 字节");
  }
  p.claude_terminal_command = ClaudeTerminalCommand(p);
  std::string home(base::TrimSpace(p.browser_home_url.empty() ? std::string(kDefaultHomePage)
                                                              : p.browser_home_url));
  if (!ValidHomePage(home)) {
    return base::Fail("浏览器默认网站必须是完整的 HTTP 或 HTTPS 网址，且不能包含用户名或密码");
  }
  p.browser_home_url = home;
  if (!p.workspace.empty()) {
    // The path that ValidateWorkspace returns replaces the submitted one, for example "/proj/"
    // becomes "/proj".
    auto folder = ValidateWorkspace(p.workspace, config_dir);
    if (!folder) return base::Fail(folder.error());
    p.workspace = *folder;
  }
  out.preferences = p;
  return out;
}

base::Error MountableEnvironmentDir(std::string_view dir) {
  const std::string host = paths::Host(dir);
  mounts::Verdict v = mounts::Unmountable(host);
  if (!v.refused) return {};
  const std::string e = v.reason.starts_with("contains whitespace")
                            ? "路径含有空格，Vuvu 无法把它共享进环境"
                            : "Vuvu 无法把它共享进环境（" + v.reason + "）";
  return base::Error::New("Tolv 的内部传输目录 " + std::string(dir) + " " + e +
                          "。该目录位于 Tolv 配置目录旁，配置目录的路径含空格（例如用户目录名"
                          "含空格）时就会出现。请把 Tolv 配置目录移到不含空格的路径后再启动，"
                          "步骤见故障排查文档“用户目录含空格时环境无法启动”。");
}

std::string ClaudeTerminalCommand(const Preferences& preferences) {
  std::string_view cmd = base::TrimSpace(preferences.claude_terminal_command);
  return cmd.empty() ? "claude" : std::string(cmd);
}

std::string GuestPath(std::string_view host_path) { return paths::Guest(paths::Host(host_path)); }

base::Error PreferencesWriter::Update(Host& host, const std::function<void(Preferences&)>& change) {
  // Held from the copy to the store; otherwise two writers could start from the same record and
  // the later one would undo the other's key. The change callback runs under this lock and must
  // not call Update on the same writer.
  std::lock_guard lock(mu_);
  Preferences copy = host.PreferencesCopy();
  change(copy);
  // Writing comes first, so a failure returns with the service's record in memory unchanged.
  if (base::Error err = records::WritePrivate(host.Profile() + "/" + std::string(kPreferencesFile), copy)) {
    return err;
  }
  host.StorePreferences(copy);
  return {};
}

PreferencesWriter& Writer() {
  // A single instance means a single mutex, which is what serialises callers across the service.
  static PreferencesWriter writer;
  return writer;
}

}  // namespace tolv::guest::environment
