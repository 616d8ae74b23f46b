// IP addresses and prefixes as values: parsing of the textual forms, the
// IPv4-mapped form, prefix containment and the text form back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::netip {

// An IP address: 4 bytes for IPv4, 16 for IPv6; empty when unset. No zone.
struct IPAddr {
  std::string bytes;

  bool Valid() const { return bytes.size() == 4 || bytes.size() == 16; }
  bool Is4() const { return bytes.size() == 4; }
  bool Is6() const { return bytes.size() == 16; }
  // True for a 16-byte address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped address; any other address as it is.
  IPAddr Unmap() const;
  // The address as a host-order number; only for IPv4.
  uint32_t V4() const;
  // "192.0.2.1", "2001:db8::1"; "invalid IP" when unset.
  std::string String() const;

  friend auto operator<=>(const IPAddr&, const IPAddr&) = default;
};

// The IPv4 address of a host-order number.
IPAddr FromV4(uint32_t v);

// Parses dotted-decimal IPv4 or IPv6 text; an IPv6 zone ("fe80::1%eth0") is
// allowed and dropped. IPv4-mapped IPv6 comes back as IPv4 when unmap is set.
std::optional<IPAddr> ParseIP(std::string_view s, bool unmap = true);

// An address prefix ("10.0.0.0/8"). The address keeps its family; a prefix
// of one family never contains an address of the other.
struct Prefix {
  IPAddr addr;
  int bits = 0;

  bool Contains(const IPAddr& ip) const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Neither unspecified, broadcast, loopback, multicast nor link-local
// (unicast or multicast).
bool IsGlobalUnicast(const IPAddr& ip);
// 127.0.0.0/8, 0.0.0.0, ::1 or :: (a mapped IPv4 address is IPv6 here).
bool IsLoopbackOrUnspecified(const IPAddr& ip);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or fc00::/7 (a mapped IPv4
// address is IPv6 here: unmap it first).
bool IsPrivate(const IPAddr& ip);

// Parses "address/bits" with bits within the family's width. The address
// keeps its written family (no unmapping).
std::optional<Prefix> ParsePrefix(std::string_view s);

}  // namespace tolv::netip
