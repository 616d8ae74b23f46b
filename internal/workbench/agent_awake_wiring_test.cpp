/*
 * Sends a read and a change to the agent-awake path and checks the answers: the read gives the
 * state of a fresh configuration, and the change is refused with 403.
 */
#include "internal/workbench/agent_awake_wiring.h"

#include <gtest/gtest.h>

#include "internal/workbench/routes_test_util.h"

namespace tolv::workbench {
namespace {

using testing::RouteTest;

class AgentAwakeWiringTest : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    server_ = NewServer(false, false);
  }
};

TEST_F(AgentAwakeWiringTest, RoutesAreTheKeepAwakeController) {
  auto get = Send("GET", "/api/agent-awake");
  ASSERT_EQ(get.status(), 200) << get.body();
  EXPECT_EQ(get.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
  // The whole body is compared, so another key order, a new field or a lost final newline fails
  // here.
  EXPECT_EQ(get.body(),
            "{\"enabled\":false,\"pairedMode\":\"always\",\"supported\":false,\"paired\":false,"
            "\"active\":false,\"reason\":\"disabled\"}\n");
  auto post = Send("POST", "/api/agent-awake", R"({"enabled":true})");
  EXPECT_EQ(post.status(), 403);
  EXPECT_NE(post.body().find("请在本机 Mac 工作台设置 Agent 防休眠"), std::string::npos);
}

}  // namespace
}  // namespace tolv::workbench
