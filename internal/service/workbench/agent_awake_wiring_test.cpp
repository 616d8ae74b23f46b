// Keeping the host awake in a whole service: the installed routes, and the
// environment runtime's load and stop reaching the controller the area
// provided in the registry.
#include <gtest/gtest.h>

#include "internal/foundation/keepawake/controller.h"
#include "internal/service/workbench/routes_test_util.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {
namespace {

using testing::RouteTest;

class AgentAwakeWiringTest : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    server_ = NewServer(false, false);
    ASSERT_FALSE(server_->BuildRoutes());
  }
};

TEST_F(AgentAwakeWiringTest, RoutesAreTheKeepAwakeController) {
  auto get = Send("GET", "/api/agent-awake");
  ASSERT_EQ(get.status(), 200) << get.body();
  EXPECT_EQ(get.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(get.body(),
            "{\"enabled\":false,\"pairedMode\":\"always\",\"supported\":false,\"paired\":false,"
            "\"active\":false,\"reason\":\"disabled\"}\n");
  auto post = Send("POST", "/api/agent-awake", R"({"enabled":true})");
  EXPECT_EQ(post.status(), 403);
  EXPECT_NE(post.body().find("请在本机 Mac 工作台设置 Agent 防休眠"), std::string::npos);
}

TEST_F(AgentAwakeWiringTest, TheRuntimeHostReachesTheSameController) {
  auto controller = server_->AgentAwake();
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(server_->AgentAwake(), controller);
  guest::environment::Host& host = server_->RuntimeHost();
  EXPECT_FALSE(host.LoadAgentAwake());
  // A restart starts a run only when the preference is enabled.
  host.StopAgentAwake(true);
  EXPECT_FALSE(controller->Running());
  controller->SetPreferences({true, "always"});
  host.StopAgentAwake(true);
  EXPECT_TRUE(controller->Running());
  host.StopAgentAwake(false);
  EXPECT_FALSE(controller->Running());
}

TEST_F(AgentAwakeWiringTest, ARuntimeAttachedToTheServiceStopsItsRun) {
  guest::environment::Runtime rt;
  rt.Attach(server_->RuntimeHost());
  server_->AgentAwake()->SetPreferences({true, "always"});
  rt.StopAgentAwake(true);
  EXPECT_TRUE(server_->AgentAwake()->Running());
  rt.StopAgentAwake(false);
  EXPECT_FALSE(server_->AgentAwake()->Running());
  // The runtime without a service has nothing to stop.
  EXPECT_FALSE(guest::environment::AbsentRuntime()->LoadAgentAwake());
  guest::environment::AbsentRuntime()->Attach(server_->RuntimeHost());
  server_->AgentAwake()->SetPreferences({true, "always"});
  guest::environment::AbsentRuntime()->StopAgentAwake(true);
  EXPECT_FALSE(server_->AgentAwake()->Running()) << "the shared absent runtime is attached to none";
}

}  // namespace
}  // namespace tolv::service::workbench
