// Claude Desktop through the service's routes against the stand-in guest:
// the state probe runs there for real, the stop job runs its script under
// the guest's transient-unit stand-in, and the credentials and display
// routes refuse a session that does not run. Every wait is a generous
// bound, not a measure of speed.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/service_jobs.h"

namespace tolv {
namespace {

using nlohmann::json;

class ClaudeDesktopE2ETest : public e2e::FullModeTest {
 protected:
  ClaudeDesktopE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
  }
};

TEST_F(ClaudeDesktopE2ETest, StateStopAndRefusalsInTheGuest) {
  // The harness's own account holds no desktop key: it counts as locked.
  ASSERT_NO_FATAL_FAILURE(Serve());
  e2e::Reply r = Get("/api/claude-desktop");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "请先启动 Tolv 环境\n");

  ASSERT_NO_FATAL_FAILURE(StartGuest());
  // The guest has no package and no session.
  r = Get("/api/claude-desktop");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"installed":false,"version":"","running":false,"failed":false,"managed":false})"
            "\n");

  // The catalogue runs the inspection program in the guest: nothing runs.
  r = Get("/api/desktop-instances");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"supported":true,"accounts":[],"instances":[{"id":"default","number":0,)"
            R"("label":"默认 Desktop","running":false,"dedicated":false}],"redirects":null,)"
            R"("default_removed":false})"
            "\n");
  r = Delete("/api/desktop-instances/default");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "至少保留一个 Desktop 实例，不能删除最后一个\n");

  json job = e2e::PostAndFinish(h_, cookie_, "/api/claude-desktop/stop", json::object());
  EXPECT_EQ(job.value("kind", ""), "claude-desktop-stop") << job.dump();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(job.value("message", ""), "已完成") << job.dump();

  r = Get("/api/claude-desktop/vnc-credentials");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "Claude Desktop 尚未启动\n");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");

  // Without an unlocked account nothing runs in the guest.
  job = e2e::PostAndFinish(h_, cookie_, "/api/claude-desktop/start", json::object());
  EXPECT_EQ(job.value("kind", ""), "claude-desktop-start") << job.dump();
  EXPECT_EQ(job.value("error", ""), "请先登录 Tolv，再打开 Claude Desktop") << job.dump();
  EXPECT_EQ(job.value("log", ""), "") << job.dump();

}

TEST_F(ClaudeDesktopE2ETest, AnUnlockedStartStopsInItsPreparationWithoutThePackage) {
  ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"account", "real"}}));
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(CreateAccount("correct horse battery"));
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  json job = e2e::PostAndFinish(h_, cookie_, "/api/claude-desktop/start", json::object());
  EXPECT_EQ(job.value("kind", ""), "claude-desktop-start") << job.dump();
  EXPECT_NE(job.value("error", "").find("准备或关闭 Claude Desktop"), std::string::npos)
      << job.dump();
  EXPECT_NE(job.value("log", "").find("请先安装 Claude Desktop。"), std::string::npos) << job.dump();
  // The key went nowhere but the helper's input: the helper never ran.
  e2e::GuestOutcome g = InGuest("ls /run/standin/units 2>/dev/null; echo done");
  EXPECT_EQ(g.out, "done\n");
}

}  // namespace
}  // namespace tolv
