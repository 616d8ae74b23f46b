#include "shell/src/cloud_workspace/ssh_keys.h"

#include <time.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/ssh/auth.h"
#include "internal/foundation/ssh/wire.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;
using platform::testing::ScopedEnv;
using platform::testing::TempDirTest;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The base64 body of a private key text, its lines and the decoded bytes.
struct Armoured {
  std::vector<std::string> lines;
  std::string decoded;
};
Armoured Unarmour(const std::string& text) {
  Armoured a;
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_TRUE(text.starts_with(begin));
  EXPECT_TRUE(text.ends_with(end));
  std::string body = text.substr(begin.size(), text.size() - begin.size() - end.size());
  std::string joined;
  for (size_t at = 0; at < body.size();) {
    size_t nl = body.find('\n', at);
    EXPECT_NE(nl, std::string::npos);
    if (nl == std::string::npos) break;
    a.lines.push_back(body.substr(at, nl - at));
    joined += a.lines.back();
    at = nl + 1;
  }
  auto decoded = ssh::Base64Decode(joined);
  EXPECT_TRUE(decoded.has_value());
  if (decoded) a.decoded = *decoded;
  return a;
}

std::array<unsigned char, 32> SeedFromHex(std::string_view hex) {
  std::array<unsigned char, 32> seed{};
  for (size_t i = 0; i < 32; ++i) {
    seed[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return seed;
}

class KeyFile : public TempDirTest {};

// The key file as ssh-keygen and libssh read it, with its layout checked
// byte by byte: a known seed (whose public key is a published Ed25519 test
// vector) and a random one.
TEST_F(KeyFile, ReadsBackAsTheSameKeyInOpenSshsFormat) {
  const auto vector_seed =
      SeedFromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto known = KeyPairFromSeed(vector_seed, 0x01020304);
  ASSERT_TRUE(known.has_value());
  auto made = MakeWorkspaceKeyPair();
  ASSERT_TRUE(made.has_value());
  auto other = MakeWorkspaceKeyPair();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(made->public_key_line, other->public_key_line);

  for (const WorkspaceKeyPair* pair : {&*known, &*made}) {
    // The public key line: type, blob, comment.
    auto parsed = ssh::ParseAuthorizedKey(pair->public_key_line);
    ASSERT_TRUE(parsed.has_value()) << pair->public_key_line;
    EXPECT_EQ(parsed->type, "ssh-ed25519");
    EXPECT_EQ(parsed->comment, "quillbox-cloud-workspace");
    EXPECT_EQ(pair->public_key_line,
              "ssh-ed25519 " + ssh::Base64Encode(parsed->blob) + " quillbox-cloud-workspace");

    // ssh-keygen derives the same public key line from the file.
    const std::string path = Path("id_ed25519");
    platform::testing::WriteFile(path, pair->private_key_text, 0600);
    proc::Command cmd;
    cmd.name = "ssh-keygen";
    cmd.args = {"-y", "-f", path};
    cmd.in = proc::Input::Null();
    auto out = proc::Run(base::Context::Background(), std::move(cmd));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->out, pair->public_key_line + "\n");

    // libssh reads it too.
    auto key = ssh::PrivateKey::Parse(pair->private_key_text, "");
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ((*key)->public_blob(), parsed->blob);

    // Armour: lines of 70 base64 characters, the last one shorter or equal,
    // one final line feed after the end marker.
    Armoured a = Unarmour(pair->private_key_text);
    ASSERT_GE(a.lines.size(), 2u);
    for (size_t i = 0; i + 1 < a.lines.size(); ++i) EXPECT_EQ(a.lines[i].size(), 70u) << i;
    EXPECT_GT(a.lines.back().size(), 0u);
    EXPECT_LE(a.lines.back().size(), 70u);
    EXPECT_FALSE(pair->private_key_text.ends_with("\n\n"));

    // The container: no cipher, one key, the public blob, then the private
    // section padded 1, 2, 3, ... to a multiple of 8.
    const std::string magic("openssh-key-v1\0", 15);
    ASSERT_TRUE(a.decoded.starts_with(magic));
    ssh::WireReader r(std::string_view(a.decoded).substr(magic.size()));
    EXPECT_EQ(r.String(), "none");
    EXPECT_EQ(r.String(), "none");
    EXPECT_EQ(r.String(), "");
    EXPECT_EQ(r.U32(), 1u);
    EXPECT_EQ(r.String(), parsed->blob);
    auto section = r.String();
    ASSERT_TRUE(section.has_value());
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(section->size() % 8, 0u);
    ssh::WireReader p(*section);
    auto check1 = p.U32();
    EXPECT_EQ(check1, p.U32());
    EXPECT_EQ(p.String(), "ssh-ed25519");
    auto pub = p.String();
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(pub->size(), 32u);
    EXPECT_EQ(parsed->blob.substr(parsed->blob.size() - 32), *pub);
    auto secret = p.String();
    ASSERT_TRUE(secret.has_value());
    ASSERT_EQ(secret->size(), 64u);
    EXPECT_EQ(secret->substr(32), *pub);
    EXPECT_EQ(p.String(), "quillbox-cloud-workspace");
    std::string_view padding = p.rest();
    EXPECT_LT(padding.size(), 8u);
    for (size_t i = 0; i < padding.size(); ++i) {
      EXPECT_EQ(static_cast<unsigned char>(padding[i]), i + 1);
    }
    if (pair == &*known) {
      EXPECT_EQ(check1, 0x01020304u);
      EXPECT_EQ(base::HexEncode(*pub),
                "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
      EXPECT_EQ(secret->substr(0, 32),
                std::string_view(reinterpret_cast<const char*>(vector_seed.data()), 32));
    }
  }
}

TEST(SshReuse, Bounds) {
  const int64_t now = 1'800'000'000;
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string private_key, public_key, certificate;
    int64_t valid_before;
    int64_t now;
    SshReuse want;
  };
  const std::string pub = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA c";
  const Case cases[] = {
      {"six hours and one second left", key, pub, "cert", now + 21601, now, SshReuse::kAll},
      {"exactly six hours left", key, pub, "cert", now + 21600, now, SshReuse::kKeyPair},
      {"expired", key, pub, "cert", now - 1, now, SshReuse::kKeyPair},
      {"no validity end", key, pub, "cert", 0, now, SshReuse::kKeyPair},
      {"negative validity end", key, pub, "cert", -1, -100000, SshReuse::kKeyPair},
      {"blank certificate", key, pub, " \n", now + 86400, now, SshReuse::kKeyPair},
      {"blank private key", " \n\t", pub, "cert", now + 86400, now, SshReuse::kNothing},
      {"public key padded with spaces", key, "  " + pub + "\n", "cert", now + 1, now,
       SshReuse::kKeyPair},
      // "ssh-ed25519" without a space is enough to reuse everything, not to
      // reuse the key pair alone.
      {"type glued to the blob, valid", key, "ssh-ed25519AAAA", "cert", now + 86400, now,
       SshReuse::kAll},
      {"type glued to the blob, expiring", key, "ssh-ed25519AAAA", "cert", now + 10, now,
       SshReuse::kNothing},
      {"type alone, valid", key, "ssh-ed25519", "cert", now + 86400, now, SshReuse::kAll},
      {"type alone, expiring", key, " ssh-ed25519 ", "cert", now, now, SshReuse::kNothing},
      {"another key type", key, "ssh-rsa AAAA", "cert", now + 86400, now, SshReuse::kNothing},
      {"no public key", key, "", "cert", now + 86400, now, SshReuse::kNothing},
      // now + 21600 does not wrap around near the end of time.
      {"end of time", key, pub, "cert", kMax, kMax - 10, SshReuse::kKeyPair},
  };
  for (const auto& c : cases) {
    CloudWorkspaceSession s;
    s.ssh_private_key_pem = c.private_key;
    s.ssh_public_key = c.public_key;
    s.ssh_certificate = c.certificate;
    s.ssh_cert_valid_before = c.valid_before;
    EXPECT_EQ(DecideSshReuse(s, c.now), c.want) << c.name;
  }
}

// The same instant whatever zone the process runs in.
TEST(ValidBefore, FormsGiveTheSameInstantInAnyLocalZone) {
  const int64_t instant = 1797537600;  // 2026-12-17 20:00:00 UTC
  struct Case {
    Json value;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"2026-12-17T20:00:00Z", instant},
      {"2026-12-18T04:00:00+08:00", instant},
      {"2026-12-17T12:00:00-08:00", instant},
      {"2026-12-17t20:00:00z", instant},
      {"2026-12-17 20:00:00Z", instant},
      {"  2026-12-17T20:00:00Z\n", instant},
      {"2026-12-17T20:00:00.999999999Z", instant},
      {"2026-12-18T05:30:00+09:30", instant},
      {"2024-02-29T12:00:00Z", 1709208000},
      {"2026-12-17T19:59:60Z", instant},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"1969-12-31T23:59:59Z", -1},
      {"1797537600", instant},
      {" +1797537600 ", instant},
      {"-5", -5},
      {"9223372036854775807", kMax},
      {Json(instant), instant},
      {Json(-3), -3},
      {Json(static_cast<uint64_t>(kMax)), kMax},
      // Not an instant: the reader falls back to the lifetime.
      {"2026-12-17T20:00:00", std::nullopt},
      {"2026-12-17", std::nullopt},
      {"2026-12-17T20:00:00+0800", std::nullopt},
      {"2026-12-17T20:00:00+24:00", std::nullopt},
      {"2026-02-29T20:00:00Z", std::nullopt},
      {"2026-12-17T24:00:00Z", std::nullopt},
      {"2026-12-17_20:00:00Z", std::nullopt},
      {"2026-12-17T20:00:00.Z", std::nullopt},
      {"2026-12-17T20:00:00Z ms", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"12.5", std::nullopt},
      {"+-5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {Json(12.0), std::nullopt},
      {Json(1.5), std::nullopt},
      {Json(static_cast<uint64_t>(kMax) + 1), std::nullopt},
      {Json(true), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const char* zone : {"UTC", "Asia/Shanghai", "America/Los_Angeles"}) {
    ScopedEnv tz("TZ", zone);
    ::tzset();
    for (const auto& c : cases)
      EXPECT_EQ(ReadValidBefore(c.value), c.want) << zone << " " << c.value;
  }
  ::tzset();
}

TEST(CertificateReply, MembersAndTheirFallbacks) {
  const int64_t now = 1'800'000'000;
  struct Case {
    const char* name;
    Json reply;
    int64_t valid_before;
  };
  const Case cases[] = {
      {"lifetime given", {{"certificate", "c"}, {"ttl_seconds", 3600}}, now + 3600},
      {"fractional lifetime", {{"certificate", "c"}, {"ttl_seconds", 1.5}}, now + 43200},
      {"lifetime as text", {{"certificate", "c"}, {"ttl_seconds", "3600"}}, now + 43200},
      {"no lifetime", {{"certificate", "c"}}, now + 43200},
      {"huge lifetime", {{"certificate", "c"}, {"ttl_seconds", kMax}}, kMax},
      {"negative lifetime", {{"certificate", "c"}, {"ttl_seconds", -60}}, now - 60},
      {"end given wins",
       {{"certificate", "c"}, {"ttl_seconds", 3600}, {"valid_before", "2026-12-17T20:00:00Z"}},
       1797537600},
      {"end unreadable",
       {{"certificate", "c"}, {"ttl_seconds", 3600}, {"valid_before", "tomorrow"}},
       now + 3600},
      {"fractional end", {{"certificate", "c"}, {"valid_before", 1797537600.5}}, now + 43200},
  };
  for (const auto& c : cases) {
    auto r = ReadCertificateReply(c.reply, now);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->ssh_cert_valid_before, c.valid_before) << c.name;
    EXPECT_EQ(r->ssh_certificate, "c");
  }

  for (const Json& bad : {Json::object(), Json{{"certificate", " \n "}}, Json{{"certificate", 5}},
                          Json::array(), Json("certificate")}) {
    EXPECT_EQ(ReadCertificateReply(bad, now), TextError(std::string(kNoCertificateText))) << bad;
  }

  Json full = {{"certificate", "  ssh-ed25519-cert-v01@openssh.com AAAA  "},
               {"ca_public_key", " ssh-ed25519 CA "},
               {"host_ca_public_key", "\tssh-ed25519 HOSTCA\n"},
               {"ssh_endpoint",
                {{"host", " edge.example "},
                 {"port", 2200},
                 {"tolv_port", 7443},
                 {"user", " tolv "},
                 {"host_key", {{"algorithm", " ssh-ed25519 "}, {"fingerprint", " SHA256:x "}}}}}};
  auto r = ReadCertificateReply(full, now);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ssh_certificate, "ssh-ed25519-cert-v01@openssh.com AAAA");
  EXPECT_EQ(r->ssh_ca_public_key, "ssh-ed25519 CA");
  EXPECT_EQ(r->ssh_host_ca_public_key, "ssh-ed25519 HOSTCA");
  EXPECT_EQ(r->ssh_host, "edge.example");
  EXPECT_EQ(r->ssh_port, 2200);
  EXPECT_EQ(r->ssh_tolv_port, 7443);
  EXPECT_EQ(r->ssh_user, "tolv");
  EXPECT_EQ(r->ssh_host_key_algorithm, "ssh-ed25519");
  EXPECT_EQ(r->ssh_host_key_fingerprint, "SHA256:x");
  EXPECT_EQ(r->ssh_private_key_pem, "");
  EXPECT_EQ(r->ssh_public_key, "");

  // Ports outside 0..65535 or not whole, members of another type: not known.
  for (const Json& endpoint :
       {Json{{"host", 7}, {"port", 70000}, {"tolv_port", -1}, {"user", nullptr}, {"host_key", "k"}},
        Json{{"port", 22.0}, {"tolv_port", "7443"}, {"host_key", {{"algorithm", 1}}}},
        Json("edge.example:22"), Json::array({"h", 22})}) {
    Json reply = {{"certificate", "c"}, {"ca_public_key", 1}, {"ssh_endpoint", endpoint}};
    auto e = ReadCertificateReply(reply, now);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ssh_host, "") << endpoint;
    EXPECT_EQ(e->ssh_port, 0) << endpoint;
    EXPECT_EQ(e->ssh_tolv_port, 0) << endpoint;
    EXPECT_EQ(e->ssh_user, "") << endpoint;
    EXPECT_EQ(e->ssh_host_key_algorithm, "") << endpoint;
    EXPECT_EQ(e->ssh_host_key_fingerprint, "") << endpoint;
    EXPECT_EQ(e->ssh_ca_public_key, "");
  }
}

}  // namespace
}  // namespace tolv::shell
