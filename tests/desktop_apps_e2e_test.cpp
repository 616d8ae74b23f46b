// Plugin desktop applications through the service's routes against the
// stand-in guest, with the fixture plugin in the profile folder: the state
// query runs there for real, before and after an install record exists.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/process_probe.h"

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
  // The fixture application's state; its id in id (empty without one).
  e2e::Reply AppStatus(std::string& id) {
    e2e::Reply r = Get("/api/desktop-apps/viewer-kit/viewer/status");
    const json v = json::parse(r.body, nullptr, false);
    id = v.is_object() ? v.value("id", "") : "";
    return r;
  }
  // The fixture plugin in the profile's plugin folder, then the guest.
  void StartGuestWithPlugin() {
    std::filesystem::create_directories(Config("plugins"));
    std::filesystem::copy(TOLV_DESKTOP_APPS_FIXTURE, Config("plugins/viewer-kit"),
                          std::filesystem::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(StartGuest());
  }
};

TEST_F(DesktopAppsE2ETest, TheStateComesFromTheRecordInTheGuest) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(StartGuestWithPlugin());
  std::string id;
  e2e::Reply r = AppStatus(id);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(id.size(), 24u) << r.body;
  EXPECT_EQ(r.body, R"({"id":")" + id +
                        R"(","installed":false,"running":false,"failed":false})"
                        "\n");

  // The record an install writes (root, 0644).
  const std::string record =
      R"({"source":"deb","version":"1.3","command":["/usr/bin/viewer"],"schemes":["viewer"],)"
      R"("vendor_files":[],"package":"viewer","previous_version":"1.2"})";
  e2e::GuestOutcome g =
      InGuest("sudo install -d -m 0755 /usr/local/lib/desktop-apps/" + id +
                  " && sudo tee /usr/local/lib/desktop-apps/" + id +
                  "/app.json >/dev/null && sudo chmod 0644 /usr/local/lib/desktop-apps/" + id +
                  "/app.json && echo ok",
              record);
  ASSERT_EQ(g.out, "ok\n") << g.err;
  r = Get("/api/desktop-apps/viewer-kit/viewer/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"id":")" + id +
          R"(","installed":true,"version":"1.3","previous_version":"1.2","running":false,"failed":false})"
          "\n");
}

// An installed application opens through the service in its own unit, in
// a guest whose SSH login is the work user: its display, keyring and
// process are there until the close; a missing program is named.
TEST_F(DesktopAppsE2ETest, AnInstalledApplicationOpensInItsUnitAndCloses) {
  ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"account", "real"}}));
  ASSERT_NO_FATAL_FAILURE(WriteConfig(
      "standin-guest.json",
      {{"overlays", {"/usr/bin", "/usr/lib", "/opt"}}, {"work_sudo", true}, {"login", "tolv"}}));
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(CreateAccount("correct horse battery"));
  ASSERT_NO_FATAL_FAILURE(StartGuestWithPlugin());
  std::string id;
  e2e::Reply r = AppStatus(id);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(id.size(), 24u) << r.body;
  const std::string record =
      R"({"source":"archive","version":"2.0","command":["/opt/viewer/viewer"],"schemes":["viewer"],"vendor_files":[]})";
  e2e::GuestOutcome g = InGuest(
      "set -e; sudo install -d -m 0755 /opt/viewer /usr/local/lib/desktop-apps/" + id +
          " /usr/local/lib /usr/local/libexec; sudo install -m 0755 /dev/stdin /opt/viewer/viewer; "
          "printf '%s' '" +
          record + "' | sudo install -m 0644 /dev/stdin /usr/local/lib/desktop-apps/" + id +
          "/app.json; echo ok",
      e2e::ReadAll(TOLV_FAKE_CLAUDE_DESKTOP "/claude-desktop"));
  ASSERT_EQ(g.out, "ok\n") << g.err;

  const std::string base = "/api/desktop-apps/viewer-kit/viewer/";
  auto status_until = [&](const std::function<bool(const json&)>& done) {
    json s;
    EXPECT_TRUE(e2e::Eventually([&] {
      s = json::parse(Get(base + "status").body, nullptr, false);
      return s.is_object() && done(s);
    })) << s.dump();
    return s;
  };
  r = Post(base + "start", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  json s =
      status_until([](const json& v) { return v.value("running", false) || v.contains("error"); });
  ASSERT_TRUE(s.value("running", false)) << s.dump();
  g = InGuest(
      "systemctl is-active desktop-" + id + ".service; cd /run/desktop-" + id +
      " && test -e keyring-ready && test -s display && grep '^0::' /proc/$(cat app-pid)/cgroup");
  EXPECT_EQ(g.out, "active\n0::/system.slice/desktop-" + id + ".service\n") << g.err;
  r = Get(base + "vnc-credentials");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");

  r = Post(base + "stop", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  status_until([](const json& v) { return !v.value("running", true) && !v.value("busy", false); });
  EXPECT_EQ(InGuest("systemctl is-active desktop-" + id + ".service; true").out, "inactive\n");

  // Without its program the open fails with the repair text.
  ASSERT_EQ(InGuest("sudo rm /opt/viewer/viewer").code, 0);
  r = Post(base + "start", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  s = status_until([](const json& v) { return v.contains("error"); });
  EXPECT_EQ(s.value("error", ""), "Viewer 的程序缺失，请点击“更新 / 修复安装”") << s.dump();
}

}  // namespace
}  // namespace tolv
