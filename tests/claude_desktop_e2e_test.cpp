// Claude Desktop through the service's routes against the stand-in guest:
// the state probe runs there for real, the stop job runs its script under
// the guest's transient-unit stand-in, and the credentials and display
// routes refuse a session that does not run. Every wait is a generous
// bound, not a measure of speed.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/guest/guestpayload/payload.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/claude_desktop_guest.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/service_jobs.h"
#include "tests/fixtures/vendor_site.h"
#include "tests/fixtures/websocket_frames.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

class ClaudeDesktopE2ETest : public e2e::ClaudeDesktopGuestTest {
 protected:
  ClaudeDesktopE2ETest() : ClaudeDesktopGuestTest(TOLV_FULLMODE_HARNESS_PATH) {}

  // The package claude-desktop of the fake, installed with dpkg, and what
  // the other provisioning of a guest leaves for the default session: its
  // log runner and its environment file.
  void InstallPackage() {
    default_session_ = true;
    const std::string fake = TOLV_FAKE_CLAUDE_DESKTOP;
    std::optional<std::string_view> runner = guest::guestpayload::Program("/usr/local/libexec/service-log");
    ASSERT_TRUE(runner);
    e2e::GuestOutcome g = InGuest(
        "set -e; sudo install -m 0755 /dev/stdin /usr/local/libexec/service-log; "
        "sudo install -d -m 0755 /etc/workbench; sudo touch /etc/workbench/environment; "
        "d=$(mktemp -d); mkdir -p $d/DEBIAN $d/usr/lib/claude-desktop $d/usr/bin; "
        "cp /usr/lib/claude-desktop/claude-desktop $d/usr/lib/claude-desktop/; "
        "cp /usr/bin/claude-desktop $d/usr/bin/; "
        "printf 'Package: claude-desktop\\nVersion: 1.4.2-test\\nArchitecture: %s\\n"
        "Maintainer: Test <test@example.test>\\nDescription: stand-in Claude Desktop\\n' "
        "\"$(dpkg --print-architecture)\" >$d/DEBIAN/control; "
        "dpkg-deb --root-owner-group --build $d /home/tolv/claude-desktop.deb >/dev/null; "
        "sudo dpkg --log=/dev/null -i /home/tolv/claude-desktop.deb >/dev/null; "
        "dpkg-query -W -f='${Status} ${Version}' claude-desktop",
        std::string(*runner));
    ASSERT_EQ(g.out, "install ok installed 1.4.2-test") << g.err;
    // The package went into the guest's own package database only.
    auto host = proc::Run(base::Context::Background(),
                          proc::Command{"dpkg-query", {"-W", "claude-desktop"}});
    EXPECT_FALSE(host) << "the test machine's package database changed";
  }
  // A "current-account" block of this login as Claude Desktop logs it.
  static std::string LoginBlock(const std::string& email, const std::string& organization) {
    return "[info] current-account: updated {\n  isLoggedOut: false,\n"
           "  accountUuid: '11111111-2222-4333-8444-" +
           std::string(12, email[0] == 'a' ? 'a' : 'b') + "',\n  organizationUuid: '" +
           organization + "',\n  emailAddress: '" + email + "',\n}\n";
  }
  // The fake Claude Desktop's steering.
  void Steer(const json& steering) {
    e2e::GuestOutcome g = InGuest(
        "sudo install -m 0644 /dev/stdin /usr/lib/claude-desktop/fake.json", steering.dump());
    ASSERT_EQ(g.code, 0) << g.err;
  }
  // Every start logs this login.
  void SteerLogin(const std::string& email, const std::string& organization) {
    Steer(json{{"log", LoginBlock(email, organization)}});
  }
  // The pending desktop's id: made by the first call, the same after.
  std::string PendingDesktop() {
    e2e::Reply r = Post("/api/desktop-instances", {{"account_id", ""}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  nlohmann::json Accounts() {
    return json::parse(e2e::ReadAll(Config("claude-accounts.json")), nullptr, false);
  }
  // The email of the account bound to an instance ("" when none is).
  std::string BoundTo(const std::string& id) {
    json list = Accounts();
    if (!list.is_object() || !list["accounts"].is_array()) return "";
    for (const json& a : list["accounts"]) {
      if (a.value("desktop_instance_id", "") == id) return a.value("email", "");
    }
    return "";
  }
  uint64_t Revision() {
    return Parse(Get("/api/status")).value("desktop_catalog_revision", uint64_t{0});
  }
  // Host processes of the login watch's SSH client.
  static std::vector<int> WatcherClients() {
    std::vector<int> out;
    for (int pid : e2e::ProcessesNaming("IN_DELETE_SELF")) {
      if (e2e::ReadAll("/proc/" + std::to_string(pid) + "/comm") == "ssh\n") out.push_back(pid);
    }
    return out;
  }
  // The watcher programs running in the guest.
  std::string GuestWatchers() {
    return InGuest("pgrep -u tolv -c -f 'IN_DELETE_SEL[F]'; true").out;
  }
  // How many inspections the guest saw (each asks systemd once).
  int Inspections() {
    return std::stoi("0" + InGuest(std::string(kCountInspections) + "; true").out);
  }
  static constexpr std::string_view kCountInspections =
      "grep -c 'show --property=Id,ActiveState,MainPID' /run/standin/systemctl.log";
  // From here on, every watcher program that starts in the guest appends
  // to /run/standin/watcher-starts how many inspections the guest had seen
  // by then: /usr/bin/python3 (in the guest's own overlay of /usr/bin)
  // becomes a script that writes that line and runs the interpreter.
  void RecordWatcherStarts() {
    e2e::GuestOutcome g = InGuest(
        "set -e; sudo install -m 0666 /dev/null /run/standin/watcher-starts; "
        "sudo cp -P /usr/bin/python3 /usr/bin/python3.unrecorded; "
        "sudo install -m 0755 /dev/stdin /usr/bin/python3.recording; "
        "sudo mv -f /usr/bin/python3.recording /usr/bin/python3",
        "#!/bin/sh\ncase \"$*\" in\n*IN_DELETE_SELF*) { " + std::string(kCountInspections) +
            " || true; } >>/run/standin/watcher-starts ;;\nesac\n"
            "exec /usr/bin/python3.unrecorded \"$@\"\n");
    ASSERT_EQ(g.code, 0) << g.err;
    // The script went into the guest's overlay only.
    EXPECT_EQ(e2e::ReadAll("/usr/bin/python3").find("watcher-starts"), std::string::npos)
        << "the test machine's /usr/bin/python3 changed";
  }
  void StopRecordingWatcherStarts() {
    e2e::GuestOutcome g = InGuest("sudo mv -f /usr/bin/python3.unrecorded /usr/bin/python3");
    ASSERT_EQ(g.code, 0) << g.err;
  }
  // What RecordWatcherStarts wrote: one count of inspections per start.
  std::vector<int> WatcherStarts() {
    std::vector<int> out;
    const std::string text = InGuest("cat /run/standin/watcher-starts; true").out;
    for (std::string_view count : base::AsciiFields(text)) {
      out.push_back(std::stoi(std::string(count)));
    }
    return out;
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
  ASSERT_NO_FATAL_FAILURE(ServeWithDesktopGuest());

  e2e::Reply r;
  const std::string id = PendingDesktop();
  ASSERT_EQ(id.size(), 24u);
  const std::string base = "/api/desktop-instances/" + id;

  json job = e2e::PostAndFinish(h_, cookie_, base + "/start", json::object());
  EXPECT_EQ(job.value("kind", ""), "desktop-instance-start") << job.dump();
  ASSERT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(job.value("message", ""), "已完成") << job.dump();
  e2e::GuestOutcome g = InGuest(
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

// The login watch runs its watcher program in the guest while a desktop
// session exists: the fake Claude Desktop's login, written to account.json
// by the session's identity filter, binds the pending desktop to a new
// account; a later login of another identity rebinds it; the last
// session's end ends the watcher, which starts once more for the start
// asked while it ran and then ends for good.
TEST_F(ClaudeDesktopE2ETest, TheLoginWatchBindsTheRunningDesktopToTheAccountSignedIn) {
  ASSERT_NO_FATAL_FAILURE(ServeWithDesktopGuest());
  const std::string org = "99999999-8888-4777-8666-555555555555";
  ASSERT_NO_FATAL_FAILURE(SteerLogin("alice@example.test", org));
  e2e::Reply r;
  const std::string id = PendingDesktop();
  ASSERT_EQ(id.size(), 24u);
  const uint64_t before = Revision();

  json job = e2e::PostAndFinish(h_, cookie_, "/api/desktop-instances/" + id + "/start",
                                json::object());
  ASSERT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(InGuest("cat /run/desktop-" + id + "/account.json").out,
            R"({"logged_in": true, "email": "alice@example.test", "organization": ")" + org +
                R"("})");
  // The watcher's first line binds the pending desktop to a new account.
  ASSERT_TRUE(e2e::Eventually([&] { return BoundTo(id) == "alice@example.test"; }))
      << Accounts().dump();
  EXPECT_EQ(Accounts().value("pending_desktop", ""), "") << Accounts().dump();
  EXPECT_TRUE(e2e::Eventually([&] { return Revision() > before; }));
  EXPECT_TRUE(e2e::Eventually(
      [&] { return WatcherClients().size() == 1 && GuestWatchers() == "1\n"; }))
      << WatcherClients().size() << " " << GuestWatchers();

  // Another login while the application runs: the rewritten account.json
  // is one change. The desktop follows the new identity and restarts for
  // it; its stop ends the guest program, and the start asked meanwhile
  // brings the watcher back.
  const uint64_t bound = Revision();
  const std::string first = InGuest("systemctl show -p MainPID --value desktop-" + id + ".service").out;
  ASSERT_NO_FATAL_FAILURE(SteerLogin("bob@example.test", org));
  ASSERT_EQ(InGuest("pkill -USR1 -f /usr/lib/claude-desktop/claude-desktop").code, 0);
  ASSERT_TRUE(e2e::Eventually([&] { return BoundTo(id) == "bob@example.test"; }))
      << Accounts().dump();
  EXPECT_TRUE(e2e::Eventually([&] { return Revision() > bound; }));
  ASSERT_TRUE(e2e::Eventually([&] {
    const std::string now =
        InGuest("systemctl show -p MainPID --value desktop-" + id + ".service").out;
    return now != first && now != "0\n";
  }));
  EXPECT_TRUE(e2e::Eventually(
      [&] { return WatcherClients().size() == 1 && GuestWatchers() == "1\n"; }))
      << WatcherClients().size() << " " << GuestWatchers();
  json accounts = Accounts()["accounts"];
  ASSERT_EQ(accounts.size(), 2u) << accounts.dump();
  // A catalogue read while the watcher runs asks for another start.
  r = Get("/api/desktop-instances");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(e2e::Eventually([&] { return WatcherClients().size() == 1; }));

  // The last session ends: the watcher says so and ends; the start asked
  // meanwhile runs it once more, it finds nothing and ends for good. The
  // count read here may still lack the running watcher's first line, and
  // no watcher runs between its end and the next run's start: that start,
  // recorded in the guest, and the inspection after it mark the end.
  ASSERT_NO_FATAL_FAILURE(RecordWatcherStarts());
  const int inspections = Inspections();
  job = e2e::PostAndFinish(h_, cookie_, "/api/desktop-instances/" + id + "/stop", json::object());
  ASSERT_EQ(job.value("error", ""), "") << job.dump();
  ASSERT_TRUE(e2e::Eventually([&] { return Inspections() >= inspections + 2; }))
      << Inspections() - inspections;
  ASSERT_TRUE(e2e::Eventually([&] {
    const std::vector<int> starts = WatcherStarts();
    return !starts.empty() && Inspections() > starts.back();
  })) << WatcherStarts().size() << " starts, " << Inspections() - inspections << " inspections";
  ASSERT_TRUE(e2e::Eventually([&] { return WatcherClients().empty(); }));
  EXPECT_EQ(GuestWatchers(), "0\n");
  const int settled = Inspections();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Inspections(), settled);
  EXPECT_TRUE(WatcherClients().empty());
  EXPECT_EQ(WatcherStarts().size(), 1u);
  ASSERT_NO_FATAL_FAILURE(StopRecordingWatcherStarts());

  // Locking the workbench ends the watch's activity, and its SSH client
  // with it, while the desktop goes on.
  job = e2e::PostAndFinish(h_, cookie_, "/api/desktop-instances/" + id + "/start", json::object());
  ASSERT_EQ(job.value("error", ""), "") << job.dump();
  ASSERT_TRUE(e2e::Eventually([&] { return WatcherClients().size() == 1; }));
  r = Post("/api/account/suspend", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(e2e::Eventually([&] { return WatcherClients().empty(); }));
  // The guest program notices that nobody reads it any more and ends too.
  EXPECT_TRUE(e2e::Eventually([&] { return GuestWatchers() == "0\n"; }));
  EXPECT_EQ(InGuest("systemctl is-active desktop-" + id + ".service").out, "active\n");
}

// The catalogue merges the records with what the inspection program finds
// in the guest: a default still running under the older unit name counts
// as the running default and its login binds it; a registered desktop whose
// unit is stopped is listed as not running; a running instance with no
// record is not listed and binds nothing.
TEST_F(ClaudeDesktopE2ETest, TheCatalogueMergesTheRecordsWithTheRunningInstances) {
  ASSERT_NO_FATAL_FAILURE(ServeWithDesktopGuest());
  e2e::Reply r;
  const std::string pending = PendingDesktop();
  ASSERT_EQ(pending.size(), 24u);
  const std::string stray = "0123456789abcdef01234567";
  const std::string org = "99999999-8888-4777-8666-555555555555";
  auto unit = [&](const std::string& name, const std::string& runtime, const std::string& email) {
    return "sudo systemd-run --quiet --unit=" + name +
           " --property=User=tolv --property=RuntimeDirectory=" + runtime +
           " --property=RuntimeDirectoryMode=0700 /bin/sleep infinity; "
           "for i in $(seq 100); do [ -d /run/" + runtime + " ] && break; sleep 0.05; done; "
           "printf '%s' '{\"logged_in\": true, \"email\": \"" + email +
           "\", \"organization\": \"" + org + "\"}' | sudo -u tolv tee /run/" + runtime +
           "/account.json >/dev/null; ";
  };
  e2e::GuestOutcome g = InGuest(
      "set -e; for p in " + pending + " " + stray +
      "; do mkdir -p ~/.local/share/desktop-profiles/$p; "
      ": >~/.local/share/desktop-profiles/$p/launch.lock; done; " +
      unit("tolv-claude-desktop", "desktop-session", "carol@example.test") +
      unit("desktop-" + stray, "desktop-" + stray, "dave@example.test") +
      "systemctl show -p MainPID --value tolv-claude-desktop.service");
  ASSERT_EQ(g.code, 0) << g.err;
  const int64_t legacy = std::stoll(g.out);

  r = Get("/api/desktop-instances");
  ASSERT_EQ(r.status, 200) << r.body;
  json c = json::parse(r.body);
  ASSERT_EQ(c["instances"].size(), 2u) << r.body;
  EXPECT_EQ(c["instances"][0].value("id", ""), "default") << r.body;
  EXPECT_EQ(c["instances"][0].value("running", false), true) << r.body;
  EXPECT_EQ(c["instances"][0].value("generation", int64_t{0}), legacy) << r.body;
  EXPECT_EQ(c["instances"][1].value("id", ""), pending) << r.body;
  EXPECT_EQ(c["instances"][1].value("running", true), false) << r.body;
  EXPECT_FALSE(c["instances"][1].contains("generation")) << r.body;  // 0 is left out
  // The default's login made its account; the stray's made none.
  ASSERT_EQ(c["accounts"].size(), 1u) << r.body;
  EXPECT_EQ(c["accounts"][0].value("label", ""), "carol@example.test") << r.body;
  EXPECT_EQ(c["accounts"][0].value("running", false), true) << r.body;
  EXPECT_EQ(BoundTo("default"), "carol@example.test") << Accounts().dump();
  EXPECT_EQ(BoundTo(stray), "") << Accounts().dump();
  EXPECT_EQ(Accounts().value("pending_desktop", ""), pending) << Accounts().dump();
  // A running instance starts the login watch.
  EXPECT_TRUE(e2e::Eventually([&] { return WatcherClients().size() == 1; }));
  EXPECT_EQ(InGuest("systemctl is-active tolv-claude-desktop.service desktop-" + stray +
                    ".service; true")
                .out,
            "active\nactive\n");
}

// The default session opens for real: the preparation writes the session's
// unit and helpers, the start helper starts the unit with the workbench
// key, and the state, the credentials and the login watch follow it.
TEST_F(ClaudeDesktopE2ETest, TheDefaultSessionOpensWithTheFakeClaudeDesktop) {
  ASSERT_NO_FATAL_FAILURE(ServeWithDesktopGuest());
  ASSERT_NO_FATAL_FAILURE(InstallPackage());
  ASSERT_NO_FATAL_FAILURE(SteerLogin("carol@example.test", "99999999-8888-4777-8666-555555555555"));
  json job = e2e::PostAndFinish(h_, cookie_, "/api/claude-desktop/start", json::object());
  EXPECT_EQ(job.value("kind", ""), "claude-desktop-start") << job.dump();
  ASSERT_EQ(job.value("error", ""), "") << job.dump() << UnitLogs();
  EXPECT_EQ(job.value("message", ""), "已完成") << job.dump();
  e2e::Reply r = Get("/api/claude-desktop");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"installed":true,"version":"1.4.2-test","running":true,"any_running":true,)"
            R"("failed":false,"managed":true})"
            "\n");
  r = Get("/api/claude-desktop/vnc-credentials");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(json::parse(r.body).value("password", "").size(), 8u) << r.body;
  EXPECT_TRUE(e2e::Eventually([&] { return WatcherClients().size() == 1; }));
  EXPECT_TRUE(e2e::Eventually([&] { return BoundTo("default") == "carol@example.test"; }))
      << Accounts().dump();
}

// A guest renamed while its session ran: the profile's lock names the
// earlier host name, which would keep Claude Desktop from starting.
TEST_F(ClaudeDesktopE2ETest, TheDefaultSessionStartsOnAProfileLockedUnderAnEarlierHostName) {
  ASSERT_NO_FATAL_FAILURE(ServeWithDesktopGuest());
  ASSERT_NO_FATAL_FAILURE(InstallPackage());
  ASSERT_NO_FATAL_FAILURE(SteerLogin("carol@example.test", "99999999-8888-4777-8666-555555555555"));
  e2e::GuestOutcome g = InGuest(
      "sudo -u tolv -H sh -c 'mkdir -p \"$HOME/.config/Claude\" && cd \"$HOME/.config/Claude\" && "
      "ln -s TOLV-EARLIER-4242 SingletonLock && ln -s earlier-cookie SingletonCookie'");
  ASSERT_EQ(g.code, 0) << g.err;
  json job = e2e::PostAndFinish(h_, cookie_, "/api/claude-desktop/start", json::object());
  ASSERT_EQ(job.value("error", ""), "") << job.dump() << UnitLogs();
  EXPECT_EQ(InGuest("ls -A /home/tolv/.config/Claude | grep '^Singleton'; true").out, "");
}

// The update with both sessions open and the vendor's site on this machine:
// a first update whose install fails leaves both closed and their logins
// recorded; the next one installs the package from the signed source and
// reopens both from the record under the logins they had, the default
// first, and removes the record.
TEST_F(ClaudeDesktopE2ETest, AFailedUpdateKeepsItsRecordAndTheNextReopensEverySession) {
  const std::string site_dir = TOLV_FAKE_VENDOR_SITE;
  // The vendor's site on this machine, reached through the install proxy
  // and the environment's egress, with its key made here so that the
  // service starts knowing its fingerprint.
  e2e::VendorSite site;
  ASSERT_NO_FATAL_FAILURE(site.Start(h_.root()));
  const std::string fingerprint =
      site.MakeKey("Test Vendor <vendor@example.test>", "claude-desktop/key.asc");
  ASSERT_EQ(fingerprint.size(), 40u);
  ASSERT_NO_FATAL_FAILURE(
      ServeWithDesktopGuest({{"claude_desktop_host", "https://downloads.example.test"},
                             {"claude_desktop_fingerprint", fingerprint},
                             {"proxy_port", site.egress_port()},
                             {"maintenance_hosts", {"downloads.example.test"}}}));
  ASSERT_NO_FATAL_FAILURE(InstallPackage());
  // The site's CA among those the guest trusts, and the fake APT that
  // installs the test package.
  e2e::GuestOutcome g = InGuest(
      "set -e; sudo install -D -m 0755 /dev/stdin /usr/local/sbin/apt-get; "
      "sudo install -d -m 0755 /run/fake-apt; "
      "sudo cp /home/tolv/claude-desktop.deb /run/fake-apt/claude-desktop.deb",
      e2e::ReadAll(site_dir + "/apt-get"));
  ASSERT_EQ(g.code, 0) << g.err;
  g = InGuest("sudo tee -a /etc/ssl/certs/ca-certificates.crt >/dev/null", site.ca_pem());
  ASSERT_EQ(g.code, 0) << g.err;

  // Both sessions, each with its own login.
  const std::string org = "99999999-8888-4777-8666-555555555555";
  e2e::Reply r;
  const std::string id = PendingDesktop();
  ASSERT_EQ(id.size(), 24u);
  ASSERT_NO_FATAL_FAILURE(Steer(json{
      {"logs",
       {{"", LoginBlock("carol@example.test", org)},
        {"/home/tolv/.local/share/desktop-profiles/" + id + "/data",
         LoginBlock("alice@example.test", org)}}}}));
  json job = e2e::PostAndFinish(h_, cookie_, "/api/claude-desktop/start", json::object());
  ASSERT_EQ(job.value("error", ""), "") << job.dump() << UnitLogs();
  job = e2e::PostAndFinish(h_, cookie_, "/api/desktop-instances/" + id + "/start",
                           json::object());
  ASSERT_EQ(job.value("error", ""), "") << job.dump();
  ASSERT_TRUE(e2e::Eventually([&] {
    return BoundTo(id) == "alice@example.test" && BoundTo("default") == "carol@example.test";
  })) << Accounts().dump();
  const json accounts = Accounts()["accounts"];
  auto pid = [&](const std::string& unit) {
    return std::stoll("0" + InGuest("systemctl show -p MainPID --value " + unit).out);
  };
  const int64_t default_before = pid("desktop-session.service");
  const int64_t account_before = pid("desktop-" + id + ".service");
  ASSERT_GT(default_before, 0);
  ASSERT_GT(account_before, 0);
  uint64_t before = Revision();

  // Another install holds the guest's install lock: the update records
  // both logins, closes the account desktop and then the default, and
  // fails at the install with both closed and the record kept.
  g = InGuest(
      "sudo truncate -s 0 /run/standin/systemctl.log; "
      "sudo -u tolv -H bash -c 'mkdir -p ~/.config/workbench; "
      "setsid flock -o ~/.config/workbench/desktop-install.lock sleep 600 </dev/null >/dev/null "
      "2>&1 & echo $! >~/lock-holder'");
  ASSERT_EQ(g.code, 0) << g.err;
  job = e2e::PostAndFinish(h_, cookie_, "/api/claude-desktop/update", json::object());
  EXPECT_EQ(job.value("kind", ""), "claude-desktop-update") << job.dump();
  EXPECT_NE(job.value("error", ""), "") << job.dump();
  EXPECT_NE(job.value("log", "").find("Claude Desktop installation is already running."),
            std::string::npos)
      << job.dump();
  EXPECT_GT(Revision(), before);
  EXPECT_EQ(InGuest("systemctl is-active desktop-session.service desktop-" + id +
                    ".service; true")
                .out,
            "inactive\ninactive\n");
  const std::string calls = InGuest("cat /run/standin/systemctl.log").out;
  const size_t account_stop = calls.find("stop desktop-" + id + ".service");
  const size_t default_stop = calls.find("stop desktop-session.service");
  ASSERT_NE(account_stop, std::string::npos) << calls;
  ASSERT_NE(default_stop, std::string::npos) << calls;
  EXPECT_LT(account_stop, default_stop) << calls;
  const std::string record = InstanceDir() + "/claude-desktop-update.json";
  EXPECT_EQ(e2e::ModeOf(record), 0600u);
  json recorded = json::object();
  recorded[id] = {{"email", "alice@example.test"}, {"logged_in", true}, {"organization", org}};
  recorded["default"] = {{"email", "carol@example.test"}, {"logged_in", true},
                         {"organization", org}};
  EXPECT_EQ(e2e::ReadAll(record), recorded.dump() + "\n");

  // The next update finds nothing running, installs, and reopens what the
  // record holds.
  ASSERT_EQ(InGuest("kill $(cat ~/lock-holder)").code, 0);
  before = Revision();
  job = e2e::PostAndFinish(h_, cookie_, "/api/claude-desktop/update", json::object());
  EXPECT_EQ(job.value("kind", ""), "claude-desktop-update") << job.dump();
  ASSERT_EQ(job.value("error", ""), "") << job.dump() << UnitLogs();
  EXPECT_EQ(job.value("message", ""), "已完成") << job.dump();
  EXPECT_NE(job.value("log", "").find("Claude Desktop 已安装。"), std::string::npos) << job.dump();
  EXPECT_NE(InGuest("cat /run/fake-apt/calls").out.find(
                "install -y --no-install-recommends claude-desktop"),
            std::string::npos);
  EXPECT_NE(e2e::ReadAll(site.log()).find("/claude-desktop/key.asc"), std::string::npos);
  // Both reopened, the default first, under the logins they had.
  const int64_t default_after = pid("desktop-session.service");
  const int64_t account_after = pid("desktop-" + id + ".service");
  EXPECT_NE(default_after, default_before);
  EXPECT_NE(account_after, account_before);
  EXPECT_GT(default_after, 0);
  EXPECT_GT(account_after, default_after);
  EXPECT_FALSE(e2e::Exists(InstanceDir() + "/claude-desktop-update.json"));
  EXPECT_GT(Revision(), before);
  EXPECT_EQ(Accounts()["accounts"], accounts);
  EXPECT_EQ(BoundTo("default"), "carol@example.test");
  EXPECT_EQ(BoundTo(id), "alice@example.test");
}

// A second desktop that signs in as an account that already has its own
// desktop is merged into it: the watch's reconciliation redirects it to the
// account's desktop, stops it and opens the account's desktop instead.
TEST_F(ClaudeDesktopE2ETest, ASecondDesktopOfTheSameLoginIsMergedIntoTheFirst) {
  ASSERT_NO_FATAL_FAILURE(ServeWithDesktopGuest());
  ASSERT_NO_FATAL_FAILURE(SteerLogin("alice@example.test", "99999999-8888-4777-8666-555555555555"));
  auto active = [&](const std::string& id) {
    return InGuest("systemctl is-active desktop-" + id + ".service; true").out;
  };
  const std::string first = PendingDesktop();
  ASSERT_EQ(first.size(), 24u);
  json job = e2e::PostAndFinish(h_, cookie_, "/api/desktop-instances/" + first + "/start",
                                json::object());
  ASSERT_EQ(job.value("error", ""), "") << job.dump();
  ASSERT_TRUE(e2e::Eventually([&] { return BoundTo(first) == "alice@example.test"; }))
      << Accounts().dump();
  job = e2e::PostAndFinish(h_, cookie_, "/api/desktop-instances/" + first + "/stop",
                           json::object());
  ASSERT_EQ(job.value("error", ""), "") << job.dump();

  const std::string second = PendingDesktop();
  ASSERT_EQ(second.size(), 24u);
  ASSERT_NE(second, first);
  job = e2e::PostAndFinish(h_, cookie_, "/api/desktop-instances/" + second + "/start",
                           json::object());
  ASSERT_EQ(job.value("error", ""), "") << job.dump();
  ASSERT_TRUE(e2e::Eventually([&] {
    const json redirects = Accounts().value("desktop_redirects", json::object());
    return redirects.is_object() && redirects.value(second, "") == first;
  })) << Accounts().dump();
  EXPECT_TRUE(e2e::Eventually([&] { return active(first) == "active\n"; }, std::chrono::seconds(90)));
  EXPECT_TRUE(e2e::Eventually([&] { return active(second) == "inactive\n"; }));
  EXPECT_EQ(Accounts()["accounts"].size(), 1u) << Accounts().dump();
  EXPECT_EQ(Accounts().value("pending_desktop", ""), "") << Accounts().dump();
  e2e::Reply r = Get("/api/desktop-instances");
  ASSERT_EQ(r.status, 200) << r.body;
  json c = json::parse(r.body);
  ASSERT_EQ(c["instances"].size(), 2u) << r.body;
  EXPECT_EQ(c["instances"][1].value("id", ""), first) << r.body;
  EXPECT_EQ(c["instances"][1].value("running", false), true) << r.body;
  EXPECT_EQ(c["redirects"].value(second, ""), first) << r.body;
}

// While a job holds the operation lock the catalogue still inspects and
// shows the running default, but binds nobody; once the job ends, the next
// catalogue binds the default's login. The job is the stop of an account
// desktop whose session ignores the stop's SIGTERM and ends only once the
// test lets it, after the catalogue has been read.
TEST_F(ClaudeDesktopE2ETest, WhileAJobRunsTheCatalogueOnlyInspects) {
  ASSERT_NO_FATAL_FAILURE(ServeWithDesktopGuest());
  e2e::Reply r;
  const std::string slow = PendingDesktop();
  ASSERT_EQ(slow.size(), 24u);
  e2e::GuestOutcome g = InGuest(
      "set -e; mkdir -p ~/.local/share/desktop-profiles/" + slow +
      "; : >~/.local/share/desktop-profiles/" + slow + "/launch.lock; "
      "sudo systemd-run --quiet --unit=desktop-" + slow +
      " --property=User=tolv --property=RuntimeDirectory=desktop-" + slow +
      " --property=TimeoutStopSec=60 /bin/bash -c 'trap \"\" TERM; "
      "until [ -e /run/desktop-" + slow + "/released ]; do sleep 0.05; done'; "
      "sudo systemd-run --quiet --unit=desktop-session --property=User=tolv "
      "--property=RuntimeDirectory=desktop-session /bin/sleep infinity; "
      "for i in $(seq 100); do [ -d /run/desktop-session ] && break; sleep 0.05; done; "
      "printf '%s' '{\"logged_in\": true, \"email\": \"carol@example.test\", "
      "\"organization\": \"99999999-8888-4777-8666-555555555555\"}' | "
      "sudo -u tolv tee /run/desktop-session/account.json >/dev/null; "
      "sudo truncate -s 0 /run/standin/systemctl.log");
  ASSERT_EQ(g.code, 0) << g.err;
  r = Post("/api/desktop-instances/" + slow + "/stop", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(e2e::Eventually([&] {
    return InGuest("grep -c 'stop desktop-" + slow + ".service' /run/standin/systemctl.log; true")
               .out != "0\n";
  }));
  r = Get("/api/desktop-instances");
  ASSERT_EQ(r.status, 200) << r.body;
  json c = json::parse(r.body);
  EXPECT_EQ(c["instances"][0].value("running", false), true) << r.body;
  EXPECT_TRUE(c["accounts"].empty()) << r.body;
  EXPECT_TRUE(Parse(Get("/api/status"))["job"].value("running", false));
  EXPECT_EQ(BoundTo("default"), "") << Accounts().dump();

  // The session ends, and with it the stop.
  g = InGuest("touch /run/desktop-" + slow + "/released");
  ASSERT_EQ(g.code, 0) << g.err;
  ASSERT_TRUE(
      e2e::Eventually([&] { return !Parse(Get("/api/status"))["job"].value("running", true); }));
  // The watch the catalogue started, or the next catalogue, binds it.
  EXPECT_TRUE(e2e::Eventually([&] {
    return Get("/api/desktop-instances").status == 200 && BoundTo("default") == "carol@example.test";
  })) << Accounts().dump();
}

}  // namespace
}  // namespace tolv
