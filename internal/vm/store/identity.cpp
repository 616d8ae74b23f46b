#include "internal/vm/store/identity.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "internal/base/text.h"
#include "internal/platform/random.h"

namespace tolv::vm::store {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

bool ValidHostname(const std::string& h) {
  if (h.empty() || h.size() > 15 || !IsLetter(h.front())) return false;
  if (h.back() == '-') return false;
  for (char c : h) {
    if (!IsLetter(c) && !IsDigit(c) && c != '-') return false;
  }
  return true;
}

bool ValidUUID(const std::string& u) {
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (u[i] != '-') return false;
    } else if (!IsLowerHex(u[i])) {
      return false;
    }
  }
  return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
}

bool ValidMAC(const std::string& m) {
  if (m.size() != 17) return false;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i % 3 == 2) {
      if (m[i] != ':') return false;
    } else if (!IsLowerHex(m[i])) {
      return false;
    }
  }
  const int first = base::HexDigitValue(m[0]) * 16 + base::HexDigitValue(m[1]);
  return first % 4 == 2;
}

bool ValidSerial(const std::string& s) {
  if (s.empty()) return true;
  if (s.size() < 8 || s.size() > 24) return false;
  for (char c : s) {
    if (!IsDigit(c) && !(c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

constexpr std::string_view kSuffixChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// n characters, each uniform over kSuffixChars: bytes from 252 up are
// drawn again (252 is 7 times 36).
base::Result<std::string> Suffix(size_t n) {
  std::string out;
  while (out.size() < n) {
    uint8_t b = 0;
    if (base::Error err = platform::RandomBytes(&b, 1)) return base::Fail(err);
    if (b >= 252) continue;
    out.push_back(kSuffixChars[b % 36]);
  }
  return out;
}

std::string MAC(const uint8_t* b) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                b[5]);
  return buf;
}

base::Result<std::string> Hostname() {
  uint8_t b = 0;
  do {
    if (base::Error err = platform::RandomBytes(&b, 1)) return base::Fail(err);
  } while (b >= 254);  // 254 is 127 times 2
  auto suffix = Suffix(7);
  if (!suffix) return base::Fail(suffix.error());
  return std::string(b % 2 == 0 ? "DESKTOP-" : "LAPTOP-") + *suffix;
}

}  // namespace

base::Error Validate(const Identity* id) {
  if (id == nullptr || !ValidHostname(id->hostname) || !ValidUUID(id->uuid)) {
    return base::Error::New("invalid guest hostname or UUID");
  }
  if (!ValidMAC(id->mac_address) || !ValidMAC(id->gateway_mac_address)) {
    return base::Error::New("guest MAC must be a canonical locally administered unicast address");
  }
  if (id->mac_address == id->gateway_mac_address)
    return base::Error::New("guest and gateway MAC must differ");
  if (!ValidSerial(id->system_serial) || !ValidSerial(id->board_serial) ||
      !ValidSerial(id->chassis_serial)) {
    return base::Error::New("invalid guest hardware serial");
  }
  return {};
}

base::Result<Identity> NewIdentity() {
  Identity id;
  auto host = Hostname();
  if (!host) return base::Fail(base::Wrap(host.error(), "generate guest hostname"));
  id.hostname = *host;
  std::array<uint8_t, 28> b{};
  if (base::Error err = platform::RandomBytes(b.data(), b.size())) return base::Fail(err);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char uuid[37];
  std::snprintf(uuid, sizeof uuid,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  id.uuid = uuid;
  b[16] = (b[16] & 0xFC) | 0x02;
  id.mac_address = MAC(&b[16]);
  b[22] = (b[22] & 0xFC) | 0x02;
  id.gateway_mac_address = MAC(&b[22]);
  if (id.gateway_mac_address == id.mac_address) {
    b[27] ^= 0x01;
    b[22] = (b[22] & 0xFC) | 0x02;
    id.gateway_mac_address = MAC(&b[22]);
  }
  for (std::string* serial : {&id.system_serial, &id.board_serial, &id.chassis_serial}) {
    auto s = Suffix(12);
    if (!s) return base::Fail(s.error());
    *serial = *s;
  }
  return id;
}

}  // namespace tolv::vm::store
