/*
 * Checks that the three cache maintenance routes reach their handlers and that the refusals come
 * in order. A malformed request gets 400 although no environment runs, a valid one gets 409, and a
 * held operation lock gives a 409 with its own text.
 */
#include <gtest/gtest.h>

#include "internal/service/workbench/routes_test_util.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {
namespace {

using testing::RouteTest;

class CacheMaintenanceWiringTest : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    server_ = NewServer(false, false);
  }
};

TEST_F(CacheMaintenanceWiringTest, RoutesAreCacheMaintenance) {
  for (const char* action : {"inventory", "clean", "restore"}) {
    const std::string target = std::string("/api/environment/cache/") + action;
    auto bad = Send("POST", target, R"({"unknown":1})");
    EXPECT_EQ(bad.status(), 400) << action;
    EXPECT_EQ(bad.body(), "缓存操作请求无效\n") << action;
    // No environment is attached to this service.
    auto w = Send("POST", target, "{}");
    EXPECT_EQ(w.status(), 409) << action;
    EXPECT_EQ(w.body(), "请先启动当前环境；缓存维护只处理该环境内的数据\n") << action;
  }
  // An environment operation in progress comes first.
  std::lock_guard held(server_->op);
  // The request is valid and there is still no environment, so the busy text shows that the lock
  // is tried before readiness.
  auto busy = Send("POST", "/api/environment/cache/inventory", "{}");
  EXPECT_EQ(busy.status(), 409);
  EXPECT_EQ(busy.body(), "环境正在执行其他操作，请稍后重试\n");
}

}  // namespace
}  // namespace tolv::service::workbench
