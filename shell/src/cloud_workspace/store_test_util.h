// Helpers shared by the credential store tests: a temporary data root with
// a protector whose key file lives there too, a second process of the store
// (credential_store_tool) and a sample bundle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/platform/test_util.h"
#include "shell/src/cloud_workspace/credential_file.h"
#include "shell/src/cloud_workspace/credential_store.h"
#include "tests/support/paths.h"

namespace tolv::shell::testing {

inline std::shared_ptr<platform::DataProtector> ProtectorWithKeyFile(const std::string& key_file) {
  return std::make_shared<platform::DataProtector>(
      platform::DataProtector::Options{.keyring = nullptr, .key_file = key_file});
}

// A running credential_store_tool: its standard input and output are pipes.
struct StoreTool {
  std::unique_ptr<proc::Child> child;
  // The next line it printed, without the newline; what there is at the end
  // of its output.
  std::string ReadLine() {
    std::string line;
    char c;
    while (true) {
      auto n = child->out().Read(&c, 1);
      if (!n || *n == 0 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }
};

class StoreTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = Path("data");
    key_file_ = Path("keys/user-key.json");
    protector_ = ProtectorWithKeyFile(key_file_);
  }

  std::unique_ptr<CredentialStore> NewStore(
      std::chrono::milliseconds credential_wait = std::chrono::seconds(10),
      std::chrono::milliseconds refresh_wait = std::chrono::seconds(30)) {
    return std::make_unique<CredentialStore>(CredentialStore::Options{
        .data_root = root_,
        .protector = protector_,
        .credential_wait = credential_wait,
        .refresh_wait = refresh_wait,
    });
  }

  std::string SecretsPath() const { return root_ + "/secrets.dpapi"; }

#ifdef TOLV_CREDENTIAL_STORE_TOOL
  // Starts the tool on this data root and key file with the mode words.
  StoreTool StartTool(const std::vector<std::string>& args) {
    proc::Command cmd;
    cmd.name = TOLV_CREDENTIAL_STORE_TOOL;
    cmd.args = {root_, key_file_};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.in = proc::Input::Pipe();
    cmd.out = proc::Sink::Pipe();
    cmd.err = proc::Sink::Inherit();
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    EXPECT_TRUE(child) << child.error().message();
    return StoreTool{child ? std::move(*child) : nullptr};
  }
#endif

  // The file bytes for this plaintext, sealed as the store seals.
  std::string SealPlaintext(const std::string& plaintext) {
    auto blob = protector_->Protect(kSealLabel, plaintext);
    EXPECT_TRUE(blob) << blob.error().message();
    return std::string(kCredentialMagic) + (blob ? *blob : "");
  }

  // Puts bytes at the credential path (making the data root first).
  void PutFile(const std::string& bytes) {
    ::mkdir(root_.c_str(), 0700);
    platform::testing::WriteFile(SecretsPath(), bytes, 0600);
  }

  std::string root_;
  std::string key_file_;
  std::shared_ptr<platform::DataProtector> protector_;
};

// A bundle with both sessions, every member set, and texts that exercise
// escaping (controls, quotes, "<", "/", non-ASCII).
inline SecretBundle SampleBundle() {
  SecretBundle b;
  b.account = AccountSession{
      .access_token = "lm-token</script>&",
      .email = "user@例子.test",
      .user_id = "u-1",
      .base_url = "https://cp.example/api",
      .session_generation = 2,
  };
  CloudWorkspaceSession s;
  s.control_plane_url = "https://cp.example";
  s.access_token = "at\"1\\";
  s.refresh_token = std::string("rt\n\t\x01\x1f", 6);
  s.expires_at = 1767225600;
  s.recovery_key = "RK-1234-5678";
  s.workspace_id = "ws-1";
  s.workspace_slug = "tokyo";
  s.region = "jp";
  s.region_label = "静态家宽东京";
  s.sku_name = "Pro";
  s.spec_label = "4C8G";
  s.ssh_host = "ssh.example";
  s.ssh_port = 2222;
  s.ssh_tolv_port = 17777;
  s.ssh_user = "tolvuser";
  s.ssh_ca_public_key = "ssh-ed25519 AAAA ca";
  s.ssh_host_ca_public_key = "ssh-ed25519 BBBB host";
  s.ssh_host_key_algorithm = "ssh-ed25519";
  s.ssh_host_key_fingerprint = "SHA256:abc/def+";
  s.ssh_private_key_pem =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  s.ssh_public_key = "ssh-ed25519 CCCC quillbox-cloud-workspace";
  s.ssh_certificate = "ssh-ed25519-cert-v01@openssh.com DDDD";
  s.ssh_cert_valid_before = -1;
  s.web_url = "https://ws.example/";
  s.bound_lm_user_id = "lm-9";
  s.bound_lm_email = "b@example.com";
  s.bound_lm_username = "b";
  s.session_generation = 7;
  b.cloud_workspace = s;
  b.next_account_generation = 2;
  b.next_cloud_generation = 7;
  return b;
}

}  // namespace tolv::shell::testing
