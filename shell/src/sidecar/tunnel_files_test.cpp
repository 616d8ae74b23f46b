#include "shell/src/sidecar/tunnel_files.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace tolv::shell {
namespace {

ManagedSession FullSession() {
  ManagedSession s;
  s.workspace_id = " ws-1 ";
  s.workspace_slug = "my-slug";
  s.ssh_host = "  edge.example  ";
  s.ssh_port = 2200;
  s.ssh_user = " alice ";
  s.ssh_host_ca_public_key = " ssh-ed25519 CA ";
  s.ssh_host_key_algorithm = " ssh-rsa ";
  s.ssh_host_key_fingerprint = " SHA256:fp ";
  s.ssh_private_key_pem = "PEM";
  s.ssh_certificate = "CERT";
  return s;
}

const CloudMeta kMeta{
    true, "华东", 30, "2027-01-01T00:00:00Z", 1.5, std::numeric_limits<double>::quiet_NaN()};

TEST(TunnelFile, FullRecordBytes) {
  auto j =
      BuildManagedTunnelConfig(FullSession(), "/d/id_ed25519", "/d/id_ed25519-cert.pub", kMeta);
  ASSERT_TRUE(j.has_value()) << j.error();
  auto bytes = RenderTunnelConfig(*j);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, R"({
  "host": "edge.example",
  "port": 2200,
  "user": "alice",
  "platform": "linux",
  "identity_file": "/d/id_ed25519",
  "cert_file": "/d/id_ed25519-cert.pub",
  "host_ca_public_key": "ssh-ed25519 CA",
  "executable": "/usr/local/bin/tolv",
  "config_path": "",
  "embed_origins": [
    "http://quillbox.localhost",
    "https://quillbox.localhost",
    "quillbox://localhost",
    "http://127.0.0.1:1435"
  ],
  "cloud_meta": {
    "managed_cloud": true,
    "isp_region": "华东",
    "validity_days": 30,
    "expires_at": "2027-01-01T00:00:00Z",
    "traffic_used_gib": 1.5,
    "traffic_limit_gib": null
  },
  "host_key": {
    "algorithm": "ssh-rsa",
    "fingerprint": "SHA256:fp"
  }
})");
}

TEST(TunnelFile, DefaultsAndLeftOutKeys) {
  struct Case {
    std::function<void(ManagedSession&)> change;
    std::function<void(const nlohmann::ordered_json&)> check;
  };
  const Case cases[] = {
      {[](ManagedSession& s) {
         s.ssh_port = 0;
         s.ssh_user = "  ";
       },
       [](const nlohmann::ordered_json& j) {
         EXPECT_EQ(j["port"], 22);
         EXPECT_EQ(j["user"], "tolvuser");
       }},
      {[](ManagedSession& s) { s.ssh_tolv_port = 0; },
       [](const nlohmann::ordered_json& j) { EXPECT_FALSE(j.contains("tolv_port")); }},
      {[](ManagedSession& s) { s.ssh_tolv_port = 2222; },
       [](const nlohmann::ordered_json& j) {
         std::vector<std::string> keys;
         for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
         auto at = std::find(keys.begin(), keys.end(), "tolv_port");
         ASSERT_NE(at, keys.end());
         EXPECT_EQ(*(at - 1), "cloud_meta");
         EXPECT_EQ(j["tolv_port"], 2222);
       }},
      {[](ManagedSession& s) { s.ssh_host_key_fingerprint = " "; },
       [](const nlohmann::ordered_json& j) { EXPECT_FALSE(j.contains("host_key")); }},
      {[](ManagedSession& s) { s.ssh_host_key_algorithm = ""; },
       [](const nlohmann::ordered_json& j) {
         EXPECT_EQ(j["host_key"]["algorithm"], "ssh-ed25519");
       }},
  };
  for (const auto& c : cases) {
    ManagedSession s = FullSession();
    c.change(s);
    auto j = BuildManagedTunnelConfig(s, "k", "c", kMeta);
    ASSERT_TRUE(j.has_value());
    c.check(*j);
    for (const char* never : {"name", "host_id", "agent_socket", "passphrase", "reconnect"}) {
      EXPECT_FALSE(j->contains(never)) << never;
    }
  }
}

TEST(TunnelFile, RefusalsHostFirst) {
  const std::string kHost = "缺少QuillBox SSH 边缘主机地址。";
  const std::string kKeys = "缺少有效的 Ed25519 密钥或 SSH CA 证书。";
  struct Case {
    std::function<void(ManagedSession&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](ManagedSession& s) {
         s.ssh_host = " \t";
         s.ssh_private_key_pem = "";
         s.ssh_certificate = "";
       },
       kHost},
      {[](ManagedSession& s) { s.ssh_private_key_pem = "\n"; }, kKeys},
      {[](ManagedSession& s) { s.ssh_certificate = " "; }, kKeys},
  };
  for (const auto& c : cases) {
    ManagedSession s = FullSession();
    c.change(s);
    EXPECT_EQ(BuildManagedTunnelConfig(s, "k", "c", kMeta),
              (std::expected<nlohmann::ordered_json, std::string>(std::unexpect, c.want)));
  }
}

TEST(ClientConfigFile, BytesAndSharedOrigins) {
  auto config = BuildClientConfig(FullSession());
  auto bytes = RenderClientConfig(config);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, R"({
  "managed_cloud": true,
  "workspace_id": " ws-1 ",
  "workspace_slug": "my-slug",
  "embed_origins": [
    "http://quillbox.localhost",
    "https://quillbox.localhost",
    "quillbox://localhost",
    "http://127.0.0.1:1435"
  ]
})");
  auto tunnel = BuildManagedTunnelConfig(FullSession(), "k", "c", kMeta);
  EXPECT_EQ(config["embed_origins"], (*tunnel)["embed_origins"]);
}

TEST(Render, TextsThatAreNotUTF8CannotBeWritten) {
  ManagedSession s = FullSession();
  s.workspace_slug = "bad\xff";
  EXPECT_EQ(RenderClientConfig(BuildClientConfig(s)),
            (std::expected<std::string, std::string>(std::unexpect, "无法序列化 client 配置。")));
  s = FullSession();
  s.ssh_user = "bad\xc3";
  EXPECT_EQ(RenderTunnelConfig(*BuildManagedTunnelConfig(s, "k", "c", kMeta)),
            (std::expected<std::string, std::string>(std::unexpect, "无法序列化隧道配置。")));
}

}  // namespace
}  // namespace tolv::shell
