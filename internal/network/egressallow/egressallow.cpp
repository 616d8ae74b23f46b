#include "internal/network/egressallow/egressallow.h"

#include <array>

#include "internal/foundation/base/text.h"

namespace tolv::network::egressallow {

namespace {

using netip::IPAddr;
using netip::ParsePrefix;
using netip::Prefix;

std::vector<Prefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<Prefix> out;
  for (const char* t : texts) out.push_back(*ParsePrefix(t));
  return out;
}

// Loopback, private, link-local, multicast and unspecified.
const std::vector<Prefix>& ClassRanges() {
  static const std::vector<Prefix> ranges = Prefixes({
      "127.0.0.0/8", "::1/128",                                     // loopback
      "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",  // private
      "169.254.0.0/16", "fe80::/10",                                // link-local unicast
      "224.0.0.0/4", "ff00::/8",  // multicast, link- and interface-local included
      "0.0.0.0/32", "::/128",     // unspecified
  });
  return ranges;
}

// The special-purpose ranges.
const std::vector<Prefix>& InternalRanges() {
  static const std::vector<Prefix> ranges = Prefixes({
      "0.0.0.0/8",        // this network (source addresses only)
      "100.64.0.0/10",    // shared address space (carrier-grade NAT)
      "192.0.0.0/24",     // IETF protocol assignments
      "192.0.2.0/24",     // documentation (TEST-NET-1)
      "198.18.0.0/15",    // network benchmarking
      "198.51.100.0/24",  // documentation (TEST-NET-2)
      "203.0.113.0/24",   // documentation (TEST-NET-3)
      "240.0.0.0/4",      // reserved, with the limited broadcast address
      "::/96",            // IPv4-compatible IPv6
      "100::/64",         // discard-only
      "2001:db8::/32",    // documentation
      "fec0::/10",        // site-local
      "64:ff9b:1::/48",   // local-use IPv4/IPv6 translation
  });
  return ranges;
}

bool InAny(const std::vector<Prefix>& ranges, const IPAddr& ip) {
  for (const Prefix& p : ranges)
    if (p.Contains(ip)) return true;
  return false;
}

IPAddr V4At(const IPAddr& ip, size_t offset, bool complement) {
  std::string b = ip.bytes.substr(offset, 4);
  if (complement)
    for (char& c : b) c = static_cast<char>(~static_cast<unsigned char>(c));
  return IPAddr{b};
}

std::string NormalName(std::string_view name) {
  std::string_view t = base::TrimSpace(name);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return base::AsciiLower(t);
}

}  // namespace

bool Internal(const IPAddr& raw) {
  IPAddr ip = raw.Unmap();
  if (!ip.Valid()) return true;
  if (InAny(ClassRanges(), ip) || InAny(InternalRanges(), ip)) return true;
  if (ip.Is4()) return false;
  static const Prefix nat64 = *ParsePrefix("64:ff9b::/96");
  static const Prefix six_to_four = *ParsePrefix("2002::/16");
  static const Prefix teredo = *ParsePrefix("2001::/32");
  if (nat64.Contains(ip)) return Internal(V4At(ip, 12, false));
  if (six_to_four.Contains(ip)) return Internal(V4At(ip, 2, false));
  if (teredo.Contains(ip)) return Internal(V4At(ip, 4, false)) || Internal(V4At(ip, 12, true));
  return false;
}

bool OffHost(const IPAddr& raw, const InterfaceAddrsFunc& interfaces) {
  if (!interfaces) return false;
  base::Result<std::vector<platform::InterfaceAddress>> list = interfaces();
  if (!list || list->empty()) return false;
  IPAddr ip = raw.Unmap();
  for (const platform::InterfaceAddress& e : *list) {
    if ((e.address.size() != 4 && e.address.size() != 16) || e.mask.size() != e.address.size())
      return false;
    if (IPAddr{e.address}.Unmap() == ip) return false;
  }
  return true;
}

bool Policy::Allows(std::string_view network, const IPAddr& raw, uint16_t port,
                    const InterfaceAddrsFunc& interfaces) const {
  if (open_) return true;
  if (!raw.Valid() || (network != "tcp" && network != "udp")) return false;
  IPAddr ip = raw.Unmap();
  for (const Rule& r : allow_)
    if (r.net.Contains(ip) && (r.port == 0 || r.port == port)) return true;
  if (Internal(ip) || !OffHost(ip, interfaces)) return false;
  if (domains_.empty()) return true;
  Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = answered_.find(ip);
  return it != answered_.end() && now < it->second;
}

void Policy::Answered(std::string_view name, const std::vector<IPAddr>& addrs,
                      std::chrono::seconds ttl) {
  if (!Name(name) || ttl.count() <= 0) return;
  Clock::time_point until = now_() + ttl;
  std::lock_guard lock(mu_);
  for (const IPAddr& a : addrs) {
    if (!a.Valid()) continue;
    Clock::time_point& t = answered_[a.Unmap()];
    if (t < until) t = until;
  }
}

bool Policy::Name(std::string_view name) const {
  std::string n = NormalName(name);
  if (n.empty()) return false;
  for (const std::string& d : domains_) {
    std::string want = NormalName(d);
    if (want.empty()) continue;
    if (n == want ||
        (n.size() > want.size() && n.ends_with(want) && n[n.size() - want.size() - 1] == '.'))
      return true;
  }
  return false;
}

}  // namespace tolv::network::egressallow
