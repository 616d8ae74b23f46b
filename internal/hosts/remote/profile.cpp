/*
 * Decides whether a remote host profile is acceptable and fills in its defaults. NormalizeProfile
 * runs the checks in a fixed order, trimming and defaulting first, and hands the optional CA key
 * text to ParseHostCAPublicKey. That function picks the Base64 field out of the line, decodes it
 * and lets ParseKeyBlob walk the SSH wire form with a WireReader, so a key counts as valid only
 * when its whole structure reads cleanly to the last byte. No state is kept between calls; the
 * views passed around point into the caller's text or the decoded blob, which must outlive them.
 */
#include "internal/hosts/remote/profile.h"

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <sys/un.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/random.h"
#include "internal/hosts/remote/text_util.h"

namespace tolv::hosts::remote {
namespace {

constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxUserBytes = 128;
constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxAlgorithmBytes = 128;
constexpr size_t kMaxCAKeyBytes = 8192;

// Profile and CA key refusals are built here, so they share one error code and differ only in the
// message.
base::Error Invalid(std::string message) {
  return Failure(std::string(kInvalidProfile), std::move(message));
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

void Trim(std::string& s) { s = std::string(base::TrimSpace(s)); }

bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  if (host.find(':') != std::string::npos) return ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// "^[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?$"
bool IsHostName(std::string_view host) {
  if (host.empty()) return false;
  auto edge = [](char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); };
  if (!edge(host.front()) || !edge(host.back())) return false;
  for (char c : host) {
    if (!edge(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool ValidHost(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  // IsHostName looks at single characters and would let a name such as "a..b" through, so empty
  // inner labels are refused here.
  if (host.find("..") != std::string::npos) return false;
  return IsIPAddress(host) || IsHostName(host);
}

// An absolute path on this computer.
bool IsLocalAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

// An absolute path on a remote system of the given platform.
bool IsRemoteAbsolutePath(std::string_view platform, std::string_view path) {
  if (platform == "windows") {
    if (path.size() < 3 || !IsAsciiLetter(path[0]) || path[1] != ':') return false;
    if (path[2] != '\\' && path[2] != '/') return false;
    // The search starts behind the drive's own colon, so a second one is refused: "C:\a" passes
    // and "C:\a:b" does not.
    return path.find(':', 2) == std::string_view::npos;
  }
  return !path.empty() && path.front() == '/';
}

bool ValidRemotePath(std::string_view platform, std::string_view path) {
  return path.size() <= kMaxPathBytes && !HasControl(path) && IsRemoteAbsolutePath(platform, path);
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (IsAsciiDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The length of the unpadded standard Base64 text once decoded; -1 when the
// text is not such a text.
int64_t RawBase64DecodedLen(std::string_view s) {
  // Each Base64 character carries 6 bits, so one left over after groups of four cannot make a
  // byte. Padding fails too, since Base64Value gives -1 for "=".
  if (s.size() % 4 == 1) return -1;
  for (char c : s) {
    if (Base64Value(c) < 0) return -1;
  }
  // Two left-over characters add one byte and three add two. For 43 characters that is 10 * 3 + 2
  // = 32, the size of a SHA-256 digest that ValidHostKey asks for.
  return static_cast<int64_t>(s.size() / 4 * 3 + (s.size() % 4 == 0 ? 0 : s.size() % 4 - 1));
}

bool ValidHostKey(const HostKey& key) {
  if (key.algorithm.empty() || key.algorithm.size() > kMaxAlgorithmBytes) return false;
  if (HasControl(key.algorithm)) return false;
  constexpr std::string_view kPrefix = "SHA256:";
  if (!key.fingerprint.starts_with(kPrefix)) return false;
  return RawBase64DecodedLen(std::string_view(key.fingerprint).substr(kPrefix.size())) == 32;
}

// ---- SSH public keys in wire form ------------------------------------------

class WireReader {
 public:
  explicit WireReader(std::string_view data) : rest_(data) {}

  bool String(std::string_view& out) {
    uint32_t n;
    // The length is compared with what remains before anything is cut, so a huge n cannot run past
    // the data. On failure the length itself may already be consumed, so a reader must be given up
    // after its first false.
    if (!U32(n) || rest_.size() < n) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  bool U32(uint32_t& out) {
    if (rest_.size() < 4) return false;
    out = 0;
    // The cast keeps bytes from 0x80 up from being sign-extended into the higher bits. The bytes
    // 00 00 01 02 give 258.
    for (int i = 0; i < 4; ++i) out = (out << 8) | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(4);
    return true;
  }
  // Skips the value without reporting it; callers only need the reader moved past it.
  bool U64() {
    if (rest_.size() < 8) return false;
    rest_.remove_prefix(8);
    return true;
  }
  // A positive multiple-precision integer; its big-endian bytes in out.
  bool PositiveMpint(std::string_view* out = nullptr) {
    std::string_view v;
    if (!String(v) || v.empty()) return false;
    // The sign bit is tested before leading zeros are dropped: 80 alone is negative, while 00 80
    // is the positive number 128. A value of zeros only ends up empty and is refused.
    if (static_cast<unsigned char>(v[0]) & 0x80) return false;
    while (!v.empty() && v.front() == 0) v.remove_prefix(1);
    if (out) *out = v;
    return !v.empty();
  }
  // Callers test this after the last field, so that trailing bytes make a key invalid.
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The curve name and point size of the ECDSA key types.
struct Curve {
  std::string_view name;
  size_t point_bytes;  // uncompressed: 0x04 and both coordinates
  int nid;
};

// The sizes are one marker byte plus two coordinates: 1 + 2 * 32 = 65, 1 + 2 * 48 = 97, and 1 + 2
// * 66 = 133, as 521 bits need 66 bytes.
std::optional<Curve> CurveOf(std::string_view type) {
  if (type == "ecdsa-sha2-nistp256" || type == "sk-ecdsa-sha2-nistp256@openssh.com")
    return Curve{"nistp256", 65, NID_X9_62_prime256v1};
  if (type == "ecdsa-sha2-nistp384") return Curve{"nistp384", 97, NID_secp384r1};
  if (type == "ecdsa-sha2-nistp521") return Curve{"nistp521", 133, NID_secp521r1};
  return std::nullopt;
}

// True when the uncompressed point lies on the named curve.
bool OnCurve(int nid, std::string_view point) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
  EC_POINT* p = group ? EC_POINT_new(group) : nullptr;
  bool ok = p != nullptr &&
            EC_POINT_oct2point(group, p, reinterpret_cast<const unsigned char*>(point.data()),
                               point.size(), nullptr) == 1 &&
            EC_POINT_is_on_curve(group, p, nullptr) == 1;
  // Both free functions accept null, so this also cleans up when the group or the point could not
  // be created.
  EC_POINT_free(p);
  EC_GROUP_free(group);
  return ok;
}

// Reads the fields of a plain key of the given type (everything after the
// type name). False for an unknown type or malformed fields.
bool ReadKeyFields(WireReader& r, std::string_view type) {
  if (type == "ssh-rsa") {
    // The public exponent: odd, at least 3 and at most 24 bits long.
    std::string_view e;
    // PositiveMpint has stripped leading zeros, so three bytes mean at most 24 bits and the sum
    // below fits in 32. The bytes 01 00 01 give 65537.
    if (!r.PositiveMpint(&e) || e.size() > 3) return false;
    uint32_t exponent = 0;
    for (char c : e) exponent = (exponent << 8) | static_cast<unsigned char>(c);
    // The modulus follows the exponent on the wire and is read last; it only has to be positive.
    return exponent >= 3 && exponent % 2 == 1 && r.PositiveMpint();
  }
  if (type == "ssh-dss") {
    return r.PositiveMpint() && r.PositiveMpint() && r.PositiveMpint() && r.PositiveMpint();
  }
  if (type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com") {
    std::string_view key;
    if (!r.String(key) || key.size() != 32) return false;
    std::string_view application;
    // The sk- form has one more string, the application. It must be consumed here, or the fields
    // after it would be read from the wrong place.
    return type == "ssh-ed25519" || r.String(application);
  }
  if (auto curve = CurveOf(type)) {
    std::string_view name, point;
    // The curve is named a second time inside the key and has to agree with the one the type
    // implies.
    if (!r.String(name) || name != curve->name) return false;
    // The size test comes before point[0], so an empty point is never indexed.
    if (!r.String(point) || point.size() != curve->point_bytes || point[0] != 0x04) return false;
    if (!OnCurve(curve->nid, point)) return false;
    std::string_view application;
    return !type.starts_with("sk-") || r.String(application);
  }
  return false;
}

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

enum class KeyKind { kInvalid, kPlain, kCertificate };

KeyKind ParseKeyBlob(std::string_view blob, std::string* type_out, int depth = 0) {
  WireReader r(blob);
  std::string_view type;
  if (!r.String(type)) return KeyKind::kInvalid;
  // The type is handed out before the rest is checked, so it may be set even when the result is
  // kInvalid.
  if (type_out) *type_out = std::string(type);
  if (type.ends_with(kCertSuffix)) {
    if (depth > 0) return KeyKind::kInvalid;  // a certificate signed by a certificate
    std::string_view base = type.substr(0, type.size() - kCertSuffix.size());
    std::string_view nonce, key_id, principals, critical, extensions, reserved, signer, signature;
    uint32_t cert_type;
    std::string_view inner_type = base;
    // The sk- certificate names drop the "@openssh.com" of their key type.
    std::string inner;
    if (base.starts_with("sk-")) {
      inner = std::string(base) + "@openssh.com";
      inner_type = inner;
    }
    // The calls must stay in wire order, since each one starts where the last stopped. Only the
    // layout is checked: serial number and validity times are skipped, and the signature is read
    // but not verified.
    if (!r.String(nonce) || !ReadKeyFields(r, inner_type) || !r.U64() || !r.U32(cert_type) ||
        !r.String(key_id) || !r.String(principals) || !r.U64() || !r.U64() || !r.String(critical) ||
        !r.String(extensions) || !r.String(reserved) || !r.String(signer) || !r.String(signature) ||
        !r.empty()) {
      return KeyKind::kInvalid;
    }
    // The signer is a complete key blob of its own. The raised depth makes a certificate in this
    // place invalid, which limits the recursion to one level.
    if (ParseKeyBlob(signer, nullptr, depth + 1) != KeyKind::kPlain) return KeyKind::kInvalid;
    return KeyKind::kCertificate;
  }
  if (!ReadKeyFields(r, type) || !r.empty()) return KeyKind::kInvalid;
  return KeyKind::kPlain;
}

// Splits text at runs of spaces and tabs.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    // Trailing blanks leave i equal to start, and this test keeps them from adding an empty field.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The key may be partly filled even when kind is kInvalid, so kind has to be looked at first.
struct ParsedKey {
  KeyKind kind = KeyKind::kInvalid;
  HostCAKey key;
};

// "<type> <base64> [comment]": the type name on the line is not trusted; the
// key's own type comes from inside the key.
ParsedKey ParseKeyFields(std::string_view base64) {
  ParsedKey out;
  auto blob = json::Base64Decode(base64);
  if (!blob || base64.find_first_of("\r\n") != std::string_view::npos) return out;
  out.key.blob.assign(blob->begin(), blob->end());
  out.kind = ParseKeyBlob(out.key.blob, &out.key.type);
  return out;
}

// One line of the authorized-keys format, options allowed before the key.
ParsedKey ParseAuthorizedKeyLine(std::string_view line) {
  std::vector<std::string_view> fields = Fields(line);
  if (fields.size() >= 2) {
    ParsedKey k = ParseKeyFields(fields[1]);
    // A certificate is returned as well, which lets the caller refuse it with its own message.
    // With options in front, as in "no-pty ssh-ed25519 <base64>", the second field is the type
    // name and the scan below takes over.
    if (k.kind != KeyKind::kInvalid) return k;
  }
  // An options field first: it runs to the first blank outside quotes.
  size_t i = 0;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    // An escaped quote inside a quoted option must not end it, otherwise a blank later in that
    // option would be taken for the end of the options.
    if (c == '\\' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      break;
    }
  }
  // Either a quote was never closed or no blank was found, so no key can follow the options.
  if (quoted || i >= line.size()) return {};
  fields = Fields(line.substr(i));
  if (fields.size() < 2) return {};
  return ParseKeyFields(fields[1]);
}

// One line of the known-hosts format with the "@cert-authority" marker:
// marker, host patterns, type, key and an optional comment.
ParsedKey ParseCertAuthorityLine(std::string_view line) {
  std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < 4 || fields[0] != "@cert-authority") return {};
  return ParseKeyFields(fields[3]);
}

}  // namespace

bool IsProfileID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !IsLowerHex(id[i])) return false;
  }
  return true;
}

bool ValidAgentSocket(std::string_view platform, std::string_view path) {
  if (path.empty() || HasControl(path)) return false;
  if (platform == "windows") {
    constexpr std::string_view kPipe = "\\\\.\\pipe\\";
    // The pipe prefix is 9 characters long, so the minimum of 10 leaves at least one for the name.
    if (path.size() < 10 || path.size() > 256) return false;
    for (size_t i = 0; i < kPipe.size(); ++i) {
      char c = path[i];
      // Only the prefix is compared without regard to case; path itself is not changed.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kPipe[i]) return false;
    }
    return path.find('/', kPipe.size()) == std::string_view::npos;
  }
  // A Unix-domain socket path must fit sun_path with its terminating zero.
  return path.front() == '/' && path.size() < sizeof(sockaddr_un{}.sun_path);
}

base::Result<std::string> NewID() { return platform::RandomUUID(); }

base::Result<HostCAKey> ParseHostCAPublicKey(std::string_view text) {
  std::string_view line = base::TrimSpace(text);
  if (line.empty() || line.size() > kMaxCAKeyBytes || HasControl(line)) {
    return base::Fail(Invalid("SSH 主机 CA 公钥无效"));
  }
  ParsedKey parsed = line.starts_with("@cert-authority ") ? ParseCertAuthorityLine(line)
                                                          : ParseAuthorizedKeyLine(line);
  if (parsed.kind == KeyKind::kInvalid) return base::Fail(Invalid("SSH 主机 CA 公钥格式无效"));
  if (parsed.kind == KeyKind::kCertificate)
    return base::Fail(Invalid("SSH 主机 CA 公钥不能是证书"));
  // A member of a local object is not moved implicitly on return, so without std::move the strings
  // would be copied.
  return std::move(parsed.key);
}

base::Error NormalizeProfile(HostProfile& p) {
  Trim(p.name);
  Trim(p.host);
  Trim(p.user);
  Trim(p.host_ca_public_key);
  // Defaults are set before the checks that depend on them: the platform chosen here later decides
  // which path rules apply to executable and config_path.
  if (p.platform.empty()) p.platform = "linux";
  if (p.platform != "linux" && p.platform != "windows") {
    return Invalid("远程主机系统需要选择 Linux 或 Windows");
  }
  if (p.port == 0) p.port = 22;
  if (p.executable.empty()) p.executable = "tolv";
  // An empty id is accepted, as a profile has none until it is saved.
  if (!p.id.empty() && !IsProfileID(p.id)) return Invalid("主机标识无效");
  if (p.name.empty() || p.name.size() > kMaxProfileNameBytes || HasControl(p.name)) {
    return Invalid("请填写有效的主机名称");
  }
  if (!ValidHost(p.host)) return Invalid("请填写主机名或 IP 地址");
  if (p.port < 1 || p.port > 65535 || p.user.empty() || p.user.size() > kMaxUserBytes ||
      HasControl(p.user)) {
    return Invalid("SSH 用户名或端口无效");
  }
  AuthConfig& auth = p.auth;
  if (auth.kind == "key_file" || auth.kind == "cert") {
    if (!IsLocalAbsolutePath(auth.identity_file) || HasControl(auth.identity_file)) {
      return Invalid("SSH 密钥文件需要使用本机绝对路径");
    }
    // With "cert" the certificate path is required; with "key_file" it is checked only when given.
    if ((auth.kind == "cert" || !auth.cert_file.empty()) &&
        (!IsLocalAbsolutePath(auth.cert_file) || HasControl(auth.cert_file))) {
      return Invalid("SSH 证书文件需要使用本机绝对路径");
    }
    auth.agent_socket.clear();
  } else if (auth.kind == "agent") {
    auth.identity_file.clear();
    auth.cert_file.clear();
    Trim(auth.agent_socket);
    if (!auth.agent_socket.empty() &&
        !ValidAgentSocket(platform::HostPlatform(), auth.agent_socket)) {
      return Invalid("SSH agent 需要填写本机命名管道，格式为 \\\\.\\pipe\\名称");
    }
  } else {
    return Invalid("请选择 SSH 密钥文件、证书或本机 SSH agent");
  }
  if (p.executable != "tolv" && !ValidRemotePath(p.platform, p.executable)) {
    return Invalid("云端 Tolv 程序需要使用绝对路径或 tolv");
  }
  if (!p.config_path.empty() && !ValidRemotePath(p.platform, p.config_path)) {
    return Invalid("云端配置文件需要使用绝对路径");
  }
  if (p.host_key && !ValidHostKey(*p.host_key)) return Invalid("SSH 主机密钥指纹无效");
  if (!p.host_ca_public_key.empty()) {
    // Parsing serves only as a check here: the decoded key is dropped and the profile keeps its
    // trimmed text, so whoever needs the key parses it again.
    if (auto ca = ParseHostCAPublicKey(p.host_ca_public_key); !ca) return ca.error();
  }
  return {};
}

}  // namespace tolv::hosts::remote
