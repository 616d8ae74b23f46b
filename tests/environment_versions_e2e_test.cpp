// The guest's versions and their updates through the service's routes:
// tolv-fullmode-harness with the stand-in guest as its environment, whose
// environment commands record the words they were run with. Every wait is
// a generous bound, not a measure of speed.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/service_jobs.h"

namespace tolv {
namespace {

using nlohmann::json;

class EnvironmentVersionsE2ETest : public e2e::FullModeTest {
 protected:
  EnvironmentVersionsE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  // The words of every environment command run so far, in order, with the
  // job id each one got.
  struct Run {
    std::vector<std::string> args;
    std::string job;
  };
  std::vector<Run> Commands() {
    std::vector<Run> out;
    std::ifstream in(Config("standin-commands.jsonl"));
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      out.push_back({j["args"].get<std::vector<std::string>>(),
                     j["env"].value("TOLV_JOB_ID", "")});
    }
    return out;
  }
  json Versions() {
    e2e::Reply r = Get("/api/environment/versions");
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
  json Finish(const std::string& path) { return e2e::PostAndFinish(h_, cookie_, path, json::object()); }
  void WriteGuestManifest(const std::string& revision) {
    const json manifest = {{"protocol", 1}, {"revision", revision}, {"app_version", "0.0.1"}};
    e2e::GuestOutcome out = InGuest("sudo -n tee /etc/workbench/components.json >/dev/null",
                                    manifest.dump());
    ASSERT_EQ(out.code, 0) << out.err;
  }
};

TEST_F(EnvironmentVersionsE2ETest, VersionsAndTheTwoUpdatesThroughTheRoutes) {
  // Without an environment the versions cannot be read.
  json v = Versions();
  EXPECT_EQ(v["status"], "unknown") << v.dump();
  EXPECT_EQ(v["message"], "环境版本暂时无法读取，请恢复连接后重试。");
  EXPECT_TRUE(v["installed"].is_null());
  EXPECT_EQ(v["required_tools"]["chromium"], "Debian security repository") << v.dump();
  const std::string revision = v["current"].value("revision", "");
  ASSERT_EQ(revision.size(), 64u);

  ASSERT_NO_FATAL_FAILURE(StartGuest());
  v = Versions();
  EXPECT_EQ(v["status"], "current") << v.dump();
  EXPECT_FALSE(v.contains("message"));
  EXPECT_EQ(v["installed"]["revision"], revision);
  EXPECT_TRUE(v["installed_tools"].contains("git")) << v.dump();

  // Components of an older build: the versions say so, and the tools
  // update applies the components (vm-start) before update-tools.
  ASSERT_NO_FATAL_FAILURE(WriteGuestManifest(std::string(64, '0')));
  v = Versions();
  EXPECT_EQ(v["status"], "update_required") << v.dump();
  EXPECT_EQ(v["message"],
            "环境组件需要更新，请先保存浏览器和编辑器中的修改。工作台终端与磁盘保留，编辑器内终端可能结束。");
  size_t before = Commands().size();
  json job = Finish("/api/environment/tools");
  EXPECT_EQ(job.value("kind", ""), "environment-tools") << job.dump();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  std::vector<Run> runs = Commands();
  ASSERT_EQ(runs.size(), before + 2) << job.dump();
  EXPECT_EQ(runs[before].args, std::vector<std::string>{"vm-start"});
  EXPECT_EQ(runs[before + 1].args, std::vector<std::string>{"update-tools"});
  EXPECT_EQ(runs[before + 1].job, job.value("id", "-"));
  EXPECT_EQ(Versions()["status"], "current");

  // Current components: update-tools alone.
  before = runs.size();
  job = Finish("/api/environment/tools");
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  runs = Commands();
  ASSERT_EQ(runs.size(), before + 1);
  EXPECT_EQ(runs[before].args, std::vector<std::string>{"update-tools"});

  // The environment update restarts the components through vm-start and
  // leaves the environment ready.
  ASSERT_NO_FATAL_FAILURE(WriteGuestManifest(std::string(64, '1')));
  before = runs.size();
  job = Finish("/api/environment/update");
  EXPECT_EQ(job.value("kind", ""), "environment-update") << job.dump();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  runs = Commands();
  ASSERT_EQ(runs.size(), before + 1);
  EXPECT_EQ(runs[before].args, std::vector<std::string>{"vm-start"});
  EXPECT_EQ(Versions()["status"], "current");
  EXPECT_TRUE(Parse(Get("/api/status")).value("ready", false));

  // A failing update-tools ends the job with what the command said.
  WriteConfig("harness.json", {{"command_failures", {{"update-tools", "Error: 工具下载源暂时不可达"}}}});
  job = Finish("/api/environment/tools");
  EXPECT_NE(job.value("error", "").find("工具下载源暂时不可达"), std::string::npos) << job.dump();
}

TEST_F(EnvironmentVersionsE2ETest, UpdatesRefusedWithoutAnEnvironment) {
  json job = Finish("/api/environment/tools");
  EXPECT_EQ(job.value("error", ""), "环境尚未启动，请先启动环境") << job.dump();
  job = Finish("/api/environment/update");
  EXPECT_EQ(job.value("error", ""), "环境尚未启动，请先启动环境") << job.dump();
  EXPECT_TRUE(Commands().empty());
}

TEST_F(EnvironmentVersionsE2ETest, TheGuestInstallView) {
  e2e::Reply r = Get("/api/environment/guest-systems");
  ASSERT_EQ(r.status, 200) << r.body;
  json view = Parse(r);
  EXPECT_EQ(view["new_environment"], true) << r.body;
  EXPECT_TRUE(view["installation"].is_null());
  EXPECT_EQ(view["unstarted"], false);

  r = Send("DELETE", "/api/environment/guest-systems", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 400) << r.body;
  r = Send("DELETE", "/api/environment/guest-systems",
           R"({"id":"9b1e7c34-4e1a-4c55-9a8e-2f4d9f0e6a11"})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 409) << r.body;
}

}  // namespace
}  // namespace tolv
