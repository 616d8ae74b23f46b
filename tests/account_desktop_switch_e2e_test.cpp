// An account desktop of an account with a browser profile, through the
// service against the stand-in guest: opened browser-only by "browser", it is
// restarted as a Claude Desktop session (the fake Claude Desktop of
// tests/fixtures/fake_claude_desktop) by "start", in the same unit. Every
// wait is a generous bound, not a measure of speed.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "tests/fixtures/claude_desktop_guest.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/service_jobs.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

class AccountDesktopSwitchTest : public e2e::ClaudeDesktopGuestTest {
 protected:
  AccountDesktopSwitchTest() : ClaudeDesktopGuestTest(TOLV_FULLMODE_HARNESS_PATH) {}
  // The unit's state, whether it is browser-only, and its application's
  // program name.
  std::string Session(const std::string& id) {
    return InGuest("systemctl is-active desktop-" + id + ".service; cd /run/desktop-" + id +
                   " 2>/dev/null || exit 0; test -e browser-only && echo browser-only; "
                   "tr '\\0' ' ' </proc/$(cat app-pid)/cmdline | "
                   "grep -o 'claude-desktop\\|desktop-auth-browser' | head -n 1; true")
        .out;
  }
};

TEST_F(AccountDesktopSwitchTest, ABrowserOnlySessionIsRestartedAsClaudeDesktopByStart) {
  ASSERT_NO_FATAL_FAILURE(ServeWithDesktopGuest());
  // Sent again while the environment's background work holds the operation
  // lock.
  e2e::Reply r = e2e::SendWhenFree(
      [&] {
        return Post("/api/claude-account-browsers",
                    {{"account_id", ""}, {"label", "Shop 1"}, {"proxy_node_id", ""}});
      },
      "环境正在处理其他操作，请稍后重试\n");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json::parse(r.body, nullptr, false).value("id", "");
  ASSERT_EQ(id.size(), 24u) << r.body;
  const std::string base = "/api/desktop-instances/" + id;

  json job = e2e::PostAndFinish(h_, cookie_, base + "/browser", json::object());
  ASSERT_EQ(job.value("error", ""), "") << job.dump() << UnitLogs();
  EXPECT_EQ(job.value("message", ""), "已完成") << job.dump();
  ASSERT_EQ(Session(id), "active\nbrowser-only\ndesktop-auth-browser\n") << UnitLogs();
  const std::string browser_pid = InGuest("cat /run/desktop-" + id + "/app-pid").out;

  job = e2e::PostAndFinish(h_, cookie_, base + "/start", json::object());
  ASSERT_EQ(job.value("error", ""), "") << job.dump() << UnitLogs();
  EXPECT_EQ(job.value("message", ""), "已完成") << job.dump();
  EXPECT_EQ(Session(id), "active\nclaude-desktop\n") << UnitLogs();
  EXPECT_NE(InGuest("cat /run/desktop-" + id + "/app-pid").out, browser_pid);
  // A second start leaves the Claude Desktop session as it is.
  const std::string app_pid = InGuest("cat /run/desktop-" + id + "/app-pid").out;
  job = e2e::PostAndFinish(h_, cookie_, base + "/start", json::object());
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(InGuest("cat /run/desktop-" + id + "/app-pid").out, app_pid);

  job = e2e::PostAndFinish(h_, cookie_, base + "/stop", json::object());
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(Session(id), "inactive\n");
}

}  // namespace
}  // namespace tolv
