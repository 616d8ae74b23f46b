#include "internal/network/safety/settings_checks.h"

#include <charconv>
#include <memory>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/yaml/json_bridge.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::network::safety {

namespace {

constexpr std::string_view kJoin = "；";
constexpr std::string_view kZoneInfo = "/usr/share/zoneinfo/";

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) {
    if (i.empty()) continue;
    if (!out.empty()) out += kJoin;
    out += i;
  }
  return out;
}

// "期望 %q，实际 %q" inside the item's own brackets.
std::string Expected(std::string_view what, std::string_view want, std::string_view got) {
  return std::string(what) + "（期望 " + base::Quote(want) + "，实际 " + base::Quote(got) + "）";
}

std::string Signed(int64_t v) { return (v >= 0 ? "+" : "") + std::to_string(v); }

std::string Seconds(std::string_view what, int64_t want, int64_t got) {
  return std::string(what) + "（期望 " + Signed(want) + " 秒，实际 " + Signed(got) + " 秒）";
}

bool LoopbackOrUnspecified(std::string_view host) {
  if (base::AsciiLower(host) == "localhost") return true;
  std::optional<netip::IPAddr> ip = netip::ParseIP(host);
  if (!ip) return false;
  if (url::IsLoopbackHost(host)) return true;
  for (uint8_t b : ip->bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace

std::string NormalizedLocale(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  std::string_view modifier;
  if (size_t at = s.find('@'); at != std::string_view::npos) {
    modifier = s.substr(at);
    s = s.substr(0, at);
  }
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return std::string(base::TrimSpace(name));
  std::string codeset;
  bool digits = true;
  for (char c : s.substr(dot + 1)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      codeset += c;
      if (c > '9') digits = false;
    }
  }
  if (digits && !codeset.empty()) codeset = "iso" + codeset;
  return std::string(s.substr(0, dot)) + "." + codeset + std::string(modifier);
}

bool SameLocale(std::string_view observed, std::string_view configured) {
  return !observed.empty() && NormalizedLocale(observed) == NormalizedLocale(configured);
}

std::string GuestLocaleIssue(const GuestObservation& g, const guest::environment::Config& c) {
  std::vector<std::string> items;
  // 1.
  if (g.locale_expected && !g.locale_expected->empty() &&
      !SameLocale(*g.locale_expected, c.locale))
    items.push_back(Expected("语言环境检测对象不一致", c.locale, *g.locale_expected));
  // 2.
  if (!g.locale_generated) {
    items.push_back("未能读取客机已生成的语言环境列表（locale -a），无法确认 " + base::Quote(c.locale) +
                    " 已生成");
  } else if (!*g.locale_generated) {
    items.push_back("配置的语言环境 " + base::Quote(c.locale) + " 未在客机中生成（locale -a 中没有 " +
                    NormalizedLocale(c.locale) + "）");
  }
  // 3.
  if (!g.locale_loadable) {
    items.push_back("未读到语言环境 " + base::Quote(c.locale) + " 的加载结果");
  } else if (!*g.locale_loadable) {
    const std::string why = g.locale_error && !g.locale_error->empty() ? "：" + *g.locale_error : "";
    items.push_back("配置的语言环境 " + base::Quote(c.locale) + " 无法加载" + why);
  }
  // 4.
  if (!g.locale_valid) items.push_back("客机进程无法加载 LANG/LC_ALL 指定的系统语言环境");
  return Join(items);
}

std::string EffectiveTimezoneIssue(const GuestObservation& g, const guest::environment::Config& c) {
  if (!g.utc_offset_expected || !g.utc_offset_actual) return "未读到客机的实际 UTC 偏移";
  if (*g.utc_offset_expected != *g.utc_offset_actual)
    return Seconds("实际 UTC 偏移与时区不一致", *g.utc_offset_expected, *g.utc_offset_actual);
  if (!g.utc_offset_system) return "未读到系统时区文件的实际 UTC 偏移";
  if (*g.utc_offset_system != *g.utc_offset_expected)
    return Seconds("系统时区文件的 UTC 偏移不一致", *g.utc_offset_expected, *g.utc_offset_system);
  const std::string link = std::string(kZoneInfo) + c.timezone;
  if (g.localtime_target && !g.localtime_target->empty() && *g.localtime_target != link)
    return Expected("系统本地时间链接不一致", link, *g.localtime_target);
  return {};
}

std::string LinuxGuestSettingsMismatch(const GuestObservation& g, const guest::environment::Config& c) {
  std::vector<std::string> items;
  items.push_back(GuestLocaleIssue(g, c));
  if (g.tz != c.timezone) items.push_back(Expected("TZ 变量不一致", c.timezone, g.tz));
  if (g.system_timezone != c.timezone)
    items.push_back(Expected("系统时区文件不一致", c.timezone, g.system_timezone));
  if (!SameLocale(g.lang, c.locale)) items.push_back(Expected("LANG 不一致", c.locale, g.lang));
  if (!SameLocale(g.lc_all, c.locale))
    items.push_back(Expected("LC_ALL 不一致", c.locale, g.lc_all));
  items.push_back(EffectiveTimezoneIssue(g, c));
  return Join(items);
}

std::string BrowserSettingsMismatch(const BrowserObservation& b, const guest::environment::Config& c) {
  std::vector<std::string> items;
  if (b.timezone.empty() || b.timezone != b.expected_timezone)
    items.push_back(Expected("时区不一致", c.timezone, b.timezone));
  const std::string want = base::AsciiLower(c.browser_language), got = base::AsciiLower(b.language);
  if (want != got && !(want == "ja-jp" && got == "ja"))
    items.push_back(Expected("语言不一致", c.browser_language, b.language));
  if (!b.platform.starts_with("Linux"))
    items.push_back("系统标识不一致（期望 Linux，实际 " + base::Quote(b.platform) + "）");
  return Join(items);
}

DNSBypass DNSBypassIssue(const GuestObservation& g) {
  if (g.dns_tcp_connected.value_or(false)) return {"客机直接连通了公共 DNS 的 TCP/53", true};
  if (g.dot_connected.value_or(false)) return {"客机直接连通了公共 DNS 的 DoT/853", true};
  if (!g.dns_udp_attempted) return {"客机的 UDP/53 直连探针没有发出", false};
  if (!g.dns_tcp_connected || !g.dot_connected)
    return {"未读到公共 DNS 的 TCP/53 或 DoT/853 直连结果", false};
  if (g.resolvers.count == 0) return {"客机没有配置任何解析器", false};
  if (g.resolvers.count > 0) {
    if (g.resolvers.confined) return {};
    return {"客机解析器指向环境外的地址，查询可能绕过加密 DNS", true};
  }
  return {"未能读取客机的解析器配置", false};
}

ProxyEndpoint GuestProxyEndpoint(std::string_view management_host, const guest::environment::Config& c) {
  if (netconfig::IsDirectManagedEgress(c)) return {};
  base::Result<url::URL> u = url::Parse(c.EffectiveProxyURL());
  if (!u) return {};
  int64_t port = 0;
  const std::string& p = u->port;
  const std::from_chars_result parsed = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || parsed.ec != std::errc() || parsed.ptr != p.data() + p.size() || port <= 0)
    return {};
  std::string host = u->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (LoopbackOrUnspecified(host)) host = std::string(management_host);
  return {host, port};
}

