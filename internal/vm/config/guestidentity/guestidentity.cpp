#include "internal/vm/config/guestidentity/guestidentity.h"

#include <mutex>
#include <set>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/random.h"

namespace tolv::vm::config::guestidentity {
namespace embedded {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace embedded

namespace {

constexpr std::string_view kSuffixAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool LowerHex(char c) { return Digit(c) || (c >= 'a' && c <= 'f'); }

// ^[A-Za-z](?:[A-Za-z0-9-]{0,13}[A-Za-z0-9])?$
bool HostnameOK(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  if (!Upper(s[0]) && !Lower(s[0])) return false;
  for (char c : s) {
    if (!Upper(c) && !Lower(c) && !Digit(c) && c != '-') return false;
  }
  return s.back() != '-';
}

// ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$
bool UUIDOK(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!LowerHex(s[i])) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// A MAC text that is six lower-case octets joined by ":" (the canonical
// form of a parsed address equals only such a text) whose first octet is
// locally administered and unicast.
bool MACOK(std::string_view s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i % 3 == 2) {
      if (s[i] != ':') return false;
    } else if (!LowerHex(s[i])) {
      return false;
    }
  }
  int first = base::HexDigitValue(s[0]) * 16 + base::HexDigitValue(s[1]);
  return first % 4 == 2;
}

// ^[A-Z0-9]{8,24}$
bool SerialOK(std::string_view s) {
  if (s.size() < 8 || s.size() > 24) return false;
  for (char c : s) {
    if (!Upper(c) && !Digit(c)) return false;
  }
  return true;
}

// ^[A-Z][A-Z0-9]{1,6}$
bool PrefixOK(std::string_view s) {
  if (s.size() < 2 || s.size() > 7 || !Upper(s[0])) return false;
  for (char c : s) {
    if (!Upper(c) && !Digit(c)) return false;
  }
  return true;
}

bool ModelOK(std::string_view m) {
  if (m.empty() || m.size() > 256) return false;
  if (base::TrimSpace(m).size() != m.size()) return false;
  for (size_t i = 0; i < m.size();) {
    size_t len;
    int32_t r = base::DecodeRune(m, i, &len);
    i += len;
    if (r >= 0 && (r <= 0x1F || (r >= 0x7F && r <= 0x9F))) return false;
  }
  return true;
}

std::string Hex(const uint8_t* b, size_t n) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), n));
}

std::string MACText(const uint8_t* b) {
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i) out += ':';
    out += Hex(b + i, 1);
  }
  return out;
}

