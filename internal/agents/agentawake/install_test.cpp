#include "internal/agents/agentawake/install.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/keepawake/controller.h"
#include "internal/foundation/serviceapi/test_util.h"

namespace tolv::agents::agentawake {
namespace {

TEST(AgentAwakeInstallTest, TheRoutesServeTheControllerProvidedInTheRegistry) {
  serviceapi::testing::LocalService svc;
  ASSERT_FALSE(svc.Run(Install));
  EXPECT_EQ(svc.patterns, (std::vector<std::string>{"GET /api/agent-awake", "POST /api/agent-awake"}));
  std::shared_ptr<keepawake::agentAwakeController> controller =
      svc.neighbours.Find<keepawake::agentAwakeController>();
  ASSERT_NE(controller, nullptr);
  // Without a phone area in the registry no phone is paired.
  controller->SetPreferences({true, "paired"});
  auto get = svc.Send("GET", "/api/agent-awake");
  ASSERT_EQ(get.status(), 200) << get.body();
  EXPECT_NE(get.body().find("\"enabled\":true,\"pairedMode\":\"paired\""), std::string::npos)
      << get.body();
  EXPECT_NE(get.body().find("\"paired\":false"), std::string::npos) << get.body();
  auto post = svc.Send("POST", "/api/agent-awake", R"({"enabled":false})");
  EXPECT_EQ(post.status(), 403);
}

TEST(AgentAwakeInstallTest, ASecondControllerIsRefused) {
  serviceapi::testing::LocalService svc;
  ASSERT_FALSE(svc.Run(Install));
  EXPECT_TRUE(svc.Run(Install)) << "the registry holds one controller";
}

}  // namespace
}  // namespace tolv::agents::agentawake