LayoutFacts VMLayout(std::string_view vuvu_yaml, std::string_view workspace,
                     std::string_view workspace_guest_path) {
  base::Result<yaml::Value> doc = yaml::Read(vuvu_yaml);
  if (!doc) return {};
  base::Result<nlohmann::ordered_json> j = yaml::ToJson(*doc);
  if (!j || !j->is_object()) return {};
  LayoutFacts f;
  const nlohmann::ordered_json& mounts = (*j)["mounts"];
  if (mounts.is_array() && mounts.size() == 1 && mounts[0].is_object() &&
      j->value("mountType", "") == "reverse-sshfs") {
    const nlohmann::ordered_json& m = mounts[0];
    const nlohmann::ordered_json sshfs = m.value("sshfs", nlohmann::ordered_json::object());
    const bool writable = m.contains("writable") && m["writable"].is_boolean() && m["writable"];
    f.shares_confined = m.value("location", "") != "" &&
                        paths::Equal(m.value("location", ""), workspace) &&
                        m.value("mountPoint", "") == workspace_guest_path && writable &&
                        sshfs.is_object() && sshfs.value("sftpDriver", "") == "builtin";
  }
  const nlohmann::ordered_json& networks = (*j)["networks"];
  f.network_confined = networks.is_null() || (networks.is_array() && networks.empty());
  return f;
}

LayoutFacts InspectVMLayout(Host& host, const base::Context& ctx) {
  if (host.ContainerEnvironment()) {
    base::Result<Host::ContainerConfinement> c = host.InspectContainer(ctx);
    if (!c) return {};
    return {c->filesystem_confined, c->network_confined};
  }
  base::Result<Host::VMDefinition> vm = host.ReadVMDefinition();
  if (!vm) return {};
  return VMLayout(vm->vuvu_yaml, vm->workspace, vm->workspace_guest_path);
}

bool TransferShareLayoutCurrent(const LayoutFacts& facts) {
  return facts.shares_confined;
}

bool ManagementRequiresSession(const base::Context& ctx, std::string_view origin) {
  web::TransportOptions to;
  auto transport = std::make_shared<web::Transport>(std::move(to));
  web::ClientOptions o;
  o.transport = transport;
  o.timeout = std::chrono::seconds(3);
  o.check_redirect = web::RefuseRedirects(base::Error::New("redirect refused"));
  web::Client client(std::move(o));
  base::Result<web::ClientResponse> r = client.Get(ctx, std::string(origin) + "/api/settings");
  const bool refused = r && r->status == 401;
  if (r && r->body) (void)r->body->Close();
  transport->CloseIdleConnections();
  return refused;
}

}  // namespace tolv::network::safety
