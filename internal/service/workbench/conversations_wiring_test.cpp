// The conversations in the service: the account check of their requests,
// and their routes in the table of a full-mode service.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/agents/conversations/install.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

using ConversationAccount = testing::UnlockedAccount;

class ConversationWiringTest : public testing::RouteTest {};

TEST_F(ConversationWiringTest, OnlyTheLiveEpochOfAnUnlockedAccountAuthorizes) {
  auto s = NewServer(false, false);
  auto account = std::make_shared<ConversationAccount>();
  (void)s->registry.Provide<Account>(account);
  auto with = [](const base::Context& epoch) {
    return base::WithValue(base::Context::Background(), AccountEpochKey(), epoch);
  };
  EXPECT_TRUE(agents::conversations::MobileAuthorized(s->registry, with(account->epoch)));
  EXPECT_FALSE(agents::conversations::MobileAuthorized(s->registry, base::Context::Background()));
  const base::Context old = account->epoch;
  account->Renew();
  EXPECT_FALSE(agents::conversations::MobileAuthorized(s->registry, with(old))) << "an earlier period";
  EXPECT_TRUE(agents::conversations::MobileAuthorized(s->registry, with(account->epoch)));
  account->key = false;
  EXPECT_FALSE(agents::conversations::MobileAuthorized(s->registry, with(account->epoch))) << "no key held";
  account->key = true;
  account->end();
  EXPECT_FALSE(agents::conversations::MobileAuthorized(s->registry, with(account->epoch))) << "an ended period";
  // A service without an account.
  auto bare = NewServer(false, false);
  EXPECT_FALSE(agents::conversations::MobileAuthorized(bare->registry, with(account->epoch)));
}

TEST_F(ConversationWiringTest, AFullServiceAnswersItsConversations) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  ASSERT_TRUE(s->registry.Find<agents::conversations::Area>());
  web::ResponseRecorder w = Send(*s, "GET", "/api/mobile/cli/sessions");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"sessions\":[]}\n");
  w = Send(*s, "GET", "/api/mobile/cli/sessions/0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(w.status(), 404);
  // Continuing and attaching reach the conversations (an unknown one is
  // not found).
  w = Send(*s, "POST", "/api/mobile/cli/sessions/0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b/continue",
           "{}");
  EXPECT_EQ(w.status(), 404);
  w = Send(*s, "POST", "/api/cli/sessions/0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b/continue", "{}");
  EXPECT_EQ(w.status(), 404);
  w = Send(*s, "POST",
           "/api/mobile/cli/sessions/0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b/media?name=a.png", "{}");
  EXPECT_EQ(w.status(), 404);
  // The client-only service keeps no conversations of its own.
  auto client = NewServer(true, false);
  ASSERT_FALSE(client->BuildRoutes());
  EXPECT_FALSE(client->registry.Find<agents::conversations::Area>());
}

}  // namespace
}  // namespace tolv::service::workbench
