// Claude Desktop through the service's routes against the stand-in guest:
// the state probe runs there for real, the stop job runs its script under
// the guest's transient-unit stand-in, and the credentials and display
// routes refuse a session that does not run. Every wait is a generous
// bound, not a measure of speed.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/service_jobs.h"
#include "tests/fixtures/websocket_frames.h"

namespace tolv {
namespace {

using nlohmann::json;

class ClaudeDesktopE2ETest : public e2e::FullModeTest {
 protected:
  ClaudeDesktopE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
  }
};

TEST_F(ClaudeDesktopE2ETest, StateStopAndRefusalsInTheGuest) {
  // The harness's own account holds no desktop key: it counts as locked.
  ASSERT_NO_FATAL_FAILURE(Serve());
  e2e::Reply r = Get("/api/claude-desktop");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "请先启动 Tolv 环境\n");

  ASSERT_NO_FATAL_FAILURE(StartGuest());
  // The guest has no package and no session.
  r = Get("/api/claude-desktop");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"installed":false,"version":"","running":false,"failed":false,"managed":false})"
            "\n");

  // The catalogue runs the inspection program in the guest: nothing runs.
  r = Get("/api/desktop-instances");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"supported":true,"accounts":[],"instances":[{"id":"default","number":0,)"
            R"("label":"默认 Desktop","running":false,"dedicated":false}],"redirects":null,)"
            R"("default_removed":false})"
            "\n");
  r = Delete("/api/desktop-instances/default");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "至少保留一个 Desktop 实例，不能删除最后一个\n");

  json job = e2e::PostAndFinish(h_, cookie_, "/api/claude-desktop/stop", json::object());
  EXPECT_EQ(job.value("kind", ""), "claude-desktop-stop") << job.dump();
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(job.value("message", ""), "已完成") << job.dump();

  r = Get("/api/claude-desktop/vnc-credentials");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "Claude Desktop 尚未启动\n");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");

  // Without an unlocked account nothing runs in the guest.
  job = e2e::PostAndFinish(h_, cookie_, "/api/claude-desktop/start", json::object());
  EXPECT_EQ(job.value("kind", ""), "claude-desktop-start") << job.dump();
  EXPECT_EQ(job.value("error", ""), "请先登录 Tolv，再打开 Claude Desktop") << job.dump();
  EXPECT_EQ(job.value("log", ""), "") << job.dump();
}

TEST_F(ClaudeDesktopE2ETest, AnUnlockedStartStopsInItsPreparationWithoutThePackage) {
  ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"account", "real"}}));
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(CreateAccount("correct horse battery"));
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  json job = e2e::PostAndFinish(h_, cookie_, "/api/claude-desktop/start", json::object());
  EXPECT_EQ(job.value("kind", ""), "claude-desktop-start") << job.dump();
  EXPECT_NE(job.value("error", "").find("准备或关闭 Claude Desktop"), std::string::npos)
      << job.dump();
  EXPECT_NE(job.value("log", "").find("请先安装 Claude Desktop。"), std::string::npos)
      << job.dump();
  // The key went nowhere but the helper's input: the helper never ran.
  e2e::GuestOutcome g = InGuest("ls /run/standin/units 2>/dev/null; echo done");
  EXPECT_EQ(g.out, "done\n");
}

// The default session's display: the stream reaches the VNC socket of
// /run/desktop-session; once the session is the workbench's own
// (keyring-ready) and no X server answers, showing it fails first.
TEST_F(ClaudeDesktopE2ETest, TheDisplayStreamReachesTheSessionSocket) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  e2e::GuestOutcome g = InGuest(
      "set -e; sudo install -d -o tolv -m 0700 /run/desktop-session; "
      "printf '#!/bin/sh\\nprintf \"RFB 003.008\\\\n\"\\nexec sleep 5\\n' | "
      "sudo -u tolv tee /run/desktop-session/banner >/dev/null; "
      "sudo chmod 0755 /run/desktop-session/banner; "
      "sudo -u tolv setsid socat UNIX-LISTEN:/run/desktop-session/vnc.sock,fork "
      "EXEC:/run/desktop-session/banner </dev/null >/dev/null 2>&1 & "
      "for i in $(seq 100); do [ -S /run/desktop-session/vnc.sock ] && exit 0; sleep 0.05; done; "
      "exit 1");
  ASSERT_EQ(g.code, 0) << g.err;

  auto open = [&](web::testing::RawClient& ws) {
    auto head = ws.RoundTrip("GET /api/claude-desktop/vnc HTTP/1.1\r\nHost: " + h_.host() +
                                 "\r\nOrigin: " + h_.control().origin + "\r\nCookie: " + cookie_ +
                                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                             true);
    return head ? head->status : 0;
  };
  {
    web::testing::RawClient ws(h_.control().port);
    ASSERT_EQ(open(ws), 101);
    std::string got;
    while (got.find("RFB 003.008") == std::string::npos) {
      auto f = e2e::ReadFrame(ws);
      ASSERT_TRUE(f) << got;
      if (f->opcode == 0x2) got += f->payload;
    }
    // While it is shown, the session becomes the workbench's own.
    g = InGuest("sudo -u tolv touch /run/desktop-session/keyring-ready");
    ASSERT_EQ(g.code, 0) << g.err;
  }
  // The view's delayed hide runs after the stream's end and, with no X
  // server, fails: its warning is the event waited for.
  const std::string warning = "应用窗口显示状态未能同步：";
  ASSERT_TRUE(e2e::Eventually([&] {
    return e2e::ReadAll(Config("logs/events.jsonl")).find(warning) != std::string::npos;
  })) << e2e::ReadAll(Config("logs/events.jsonl"));
  web::testing::RawClient ws(h_.control().port);
  EXPECT_EQ(open(ws), 502);
}

