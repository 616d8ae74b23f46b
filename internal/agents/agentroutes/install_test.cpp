#include "internal/agents/agentroutes/install.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/agents/agentroutes/native_queue.h"
#include "internal/foundation/serviceapi/launch_tickets.h"
#include "internal/foundation/serviceapi/locked_reads.h"
#include "internal/foundation/serviceapi/test_util.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/own_tools.h"

namespace tolv::agents::agentroutes {
namespace {

class OneTicket final : public serviceapi::LaunchTickets {
 public:
  bool Redeem(const std::string& ticket) override {
    if (ticket != "t1" || used) return false;
    used = true;
    return true;
  }
  bool used = false;
};

TEST(AgentRoutesInstallTest, RoutesAndTheViewsTheyProvide) {
  serviceapi::testing::LocalService svc;
  ASSERT_FALSE(svc.Run(Install));
  EXPECT_EQ(svc.patterns, (std::vector<std::string>{
                              "GET /api/agent/jobs/{id}", "POST /api/agent/settings",
                              "GET /api/agent/native", "POST /api/agent/native",
                              "POST /api/agent/native/window", "GET /api/agent/native/{id}",
                              "POST /api/agent/native/{id}/complete"}));
  EXPECT_NE(svc.neighbours.Find<const AgentEnv>(), nullptr);
  EXPECT_NE(svc.neighbours.Find<NativeQueue>(), nullptr);
  auto gone = svc.Send("GET", "/api/agent/jobs/0123456789ab");
  EXPECT_EQ(gone.status(), 410);
  // Without the environment routes' view the settings route is not there.
  auto settings = svc.Send("POST", "/api/agent/settings", R"({"settings":{}})");
  EXPECT_EQ(settings.status(), 501);
}

TEST(AgentRoutesInstallTest, TheWindowRedeemsTheServicesTicketOnce) {
  serviceapi::testing::LocalService svc;
  auto tickets = std::make_shared<OneTicket>();
  ASSERT_FALSE(svc.neighbours.Provide<serviceapi::LaunchTickets>(tickets));
  ASSERT_FALSE(svc.Run(Install));
  auto first = svc.Send("POST", "/api/agent/native/window", R"({"ticket":"t1"})");
  EXPECT_EQ(first.status(), 200) << first.body();
  EXPECT_TRUE(tickets->used);
  auto again = svc.Send("POST", "/api/agent/native/window", R"({"ticket":"t1"})");
  EXPECT_EQ(again.status(), 403);
  // Without the service's tickets none is redeemed.
  serviceapi::testing::LocalService bare;
  ASSERT_FALSE(bare.Run(Install));
  EXPECT_EQ(bare.Send("POST", "/api/agent/native/window", R"({"ticket":"t1"})").status(), 403);
}

// The guard's reduced reads answer an agent's status read and leave every
// other request to the guard.
TEST(AgentRoutesInstallTest, TheLockedReadsAreTheAgentsOnes) {
  serviceapi::testing::LocalService svc;
  ASSERT_FALSE(svc.Run(Install));
  std::shared_ptr<serviceapi::LockedReads> reads = svc.neighbours.Find<serviceapi::LockedReads>();
  ASSERT_NE(reads, nullptr);
  web::Request status;
  status.method = "GET";
  status.path = "/api/status";
  status.header.Set("X-Tolv-Initiator", "agent");
  web::ResponseRecorder w;
  ASSERT_TRUE(reads->Serve(w, status));
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(w.body().find("\"account_locked\":true"), std::string::npos) << w.body();
  web::Request page = status;
  page.header.Del("X-Tolv-Initiator");
  web::ResponseRecorder none;
  EXPECT_FALSE(reads->Serve(none, page));
  EXPECT_FALSE(none.wrote_header());
}

// Each instance of the service's own host tools starts the API: its plugin
// environment reaches the workspace-control plugin alone. The reloads it
// schedules end at the full close's step.
TEST(AgentRoutesInstallTest, TheHostToolsStartTheWorkspaceControlAPI) {
  serviceapi::testing::LocalService svc;
  ASSERT_FALSE(svc.Run(Install));
  std::shared_ptr<tools::hosttools::WorkspaceControlStart> start =
      svc.neighbours.Find<tools::hosttools::WorkspaceControlStart>();
  ASSERT_NE(start, nullptr);
  base::Result<tools::hosttools::ControlBridge> bridge = start->Start();
  ASSERT_TRUE(bridge) << bridge.error().message();
  ASSERT_TRUE(bridge->plugin_env);
  std::vector<std::string> env = bridge->plugin_env("use-tolv", "host");
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].rfind("WORKSPACE_CONTROL_URL=http://127.0.0.1:", 0), 0u) << env[0];
  EXPECT_EQ(env[1].rfind("WORKSPACE_CONTROL_TOKEN=", 0), 0u) << env[1];
  EXPECT_TRUE(bridge->plugin_env("notes", "host").empty());
  EXPECT_TRUE(bridge->plugin_env("use-tolv", "guest").empty());
  ASSERT_TRUE(bridge->close);
  bridge->close();
  ASSERT_EQ(svc.close_steps.count("host-tools-reloads"), 1u);
  EXPECT_FALSE(svc.CloseAll());
}

}  // namespace
}  // namespace tolv::agents::agentroutes
