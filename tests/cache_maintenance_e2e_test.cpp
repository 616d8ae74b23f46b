// Cache maintenance through the service's routes: tolv-fullmode-harness
// with the stand-in guest as its ready environment; the inventory, a clean
// of one cache and its restore run the cache maintenance program in the
// guest. Every wait is a generous bound, not a measure of speed.
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/ssh/openssh.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/process_probe.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using e2e::ProcessesNaming;
using nlohmann::json;

class CacheMaintenanceE2ETest : public e2e::FullModeTest {
 protected:
  CacheMaintenanceE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  // A clean or restore, sent again while the environment's monitor holds
  // the operation lock.
  e2e::Reply OperationPost(const std::string& path, const json& body) {
    return e2e::SendWhenFree([&] { return Post(path, body); },
                             "环境正在执行其他操作，请稍后重试\n");
  }

  // A script in the guest as its SSH login: what it printed.
  std::string GuestScript(const std::string& script) {
    e2e::GuestOutcome out = InGuest("bash -s", script);
    EXPECT_EQ(out.code, 0) << out.err;
    return out.out;
  }
};

TEST_F(CacheMaintenanceE2ETest, InventoryCleanAndRestoreThroughTheRoutes) {
  // Without an environment nothing runs.
  e2e::Reply r = Post("/api/environment/cache/inventory", json::object());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "请先启动当前环境；缓存维护只处理该环境内的数据\n");

  r = Post("/api/start", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(Eventually([&] {
    json s = Parse(Get("/api/status"));
    return s.is_object() && s.value("ready", false) && !s["job"].value("running", true);
  })) << Get("/api/status").body;
  EXPECT_EQ(GuestScript("sudo install -d -o tolv -g tolv /home/tolv/.claude/cache && "
                        "printf 12345 | sudo tee /home/tolv/.claude/cache/a >/dev/null && echo ok"),
            "ok\n");

  r = Post("/api/environment/cache/inventory", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  json inv = Parse(r);
  ASSERT_TRUE(inv.is_object()) << r.body;
  EXPECT_EQ(inv["platform"], "linux");
  EXPECT_EQ(inv.value("plan_id", "").size(), 64u);
  ASSERT_EQ(inv["items"][0]["id"], "cli-default");
  ASSERT_EQ(inv["items"][0]["state"], "ready") << inv["items"][0].dump();

  r = OperationPost("/api/environment/cache/clean",
                    {{"plan_id", inv["plan_id"]}, {"items", json::array({"cli-default"})}});
  ASSERT_EQ(r.status, 200) << r.body;
  json clean = Parse(r);
  ASSERT_EQ(clean.value("status", ""), "complete") << r.body;
  EXPECT_EQ(GuestScript("test -e /home/tolv/.claude/cache || echo moved"), "moved\n");
  // The plan served its clean.
  r = OperationPost("/api/environment/cache/clean",
                    {{"plan_id", inv["plan_id"]}, {"items", json::array({"cli-default"})}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "清理预览已失效，请重新盘点并选择缓存\n");

  r = OperationPost("/api/environment/cache/restore", {{"batch", clean["batch"]}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r).value("status", ""), "complete") << r.body;
  EXPECT_EQ(GuestScript("sudo cat /home/tolv/.claude/cache/a"), "12345");
}

}  // namespace
}  // namespace tolv
