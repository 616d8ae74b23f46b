// Plugin desktop applications through the service's routes against the
// stand-in guest, with the fixture plugin in the profile folder: the state
// query runs there for real, before and after an install record exists.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fixtures/fullmode_test.h"

namespace tolv {
namespace {

using nlohmann::json;

class DesktopAppsE2ETest : public e2e::FullModeTest {
 protected:
  DesktopAppsE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
  }
};

TEST_F(DesktopAppsE2ETest, TheStateComesFromTheRecordInTheGuest) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  std::filesystem::create_directories(Config("plugins"));
  std::filesystem::copy(TOLV_DESKTOP_APPS_FIXTURE, Config("plugins/viewer-kit"),
                        std::filesystem::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  e2e::Reply r = Get("/api/desktop-apps/viewer-kit/viewer/status");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json::parse(r.body).value("id", "");
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(r.body, R"({"id":")" + id + R"(","installed":false,"running":false,"failed":false})" "\n");

  // The record an install writes (root, 0644).
  const std::string record =
      R"({"source":"deb","version":"1.3","command":["/usr/bin/viewer"],"schemes":["viewer"],)"
      R"("vendor_files":[],"package":"viewer","previous_version":"1.2"})";
  e2e::GuestOutcome g = InGuest("sudo install -d -m 0755 /usr/local/lib/desktop-apps/" + id +
                                    " && sudo tee /usr/local/lib/desktop-apps/" + id +
                                    "/app.json >/dev/null && sudo chmod 0644 /usr/local/lib/desktop-apps/" + id +
                                    "/app.json && echo ok",
                                record);
  ASSERT_EQ(g.out, "ok\n") << g.err;
  r = Get("/api/desktop-apps/viewer-kit/viewer/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"id":")" + id +
                        R"(","installed":true,"version":"1.3","previous_version":"1.2","running":false,"failed":false})"
                        "\n");
}

}  // namespace
}  // namespace tolv
