/*
 * Reduces the resolver lists that sources name to remote HTTPS addresses and maps node host names
 * to them. Imported text runs through SubscriptionNodeDNS and FilterNodeDNS, which drop the
 * entries that do not qualify, while ValidateSourceDNS refuses a whole list for one bad entry but
 * skips private addresses. SourceDNSPolicies applies that strict check to the sources in turn and
 * stops at the first error, so its caller gets a complete map or none.
 */
#include "internal/network/proxy/source_dns.h"

#include <algorithm>
#include <unordered_map>

#include "internal/foundation/base/text.h"
#include "internal/network/proxy/clash_document.h"
#include "internal/network/proxy/settings.h"
#include "internal/foundation/url/url.h"

namespace tolv::network::proxy {

namespace {

// ValidateSourceDNS repeats this limit as a literal 4 in its error text, so the two must change
// together.
constexpr size_t kMaxNodeDNS = 4;

base::Error DNSErr(std::string text) {
  return base::Error(std::make_shared<SourceNodeDNSError>(base::Error::New(std::move(text))));
}

// The format must contain "%d"; otherwise find returns npos and replace throws.
std::string Numbered(std::string_view fmt, size_t n) {
  std::string t(fmt);
  t.replace(t.find("%d"), 2, std::to_string(n));
  return t;
}

bool ValidPort(const std::string& port) {
  if (port.empty()) return true;
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  int v = std::stoi(port);
  return v >= 1 && v <= 65535;
}

bool InPrefix(const IPAddr& a, std::string_view prefix_bytes, int bits) {
  if (a.bytes.size() != prefix_bytes.size()) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a.bytes[byte] >> bit) & 1) != ((prefix_bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

const base::Error& ErrUnsupportedSourceNodeDNS() {
  return base::Sentinel<ErrUnsupportedSourceNodeDNS>("unsupported source node DNS");
}

bool PrivateDNSHost(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::optional<IPAddr> a = ParseIP(host, true);
  // Names are not resolved here, and loopback is in none of the ranges below, so callers also ask
  // LocalServers.
  if (!a) return false;
  using namespace std::string_view_literals;
  if (a->Is4()) {
    // The sv suffix keeps the zero bytes; a plain literal would end at the first one and fail the
    // length test in InPrefix.
    return InPrefix(*a, "\x0a\0\0\0"sv, 8) || InPrefix(*a, "\xac\x10\0\0"sv, 12) ||
           InPrefix(*a, "\xc0\xa8\0\0"sv, 16) || InPrefix(*a, "\xa9\xfe\0\0"sv, 16) ||
           InPrefix(*a, "\x64\x40\0\0"sv, 10);
  }
  std::string fc(16, '\0'), fe80(16, '\0');
  fc[0] = '\xfc';
  fe80[0] = '\xfe';
  fe80[1] = '\x80';
  // Seven bits cover both fc and fd as first byte; ten bits cover fe80 to febf.
  return InPrefix(*a, fc, 7) || InPrefix(*a, fe80, 10);
}

bool IsSafeSourceDNS(std::string_view text, LocalServers& local) {
  if (text.empty() || text.size() > 2048) return false;
  base::Result<url::URL> u = url::Parse(text);
  if (!u) return false;
  if (u->scheme != "https" || u->host.empty() || u->has_user || !u->fragment.empty()) return false;
  if (local.Contains(u->host) || PrivateDNSHost(u->host)) return false;
  return ValidPort(u->port);
}

std::vector<std::string> FilterNodeDNS(const std::vector<std::string>& list) {
  LocalServers local;
  std::vector<std::string> out;
  for (const std::string& raw : list) {
    std::string e(base::TrimSpace(raw));
    // The text after the first '#' must be exactly DIRECT. Any other suffix stays and fails the
    // fragment test.
    if (size_t h = e.find('#'); h != std::string::npos && e.substr(h + 1) == "DIRECT") e.resize(h);
    if (!IsSafeSourceDNS(e, local)) continue;
    if (std::find(out.begin(), out.end(), e) != out.end()) continue;
    out.push_back(std::move(e));
    // Counts accepted entries, so refused ones and duplicates use up no place.
    if (out.size() >= kMaxNodeDNS) break;
  }
  return out;
}

std::vector<std::string> SubscriptionNodeDNS(std::string_view content) {
  std::optional<std::vector<std::string>> list = ReadDocumentNodeDNS(content);
  if (!list) return {};
  return FilterNodeDNS(*list);
}

base::Result<std::vector<std::string>> ValidateSourceDNS(const std::vector<std::string>& list) {
  // Counts the raw list, so four remote entries plus one private address are refused although the
  // private one would be skipped.
  if (list.size() > kMaxNodeDNS)
    return base::Fail(DNSErr("订阅的节点 DNS 最多支持 4 个 HTTPS DoH 地址"));
  LocalServers local;
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string e(base::TrimSpace(list[i]));
    base::Result<url::URL> u = url::Parse(e);
    if (u && PrivateDNSHost(u->host)) continue;
    if (!u || e.size() > 2048 || u->scheme != "https" || u->host.empty() || u->has_user ||
        !u->fragment.empty() || e.find('#') != std::string::npos || local.Contains(u->host))
      return base::Fail(DNSErr(Numbered(
          "订阅的第 %d 个节点 DNS 需要远程 HTTPS DoH 地址，不支持用户名、密码或 # 路由参数",
          i + 1)));
    if (!ValidPort(u->port))
      return base::Fail(DNSErr(Numbered("订阅的第 %d 个节点 DNS 端口无效", i + 1)));
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  return out;
}

// Upper case and a trailing dot (an empty last label) are refused, so the caller lowers the name
// and drops one dot first.
bool ExactDNSHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

base::Result<std::map<std::string, std::vector<std::string>>> SourceDNSPolicies(
    const Store& s, const BlockedMap& blocked) {
  std::map<std::string, std::vector<std::string>> result;
  std::unordered_map<std::string, std::vector<std::string>> seen;  // host -> sorted list
  // Serves only to detect conflicts; hosts of sources without an own list get no entry in the
  // result.
  std::vector<std::string> fallback =
      !s.bootstrap_dns.empty()
          ? s.bootstrap_dns
          : std::vector<std::string>(kBuiltinNodeResolvers.begin(), kBuiltinNodeResolvers.end());
  for (const Source& src : s.sources) {
    base::Result<std::vector<std::string>> own = ValidateSourceDNS(src.node_dns);
    if (!own) return base::Fail(own.error());
    const std::vector<std::string>& list = !own->empty() ? *own : fallback;
    std::vector<std::string> sorted = Sorted(list);
    for (const Node& n : src.nodes) {
      if (blocked.contains(n.id)) continue;
      std::string host(ConfigString(n.config, "server"));
      if (!host.empty() && host.back() == '.') host.pop_back();
      host = base::AsciiLower(host);
      std::string_view bare = host;
      while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
      while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
      if (ParseIP(bare, false)) continue;
      auto it = seen.find(host);
      // A host key can hold one list, so differing sets are an error even when one side is the
      // fallback. Sorted copies are compared, so order alone is no conflict.
      if (it != seen.end() && it->second != sorted)
        return base::Fail(
            "多个来源对同一节点域名指定了不同 DNS，无法隔离解析；请统一这些来源的节点 DNS "
            "或移除冲突来源，原配置已保留");
      seen[host] = sorted;
      if (!own->empty()) {
        if (!ExactDNSHost(host))
          return base::Fail(
              "使用订阅节点 DNS 时，节点服务器必须是具体域名或 IP，不能包含通配符或匹配规则");
        // The source processed last decides the order of the stored list.
        result[host] = *own;
      }
    }
  }
  return result;
}

}  // namespace tolv::network::proxy
