#include "shell/src/cloud_workspace/ssh_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <memory>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/ssh/auth.h"
#include "internal/foundation/ssh/wire.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kBeginMarker = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEndMarker = "-----END OPENSSH PRIVATE KEY-----\n";
constexpr size_t kBase64LineLength = 70;

// The Ed25519 public key of a seed, or nothing when OpenSSL refuses.
std::optional<std::array<unsigned char, 32>> PublicKeyOf(
    const std::array<unsigned char, 32>& seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
      &EVP_PKEY_free);
  if (!key) return std::nullopt;
  std::array<unsigned char, 32> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return std::nullopt;
  }
  return pub;
}

std::string_view AsText(const unsigned char* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// Whole JSON numbers that fit a signed 64-bit value; a number written with
// a fraction or an exponent is not whole.
std::optional<int64_t> WholeInt64(const Json& value) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

// A port: a whole number from 0 to 65535; 0 (not known) otherwise.
uint16_t PortOr0(const Json* value) {
  if (value == nullptr) return 0;
  auto n = WholeInt64(*value);
  return n && *n >= 0 && *n <= 65535 ? static_cast<uint16_t>(*n) : 0;
}

const Json* Member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The member's text trimmed when it is a string; empty otherwise.
std::string TrimmedText(const Json& obj, const char* name) {
  const Json* v = Member(obj, name);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
}

// A signed decimal whole number, the whole text.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

AuthorizedCall AuthorizedCallOf(CloudSessionEnv env) {
  return [env = std::move(env)](HttpMethod method, std::string_view path,
                                const Json& body) -> TextResult<AuthorizedReply> {
    auto r = AuthorizedControlPlaneCall(env, path, {}, body, method);
    if (!r) return TextError(std::move(r.error().message));
    return std::move(*r);
  };
}

WorkspaceKeyPair::~WorkspaceKeyPair() { ssh::Wipe(private_key_text); }

TextResult<WorkspaceKeyPair> KeyPairFromSeed(const std::array<unsigned char, 32>& seed,
                                             uint32_t check) {
  auto pub = PublicKeyOf(seed);
  if (!pub) return TextError(std::string(kKeyPairFailedText));
  const std::string_view pub_bytes = AsText(pub->data(), pub->size());

  std::string blob;
  ssh::PutString(blob, kKeyType);
  ssh::PutString(blob, pub_bytes);

  // Seed followed by public key: OpenSSH's 64-byte Ed25519 private key.
  std::string secret;
  crypto::WipeOnExit wipe_secret{secret};
  secret.reserve(64);
  secret.append(AsText(seed.data(), seed.size()));
  secret.append(pub_bytes);

  std::string section;
  crypto::WipeOnExit wipe_section{section};
  ssh::PutU32(section, check);
  ssh::PutU32(section, check);
  ssh::PutString(section, kKeyType);
  ssh::PutString(section, pub_bytes);
  ssh::PutString(section, secret);
  ssh::PutString(section, kWorkspaceKeyComment);
  for (unsigned char pad = 1; section.size() % 8 != 0; ++pad) {
    section.push_back(static_cast<char>(pad));
  }

  std::string whole;
  crypto::WipeOnExit wipe_whole{whole};
  whole.append("openssh-key-v1");
  whole.push_back('\0');
  ssh::PutString(whole, "none");  // cipher
  ssh::PutString(whole, "none");  // key derivation
  ssh::PutString(whole, "");      // key derivation options
  ssh::PutU32(whole, 1);          // one key
  ssh::PutString(whole, blob);
  ssh::PutString(whole, section);

  std::string encoded = ssh::Base64Encode(whole);
  crypto::WipeOnExit wipe_encoded{encoded};
  WorkspaceKeyPair pair;
  std::string& text = pair.private_key_text;
  text.reserve(kBeginMarker.size() + kEndMarker.size() + encoded.size() +
               encoded.size() / kBase64LineLength + 1);
  text.append(kBeginMarker);
  for (size_t at = 0; at < encoded.size(); at += kBase64LineLength) {
    text.append(std::string_view(encoded).substr(at, kBase64LineLength));
    text.push_back('\n');
  }
  text.append(kEndMarker);

  pair.public_key_line.append(kKeyType);
  pair.public_key_line.push_back(' ');
  pair.public_key_line.append(ssh::Base64Encode(blob));
  pair.public_key_line.push_back(' ');
  pair.public_key_line.append(kWorkspaceKeyComment);
  return pair;
}

TextResult<WorkspaceKeyPair> MakeWorkspaceKeyPair() {
  std::array<unsigned char, 32> seed{};
  uint32_t check = 0;
  TextResult<WorkspaceKeyPair> out = TextError(std::string(kKeyPairFailedText));
  if (!platform::RandomBytes(seed.data(), seed.size()) &&
      !platform::RandomBytes(&check, sizeof check)) {
    out = KeyPairFromSeed(seed, check);
  }
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

SshReuse DecideSshReuse(const CloudWorkspaceSession& session, int64_t now) {
  const bool has_private = !base::TrimSpace(session.ssh_private_key_pem).empty();
  const std::string_view pub = base::TrimSpace(session.ssh_public_key);
  if (has_private && pub.size() >= kKeyType.size() && pub.starts_with(kKeyType) &&
      session.ssh_cert_valid_before > 0 && !base::TrimSpace(session.ssh_certificate).empty() &&
      SaturatingAdd(now, kCertReuseMargin) < session.ssh_cert_valid_before) {
    return SshReuse::kAll;
  }
  if (has_private && pub.size() >= kKeyType.size() + 1 && pub.starts_with(kKeyType) &&
      pub[kKeyType.size()] == ' ') {
    return SshReuse::kKeyPair;
  }
  return SshReuse::kNothing;
}

std::optional<int64_t> ParseRfc3339Seconds(std::string_view s) {
  // 2026-12-17T20:14:16[.fraction](Z|+hh:mm|-hh:mm)
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  size_t i = 19;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // A leap second (60) is allowed and counts as the next second.
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + sec - offset;
}

std::optional<int64_t> ReadValidBefore(const Json& value) {
  if (value.is_number()) return WholeInt64(value);
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = base::TrimSpace(value.get_ref<const std::string&>());
  if (auto t = ParseRfc3339Seconds(text)) return t;
  return ParseDecimal(text);
}

TextResult<SshCredentials> ReadCertificateReply(const Json& reply, int64_t now) {
  SshCredentials out;
  out.ssh_certificate = TrimmedText(reply, "certificate");
  if (out.ssh_certificate.empty()) return TextError(std::string(kNoCertificateText));

  int64_t lifetime = kDefaultCertLifetime;
  if (const Json* ttl = Member(reply, "ttl_seconds")) {
    if (auto n = WholeInt64(*ttl)) lifetime = *n;
  }
  std::optional<int64_t> valid_before;
  if (const Json* vb = Member(reply, "valid_before")) valid_before = ReadValidBefore(*vb);
  out.ssh_cert_valid_before = valid_before ? *valid_before : SaturatingAdd(now, lifetime);

  out.ssh_ca_public_key = TrimmedText(reply, "ca_public_key");
  out.ssh_host_ca_public_key = TrimmedText(reply, "host_ca_public_key");
  const Json* endpoint = Member(reply, "ssh_endpoint");
  if (endpoint != nullptr && endpoint->is_object()) {
    out.ssh_host = TrimmedText(*endpoint, "host");
    out.ssh_port = PortOr0(Member(*endpoint, "port"));
    out.ssh_tolv_port = PortOr0(Member(*endpoint, "tolv_port"));
    out.ssh_user = TrimmedText(*endpoint, "user");
    const Json* host_key = Member(*endpoint, "host_key");
    if (host_key != nullptr && host_key->is_object()) {
      out.ssh_host_key_algorithm = TrimmedText(*host_key, "algorithm");
      out.ssh_host_key_fingerprint = TrimmedText(*host_key, "fingerprint");
    }
  }
  return out;
}

TextResult<CloudWorkspaceSession> EnsureSshCredentials(CredentialStore& store,
                                                       const CloudWorkspaceSession& loaded,
                                                       const AuthorizedCall& call,
                                                       const UnixClock& clock) {
  std::string private_key;
  crypto::WipeOnExit wipe_private_key{private_key};
  std::string public_key;
  switch (DecideSshReuse(loaded, clock())) {
    case SshReuse::kAll:
      return loaded;
    case SshReuse::kKeyPair:
      private_key = loaded.ssh_private_key_pem;
      public_key = loaded.ssh_public_key;
      break;
    case SshReuse::kNothing: {
      auto made = MakeWorkspaceKeyPair();
      if (!made) return TextError(made.error());
      private_key = std::move(made->private_key_text);
      public_key = std::move(made->public_key_line);
      break;
    }
  }

  Json body = Json::object();
  body["public_key"] = public_key;
  auto reply = call(HttpMethod::kPost, kSshCertRoute, body);
  if (!reply) return TextError(reply.error());
  auto credentials = ReadCertificateReply(reply->value, clock());
  if (!credentials) return TextError(credentials.error());
  credentials->ssh_private_key_pem = private_key;
  credentials->ssh_public_key = std::move(public_key);
  auto saved = SaveSshCredentials(store, reply->session.session_generation, *credentials);
  ssh::Wipe(credentials->ssh_private_key_pem);
  return saved;
}

}  // namespace tolv::shell
