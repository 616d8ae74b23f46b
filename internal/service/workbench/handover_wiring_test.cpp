// The account hand-over of conversations in the service: its routes in the
// table of a full-mode service, the monitor's hook and the epoch its ticks
// carry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/agents/conversations/install.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

class HandoverWiringTest : public testing::RouteTest {};

TEST_F(HandoverWiringTest, AFullServiceAnswersTheAccountRoutes) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  ASSERT_TRUE(s->registry.Find<agents::conversations::Area>());
  // Every Claude terminal of a conversation starts a monitor.
  EXPECT_TRUE(s->registry.Find<agents::conversations::Area>()->on_claude_terminal);
  for (const char* base : {"/api/cli/sessions/", "/api/mobile/cli/sessions/"}) {
    web::ResponseRecorder w =
        Send(*s, "POST", std::string(base) + "0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b/account",
             R"({"action":"inspect"})");
    EXPECT_EQ(w.status(), 404) << base;
    EXPECT_EQ(w.body(), "404 page not found\n") << base;
  }
  // Without conversations every id is unknown.
  auto client = NewServer(true, false);
  ASSERT_FALSE(client->BuildRoutes());
  ASSERT_FALSE(client->registry.Find<agents::conversations::Area>());
  web::ResponseRecorder w =
      Send(*client, "POST", "/api/cli/sessions/0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b/account",
           R"({"action":"inspect"})");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST_F(HandoverWiringTest, TicksCarryTheEpochAndWaitForAReadyEnvironment) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  auto account = std::make_shared<testing::UnlockedAccount>();
  (void)s->registry.Provide<Account>(account);
  agents::conversations::HandoverCore core = agents::conversations::HandoverCoreFor(s->registry);
  EXPECT_TRUE(agents::conversations::MobileAuthorized(s->registry, core.with_epoch(base::Context::Background(), account->epoch)));
  EXPECT_FALSE(agents::conversations::MobileAuthorized(s->registry, base::Context::Background()));
  // No environment is attached.
  EXPECT_FALSE(core.ready());
}

}  // namespace
}  // namespace tolv::service::workbench
