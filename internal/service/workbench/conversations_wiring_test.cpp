// The conversations in the service: the account check of their requests,
// and their routes in the table of a full-mode service.
#include "internal/service/workbench/conversations_wiring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
  EXPECT_TRUE(MobileAuthorized(*s, with(account->epoch)));
  EXPECT_FALSE(MobileAuthorized(*s, base::Context::Background()));
  const base::Context old = account->epoch;
  account->Renew();
  EXPECT_FALSE(MobileAuthorized(*s, with(old))) << "an earlier period";
  EXPECT_TRUE(MobileAuthorized(*s, with(account->epoch)));
  account->key = false;
  EXPECT_FALSE(MobileAuthorized(*s, with(account->epoch))) << "no key held";
  account->key = true;
  account->end();
  EXPECT_FALSE(MobileAuthorized(*s, with(account->epoch))) << "an ended period";
  // A service without an account.
  auto bare = NewServer(false, false);
  EXPECT_FALSE(MobileAuthorized(*bare, with(account->epoch)));
}

TEST_F(ConversationWiringTest, AFullServiceAnswersItsConversations) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  ASSERT_TRUE(s->conversations_area);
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
  EXPECT_FALSE(client->conversations_area);
}

}  // namespace
}  // namespace tolv::service::workbench
