// quillbox-invoke driving the client process manager: the real tolv-client
// started on a managed tunnel file that the runner itself built, the change
// event, the status, and the stop at the runner's exit; a failed start and
// its text through the stand-in client.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "shell/src/sidecar/test_support.h"
#include "tests/fixtures/quillbox-invoke/invoke_client.h"
#include "tests/fixtures/shell_sandbox.h"
#include "tests/support/paths.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class QuillboxSidecarE2E : public tolv::testing::ShellSandboxTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ShellSandboxTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MakeCloudFolders());
    ASSERT_NO_FATAL_FAILURE(MakeResources());
  }

  // Runs the runner over the request lines; gives its output lines.
  std::vector<json> Invoke(const std::vector<json>& requests) {
    return tolv::shell::testing::InvokeLines<json>(
        QUILLBOX_INVOKE_PATH, {"--resource-dir", resources_}, {"HOME=" + home_}, requests);
  }

};

TEST_F(QuillboxSidecarE2E, RealClientStartsOnTheRunnersTunnelFileAndStopsAtExit) {
  fs::copy_file(TOLV_CLIENT_PATH, resources_ + "/tolv-client");
  // The files as the connect flow builds them, for a host that refuses
  // connections: the client prints its ready line while it keeps trying.
  json session = {{"workspaceId", "ws-e2e"},
                  {"workspaceSlug", "e2e"},
                  {"sshHost", "127.0.0.1"},
                  {"sshPort", tolv::shell::testing::ClosedLoopbackPort()},
                  {"sshUser", "tolv"},
                  {"sshHostKeyFingerprint", "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"},
                  {"sshPrivateKeyPem", "-----BEGIN OPENSSH PRIVATE KEY-----\n"},
                  {"sshCertificate", "ssh-ed25519-cert-v01@openssh.com AAAA"}};
  auto files = Invoke({{{"harness", "tunnelFiles"},
                        {"session", session},
                        {"meta", {{"managed_cloud", true}, {"validity_days", 30}}}}});
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files[0]["ok"], true) << files[0].dump();
  const std::string tunnel = home_ + "/.quillbox/cloud-workspace/managed-tunnel.json";
  std::ofstream(tunnel) << files[0]["result"]["managedTunnel"].get<std::string>();
  std::ofstream(home_ + "/.quillbox/cloud-workspace/tolv-client-config.json")
      << files[0]["result"]["clientConfig"].get<std::string>();

  auto lines = Invoke(
      {{{"harness", "startServe"}, {"managedConfig", tunnel}}, {{"harness", "sidecarStatus"}}});
  // One event for the start, the start's answer, the status, and one event
  // for the stop at the end of input.
  ASSERT_EQ(lines.size(), 4u);
  const json event = {{"event", "cloud-workspace-state"}, {"payload", nullptr}};
  EXPECT_EQ(lines[0], event);
  EXPECT_EQ(lines[1], json({{"ok", true}, {"result", nullptr}}));
  const json& status = lines[2]["result"];
  EXPECT_EQ(status["status"], "ready") << lines[2].dump();
  EXPECT_EQ(status["binaryPath"], resources_ + "/tolv-client");
  EXPECT_EQ(status["url"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(lines[3], event);
  ASSERT_TRUE(status["pid"].is_number());
  EXPECT_TRUE(tolv::shell::testing::ProcessGone(status["pid"].get<int>()));
}

TEST_F(QuillboxSidecarE2E, FailedStartShowsInTheStatus) {
  fs::copy_file(FAKE_TOLV_CLIENT_PATH, resources_ + "/tolv-client");
  const std::string script = Path("script");
  std::ofstream(script) << "err 无法连接\nexit 1\n";
  ::setenv("FAKE_TOLV_CLIENT_SCRIPT", script.c_str(), 1);
  auto lines = Invoke({{{"harness", "startServe"}, {"managedConfig", Path("t.json")}},
                       {{"harness", "sidecarStatus"}}});
  ::unsetenv("FAKE_TOLV_CLIENT_SCRIPT");
  const std::string text = "tolv-client 未返回就绪状态即已退出。（无法连接）";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], json({{"ok", false}, {"error", text}}));
  EXPECT_EQ(lines[1]["result"],
            json::parse(
                R"({"status":"error","binaryFound":true,"binaryPath":")" + resources_ +
                R"(/tolv-client","url":null,"port":null,"pid":null,"connectionId":null,"error":")" +
                text + "\"}"));
}

}  // namespace
