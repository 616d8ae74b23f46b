#include "internal/agents/agentroutes/install.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/agents/agentroutes/native_queue.h"
#include "internal/foundation/serviceapi/launch_tickets.h"
#include "internal/foundation/serviceapi/test_util.h"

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

}  // namespace
}  // namespace tolv::agents::agentroutes
