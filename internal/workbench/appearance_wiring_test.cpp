// The appearance routes as the service serves them: the defaults of a fresh
// configuration, and a save into its directory.
#include "internal/workbench/appearance_wiring.h"

#include <gtest/gtest.h>

#include "internal/platform/test_util.h"
#include "internal/workbench/routes_test_util.h"

namespace tolv::workbench {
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

}  // namespace
}  // namespace tolv::workbench
