/*
 * Keeps an address as raw network-order bytes whose count alone gives the family, so the functions
 * here look at the size before they read a byte. Text enters through inet_pton and leaves through
 * inet_ntop; ParsePrefix builds on ParseIP, and Contains compares the stored bytes directly. The
 * classifiers read IPv4 as one number through V4() and IPv6 byte by byte. The functions share no
 * mutable state.
 */
#include "internal/foundation/netip/netip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace tolv::netip {

namespace {
// The length is given because a view built from the literal alone would stop at the first zero
// byte and be empty.
constexpr std::string_view kMappedHead("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
}  // namespace

bool IPAddr::Is4In6() const {
  return Is6() && std::string_view(bytes).substr(0, 12) == kMappedHead;
}

IPAddr IPAddr::Unmap() const { return Is4In6() ? IPAddr{bytes.substr(12)} : *this; }

uint32_t IPAddr::V4() const {
  if (!Is4()) return 0;
  // Read as unsigned, since a char of 0x80 or more may be negative and would spoil the higher bits
  // when widened.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string IPAddr::String() const {
  if (!Valid()) return "invalid IP";
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(Is4() ? AF_INET : AF_INET6, bytes.data(), text, sizeof text))
    return "invalid IP";
  return text;
}

IPAddr FromV4(uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return IPAddr{b};
}

std::optional<IPAddr> ParseIP(std::string_view s, bool unmap) {
  std::string t(s);
  if (t.find(':') == std::string::npos) {
    in_addr a{};
    if (::inet_pton(AF_INET, t.c_str(), &a) != 1) return std::nullopt;
    return IPAddr{std::string(reinterpret_cast<const char*>(&a), 4)};
  }
  // The zone is cut off before inet_pton sees the text; a "%" with nothing after it is refused.
  if (size_t pct = t.find('%'); pct != std::string::npos) {
    if (pct + 1 == t.size()) return std::nullopt;
    t.resize(pct);
  }
  in6_addr a{};
  if (::inet_pton(AF_INET6, t.c_str(), &a) != 1) return std::nullopt;
  IPAddr ip{std::string(reinterpret_cast<const char*>(&a), 16)};
  return unmap ? ip.Unmap() : ip;
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (!addr.Valid() || ip.bytes.size() != addr.bytes.size()) return false;
  int width = static_cast<int>(addr.bytes.size()) * 8;
  // Keeps the byte index below within the address.
  if (bits < 0 || bits > width) return false;
  const auto* a = reinterpret_cast<const unsigned char*>(addr.bytes.data());
  const auto* b = reinterpret_cast<const unsigned char*>(ip.bytes.data());
  int full = bits / 8;
  for (int i = 0; i < full; ++i)
    if (a[i] != b[i]) return false;
  int rest = bits % 8;
  // Must come before a[full] is read: for an IPv4 /32, full is 4, past the last address byte.
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (a[full] & mask) == (b[full] & mask);
}

std::optional<Prefix> ParsePrefix(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view head = s.substr(0, slash);
  // ParseIP would drop a zone silently, so it is refused here first.
  if (head.find('%') != std::string_view::npos) return std::nullopt;
  std::optional<IPAddr> ip = ParseIP(head, false);
  if (!ip) return std::nullopt;
  std::string_view digits = s.substr(slash + 1);
  // One to three decimal digits cannot overflow an int or stop from_chars early, so its result
  // goes unchecked.
  if (digits.empty() || digits.size() > 3 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int bits = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (bits > static_cast<int>(ip->bytes.size()) * 8) return std::nullopt;
  return Prefix{*ip, bits};
}

bool IsGlobalUnicast(const IPAddr& ip) {
  if (ip.Is4()) {
    uint32_t v = ip.V4();
    return v != 0 && v != 0xffffffffu && (v >> 24) != 127 && (v >> 28) != 0xe &&
           (v >> 16) != 0xa9fe;
  }
  if (!ip.Is6()) return false;
  // Recurses once at most, as Unmap yields 4 bytes here.
  if (ip.Is4In6()) return IsGlobalUnicast(ip.Unmap());
  const auto* b = reinterpret_cast<const unsigned char*>(ip.bytes.data());
  bool zero = true;
  for (int i = 0; i < 15; ++i) zero = zero && b[i] == 0;
  if (zero && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if (b[0] == 0xff) return false;                         // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  return true;
}

bool IsLoopbackOrUnspecified(const IPAddr& ip) {
  if (ip.Is4()) {
    uint32_t v = ip.V4();
    return (v >> 24) == 127 || v == 0;
  }
  if (!ip.Is6()) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(ip.bytes.data());
  for (int i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 0 || b[15] == 1;
}

bool IsPrivate(const IPAddr& ip) {
  if (ip.Is4()) {
    uint32_t v = ip.V4();
    return (v >> 24) == 10 || (v >> 20) == 0xac1 || (v >> 16) == 0xc0a8;
  }
  // Masking the lowest bit lets both 0xfc and 0xfd match, which is the /7.
  return ip.Is6() && (static_cast<unsigned char>(ip.bytes[0]) & 0xfe) == 0xfc;
}

}  // namespace tolv::netip
