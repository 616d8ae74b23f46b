/*
 * Judges an observed exit address and returns a state with a message for the user. Evaluate
 * validates the policy, then calls CheckExitCountry, which looks the address up in the bundled
 * blocks before it reads the location's country code; the scope comparison runs only after a pass
 * there. BindMissing goes through the same check before it copies anything from a location into a
 * policy. The one piece of shared state is the block list, built once and then only read.
 */
#include "internal/network/exitpolicy/policy.h"

#include <algorithm>
#include <span>

#include "internal/foundation/base/text.h"

namespace tolv::network::exitpolicy {

namespace embedded {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace embedded

namespace {

constexpr std::string_view kNoExit = "尚未取得有效的检测出口";
constexpr std::string_view kListBroken = "大陆出口网段库不可用，外网保持关闭";

// Accepts upper case only, so CheckExitCountry trims and upper-cases a code before asking.
bool TwoLetters(std::string_view s) {
  return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}

Judgement J(std::string_view state, std::string_view message) {
  return {std::string(state), std::string(message)};
}

}  // namespace

std::optional<netip::IPAddr> PublicIPv4(std::string_view text) {
  std::optional<netip::IPAddr> ip = netip::ParseIP(text, false);
  if (!ip || !ip->Is4() || !netip::IsGlobalUnicast(*ip) || netip::IsPrivate(*ip))
    return std::nullopt;
  return ip;
}

// Tests mode, scope, address, code and name lengths in that order. Empty fields pass, since an
// unbound policy is a matter for NeedsBinding, and the scope must be valid even in static mode.
base::Error Validate(const Policy& policy) {
  Policy p = policy.Normalized();
  if (p.mode != "static" && p.mode != "dynamic") return base::Error::New("请选择静态或动态 IP");
  if (p.scope != "any" && p.scope != "country" && p.scope != "region" && p.scope != "city")
    return base::Error::New("请选择动态 IP 的允许范围");
  if (!p.ip.empty() && !PublicIPv4(p.ip))
    return base::Error::New("固定出口应填写公网 IPv4 地址");
  if (!p.country_code.empty() && !TwoLetters(p.country_code))
    return base::Error::New("国家或地区代码应为两个字母，例如 US");
  // size() counts bytes, so 40 three-byte characters just fit and 41 do not.
  if (p.region.size() > 120 || p.city.size() > 120) return base::Error::New("地区名称过长");
  return {};
}

bool NeedsBinding(const Policy& policy) {
  Policy p = policy.Normalized();
  if (p.mode == "static") return p.ip.empty();
  if (p.scope == "any") return false;
  return p.country_code.empty() || ((p.scope == "region" || p.scope == "city") && p.region.empty()) ||
         (p.scope == "city" && p.city.empty());
}

Policy BindMissing(const Policy& policy, const Location& location) {
  Policy p = policy.Normalized();
  // The location's own address stands in as the exit, so the block list and the country code
  // decide. Without a pass the policy comes back normalised but unbound.
  if (CheckExitCountry(location.ip, location).state != kPassed) return p;
  if (p.mode == "static") {
    if (p.ip.empty()) p.ip = location.ip;
  } else if (p.scope != "any") {
    if (p.country_code.empty()) p.country_code = location.country_code;
    // This runs after the country may have been filled in, so a fresh binding matches. A policy
    // bound to JP with a US location keeps its region empty instead of mixing the two countries.
    if ((p.scope == "region" || p.scope == "city") &&
        base::AsciiEqualFold(p.country_code, location.country_code)) {
      if (p.region.empty()) p.region = location.region;
      if (p.scope == "city" && p.city.empty()) p.city = location.city;
    }
  }
  return p.Normalized();
}

Judgement Evaluate(const Policy& policy, std::string_view exit_ip,
                   const std::optional<Location>& location) {
  Policy p = policy.Normalized();
  if (base::Error e = Validate(p)) return J(kUnknown, e.message());
  Judgement mainland = CheckExitCountry(exit_ip, location);
  if (mainland.state == kFailed) return mainland;
  if (p.mode == "static" && !p.ip.empty() && p.ip != exit_ip && PublicIPv4(exit_ip))
    return J(kFailed, "检测出口已偏离绑定的静态 IP");
  if (mainland.state != kPassed) return mainland;
  if (NeedsBinding(p)) {
    if (p.mode == "dynamic" && p.country_code.empty())
      return J(kUnknown,
               "动态 IP 的允许国家或地区尚未绑定，外网保持关闭。请在网络与代理设置中确认出口地区");
    return J(kUnknown, "尚未绑定出口规则，请在设置中确认检测到的 IP 或地区");
  }
  if (p.mode == "static") return J(kPassed, "检测出口与绑定的静态 IP 一致");
  if (p.scope == "any") return J(kPassed, "动态 IP 可在非中国大陆地区变化，流量仍须经指定代理");
  // A passed mainland check implies a location for this address.
  const Location& loc = *location;
  if (!base::AsciiEqualFold(p.country_code, loc.country_code))
    return J(kFailed, "检测出口超出允许的国家或地区");
  if (p.scope == "country") return J(kPassed, "检测出口位于允许的国家或地区");
  if (loc.region.empty()) return J(kUnknown, "当前位置缺少州或省，不能确认允许范围");
  // A missing region was unknown; a different one is a failure. Only the observed name is
  // collapsed, since p is already normalised.
  if (!base::AsciiEqualFold(p.region, base::CollapseSpace(loc.region)))
    return J(kFailed, "检测出口超出允许的州或省范围");
  if (p.scope == "region") return J(kPassed, "检测出口位于允许的州或省");
  if (loc.city.empty()) return J(kUnknown, "当前位置缺少州、省或城市，不能确认城市范围");
  if (base::AsciiEqualFold(p.city, base::CollapseSpace(loc.city)))
    return J(kPassed, "检测出口位于允许的城市及其所属州、省");
  return J(kFailed, "检测出口超出允许的城市范围");
}

PrefixList::PrefixList(const std::vector<netip::Prefix>& prefixes) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const netip::Prefix& p : prefixes) {
    if (!p.addr.Is4() || p.bits < 0 || p.bits > 32) continue;
    uint32_t mask = p.bits == 0 ? 0 : ~uint32_t{0} << (32 - p.bits);
    uint32_t start = p.addr.V4() & mask;
    ranges.emplace_back(start, start | ~mask);
  }
  std::sort(ranges.begin(), ranges.end());
  uint32_t running = 0;
  for (const auto& [start, end] : ranges) {
    running = starts_.empty() ? end : std::max(running, end);
    starts_.push_back(start);
    max_end_.push_back(running);
  }
}

