/*
 * Checks the managed record from file to profile: lenient decoding, the two kinds of load error,
 * origin rules, profile defaults and the passphrase wipe. The loading tests write real files
 * through the fixture's Write; the rest build their input in memory.
 */
#include "internal/hosts/remote/managed.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::hosts::remote {
namespace {

class ManagedTunnelTest : public platform::testing::TempDirTest {
 protected:
  // Each call replaces the same file, so a test can load several texts in turn.
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/managed-tunnel.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anyone reads it.
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(ManagedTunnelTest, LoadsLenientlyWithItsFields) {
  // "tolv_port" matches no field and must be ignored, while the upper-case "EMBED_ORIGINS" must
  // still be matched.
  auto cfg = LoadManagedTunnelConfig(Write(R"({
    "name": "ws", "host": "h.example", "port": 2222, "user": "u", "tolv_port": 17777,
    "EMBED_ORIGINS": ["https://a.example"], "host_key": {"algorithm": "ssh-ed25519",
    "fingerprint": "SHA256:x"}, "cloud_meta": {"managed_cloud": true, "validity_days": 0},
    "reconnect": true})"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->name, "ws");
  EXPECT_EQ(cfg->host, "h.example");
  EXPECT_EQ(cfg->port, 2222);
  EXPECT_EQ(cfg->embed_origins, std::vector<std::string>{"https://a.example"});
  ASSERT_TRUE(cfg->host_key);
  EXPECT_EQ(cfg->host_key->fingerprint, "SHA256:x");
  ASSERT_TRUE(cfg->cloud_meta);
  EXPECT_TRUE(cfg->cloud_meta->managed_cloud);
  // validity_days was given as 0 and must be present, whereas traffic_used_gib was left out and
  // must be absent.
  ASSERT_TRUE(cfg->cloud_meta->validity_days);
  EXPECT_EQ(*cfg->cloud_meta->validity_days, 0);
  EXPECT_FALSE(cfg->cloud_meta->traffic_used_gib);
  EXPECT_TRUE(cfg->reconnect);
}

TEST_F(ManagedTunnelTest, LoadFailures) {
  auto missing = LoadManagedTunnelConfig(dir_ + "/none.json");
  ASSERT_FALSE(missing);
  // rfind with position 0 matches only at the start, so 0 means the message begins with this
  // prefix.
  EXPECT_EQ(missing.error().message().rfind("无法读取托管隧道配置: ", 0), 0u)
      << missing.error().message();
  // The added prefix must not hide the cause: callers can still recognise a missing file.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));

  // In turn: cut-off JSON, a port given as a string, and an array where an object is expected.
  for (const char* text : {"{", R"({"port":"22"})", "[]"}) {
    auto bad = LoadManagedTunnelConfig(Write(text));
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message().rfind("托管隧道配置格式无效: ", 0), 0u)
        << bad.error().message();
  }
}

TEST(EmbedOriginsTest, NormalisedOrRefused) {
  // Four entries give three: the first two are equal once the spaces and the final slash are gone.
  // The last shows that colons inside brackets are not taken for a port.
  auto ok = ValidateEmbedOrigins(
      {" https://a.example/ ", "https://a.example", "HTTP://b:8080", "http://[::1]:1430"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok,
            (std::vector<std::string>{"https://a.example", "http://b:8080", "http://[::1]:1430"}));
  auto empty = ValidateEmbedOrigins({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  for (const char* bad : {"", "https://a.example/x", "https://a.example?q", "https://a.example#f",
                          "https://u@a.example", "ftp://a.example", "a.example", "https://",
                          "https://a,b", "https://*.example", "https://a:port", "https://:80"}) {
    // The good entry in front shows that one bad entry fails the whole list instead of being
    // skipped.
    auto r = ValidateEmbedOrigins({"https://fine.example", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "无效的嵌入源站: " + base::Quote(bad));
  }
}

TEST(EmbedOriginsTest, DefaultsAndTheShellScheme) {
  auto defaults = ValidateEmbedOrigins({}, true);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults,
            (std::vector<std::string>{"http://quillbox.localhost", "https://quillbox.localhost",
                                      "quillbox://localhost", "http://127.0.0.1:1430"}));
  // The defaults pass their own rules.
  auto again = ValidateEmbedOrigins(*defaults);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *defaults);
  // A list of its own is used as it is.
  auto own = ValidateEmbedOrigins({"QUILLBOX://localhost/"}, true);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, std::vector<std::string>{"quillbox://localhost"});
}

TEST(ManagedHostProfileTest, DefaultsAndAuthentication) {
  ManagedTunnelConfig bare;
  bare.host = "h.example";
  HostProfile p = ManagedHostProfile(bare);
  EXPECT_EQ(p.port, 22);
  EXPECT_EQ(p.user, "");
  EXPECT_EQ(p.name, "LanternMoth云工作区");
  EXPECT_EQ(p.id, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(p.platform, "linux");
  EXPECT_EQ(p.auth.kind, "agent");

  struct Case {
    std::string identity, cert, agent, kind;
  };
  // The first row names both files and the certificate wins. In the second a key file beats the
  // agent socket, and in the third a certificate name of blanks counts as not given.
  const Case cases[] = {
      {"/k", "/k-cert.pub", "", "cert"},
      {" /k ", "", "/agent", "key_file"},
      {"", "  ", "/run/agent.sock", "agent"},
  };
  for (const Case& c : cases) {
    ManagedTunnelConfig cfg;
    cfg.name = "  ws  ";
    cfg.host_id = " id ";
    cfg.platform = " windows ";
    cfg.port = 2222;
    cfg.identity_file = c.identity;
    cfg.cert_file = c.cert;
    cfg.agent_socket = c.agent;
    cfg.host_key = HostKey{"ssh-ed25519", "SHA256:x"};
    cfg.executable = "/opt/tolv";
    HostProfile q = ManagedHostProfile(cfg);
    EXPECT_EQ(q.auth.kind, c.kind) << c.identity << c.cert;
    EXPECT_EQ(q.name, "ws");
    EXPECT_EQ(q.id, "id");
    EXPECT_EQ(q.platform, "windows");
    EXPECT_EQ(q.port, 2222);
    // Copied together with its optional wrapper, so set or unset carries over too.
    EXPECT_EQ(q.host_key, cfg.host_key);
    EXPECT_EQ(q.executable, "/opt/tolv");
    if (c.kind == "cert") {
      EXPECT_EQ(q.auth.identity_file, c.identity);
      EXPECT_EQ(q.auth.cert_file, c.cert);
    } else if (c.kind == "key_file") {
      EXPECT_EQ(q.auth.identity_file, c.identity);  // passed on untrimmed
    } else {
      EXPECT_EQ(q.auth.agent_socket, c.agent);
    }
  }
}

TEST(ManagedTunnelConfigTest, WipePassphrase) {
  ManagedTunnelConfig cfg;
  // At 44 bytes this exceeds the usual small-string buffers, so the check looks at heap memory.
  cfg.passphrase = "a passphrase long enough to live on the heap";
  const char* data = cfg.passphrase.data();
  // Taken before the wipe, which sets the size to 0.
  const size_t n = cfg.passphrase.size();
  cfg.WipePassphrase();
  EXPECT_TRUE(cfg.passphrase.empty());
  // The bytes that held it are zero (the buffer is still the string's own).
  EXPECT_EQ(std::string(data, n), std::string(n, '\0'));
}

}  // namespace
}  // namespace tolv::hosts::remote