// One CSV record of RFC 4180: fields separated by ",", a field in double
// quotes may hold commas, quotes (doubled) and line ends. Empty lines are
// skipped. Answers false at the end of the input, an error for a malformed
// record.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : s_(text) {}

  base::Result<bool> Next(std::vector<std::string>& fields) {
    fields.clear();
    while (pos_ < s_.size() && (s_[pos_] == '\n' || (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n'))) {
      pos_ += s_[pos_] == '\r' ? 2 : 1;
    }
    if (pos_ >= s_.size()) return false;
    std::string field;
    while (true) {
      if (pos_ < s_.size() && s_[pos_] == '"') {
        ++pos_;
        while (true) {
          if (pos_ >= s_.size()) return base::Fail("extraneous or missing \" in quoted-field");
          char c = s_[pos_++];
          if (c == '"') {
            if (pos_ < s_.size() && s_[pos_] == '"') {
              field += '"';
              ++pos_;
              continue;
            }
            break;
          }
          field += c;
        }
        if (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '\n' && s_[pos_] != '\r') {
          return base::Fail("extraneous or missing \" in quoted-field");
        }
      } else {
        while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '\n') {
          if (s_[pos_] == '"') return base::Fail("bare \" in non-quoted-field");
          if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') break;
          field += s_[pos_++];
        }
      }
      fields.push_back(std::move(field));
      field.clear();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
      return true;
    }
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

const base::Result<HardwareCatalog>& ProcessCatalog() {
  static const base::Result<HardwareCatalog> catalog = ParseHardwareCatalog(EmbeddedCatalogText());
  return catalog;
}

class KernelRandom : public RandomSource {
 public:
  base::Error Read(std::span<uint8_t> buf) override { return platform::RandomBytes(buf.data(), buf.size()); }
};

}  // namespace

std::string_view EmbeddedCatalogText() {
  for (const auto& [path, bytes] : embedded::EmbeddedFiles()) {
    if (path == "hardware.csv") return bytes;
  }
  return {};
}

base::Result<HardwareCatalog> ParseHardwareCatalog(std::string_view text) {
  CsvReader reader(text);
  std::vector<std::string> f;
  auto first = reader.Next(f);
  if (!first || !*first || f.size() != 4 || f[0] != "kind" || f[1] != "vendor" || f[2] != "model" ||
      f[3] != "prefix") {
    return base::Fail("invalid hardware catalog header");
  }
  HardwareCatalog catalog;
  std::set<std::string> seen;
  while (true) {
    auto more = reader.Next(f);
    if (!more || (*more && f.size() != 4)) return base::Fail("invalid hardware catalog row");
    if (!*more) break;
    HardwareProfile p{f[0], f[1], f[2], f[3]};
    if (!PrefixOK(p.prefix) || !ModelOK(p.model)) return base::Fail("invalid hardware model or hostname prefix");
    if (p.vendor != "Dell" && p.vendor != "HP" && p.vendor != "Lenovo" && p.vendor != "ASRock") {
      return base::Fail("unknown hardware catalog vendor");
    }
    std::string key = p.kind + '\0' + p.vendor + '\0' + p.model;
    if (!seen.insert(key).second) return base::Fail("duplicate hardware catalog model");
    if (p.kind == "desktop" || p.kind == "laptop" || p.kind == "workstation") {
      catalog.computers.push_back(std::move(p));
    } else if (p.kind == "motherboard") {
      catalog.motherboards.push_back(std::move(p));
    } else {
      return base::Fail("unknown hardware catalog kind");
    }
  }
  if (catalog.computers.empty() || catalog.motherboards.empty()) {
    return base::Fail("hardware catalog is missing a required model group");
  }
  return catalog;
}

RandomSource& SystemRandom() {
  static KernelRandom random;
  return random;
}

base::Result<int64_t> RandomIndex(RandomSource& random, int64_t n) {
  if (n <= 0) return base::Fail("empty hostname choice");
  uint64_t max = static_cast<uint64_t>(n) - 1;
  if (max == 0) return 0;
  int bit_len = 64 - __builtin_clzll(max);
  size_t k = static_cast<size_t>((bit_len + 7) / 8);
  int b = bit_len % 8;
  if (b == 0) b = 8;
  uint8_t bytes[8];
  while (true) {
    if (base::Error err = random.Read(std::span<uint8_t>(bytes, k))) return base::Fail(err);
    bytes[0] &= static_cast<uint8_t>((1u << b) - 1);
    uint64_t v = 0;
    for (size_t i = 0; i < k; ++i) v = (v << 8) | bytes[i];
    if (v < static_cast<uint64_t>(n)) return static_cast<int64_t>(v);
  }
}

base::Result<std::string> RandomHostnameSuffix(RandomSource& random, size_t n) {
  std::string out;
  while (out.size() < n) {
    uint8_t b;
    if (base::Error err = random.Read(std::span<uint8_t>(&b, 1))) return base::Fail(err);
    if (b >= 252) continue;
    out += kSuffixAlphabet[b % 36];
  }
  return out;
}

base::Result<std::string> GenerateHostname(RandomSource& random, const base::Result<HardwareCatalog>& catalog) {
  if (!catalog) return base::Fail(catalog.error());
  auto k = RandomIndex(random, 5);
  if (!k) return base::Fail(k.error());
  if (*k < 2) {
    auto suffix = RandomHostnameSuffix(random, 7);
    if (!suffix) return base::Fail(suffix.error());
    return std::string(*k == 0 ? "DESKTOP" : "LAPTOP") + "-" + *suffix;
  }
  const auto& list = *k == 4 ? catalog->motherboards : catalog->computers;
  auto index = RandomIndex(random, static_cast<int64_t>(list.size()));
  if (!index) return base::Fail(index.error());
  auto j = RandomIndex(random, 2);
  if (!j) return base::Fail(j.error());
  auto suffix = RandomHostnameSuffix(random, 6 + static_cast<size_t>(*j));
  if (!suffix) return base::Fail(suffix.error());
  std::string name = list[static_cast<size_t>(*index)].prefix + "-" + *suffix;
  auto c = RandomIndex(random, 2);
  if (!c) return base::Fail(c.error());
  if (*c == 1) name = base::AsciiLower(name);
  if (!HostnameOK(name)) return base::Fail("generated hostname exceeds portable naming rules");
  return name;
}

base::Result<Identity> GenerateWith(RandomSource& random, const base::Result<HardwareCatalog>& catalog) {
  Identity id;
  auto hostname = GenerateHostname(random, catalog);
  if (!hostname) return base::Fail(base::Wrap(hostname.error(), "generate guest hostname"));
  id.hostname = std::move(*hostname);
  uint8_t b[28];
  if (base::Error err = random.Read(std::span<uint8_t>(b, sizeof b))) return base::Fail(err);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  id.uuid = Hex(b, 4) + "-" + Hex(b + 4, 2) + "-" + Hex(b + 6, 2) + "-" + Hex(b + 8, 2) + "-" + Hex(b + 10, 6);
  b[16] = static_cast<uint8_t>((b[16] & 0xFC) | 0x02);
  id.mac_address = MACText(b + 16);
  b[22] = static_cast<uint8_t>((b[22] & 0xFC) | 0x02);
  id.gateway_mac_address = MACText(b + 22);
  if (id.gateway_mac_address == id.mac_address) {
    b[27] ^= 0x01;
    b[22] = static_cast<uint8_t>((b[22] & 0xFC) | 0x02);
    id.gateway_mac_address = MACText(b + 22);
  }
  for (std::string* serial : {&id.system_serial, &id.board_serial, &id.chassis_serial}) {
    auto s = RandomHostnameSuffix(random, 12);
    if (!s) return base::Fail(s.error());
    *serial = std::move(*s);
  }
  return id;
}

base::Result<Identity> Generate(RandomSource& random) { return GenerateWith(random, ProcessCatalog()); }

base::Result<Identity> New() { return Generate(SystemRandom()); }

base::Error Identity::Validate(const Identity* id) {
  if (id == nullptr || !HostnameOK(id->hostname) || !UUIDOK(id->uuid)) {
    return base::Error::New("invalid guest hostname or UUID");
  }
  if (!MACOK(id->mac_address) || !MACOK(id->gateway_mac_address)) {
    return base::Error::New("guest MAC must be a canonical locally administered unicast address");
  }
  if (id->mac_address == id->gateway_mac_address) return base::Error::New("guest and gateway MAC must differ");
  for (const std::string* s : {&id->system_serial, &id->board_serial, &id->chassis_serial}) {
    if (!s->empty() && !SerialOK(*s)) return base::Error::New("invalid guest hardware serial");
  }
  return {};
}

std::string Identity::MachineID() const {
  std::string out;
  for (char c : uuid) {
    if (c != '-') out += c;
  }
  return out;
}

}  // namespace tolv::vm::config::guestidentity
