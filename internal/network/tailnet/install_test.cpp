/*
 * Drives the tailnet routes through a local service, from the request down to the bytes on disk.
 * The fixture points the service at a temporary directory and then runs Install. The one test
 * walks a single service through its states in order: not ready, ready without the plugin, and
 * ready with a plugin folder. The control server saved in the first state carries over, so later
 * expected bodies depend on the earlier POST.
 */
#include "internal/network/tailnet/install.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/serviceapi/test_util.h"

namespace tolv::network::tailnet {
namespace {

class TailnetServiceTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The facts are filled in before Run(Install), so whatever Install reads from them already
    // names the temporary directory.
    service_.facts.profile = dir_;
    service_.facts.config_path = dir_ + "/config.json";
    ASSERT_FALSE(service_.Run(Install));
  }
  web::ResponseRecorder Send(std::string method, std::string target, std::string body = "") {
    return service_.Send(std::move(method), std::move(target), std::move(body));
  }

  serviceapi::testing::LocalService service_;
};

TEST_F(TailnetServiceTest, TheServicesTailnetRoutes) {
  // The service is not ready: the status waits, the control server is kept.
  auto status = Send("GET", "/api/tailscale");
  EXPECT_EQ(status.status(), 409);
  EXPECT_EQ(status.body(), "请先启动 Tolv 环境，并等待当前操作完成\n");
  EXPECT_EQ(status.sent_header().Get("Cache-Control"), "no-store");

  // The host is lower-cased, and the default port 443 and the bare slash are dropped. The address
  // is stored before readiness is asked, so this action answers 200 where the status just got 409.
  auto saved = Send("POST", "/api/tailscale/control-server", R"({"control_url":"https://Head.Example.COM:443/"})");
  EXPECT_EQ(saved.status(), 200);
  EXPECT_EQ(saved.body(),
            R"({"installed":false,"enabled":false,"backend":"Stopped","control_url":"https://head.example.com","ips":[],"peers":[],"keys":[]})"
            "\n");
  const std::string file = dir_ + "/tailscale.json";
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"control_url":"https://head.example.com"})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto unknown = Send("POST", "/api/tailscale/reboot", "{}");
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(unknown.body(), "404 page not found\n");

  // Ready, without the plugin: the not-installed object.
  service_.ready = true;
  auto missing = Send("GET", "/api/tailscale");
  EXPECT_EQ(missing.status(), 200);
  EXPECT_EQ(missing.body(),
            R"({"installed":false,"enabled":false,"backend":"NotInstalled","control_url":"https://head.example.com","ips":[],"peers":[],"keys":[]})"
            "\n");
  // Registered, but no host tools run it.
  std::filesystem::create_directories(dir_ + "/plugins/tailscale");
  std::ofstream(dir_ + "/plugins/tailscale/plugin.json") << "{}";
  // The presence of plugin.json counts as installed, whatever it holds, so this request gets past
  // the NotInstalled answer and fails at the tool call.
  auto idle = Send("GET", "/api/tailscale");
  EXPECT_EQ(idle.status(), 502);
  EXPECT_TRUE(idle.body().starts_with("Tailscale 操作未完成。")) << idle.body();
}

}  // namespace
}  // namespace tolv::network::tailnet
