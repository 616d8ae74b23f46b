/*
 * Tests the rules for a saved host profile: the checks and defaults of NormalizeProfile, agent
 * socket paths, profile ids, host CA public keys and the JSON form. The tables name each case, and
 * an empty message means that the input must pass. Refusals are compared by their exact text, so a
 * reworded message needs a change here too. The CA key tests go from complete fixed keys to blobs
 * put together field by field, which lets a single field be wrong while the rest stays well
 * formed.
 */
#include "internal/hosts/remote/profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "internal/foundation/platform/host.h"
#include "internal/hosts/remote/test_util.h"

namespace tolv::hosts::remote {
namespace {

// Throw-away public keys made with ssh-keygen for these tests.
constexpr std::string_view kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINndyJ4Ig7+R0LLGZKISFo8QMFGgdSJPnbutMkitdmoD ca@test";
// The first literal is 20 characters long with its closing space, and
// HostCAPublicKeyContentIsChecked cuts the base64 part out from offset 20. Another type name here
// would need another offset there.
constexpr std::string_view kEcdsa =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBEh8t1H2O4iWKiIysEQnKdzFdNSPpMC6MR8Qv87Cs9"
    "R1kIhr0P1XWmSEtFlRXVbIlC8pxHsGjhqDP8dgRkhhTKs= e";
constexpr std::string_view kRsa =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQCg70sOsJfdEe3BOnUUQQDpheL3qfMcfeBYVpgSE4tg1LKz2JdRP3Nwv+"
    "mGCOWCiRG3uyh8btoHqr7IiO56tk3peJxIAZEKn96KAh+EIrdItc+nQ+"
    "8OylTxRC7gvWSMw7oBNfEqCqLO1VJ60R216tMa7R7Ud9QmgXiMMcYQhYjrdQ== r";
constexpr std::string_view kHostCert =
    "ssh-ed25519-cert-v01@openssh.com "
    "AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29tAAAAIGdPWMCONd7t1uXCmOvsW/"
    "rZY94xLNf+xKvBJ2sGi2OWAAAAIP0f/"
    "FqUsk8t6amQpGY6DAZMFgKh8T701h8dupQY3d7xAAAAAAAAAAAAAAACAAAACGhvc3RjZXJ0AAAADwAAAAtleGFtcGxlLmN"
    "vbQAAAAAA"
    "AAAA//////////"
    "8AAAAAAAAAAAAAAAAAAAAzAAAAC3NzaC1lZDI1NTE5AAAAINndyJ4Ig7+R0LLGZKISFo8QMFGgdSJPnbutMkitdmoD"
    "AAAAUwAAAAtzc2gtZWQyNTUxOQAAAECkuA7a3xSYD9y4DgQXYkEYJ5F1IJxi637tihoeJpPcL6SpYum/"
    "wtvog5qKhjoLt1eo9/"
    "GIvHzmPiYST52kuasH root@vm";

// The smallest profile that the tests expect to pass. Port, platform and executable are not set
// here, so normalising has to supply them. The tests change one part of it at a time, so a refusal
// can be traced to that part.
HostProfile ValidProfile() {
  HostProfile p;
  p.name = "Build box";
  p.host = "build.example.com";
  p.user = "dev";
  p.auth.kind = "key_file";
  // Judged as text only: no test here creates this file, and the unchanged profile still has to
  // pass.
  p.auth.identity_file = "/home/dev/.ssh/id_ed25519";
  return p;
}

using testing::CodeOf;
using testing::kFingerprint;

// Paths on this machine, such as the identity and certificate files, are judged by the local
// platform, while the executable path is judged by the profile's own platform. Pinning the local
// one to linux makes the results the same on every build machine.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetHostPlatformForTesting("linux"); }
  // The override outlives the fixture object, so it is put back to empty for whatever test runs
  // next in this process.
  void TearDown() override { platform::SetHostPlatformForTesting(""); }
};

// One row of the normalising table: change edits a fresh valid profile in place, and message is
// the full text of the expected refusal.
struct NormalizeCase {
  std::string name;
  std::function<void(HostProfile&)> change;
  std::string message;  // empty: the profile passes
};

// Runs each rule at its edges. The rules are checked in a fixed order and the first broken one
// gives the message, so a case that breaks two rules also tests their order.
TEST_F(ProfileTest, NormalizeRulesAndTheirMessages) {
  const std::string kPlatform = "远程主机系统需要选择 Linux 或 Windows";
  const std::string kID = "主机标识无效";
  const std::string kName = "请填写有效的主机名称";
  const std::string kHost = "请填写主机名或 IP 地址";
  const std::string kUserPort = "SSH 用户名或端口无效";
  const std::string kKind = "请选择 SSH 密钥文件、证书或本机 SSH agent";
  const std::string kIdentity = "SSH 密钥文件需要使用本机绝对路径";
  const std::string kCert = "SSH 证书文件需要使用本机绝对路径";
  const std::string kAgent = "SSH agent 需要填写本机命名管道，格式为 \\\\.\\pipe\\名称";
  const std::string kExecutable = "云端 Tolv 程序需要使用绝对路径或 tolv";
  const std::string kConfig = "云端配置文件需要使用绝对路径";
  const std::string kHostKey = "SSH 主机密钥指纹无效";

  // Length limits are tested on both sides and count bytes: a name may have 200, a host 253 and a
  // user 128, and one more is refused. The 253-byte host is a single run of letters without a dot,
  // so no shorter limit for one label is expected. The windows platform case keeps its /home/dev
  // identity path and still passes, because that path belongs to the local machine.
  const std::vector<NormalizeCase> cases = {
      {"valid", [](HostProfile&) {}, ""},
      {"platform capital L", [](HostProfile& p) { p.platform = "Linux"; }, kPlatform},
      {"platform other", [](HostProfile& p) { p.platform = "darwin"; }, kPlatform},
      {"platform windows", [](HostProfile& p) { p.platform = "windows"; }, ""},
      {"id saved form", [](HostProfile& p) { p.id = "0f8fad5b-d9cb-469f-a165-70867728950e"; }, ""},
      {"id upper case", [](HostProfile& p) { p.id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, kID},
      {"id wrong shape", [](HostProfile& p) { p.id = "0f8fad5bd9cb469fa16570867728950e"; }, kID},
      // The id rule comes before the name rule.
      {"id before name", [](HostProfile& p) { p.id = "x", p.name = ""; }, kID},
      {"name empty", [](HostProfile& p) { p.name = ""; }, kName},
      {"name blank", [](HostProfile& p) { p.name = " \t "; }, kName},
      {"name 200 bytes", [](HostProfile& p) { p.name = std::string(200, 'n'); }, ""},
      {"name 201 bytes", [](HostProfile& p) { p.name = std::string(201, 'n'); }, kName},
      {"name DEL", [](HostProfile& p) { p.name = "a\x7f"; }, kName},
      {"name line feed", [](HostProfile& p) { p.name = "a\nb"; }, kName},
      {"name Chinese", [](HostProfile& p) { p.name = "构建机"; }, ""},
      // U+0085 is not a control character by the profile rules.
      {"name C1 character", [](HostProfile& p) { p.name = "a\xC2\x85"; }, ""},
      {"host empty", [](HostProfile& p) { p.host = ""; }, kHost},
      {"host two dots", [](HostProfile& p) { p.host = "a..example.com"; }, kHost},
      {"host leading hyphen", [](HostProfile& p) { p.host = "-build"; }, kHost},
      {"host trailing dot", [](HostProfile& p) { p.host = "build."; }, kHost},
      {"host underscore", [](HostProfile& p) { p.host = "build_box"; }, kHost},
      {"host 253 bytes", [](HostProfile& p) { p.host = std::string(253, 'h'); }, ""},
      {"host 254 bytes", [](HostProfile& p) { p.host = std::string(254, 'h'); }, kHost},
      {"host IPv4", [](HostProfile& p) { p.host = "192.168.1.10"; }, ""},
      {"host IPv6", [](HostProfile& p) { p.host = "2001:db8::1"; }, ""},
      {"host IPv6 loopback", [](HostProfile& p) { p.host = "::1"; }, ""},
      {"host IPv6 zone", [](HostProfile& p) { p.host = "fe80::1%eth0"; }, kHost},
      {"host IPv6 brackets", [](HostProfile& p) { p.host = "[::1]"; }, kHost},
      {"host single letter", [](HostProfile& p) { p.host = "h"; }, ""},
      {"port negative", [](HostProfile& p) { p.port = -1; }, kUserPort},
      {"port 65535", [](HostProfile& p) { p.port = 65535; }, ""},
      {"port 65536", [](HostProfile& p) { p.port = 65536; }, kUserPort},
      {"user empty", [](HostProfile& p) { p.user = " "; }, kUserPort},
      {"user 128 bytes", [](HostProfile& p) { p.user = std::string(128, 'u'); }, ""},
      {"user 129 bytes", [](HostProfile& p) { p.user = std::string(129, 'u'); }, kUserPort},
      {"user tab inside", [](HostProfile& p) { p.user = "a\tb"; }, kUserPort},
      {"kind empty", [](HostProfile& p) { p.auth.kind = ""; }, kKind},
      {"kind password", [](HostProfile& p) { p.auth.kind = "password"; }, kKind},
      {"identity relative", [](HostProfile& p) { p.auth.identity_file = "id_ed25519"; }, kIdentity},
      {"identity missing", [](HostProfile& p) { p.auth.identity_file = ""; }, kIdentity},
      {"identity drive letter", [](HostProfile& p) { p.auth.identity_file = "C:\\keys\\id"; },
       kIdentity},
      {"identity control", [](HostProfile& p) { p.auth.identity_file = "/home/dev/id\x01"; },
       kIdentity},
      {"cert without file", [](HostProfile& p) { p.auth.kind = "cert"; }, kCert},
      {"cert with file",
       [](HostProfile& p) {
         p.auth.kind = "cert";
         // The certificate kind needs both files; the identity file is still there from
         // ValidProfile.
         p.auth.cert_file = "/home/dev/.ssh/id-cert.pub";
       },
       ""},
      {"key_file relative cert", [](HostProfile& p) { p.auth.cert_file = "id-cert.pub"; }, kCert},
      {"agent default",
       [](HostProfile& p) {
         // The four values are kind, identity file, certificate file and agent socket. An empty
         // socket passes here, although ValidAgentSocket refuses an empty path, so normalising
         // must treat empty as "not given".
         p.auth = {"agent", "", "", ""};
       },
       ""},
      {"agent socket path",
       [](HostProfile& p) {
         // The spaces around the path are trimmed before the check; untrimmed, it would not start
         // with a slash.
         p.auth = {"agent", "", "", " /run/user/1000/agent.sock "};
       },
       ""},
      {"agent socket relative",
       [](HostProfile& p) {
         p.auth = {"agent", "", "", "agent.sock"};
       },
       kAgent},
      {"agent socket too long",
       [](HostProfile& p) {
         // The slash and 107 letters make 108 bytes, one over the limit. A Linux socket address
         // has room for 108 bytes including the closing zero byte, which leaves 107 for the path.
         p.auth = {"agent", "", "", "/" + std::string(107, 's')};
       },
       kAgent},
      {"agent socket control",
       [](HostProfile& p) {
         p.auth = {"agent", "", "", "/run/a\x1b.sock"};
       },
       kAgent},
      {"executable other name", [](HostProfile& p) { p.executable = "tolv2"; }, kExecutable},
      {"executable linux path", [](HostProfile& p) { p.executable = "/opt/tolv/bin/tolv"; }, ""},
      {"executable linux drive path", [](HostProfile& p) { p.executable = "C:\\Tolv\\tolv.exe"; },
       kExecutable},
      {"executable windows drive path",
       [](HostProfile& p) {
         p.platform = "windows";
         // The same path is refused in the case before, where the platform is linux. Only the
         // remote platform differs, which shows that it picks the path rule.
         p.executable = "C:\\Tolv\\tolv.exe";
       },
       ""},
      {"executable windows forward slash",
       [](HostProfile& p) {
         p.platform = "windows";
         // A lower-case drive letter and a forward slash are both accepted in a Windows path.
         p.executable = "d:/tolv.exe";
       },
       ""},
      {"executable windows second colon",
       [](HostProfile& p) {
         p.platform = "windows";
         // A colon may stand only after the drive letter, so this one in a folder name is refused.
         p.executable = "C:\\Tolv:x\\tolv.exe";
       },
       kExecutable},
      {"executable windows slash path",
       [](HostProfile& p) {
         p.platform = "windows";
         // Absolute on Linux, but without a drive letter it does not count as absolute for a
         // windows profile.
         p.executable = "/usr/bin/tolv";
       },
       kExecutable},
      {"executable tolv on windows",
       [](HostProfile& p) {
         p.platform = "windows";
         // The bare name is the one value that is accepted without being an absolute path, on
         // either platform.
         p.executable = "tolv";
       },
       ""},
      {"executable too long", [](HostProfile& p) { p.executable = "/" + std::string(4096, 'x'); },
       kExecutable},
      {"config relative", [](HostProfile& p) { p.config_path = "config.json"; }, kConfig},
      {"config absolute", [](HostProfile& p) { p.config_path = "/etc/tolv/config.json"; }, ""},
      {"config control", [](HostProfile& p) { p.config_path = "/etc/\x7f"; }, kConfig},
      {"host key valid",
       [&](HostProfile& p) {
         p.host_key = HostKey{"ssh-ed25519", kFingerprint};
       },
       ""},
      {"host key no prefix",
       [&](HostProfile& p) {
         // Dropping the first 7 characters removes "SHA256:" and leaves the digest text as it was.
         p.host_key = HostKey{"ssh-ed25519", kFingerprint.substr(7)};
       },
       kHostKey},
      {"host key 31 bytes",
       [](HostProfile& p) {
         // A SHA-256 digest has 32 bytes, which unpadded base64 writes in 43 characters. 42
         // characters carry 252 bits, enough for only 31 whole bytes.
         p.host_key = HostKey{"ssh-ed25519", "SHA256:" + std::string(42, 'A')};
       },
       kHostKey},
      {"host key 33 bytes",
       [](HostProfile& p) {
         // 44 characters carry 264 bits, which is 33 bytes and one too many.
         p.host_key = HostKey{"ssh-ed25519", "SHA256:" + std::string(44, 'A')};
       },
       kHostKey},
      {"host key padded",
       [](HostProfile& p) {
         // The total is the right 43 characters, but the last one is padding, which the
         // fingerprint form does not allow.
         p.host_key = HostKey{"ssh-ed25519", "SHA256:" + std::string(42, 'A') + "="};
       },
       kHostKey},
      {"host key no algorithm",
       [&](HostProfile& p) {
         // A correct fingerprint is not enough: the algorithm must be named as well.
         p.host_key = HostKey{"", kFingerprint};
       },
       kHostKey},
      {"host CA valid", [](HostProfile& p) { p.host_ca_public_key = kEd25519; }, ""},
      {"host CA certificate", [](HostProfile& p) { p.host_ca_public_key = kHostCert; },
       "SSH 主机 CA 公钥不能是证书"},
  };
  for (const NormalizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because both the change and NormalizeProfile write to the profile.
    HostProfile p = ValidProfile();
    c.change(p);
    // Works in place and returns an error that tests true when the profile is refused.
    base::Error err = NormalizeProfile(p);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // The assertion leaves the whole test when no error came back, so the message and code below
      // are read only from a real error. The cases after it do not run then.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.message);
      EXPECT_EQ(CodeOf(err), "invalid_profile");
    }
  }
}

// Covers what normalising writes back: trimmed text, filled defaults, and cleared login fields
// that the chosen kind does not use.
TEST_F(ProfileTest, NormalizeFillsDefaultsTrimsAndClearsUnusedAuth) {
  HostProfile p = ValidProfile();
  p.name = "  Build box \t";
  p.host = " build.example.com ";
  p.user = "\tdev ";
  // A key pasted from a file often brings a line feed along. It is trimmed before parsing, since a
  // line break between two keys is refused.
  p.host_ca_public_key = std::string("  ") + std::string(kEd25519) + "\n";
  p.auth.agent_socket = "/run/agent.sock";
  p.auth.cert_file = "/home/dev/.ssh/id-cert.pub";
  ASSERT_FALSE(NormalizeProfile(p));
  EXPECT_EQ(p.name, "Build box");
  EXPECT_EQ(p.host, "build.example.com");
  EXPECT_EQ(p.user, "dev");
  EXPECT_EQ(p.host_ca_public_key, kEd25519);
  EXPECT_EQ(p.port, 22);
  EXPECT_EQ(p.platform, "linux");
  EXPECT_EQ(p.executable, "tolv");
  EXPECT_EQ(p.auth.agent_socket, "") << "a key file profile keeps no agent socket";
  EXPECT_EQ(p.auth.cert_file, "/home/dev/.ssh/id-cert.pub") << "key_file may keep a certificate";

  HostProfile agent = ValidProfile();
  // The agent kind keeps only its socket. Both file paths are valid here, so they must be cleared
  // because of the kind and not because they are wrong.
  agent.auth = {"agent", "/home/dev/.ssh/id", "/home/dev/.ssh/id-cert.pub", " /run/a.sock "};
  ASSERT_FALSE(NormalizeProfile(agent));
  EXPECT_EQ(agent.auth, (AuthConfig{"agent", "", "", "/run/a.sock"}));

  // Normalising twice changes nothing more.
  HostProfile again = agent;
  ASSERT_FALSE(NormalizeProfile(again));
  EXPECT_EQ(again, agent);
}

// The platform is passed as an argument, so the Windows rules can be tested while the fixture
// holds the local platform at linux.
TEST_F(ProfileTest, AgentSocketRules) {
  struct Case {
    std::string platform, path;
    bool valid;
  };
  // The pipe prefix has 9 characters, so 247 more make 256, which passes, and 248 make 257, which
  // does not. The word "pipe" may be in either case, but forward slashes are refused both in the
  // prefix and in the name, and the name may not be empty. On linux the limit is 107 bytes with
  // the leading slash.
  const std::vector<Case> cases = {
      {"windows", "\\\\.\\pipe\\openssh-ssh-agent", true},
      {"windows", "\\\\.\\PIPE\\openssh-ssh-agent", true},
      {"windows", "//./pipe/openssh-ssh-agent", false},
      {"windows", "\\\\.\\pipe\\a/b", false},
      {"windows", "\\\\.\\pipe\\", false},
      {"windows", "\\\\.\\pipe\\a", true},
      {"windows", "\\\\.\\pipe\\" + std::string(247, 'p'), true},
      {"windows", "\\\\.\\pipe\\" + std::string(248, 'p'), false},
      {"windows", "\\\\.\\pipe\\a\tb", false},
      {"windows", "/run/agent.sock", false},
      {"linux", "/run/user/1000/gnupg/S.gpg-agent.ssh", true},
      {"linux", "/" + std::string(106, 's'), true},
      {"linux", "/" + std::string(107, 's'), false},
      {"linux", "relative.sock", false},
      {"linux", "", false},
      {"linux", "/tmp/a\nb", false},
      {"linux", "\\\\.\\pipe\\openssh-ssh-agent", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidAgentSocket(c.platform, c.path), c.valid) << c.platform << " " << c.path;
  }
}

// Checks the fixed digits of the id as well as its shape, which IsProfileID tests.
TEST_F(ProfileTest, NewIDIsAVersion4UUID) {
  std::set<std::string> seen;
  // A version 4 UUID has 122 random bits, so a repeat among 200 points to a broken random source
  // and not to chance.
  for (int i = 0; i < 200; ++i) {
    auto id = NewID();
    ASSERT_TRUE(id);
    ASSERT_TRUE(IsProfileID(*id)) << *id;
    // In the 8-4-4-4-12 layout the third group starts at index 14, after 8+1+4+1 characters, and
    // its first digit is the version.
    EXPECT_EQ((*id)[14], '4') << *id;
    // Index 19 starts the fourth group. Its top two bits are fixed at binary 10, which leaves the
    // hex digits 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Two refusals are kept apart: text that cannot be one key line (blank, two lines, too long) is
// invalid, while a single line that does not hold a proper key has a bad format. Certificates have
// a third message.
TEST_F(ProfileTest, HostCAPublicKeyForms) {
  const std::string kInvalid = "SSH 主机 CA 公钥无效";
  const std::string kFormat = "SSH 主机 CA 公钥格式无效";
  const std::string kCertificate = "SSH 主机 CA 公钥不能是证书";
  const std::string ed_base64 =
      "AAAAC3NzaC1lZDI1NTE5AAAAINndyJ4Ig7+R0LLGZKISFo8QMFGgdSJPnbutMkitdmoD";
  struct Case {
    std::string name, text, type, message;
  };
  // A known_hosts line needs the marker, then host patterns, then the key; without the patterns
  // the key type would be taken for them. The truncated key keeps 40 base64 characters, which
  // decode cleanly to 30 bytes, so it must fail on its inner lengths. The one with trailing bytes
  // decodes to a whole key plus one extra byte.
  const std::vector<Case> cases = {
      {"ed25519", std::string(kEd25519), "ssh-ed25519", ""},
      {"ecdsa", std::string(kEcdsa), "ecdsa-sha2-nistp256", ""},
      {"rsa", std::string(kRsa), "ssh-rsa", ""},
      {"no comment", "ssh-ed25519 " + ed_base64, "ssh-ed25519", ""},
      {"known hosts line", "@cert-authority *.example.com " + std::string(kEd25519), "ssh-ed25519",
       ""},
      {"known hosts without patterns", "@cert-authority " + std::string(kEd25519), "", kFormat},
      {"known hosts revoked", "@revoked * " + std::string(kEd25519), "", kFormat},
      {"options first", "cert-authority,principals=\"a b\" " + std::string(kEd25519), "ssh-ed25519",
       ""},
      {"certificate", std::string(kHostCert), "", kCertificate},
      {"certificate as CA line", "@cert-authority * " + std::string(kHostCert), "", kCertificate},
      {"not base64", "ssh-ed25519 not-base64!", "", kFormat},
      {"truncated key", "ssh-ed25519 " + ed_base64.substr(0, 40), "", kFormat},
      {"key only", ed_base64, "", kFormat},
      {"trailing bytes in key",
       "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINndyJ4Ig7+R0LLGZKISFo8QMFGgdSJPnbutMkitdmoDAA==", "",
       kFormat},
      {"empty", "   ", "", kInvalid},
      {"two lines", std::string(kEd25519) + "\n" + std::string(kRsa), "", kInvalid},
      {"too long", std::string(kEd25519) + " " + std::string(8192, 'c'), "", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ParseHostCAPublicKey(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(key->type, c.type);
      // The blob opens with the length of the type name in four bytes, high byte first. These
      // names are shorter than 256 bytes, so the first three are zero. The explicit length 3 is
      // needed because the literal consists of zero bytes.
      EXPECT_TRUE(key->blob.starts_with(std::string("\0\0\0", 3))) << "wire form";
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), c.message);
      EXPECT_EQ(CodeOf(key.error()), "invalid_profile");
    }
  }
}

// One SSH wire-format string.
std::string WireString(std::string_view s) {
  // The length goes in front as four bytes, high byte first: "ssh-rsa" becomes 00 00 00 07 and
  // then its 7 letters.
  std::string out(4, '\0');
  out[0] = static_cast<char>(s.size() >> 24);
  out[1] = static_cast<char>(s.size() >> 16);
  out[2] = static_cast<char>(s.size() >> 8);
  out[3] = static_cast<char>(s.size());
  return out.append(s);
}

// An authorized-keys line for a key blob.
std::string KeyLine(std::string_view type, const std::string& blob) {
  // The type stands in the line as plain text and again inside the blob, so callers must put it in
  // both places.
  return std::string(type) + " " +
         json::Base64Encode(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
}

// The outer form is right in all these cases; what varies is the key data inside the blob.
TEST_F(ProfileTest, HostCAPublicKeyContentIsChecked) {
  // 128 bytes of modulus, or 1024 bits. The numbers are signed on the wire, and 0xC5 has its top
  // bit set, so without the zero byte in front this would read as negative.
  const std::string modulus = std::string(1, '\0') + std::string(128, '\xC5');
  // The exponent comes before the modulus in an RSA blob. The modulus stays the same, so the
  // exponent alone decides the result.
  auto rsa = [&](std::string exponent) {
    return KeyLine("ssh-rsa", WireString("ssh-rsa") + WireString(exponent) + WireString(modulus));
  };
  // The ECDSA key from above with its last coordinate byte changed: no longer
  // a point of the curve.
  std::string ec_base64 = std::string(kEcdsa.substr(20, kEcdsa.find(' ', 20) - 20));
  auto ec_blob = json::Base64Decode(ec_base64);
  ASSERT_TRUE(ec_blob);
  std::string ec(ec_blob->begin(), ec_blob->end());
  // A control: the key taken apart and encoded again without a change must still pass, so the
  // refusal below comes from the changed byte alone.
  ASSERT_TRUE(ParseHostCAPublicKey(KeyLine("ecdsa-sha2-nistp256", ec)));
  // Flipping one bit keeps each length and the curve name intact, so only a check of the curve
  // equation can notice it.
  ec.back() = static_cast<char>(ec.back() ^ 0x01);

  struct Case {
    std::string name, text;
    bool valid;
  };
  // Strings with zero bytes inside are given an explicit length, since a plain literal would end
  // at the first one. The 25-bit exponent is odd and positive, so only its size is wrong. The byte
  // 0x83 would be an odd 131 if read as unsigned, but its top bit makes it negative. The 32 equal
  // bytes for ed25519 pass, so that key is checked by length here.
  const std::vector<Case> cases = {
      {"rsa exponent 65537", rsa(std::string("\x01\x00\x01", 3)), true},
      {"rsa exponent with leading zero", rsa(std::string("\x00\x01\x00\x01", 4)), true},
      {"rsa exponent 3", rsa("\x03"), true},
      {"rsa exponent 1", rsa("\x01"), false},
      {"rsa even exponent", rsa(std::string("\x01\x00\x00", 3)), false},
      {"rsa 25-bit exponent", rsa(std::string("\x01\x00\x00\x01", 4)), false},
      {"rsa negative exponent", rsa("\x83"), false},
      {"rsa without modulus",
       KeyLine("ssh-rsa", WireString("ssh-rsa") + WireString(std::string("\x01\x00\x01", 3))),
       false},
      {"ed25519 31 bytes",
       KeyLine("ssh-ed25519", WireString("ssh-ed25519") + WireString(std::string(31, 'k'))), false},
      {"ed25519 32 bytes",
       KeyLine("ssh-ed25519", WireString("ssh-ed25519") + WireString(std::string(32, 'k'))), true},
      {"ecdsa point off the curve", KeyLine("ecdsa-sha2-nistp256", ec), false},
      {"ecdsa wrong curve name",
       KeyLine("ecdsa-sha2-nistp256", WireString("ecdsa-sha2-nistp256") + WireString("nistp384") +
                                          WireString(std::string(65, '\x04'))),
       false},
      {"unknown key type", KeyLine("ssh-foo", WireString("ssh-foo") + WireString("k")), false},
  };
  for (const Case& c : cases) {
    auto key = ParseHostCAPublicKey(c.text);
    EXPECT_EQ(key.has_value(), c.valid) << c.name;
    // The expectation above does not stop the loop, so a key that parsed against expectation must
    // not be asked for its error.
    if (!c.valid && !key) {
      EXPECT_EQ(key.error().message(), "SSH 主机 CA 公钥格式无效") << c.name;
    }
  }
}

// The form is compared as text, because a comparison of parsed values would miss a change in key
// order or an empty field written out.
TEST_F(ProfileTest, JsonFormKeepsKeyOrderAndLeavesOutEmptyFields) {
  HostProfile p = ValidProfile();
  p.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_FALSE(NormalizeProfile(p));
  auto text = json::Encode(p);
  ASSERT_TRUE(text);
  // Port, platform and executable appear with their filled defaults. The empty certificate, agent
  // socket, host key, CA key and config path are left out entirely.
  EXPECT_EQ(*text,
            "{\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"name\":\"Build box\","
            "\"host\":\"build.example.com\",\"port\":22,\"user\":\"dev\",\"platform\":\"linux\","
            "\"auth\":{\"kind\":\"key_file\",\"identity_file\":\"/home/dev/.ssh/id_ed25519\"},"
            "\"executable\":\"tolv\"}");
  // Set after normalising, so this part tests the encoding alone.
  p.host_key = HostKey{"ssh-ed25519", kFingerprint};
  p.config_path = "/etc/tolv.json";
  text = json::Encode(p);
  ASSERT_TRUE(text);
  // The host key belongs between auth and executable, and the config path after executable.
  // Searching for one piece that spans them all checks their order.
  EXPECT_NE(text->find("\"auth\":{\"kind\":\"key_file\",\"identity_file\":\"/home/dev/.ssh/"
                       "id_ed25519\"},\"host_key\":{\"algorithm\":\"ssh-ed25519\","
                       "\"fingerprint\":\"" +
                       kFingerprint + "\"},\"executable\":\"tolv\",\"config_path\":"),
            std::string::npos)
      << *text;
}

}  // namespace
}  // namespace tolv::hosts::remote