bool PrefixList::Contains(const netip::IPAddr& ip) const {
  if (!ip.Is4()) return false;
  uint32_t v = ip.V4();
  auto it = std::upper_bound(starts_.begin(), starts_.end(), v);
  if (it == starts_.begin()) return false;
  // The entry before it has the last start at or below v. Every block up to there begins at or
  // below v, so one of them covers v exactly when their largest end reaches it.
  return max_end_[static_cast<size_t>(it - starts_.begin()) - 1] >= v;
}

base::Result<std::vector<netip::Prefix>> parseMainlandPrefixes(std::string_view text) {
  std::vector<netip::Prefix> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 1;
    if (base::IsSpaceRune(base::DecodeRune(text, i, &len))) {
      i += len;
      continue;
    }
    size_t end = i;
    while (end < text.size()) {
      size_t l = 1;
      if (base::IsSpaceRune(base::DecodeRune(text, end, &l))) break;
      end += l;
    }
    std::string_view field = text.substr(i, end - i);
    i = end;
    std::optional<netip::Prefix> p = netip::ParsePrefix(field);
    bool ok = p && p->addr.Is4() && p->bits >= 8;
    if (ok) {
      uint32_t mask = ~uint32_t{0} << (32 - p->bits);
      ok = (p->addr.V4() & mask) == p->addr.V4();
    }
    if (!ok) return base::Fail("invalid bundled mainland prefix " + base::Quote(field));
    out.push_back(*p);
  }
  // A list without blocks would match no address at all, so it counts as an error.
  if (out.empty()) return base::Fail("bundled mainland prefix list is empty");
  return out;
}

// On failure the list stays empty and only error tells, so read error before searching the list.
MainlandList MainlandList::FromText(std::string_view text) {
  MainlandList m;
  base::Result<std::vector<netip::Prefix>> parsed = parseMainlandPrefixes(text);
  if (!parsed)
    m.error = parsed.error();
  else
    m.list = PrefixList(*parsed);
  return m;
}

std::string_view BundledMainlandText() {
  for (const auto& [path, bytes] : embedded::EmbeddedFiles())
    if (path == "mainland-ipv4.txt") return bytes;
  return {};
}

const MainlandList& BundledMainland() {
  static const MainlandList list = MainlandList::FromText(BundledMainlandText());
  return list;
}

Judgement CheckExitCountry(std::string_view exit_ip, const std::optional<Location>& location) {
  return CheckExitCountry(BundledMainland(), exit_ip, location);
}

Judgement CheckExitCountry(const MainlandList& mainland, std::string_view exit_ip,
                           const std::optional<Location>& location) {
  std::optional<netip::IPAddr> ip = PublicIPv4(exit_ip);
  if (!ip) return J(kUnknown, kNoExit);
  if (mainland.error) return J(kUnknown, kListBroken);
  if (mainland.list.Contains(*ip))
    return J(kFailed, "检测出口命中中国大陆 IP 网段，Tolv 禁止使用大陆出口，外网保持关闭");
  if (location && location->ip == ip->String()) {
    std::string code = base::AsciiUpper(base::TrimSpace(location->country_code));
    if (TwoLetters(code) && code != "ZZ" && code != "XX") {
      if (code == "CN") return J(kFailed, "检测出口位于中国大陆，Tolv 禁止使用大陆出口，外网保持关闭");
      return J(kPassed, "检测出口未命中大陆网段，国家或地区信息符合非大陆出口要求");
    }
  }
  return J(kUnknown, "无法确认出口国家或地区，外网保持关闭");
}

}  // namespace tolv::network::exitpolicy
