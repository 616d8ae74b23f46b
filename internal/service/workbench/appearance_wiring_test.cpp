// The appearance routes as the service serves them: the defaults of a fresh
// configuration, and a save into its directory.
#include "internal/service/workbench/appearance_wiring.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

class AppearanceWiringTest : public testing::RouteTest {};

TEST_F(AppearanceWiringTest, TheRoutesServeTheConfigurationsRecord) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  web::ResponseRecorder w = Send(*s, "GET", "/api/appearance");
  ASSERT_EQ(w.status(), 200);
  EXPECT_TRUE(w.body().starts_with("{\"mode\":\"system\",\"lightTheme\":{\"preset\":\"codex\""));
  std::string body = w.body();
  body.replace(body.find("\"mode\":\"system\""), 15, "\"mode\":\"light\"");
  w = Send(*s, "POST", "/api/appearance", body);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_TRUE(platform::testing::Exists(dir_ + "/appearance.json"));
  EXPECT_NE(Send(*s, "GET", "/api/appearance").body().find("\"mode\":\"light\""), std::string::npos);
}

TEST_F(AppearanceWiringTest, AReportWithTheGuestStoppedIsStoredNotSynced) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  web::ResponseRecorder w = Send(*s, "POST", "/api/appearance/guest-theme", R"({"variant":"sepia"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "主题模式无效，仅支持 light 或 dark\n");
  EXPECT_FALSE(platform::testing::Exists(dir_ + "/guest-theme.json"));
  w = Send(*s, "POST", "/api/appearance/guest-theme", R"({"variant":"light"})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"ok\":true,\"variant\":\"light\",\"synced\":false}\n");
  EXPECT_EQ(platform::testing::ReadFile(dir_ + "/guest-theme.json"), "{\n  \"variant\": \"light\"\n}\n");
}

}  // namespace
}  // namespace tolv::service::workbench
