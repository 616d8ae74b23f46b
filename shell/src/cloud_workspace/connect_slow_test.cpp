// The connect flow of the running shell's context, waiting the full time
// for a client that never prints its ready line.
#include <chrono>

#include <gtest/gtest.h>

#include "internal/foundation/web/client.h"
#include "shell/src/app/app_state.h"
#include "shell/src/cloud_workspace/connect.h"
#include "shell/src/cloud_workspace/ssh_keys.h"
#include "shell/src/cloud_workspace/store_test_util.h"
#include "shell/src/sidecar/test_support.h"

namespace tolv::shell {
namespace {

class ConnectSlow : public testing::FakeClientTest {};

TEST_F(ConnectSlow, ASilentClientIsGivenTwentyFiveSeconds) {
  // The shell's core state, with tolv-client in its resource folder.
  CoreState core;
  core.data_root = Path("root");
  core.resource_dir = bin_;
  core.credential_store = std::make_shared<CredentialStore>(CredentialStore::Options{
      .data_root = core.data_root,
      .protector = testing::ProtectorWithKeyFile(Path("keys/user-key.json"))});
  core.sidecar = std::make_shared<SidecarState>(core.data_root);
  core.http = std::make_shared<web::Client>();

  // A stored session whose key pair and certificate are reused as they are.
  const int64_t now = SystemUnixSeconds();
  CloudWorkspaceSession s;
  s.access_token = "at";
  s.workspace_id = "ws-1";
  s.ssh_host = "127.0.0.1";
  s.ssh_private_key_pem = "KEY";
  s.ssh_public_key = "ssh-ed25519 AAAA";
  s.ssh_certificate = "CERT";
  s.ssh_cert_valid_before = now + 86400;
  s.session_generation = 1;
  ASSERT_TRUE(core.credential_store->Update([&](SecretBundle& b) -> TextResult<bool> {
    b.cloud_workspace = s;
    b.next_cloud_generation = 1;
    return true;
  }));

  // The certificate step is not reached: the real call would fail at once
  // for want of a control-plane address.
  TunnelContext ctx = TunnelContextFor(core, [now] { return now; });
  EXPECT_EQ(ctx.ready_timeout, std::chrono::seconds(25));

  Script("pidfile " + Path("pid") + "\nsleep 60000\n");
  const auto start = std::chrono::steady_clock::now();
  CloudWorkspaceSession session;
  EXPECT_EQ(EnsureWorkspaceTunnel(ctx, session, nullptr),
            TextError("等待QuillBox本地隧道就绪超时。"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_EQ(session, s);
  EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessGone(PidIn(Path("pid"))); }));
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["program"], Executable());
  EXPECT_EQ(log[0]["tolv_config"], core.data_root + "/cloud-workspace/tolv-client-config.json");
  EXPECT_EQ(GetSidecarStatus(*core.sidecar, ctx.search).error, "等待QuillBox本地隧道就绪超时。");
}

}  // namespace
}  // namespace tolv::shell
