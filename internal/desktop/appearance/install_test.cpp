// The appearance routes as the service serves them: the defaults of a fresh
// configuration, and a save into its directory.
#include "internal/desktop/appearance/install.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/desktop/appearance/guest_theme.h"

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/serviceapi/test_util.h"

namespace tolv::desktop::appearance {
namespace {

// Points the service's profile and configuration path at the fixture's own temporary directory, so
// the files a route writes can be checked through dir_.
class AppearanceWiringTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base set-up has to succeed first, because the two facts below are built from dir_. A
    // fatal failure there ends this set-up as well.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    service_.facts.profile = dir_;
    service_.facts.config_path = dir_ + "/config.json";
  }
  web::ResponseRecorder Send(std::string method, std::string target, std::string body = "") {
    return service_.Send(std::move(method), std::move(target), std::move(body));
  }
  serviceapi::testing::LocalService service_;
};

TEST_F(AppearanceWiringTest, TheRoutesServeTheConfigurationsRecord) {
  ASSERT_FALSE(service_.Run(Install));
  web::ResponseRecorder w = Send("GET", "/api/appearance");
  ASSERT_EQ(w.status(), 200);
  EXPECT_TRUE(w.body().starts_with("{\"mode\":\"system\",\"lightTheme\":{\"preset\":\"codex\""));
  std::string body = w.body();
  // 15 is the length of "mode":"system" with its quotes and colon. The rest of the served record
  // is posted back unchanged, so the save is tested with a complete body.
  body.replace(body.find("\"mode\":\"system\""), 15, "\"mode\":\"light\"");
  w = Send("POST", "/api/appearance", body);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_TRUE(platform::testing::Exists(dir_ + "/appearance.json"));
  EXPECT_NE(Send("GET", "/api/appearance").body().find("\"mode\":\"light\""), std::string::npos);
}

TEST_F(AppearanceWiringTest, AReportWithTheGuestStoppedIsStoredNotSynced) {
  ASSERT_FALSE(service_.Run(Install));
  web::ResponseRecorder w = Send("POST", "/api/appearance/guest-theme", R"({"variant":"sepia"})");
  // The variant is checked before the store, which is why a refused report must leave no
  // guest-theme.json behind.
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "主题模式无效，仅支持 light 或 dark\n");
  EXPECT_FALSE(platform::testing::Exists(dir_ + "/guest-theme.json"));
  w = Send("POST", "/api/appearance/guest-theme", R"({"variant":"light"})");
  EXPECT_EQ(w.status(), 200);
  // A stopped guest is no error: the answer is still 200, and synced:false tells the page that the
  // variant was stored but did not reach the guest.
  EXPECT_EQ(w.body(), "{\"ok\":true,\"variant\":\"light\",\"synced\":false}\n");
  EXPECT_EQ(platform::testing::ReadFile(dir_ + "/guest-theme.json"), "{\n  \"variant\": \"light\"\n}\n");
}

// The guest theme sync is the registry's, and the full close ends it at its
// place.
TEST_F(AppearanceWiringTest, TheGuestThemeIsProvidedAndClosedAtItsPlace) {
  ASSERT_FALSE(service_.Run(Install));
  EXPECT_TRUE(service_.neighbours.Find<GuestTheme>());
  EXPECT_EQ(service_.close_steps.count("appearance"), 1u);
  // The vectors are compared element by element, so this pins the order of registration as well as
  // the set of routes. Adding or moving a route in Install means changing this list.
  EXPECT_EQ(service_.patterns,
            (std::vector<std::string>{"GET /api/appearance", "POST /api/appearance",
                                      "GET /api/appearance/codex",
                                      "POST /api/appearance/guest-theme"}));
  EXPECT_FALSE(service_.CloseAll());
}

}  // namespace
}  // namespace tolv::desktop::appearance
