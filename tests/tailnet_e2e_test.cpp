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
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/zip/gzip.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

class TailnetE2ETest : public e2e::FullModeTest {
 protected:
  TailnetE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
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
  ASSERT_NO_FATAL_FAILURE(Serve());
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
  ASSERT_NO_FATAL_FAILURE(Serve());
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

// With a stand-in payload: the program, its sudo rule and the plugin land
// where they belong, the former names go, and the plugin is granted the
// network once.
TEST_F(TailnetE2ETest, InstallsTheProgramAndRegistersThePluginOnce) {
  const std::string program = "#!/bin/sh\necho tailnet \"$@\"\n";
  auto packed = zip::Gzip(program);
  ASSERT_TRUE(packed);
  const std::string payload = h_.root() + "/tailnet.gz";
  std::ofstream(payload, std::ios::binary) << *packed;
  WriteConfig("harness.json", {{"tailnet_payload", payload}});
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_EQ(InGuest("sudo install -m 0755 /dev/null /usr/local/bin/tolv-tailnet && "
                    "echo x | sudo tee /etc/sudoers.d/tolv-tailnet >/dev/null && echo ok").out,
            "ok\n");

  json job = Install();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(InGuest("stat -c %a /usr/local/bin/tailnet && /usr/local/bin/tailnet mcp").out, "755\ntailnet mcp\n");
  EXPECT_EQ(InGuest("sudo stat -c %a /etc/sudoers.d/tailnet && sudo cat /etc/sudoers.d/tailnet").out,
            "440\ntolv-browser ALL=(tolv) NOPASSWD: /usr/local/bin/tailnet\n");
  EXPECT_EQ(InGuest("ls /usr/local/bin/tolv-tailnet /etc/sudoers.d/tolv-tailnet 2>/dev/null | wc -l").out, "0\n");
  EXPECT_EQ(InGuest("ls /tmp | grep -c '^tailnet\\.' || true").out, "0\n");

  const std::string manifest = Config("plugins/tailscale/plugin.json");
  std::ifstream in(manifest);
  const std::string written(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(written.starts_with("{\n  \"name\": \"tailscale\",\n")) << written;
  EXPECT_TRUE(written.ends_with("}\n"));
  struct stat st {};
  ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(Config("plugins/tailscale").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto grants = [&] {
    std::ifstream g(Config("host-grants.json"));
    return std::string(std::istreambuf_iterator<char>(g), {});
  };
  const std::string granted = grants();
  EXPECT_NE(granted.find("plugin:tailscale"), std::string::npos) << granted;
  EXPECT_NE(granted.find("network"), std::string::npos) << granted;

  // Again: nothing is written and nothing granted; a changed manifest is
  // put back without a new grant.
  ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
  const auto written_at = st.st_mtim;
  EXPECT_EQ(Install().value("error", ""), "");
  ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_nsec, written_at.tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, written_at.tv_sec);
  EXPECT_EQ(grants(), granted);
  std::ofstream(manifest, std::ios::trunc) << "{}";
  EXPECT_EQ(Install().value("error", ""), "");
  std::ifstream again(manifest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), written);
  EXPECT_EQ(grants(), granted);
  ASSERT_NO_FATAL_FAILURE(StopGuest());
}

}  // namespace
}  // namespace tolv