// An account desktop through the service, in a guest whose SSH login is
// the work user (as in a VM): the start job writes the helpers and runs the
// program with the key, the unit shows the fake Claude Desktop, the
// credentials, the display stream and a resize go to that unit, and the
// stop closes it.
TEST_F(ClaudeDesktopE2ETest, AnAccountDesktopStartsResizesAndStopsInItsUnit) {
  ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"account", "real"}}));
  ASSERT_NO_FATAL_FAILURE(WriteConfig(
      "standin-guest.json",
      {{"overlays", {"/usr/bin", "/usr/lib"}}, {"work_sudo", true}, {"login", "tolv"}}));
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(CreateAccount("correct horse battery"));
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  const std::string fake = TOLV_FAKE_CLAUDE_DESKTOP;
  e2e::GuestOutcome g = InGuest(
      "set -e; sudo install -d -m 0755 /usr/lib/claude-desktop /usr/local/lib /usr/local/libexec; "
      "sudo install -m 0755 /dev/stdin /usr/lib/claude-desktop/claude-desktop; "
      "printf '#!/bin/sh\nexec /usr/lib/claude-desktop/claude-desktop \"$@\"\n' | "
      "sudo install -m 0755 /dev/stdin /usr/bin/claude-desktop; id -un",
      e2e::ReadAll(fake + "/claude-desktop"));
  ASSERT_EQ(g.out, "tolv\n") << g.err;

  e2e::Reply r = Post("/api/desktop-instances", {{"account_id", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json::parse(r.body).value("id", "");
  ASSERT_EQ(id.size(), 24u) << r.body;
  const std::string base = "/api/desktop-instances/" + id;

  json job = e2e::PostAndFinish(h_, cookie_, base + "/start", json::object());
  EXPECT_EQ(job.value("kind", ""), "desktop-instance-start") << job.dump();
  ASSERT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(job.value("message", ""), "已完成") << job.dump();
  g = InGuest(
      "systemctl is-active desktop-" + id + ".service; cd /run/desktop-" + id +
      " && stat -c '%a %F' vnc.sock && cat display-scale && test -s xsettings.pid && echo ok");
  EXPECT_EQ(g.out, "active\n600 socket\n2\nok\n") << g.err;

  r = Get(base + "/vnc-credentials");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  json credentials = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(credentials.is_object()) << r.body;
  EXPECT_EQ(credentials.value("password", "").size(), 8u) << r.body;
  EXPECT_EQ(credentials.value("display_scale", 0.0), 2.0) << r.body;
  EXPECT_EQ(credentials.value("dynamic_scale", false), true) << r.body;

  {
    // The display stream carries the unit's X server's RFB banner.
    web::testing::RawClient ws(h_.control().port);
    auto head = ws.RoundTrip("GET " + base + "/vnc HTTP/1.1\r\nHost: " + h_.host() +
                                 "\r\nOrigin: " + h_.control().origin + "\r\nCookie: " + cookie_ +
                                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                             true);
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 101);
    std::string got;
    while (got.find("RFB 003.008") == std::string::npos) {
      auto f = e2e::ReadFrame(ws);
      ASSERT_TRUE(f) << got;
      if (f->opcode == 0x2) got += f->payload;
    }
  }
  r = Post(base + "/resize", {{"width", 1600}, {"height", 1000}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");

  job = e2e::PostAndFinish(h_, cookie_, base + "/stop", json::object());
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(InGuest("systemctl is-active desktop-" + id + ".service; test -e /run/desktop-" + id +
                    " && echo left; true")
                .out,
            "inactive\n");
}

}  // namespace
}  // namespace tolv
