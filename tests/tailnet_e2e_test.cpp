// The tailnet panel end to end: the full-mode service's tailnet routes, the
// control server kept in tailscale.json while the environment is stopped,
// and the install job before the environment runs and in the stand-in
// guest of a build without the guest program.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fixtures/fullmode_test.h"

namespace tolv {
namespace {

using nlohmann::json;

class TailnetE2ETest : public e2e::FullModeTest {
 protected:
  TailnetE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  // Starts the install job and waits for its end; the job record.
  json Install() {
    e2e::Reply r = Post("/api/tailscale/install", json::object());
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string id = Parse(r).value("id", "");
    json job;
    EXPECT_TRUE(e2e::Eventually([&] {
      e2e::Reply s = Get("/api/status");
      json status = Parse(s);
      if (!status.is_object() || !status.contains("job") || !status["job"].is_object()) return false;
      job = status["job"];
      return job.value("id", "") == id && !job.value("running", true);
    })) << job.dump();
    return job;
  }
};

TEST_F(TailnetE2ETest, StoppedEnvironmentKeepsTheControlServer) {
  e2e::Reply status = Get("/api/tailscale");
  EXPECT_EQ(status.status, 409);
  EXPECT_EQ(status.body, "请先启动 Tolv 环境，并等待当前操作完成\n");

  e2e::Reply saved = Post("/api/tailscale/control-server", {{"control_url", "https://Head.Example.COM:443/"}});
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Parse(saved),
            json::parse(R"({"installed":false,"enabled":false,"backend":"Stopped","control_url":"https://head.example.com","ips":[],"peers":[],"keys":[]})"));
  const std::string file = Config("tailscale.json");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"control_url":"https://head.example.com"})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(Post("/api/tailscale/add-key", {{"key", std::string(8193, 'k')}}).body, "SSH 公钥过长\n");
  EXPECT_EQ(Post("/api/tailscale/reboot", json::object()).status, 404);

  json job = Install();
  EXPECT_EQ(job.value("kind", ""), "tailscale-install");
  EXPECT_EQ(job.value("error", ""), "请先启动 Tolv 环境");
}

TEST_F(TailnetE2ETest, ABuildWithoutTheGuestProgramInstallsNothing) {
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  e2e::Reply status = Get("/api/tailscale");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(Parse(status).value("backend", ""), "NotInstalled") << status.body;

  json job = Install();
  EXPECT_EQ(job.value("error", ""), "此构建缺少 Tailscale 客机组件，请安装完整的 Tolv 构建") << job.dump();
  EXPECT_EQ(InGuest("test -e /usr/local/bin/tailnet; echo $?").out, "1\n");
  EXPECT_EQ(InGuest("ls /tmp | grep -c '^tailnet\\.' || true").out, "0\n");
  EXPECT_FALSE(std::filesystem::exists(Config("plugins/tailscale")));
  ASSERT_NO_FATAL_FAILURE(StopGuest());
}

}  // namespace
}  // namespace tolv
