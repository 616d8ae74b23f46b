// The desktop entry end to end: `serve --desktop-entry` of
// tolv-fullmode-harness, which also runs as its local controller (one
// executable, so the same-program checks hold). Start-up, the local switch
// through the gateway, the refusals, the controller's desktop-local route,
// owners, the hand-over, the release on close and the import's refusal.
//
// Every wait is a generous bound, not a measure of speed.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/browser/browser/saved_download.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/proc/proc.h"
#include "internal/hosts/remote/store.h"
#include "internal/foundation/web/test_client.h"

#include "tests/fixtures/fake_controller/fake_controller.h"
#include "tests/fixtures/fullmode_harness/blob_route.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/service_jobs.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::Exists;
using e2e::ProcessesNaming;
using e2e::ReadAll;
using nlohmann::json;

// A missing key read through operator[] arrives here as null and gives false, so the callers need
// no check of their own. Length and alphabet both count: 63 digits fail, and so do 64 digits with
// one capital "A".
bool Hex64(const json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A `sleep` child standing in for an owner process.
std::unique_ptr<proc::Child> Sleeper() {
  // The child runs 300 seconds, longer than the waits of the tests that use it, so an owner ends
  // only when the test kills it. The caller must Reap it. A failed start is recorded here and
  // gives null, which callers assert on before they read the pid.
  proc::Command cmd;
  cmd.name = "/bin/sleep";
  cmd.args = {"300"};
  auto child = proc::Start(base::Context::Background(), std::move(cmd));
  EXPECT_TRUE(child);
  return child ? std::move(*child) : nullptr;
}

// Takes null, so a row without an owner can call it too. Wait has to follow Kill: until the parent
// collects a killed child, its pid stays in the process table as a zombie. The pointer is not
// reset and still holds the ended child afterwards.
void Reap(std::unique_ptr<proc::Child>& c) {
  if (!c) return;
  (void)c->Kill();
  (void)c->Wait();
}

// Two programs keep their records under one configuration directory: the local controller in the
// directory itself, the entry in its desktop-entry folder. So there are two control.json files,
// and Config and Entry choose between them. h_ speaks to the entry unless a test swaps its control
// record for a while, and page_ is the window's session with the entry.
class DesktopEntryTest : public ::testing::Test {
 protected:
  // The program that runs as both the entry and its local controller.
  explicit DesktopEntryTest(std::string program = TOLV_FULLMODE_HARNESS_PATH)
      : h_(std::move(program)) {}

  // Prepare comes first because the paths below are taken from its directory. SetControlDir then
  // makes the harness look for the control record in the entry's folder; left at the directory
  // itself, it would be looking at the controller's record.
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    h_.SetControlDir(Entry(""));
  }
  // The pid is read before Stop, because an idle controller's record goes away with the entry's
  // close. A controller that outlived the close, for instance a busy one, is then ended by that
  // pid.
  void TearDown() override {
    const pid_t controller = e2e::RecordedServicePid(h_.config_dir());
    h_.Stop();  // the entry's close releases an idle controller
    e2e::KillLeftOver({controller});
  }

  std::string Config(const std::string& name) const { return h_.config_dir() + "/" + name; }
  // An empty name gives the folder itself without a trailing slash; Entry("control.json") gives
  // <config>/desktop-entry/control.json.
  std::string Entry(const std::string& name) const {
    return h_.config_dir() + "/desktop-entry" + (name.empty() ? "" : "/" + name);
  }

  // A test may call this again once the earlier entry has ended. The page is opened anew each
  // time, after Start, since its session belongs to the entry now running.
  void StartEntry() {
    ASSERT_EQ(h_.Start({"serve", "--desktop-entry"}), "");
    ASSERT_TRUE(page_.Open());
  }

  // Parses without exceptions: text that is not JSON becomes a discarded value, for which
  // is_object() is false. Pollers can therefore call this while the controller is still starting
  // or already gone.
  json ControllerRecord() const {
    return json::parse(ReadAll(Config("control.json")), nullptr, false);
  }
  // Gives 0 while there is no usable record. Tests that keep the pid for a later liveness check
  // first assert that it is above 0.
  int64_t ControllerPid() const {
    json rec = ControllerRecord();
    return rec.is_object() ? rec.value("pid", int64_t{0}) : 0;
  }
  // POST to the local controller directly.
  std::optional<e2e::Reply> ToController(const std::string& target, const json& body) {
    // The harness posts to whatever control record it holds, so the controller's is put in for one
    // request and the entry's put back before returning. Without the second swap, later calls in
    // the test would go to the controller's port with the controller's token. No record gives
    // nullopt, the same as no reply.
    json rec = ControllerRecord();
    if (!rec.is_object()) return std::nullopt;
    e2e::ServeHarness& h = h_;
    e2e::ControlRecord entry = h.control();
    e2e::ControlRecord ctl{rec["port"], rec["origin"], rec["token"], rec["pid"]};
    h.UseControl(ctl);
    auto r = h.PostJSON(target, body.dump());
    h.UseControl(entry);
    return r;
  }

  // Candidate, wait for "connected", commit; gives the new connection id.
  std::string SwitchLocal() {
    // The id of the connection in force now. It goes with both the candidate and the commit, so
    // the two steps name the state they start from.
    const std::string gen = page_.ClientContext().value("connection_id", "");
    // 202 means the connection is still being made in the background, so its outcome is read from
    // the client context below.
    auto cand = page_.Post("/api/client/candidate", {{"connection_id", gen}, {"mode", "local"}});
    EXPECT_TRUE(cand && cand->status == 202) << (cand ? cand->body : "no reply");
    if (!cand) return "";
    json c = json::parse(cand->body, nullptr, false);
    EXPECT_EQ(c["connection"]["state"], "connecting");
    const std::string id = c.value("id", "");
    json ctx;
    // Waits for the state to leave "connecting" rather than to become "connected", so a failed
    // attempt ends the wait at once and the next check prints why. The contains() test is needed:
    // operator[] on a missing candidate yields null, which also differs from "connecting" and
    // would end the wait too early.
    EXPECT_TRUE(Eventually([&] {
      ctx = page_.ClientContext();
      return ctx.contains("candidate") && ctx["candidate"]["connection"]["state"] != "connecting";
    })) << ctx.dump();
    EXPECT_EQ(ctx["candidate"]["connection"]["state"], "connected") << ctx.dump();
    // The commit names both the connection being left and the candidate taking its place.
    // Afterwards the candidate's id is the connection id, and this is the id that requests to the
    // controller must carry.
    auto commit = page_.Post("/api/client/commit", {{"connection_id", gen}, {"candidate_id", id}});
    EXPECT_TRUE(commit && commit->status == 200) << (commit ? commit->body : "no reply");
    if (commit) {
      json after = json::parse(commit->body, nullptr, false);
      EXPECT_EQ(after["mode"], "local");
      EXPECT_EQ(after["connection_id"], id);
    }
    // The checks above do not stop the helper, so a non-empty id alone does not mean that each of
    // them passed; a failed one is still recorded against the test. Empty means that the candidate
    // request got no reply or that its reply had no id.
    return id;
  }

  // Declared before page_, which is built from it: members are initialised in the order of
  // declaration.
  e2e::ServeHarness h_;
  e2e::PageSession page_{h_};
};

// The entry before any connection: its own record, its route list, the empty client context, and
// the status of a controller that does not exist yet. The variable has to be set before
// StartEntry, which passes the environment on.
TEST_F(DesktopEntryTest, EntryStart) {
  h_.SetEnv("TOLV_DESKTOP_WINDOW_ONLY", "1");
  StartEntry();
  struct stat st {};
  // lstat looks at the path itself. If the record were a symbolic link, the link's own mode would
  // be compared and the check for 0600 would fail.
  ASSERT_EQ(::lstat(Entry("control.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto routes = page_.Get("/api/agent/routes");
  ASSERT_TRUE(routes && routes->status == 200);
  json list = json::parse(routes->body, nullptr, false);
  ASSERT_TRUE(list.is_array());
  // An exact count, so adding or removing a route of the entry means changing this number as well.
  EXPECT_EQ(list.size(), 206u);
  auto has = [&](const std::string& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  EXPECT_TRUE(has("POST /api/desktop-owner"));
  EXPECT_FALSE(has("POST /api/desktop-local/{action}"));
  EXPECT_FALSE(has("POST /api/desktop-local/trusted-login"));

  json c = page_.ClientContext();
  EXPECT_EQ(c["desktop_gateway"], true);
  EXPECT_EQ(c["client_only"], false);
  EXPECT_EQ(c["mode"], "none");
  EXPECT_EQ(c["client_platform"], "linux");
  // Compares the whole object: an extra key, such as a failure message, would fail here.
  EXPECT_EQ(c["connection"], json({{"state", "disconnected"}}));
  EXPECT_EQ(c["window_only"], true);
  ASSERT_TRUE(Hex64(c["connection_id"]));
  // Disconnecting is accepted even with nothing connected, and it still gives out a new connection
  // id, so an id read before it is out of date.
  auto d = page_.Post("/api/client/disconnect", {{"connection_id", c["connection_id"]}});
  ASSERT_TRUE(d && d->status == 200) << (d ? d->body : "");
  EXPECT_NE(page_.ClientContext()["connection_id"], c["connection_id"]);

  auto status = page_.Get("/api/client/local-status");
  ASSERT_TRUE(status);
  // Compared as text, so the order of the keys and the closing newline are part of the check.
  // "known" is true although no service runs: the entry is sure that there is none, unlike the
  // case of an older controller further down, where it is false.
  EXPECT_EQ(status->body,
            R"({"available":true,"known":true,"service_running":false,"running":false,)"
            R"("busy":false,"live_terminals":0})"
            "\n");
  // The controller routes are not the entry's.
  auto local = page_.Post("/api/desktop-local/status", {{"token", h_.control().token}});
  // The body carries the entry's own valid token, so the 404 shows that the route is absent, not
  // that a token was refused.
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 404);
  EXPECT_EQ(local->body, "404 page not found\n");
}

// After the switch, the connection id decides where a request goes: the new id reaches the
// controller and the old one is refused. The second half speaks to the controller directly and
// checks what its own route accepts.
TEST_F(DesktopEntryTest, LocalSwitchAndTheControllerRoute) {
  StartEntry();
  const std::string old_gen = page_.ClientContext()["connection_id"];
  const std::string id = SwitchLocal();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(Exists(Config("control.json")));

  auto forwarded = page_.Get("/api/status", id);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->status, 200) << forwarded->body;
  auto old = page_.Get("/api/status", old_gen);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 409);
  EXPECT_EQ(old->body, "连接不可用或已切换，请重新选择工作环境\n");

  auto st = page_.Get("/api/client/local-status");
  ASSERT_TRUE(st && st->status == 200);
  json status = json::parse(st->body, nullptr, false);
  EXPECT_EQ(status["service_running"], true);
  EXPECT_TRUE(Hex64(status["controller_id"])) << st->body;

  // The controller's own route.
  const std::string token = ControllerRecord()["token"];
  auto own = ToController("/api/desktop-local/status", {{"token", token}});
  ASSERT_TRUE(own && own->status == 200) << (own ? own->body : "");
  json reply = json::parse(own->body, nullptr, false);
  EXPECT_TRUE(Hex64(reply["launch_id"])) << own->body;
  EXPECT_TRUE(Hex64(reply["owner_id"]));
  EXPECT_TRUE(Hex64(reply["instance_id"]));
  EXPECT_TRUE(reply.contains("identity"));
  // The session id may be empty, as it is when the tests run outside a login session. When there
  // is one, it carries the platform's prefix.
  const std::string session = reply.value("session_id", "");
  EXPECT_TRUE(session.empty() || session.starts_with("linux-session:")) << session;
  EXPECT_EQ(reply["controller_id"], status["controller_id"]);

  // An empty text means that only the status code is compared, as for the unknown key, whose
  // wording is left open.
  struct Case {
    const char* what;
    std::string target;
    json body;
    int code;
    std::string text;
  } cases[] = {
      {"wrong token",
       "/api/desktop-local/status",
       {{"token", std::string(token.size(), 'x')}},
       401,
       "Launcher refused\n"},
      {"other action",
       "/api/desktop-local/restart",
       {{"token", token}},
       404,
       "404 page not found\n"},
      {"stale controller id",
       "/api/desktop-local/release",
       {{"token", token}, {"controller_id", std::string(64, '0')}},
       409,
       "本机任务或控制服务已变化，请重新确认\n"},
      {"stop with preserve",
       "/api/desktop-local/release",
       {{"token", token},
        {"controller_id", reply["controller_id"]},
        {"stop", true},
        {"preserve_vm", true}},
       409,
       "本机控制请求冲突\n"},
      {"unknown key", "/api/desktop-local/status", {{"token", token}, {"x", 1}}, 400, ""},
  };
  // Two of the rows ask for a release. The first names 64 zeros instead of the current controller
  // id; the second names the right id but asks to stop and to preserve the guest at once, which
  // contradict each other. Both must leave the controller running, which the liveness check after
  // the loop confirms.
  for (const auto& c : cases) {
    auto r = ToController(c.target, c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.code) << c.what << ": " << r->body;
    if (!c.text.empty()) {
      EXPECT_EQ(r->body, c.text) << c.what;
    }
  }
  EXPECT_TRUE(platform::ProcessAlive(static_cast<int>(ControllerPid())));

  // A stale controller id for the local stop.
  auto stop = page_.Post("/api/client/local-stop",
                         {{"connection_id", id}, {"local_controller_id", std::string(64, '0')}});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 409);
  EXPECT_EQ(stop->body, "本机后台已变化，请刷新状态后再停止\n");
  // A refused stop changes nothing for the window: it is still on the local connection.
  EXPECT_EQ(page_.ClientContext()["mode"], "local");
}

// A large download through the local connection arrives whole and byte for
// byte, with the controller's Content-Length kept (not re-framed as
// chunks); the controller's guard still stands in front of the route, and
// its refusals come back as they were.
TEST_F(DesktopEntryTest, LargeDownloadThroughTheEntry) {
  h_.SetEnv("TOLV_HARNESS_BLOB_ROUTE", "1");  // inherited by the controller
  StartEntry();
  const std::string id = SwitchLocal();
  ASSERT_FALSE(id.empty());

  // Not a multiple of any copy buffer, nor of the blob's pieces.
  constexpr size_t kSize = (5u << 20) + 13;
  // kSize is 5 * 1048576 + 13 = 5242893 bytes. The odd 13 leaves a short last piece, so a copy
  // loop that handled only full buffers would be noticed.
  auto got = page_.Get("/api/harness/blob?bytes=" + std::to_string(kSize), id);
  ASSERT_TRUE(got);
  // Only the first 200 bytes go into the failure message, since the body may be megabytes long.
  ASSERT_EQ(got->status, 200) << got->body.substr(0, 200);
  EXPECT_EQ(got->header.Get("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(got->header.Get("Transfer-Encoding"), "");
  EXPECT_EQ(got->header.Get("Content-Type"), "application/octet-stream");
  // Has to be fatal: the loop below indexes the body up to kSize.
  ASSERT_EQ(got->body.size(), kSize);
  // Holds the offset of the first wrong byte plus one, so that 0 can mean "none". A wrong byte at
  // offset 0 sets it to 1, the loop stops, and the message prints 1 - 1 = 0. With no wrong byte
  // the check passes and the subtraction is never printed.
  size_t wrong = 0;
  for (size_t i = 0; i < kSize && wrong == 0; ++i) {
    if (got->body[i] != testing::BlobByte(i)) wrong = i + 1;
  }
  EXPECT_EQ(wrong, 0u) << "first wrong byte at offset " << wrong - 1;

  // One above the limit of 1073741824. The controller's status and text must both come through the
  // entry unchanged.
  auto bad = page_.Get("/api/harness/blob?bytes=1073741825", id);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "bytes: one whole number from 0 to 1073741824\n");

  // Straight to the controller without its session: refused before the
  // route.
  json rec = ControllerRecord();
  ASSERT_TRUE(rec.is_object());
  e2e::ControlRecord entry = h_.control();
  // The same swap as in ToController, done by hand because this is a GET with an empty cookie. The
  // entry's record goes back before the checks, so a failed one cannot leave the harness pointing
  // at the controller.
  h_.UseControl(e2e::ControlRecord{rec["port"], rec["origin"], rec["token"], rec["pid"]});
  auto bare = h_.GetAs("/api/harness/blob?bytes=10", "");
  h_.UseControl(entry);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401) << bare->body;
}

// The local view carries the controller's trusted-view cookie: the
// controller's notification stream, which only the desktop window's own view
// may open, opens through the local connection, while the controller's plain
// session alone is refused.
TEST_F(DesktopEntryTest, LocalViewSendsTheTrustedViewCookie) {
  StartEntry();
  const std::string id = SwitchLocal();
  ASSERT_FALSE(id.empty());
  // Written on a raw socket because an event stream has no end: a client that reads a whole body
  // would wait on it. Only the head is read. An empty connection leaves out the X-Tolv-Connection
  // header, as for a request sent straight to the controller.
  auto open_events = [](int port, const std::string& host, const std::string& cookie,
                        const std::string& connection) -> std::optional<web::testing::Reply> {
    web::testing::RawClient c(port);
    if (!c.connected()) return std::nullopt;
    std::string wire = "GET /api/notifications/events HTTP/1.1\r\nHost: " + host +
                       "\r\nCookie: " + cookie + "\r\n";
    if (!connection.empty()) wire += "X-Tolv-Connection: " + connection + "\r\n";
    wire += "\r\n";
    if (!c.Send(wire)) return std::nullopt;
    return c.ReadHead();
  };

  // Sends the window's cookie for the entry and the local connection's id, but no cookie of the
  // controller. The 200 therefore rests on what the entry adds when it forwards the request.
  auto through_entry = open_events(h_.control().port, h_.host(), page_.cookie(), id);
  ASSERT_TRUE(through_entry);
  EXPECT_EQ(through_entry->status, 200);
  EXPECT_EQ(through_entry->header.Get("Content-Type"), "text/event-stream");

  json rec = ControllerRecord();
  ASSERT_TRUE(rec.is_object());
  const e2e::ControlRecord entry = h_.control();
  // With the controller's record in place, SessionCookie and host() give the controller's values.
  // Both are kept in variables before the entry's record returns, because the direct request needs
  // them afterwards.
  h_.UseControl({rec["port"], rec["origin"], rec["token"], rec["pid"]});
  const std::string plain_cookie = h_.SessionCookie();
  const std::string controller_host = h_.host();
  h_.UseControl(entry);
  // Without this check, an empty cookie could be refused for having no session at all, and the
  // test would say nothing about the trusted view.
  ASSERT_NE(plain_cookie, "");
  auto direct = open_events(rec["port"], controller_host, plain_cookie, "");
  ASSERT_TRUE(direct);
  // 403 and not the 401 that a request without a session gets in the download test: the session is
  // accepted, but it may not open this stream.
  EXPECT_EQ(direct->status, 403);
}

TEST_F(DesktopEntryTest, CloseReleasesTheIdleController) {
  StartEntry();
  ASSERT_FALSE(SwitchLocal().empty());
  // Read before Terminate, because the record it comes from is expected to be gone afterwards.
  const int64_t controller = ControllerPid();
  ASSERT_GT(controller, 0);
  EXPECT_TRUE(h_.Terminate());
  // Polled, so that the controller may finish a little later than the entry that released it.
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessAlive(static_cast<int>(controller)); }));
  EXPECT_FALSE(Exists(Config("control.json")));
  EXPECT_FALSE(Exists(Entry("control.json")));
}

TEST_F(DesktopEntryTest, OwnerFromTheEnvironmentEndsTheEntry) {
  auto owner = Sleeper();
  ASSERT_TRUE(owner);
  h_.SetEnv("TOLV_DESKTOP_OWNER_PID", std::to_string(owner->pid()));
  StartEntry();
  // A negative check needs some time to pass: an entry that ended by itself, with its owner still
  // alive, would be gone by now and would make the rest of the test meaningless.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(h_.Running());
  Reap(owner);
  // Taken after Reap returns, so the 10 seconds cover only the time the entry takes to notice the
  // loss and close.
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(h_.WaitExit());
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  EXPECT_FALSE(Exists(Entry("control.json")));
  // The lock is free: a new entry starts.
  StartEntry();
}

// Owners that register by request instead of through the environment. The entry must outlive the
// first of two owners and end with the last.
TEST_F(DesktopEntryTest, RegisteredOwners) {
  StartEntry();
  auto a = Sleeper();
  auto b = Sleeper();
  ASSERT_TRUE(a && b);
  const std::string token = h_.control().token;
  // The rows run in order against one entry. The three refusals come first and the two owners are
  // registered last, so exactly a and b count when the loop ends. A pid of the wrong type is a
  // malformed request, 400, while pid 1 is well formed but refused, 403.
  struct Case {
    const char* what;
    json body;
    int code;
    std::string text;
  } cases[] = {
      {"wrong token", {{"token", "nope"}, {"pid", a->pid()}}, 403, "桌面窗口身份无效\n"},
      {"pid 1", {{"token", token}, {"pid", 1}}, 403, "桌面窗口身份无效\n"},
      {"wrong type", {{"token", token}, {"pid", "12"}}, 400, ""},
      {"first", {{"token", token}, {"pid", a->pid()}}, 200, "{\"ok\":true}\n"},
      {"second", {{"token", token}, {"pid", b->pid()}}, 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    auto r = h_.PostJSON("/api/desktop-owner", c.body.dump());
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.code) << c.what << ": " << r->body;
    if (!c.text.empty()) {
      EXPECT_EQ(r->body, c.text) << c.what;
    }
  }
  Reap(a);
  // Long enough for the entry to notice that a is gone; if the loss of any one owner ended it, it
  // would not be running after this.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(h_.Running()) << "one owner is left";
  Reap(b);
  EXPECT_TRUE(h_.WaitExit());
  EXPECT_FALSE(Exists(Entry("control.json")));
}

// A wrong token must leave the entry running. With the right one the reply arrives before the
// process ends, so the caller learns that it is stopping, and the end is then awaited.
TEST_F(DesktopEntryTest, HandOver) {
  StartEntry();
  auto wrong = h_.PostJSON("/api/handoff", json{{"token", "x"}}.dump());
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_TRUE(h_.Running());
  auto ok = h_.PostJSON("/api/handoff", json{{"token", h_.control().token}}.dump());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"stopping\":true}\n");
  EXPECT_TRUE(h_.WaitExit());
  EXPECT_FALSE(Exists(Entry("control.json")));
}

// The source records are written into the configuration directory before the first start, because
// that is the start that imports them. The import fills the entry's own folder and leaves
// downloads-imported.json there as the sign that it was done.
TEST_F(DesktopEntryTest, FirstStartImportsHostsAndDownloadsOnce) {
  const std::string inst(64, 'a');
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  hosts::remote::HostProfile host;
  host.name = "older entry's host";
  host.host = "build.example";
  host.user = "dev";
  host.auth.kind = "agent";
  // Success reads differently in these two calls: Upsert gives a result that is true on success,
  // while WriteSavedDownload gives an error that is false when there is none.
  ASSERT_TRUE(hosts::remote::Store(h_.config_dir()).Upsert(host));
  ASSERT_FALSE(browser::browser::WriteSavedDownload(Config("remote-downloads/" + inst),
                                           {inst, id, "a.txt", "/a.txt", "2026-01-01T00:00:00Z"}));
  StartEntry();
  auto hosts = hosts::remote::Store(Entry("")).List();
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ((*hosts)[0].name, "older entry's host");
  auto rec = browser::browser::ReadSavedDownload(Entry("remote-downloads/" + inst), id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->path, "/a.txt");
  EXPECT_EQ(ReadAll(Entry("downloads-imported.json")), "{}\n");
  // Also returns an error, so false means that the marker passed the private-file check.
  EXPECT_FALSE(platform::CheckPrivateFile(Entry("downloads-imported.json")));

  // A second start changes nothing, even with a newer source record.
  ASSERT_TRUE(h_.Terminate());
  // Written under the same instance and id as before but with a later time, so a repeated import
  // that preferred newer records would replace "/a.txt" with "/b.txt".
  ASSERT_FALSE(browser::browser::WriteSavedDownload(Config("remote-downloads/" + inst),
                                           {inst, id, "b.txt", "/b.txt", "2026-06-01T00:00:00Z"}));
  StartEntry();
  EXPECT_EQ(browser::browser::ReadSavedDownload(Entry("remote-downloads/" + inst), id)->path, "/a.txt");
}

// A plain file stands where the folder of download records belongs, so the import cannot be done
// and the start has to fail. RunProgram is used instead of Start because no control record will
// appear: the program runs to its end and leaves an exit code and its output.
TEST_F(DesktopEntryTest, DownloadsFolderThatIsAFileEndsTheStart) {
  std::ofstream(Config("remote-downloads")) << "x";
  auto r = h_.RunProgram(TOLV_FULLMODE_HARNESS_PATH, {"serve", "--desktop-entry"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("旧入口下载记录目录无效"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(Exists(Entry("control.json")));
}

}  // namespace
}  // namespace tolv

namespace tolv {
namespace {

// The same with the stand-in guest: the harness's account fake grants the
// suspend that leaving the local view asks for.
class DesktopEntryGuestTest : public DesktopEntryTest {
 protected:
  // Set before a test starts the entry, since a running process does not see later changes to its
  // environment.
  void SetUp() override {
    DesktopEntryTest::SetUp();
    h_.SetEnv("TOLV_HARNESS_MONITOR_PERIOD_MS", "400");
  }
  // The path is built first and the guests are killed last, once the entry and its controller are
  // gone. Matching by this test's instance directory keeps the guests of other tests out of it.
  void TearDown() override {
    const std::string instance = Config("state/vuvu");
    DesktopEntryTest::TearDown();
    // A guest that a test left running goes down with it.
    for (int pid : ProcessesNaming(instance)) ::kill(pid, SIGKILL);
  }
  // The controller reads this file when it starts, so a test writes it before the SwitchLocal that
  // is to be affected. A later change reaches only the next controller.
  void WriteHarness(const json& j) {
    ASSERT_FALSE(platform::WritePrivateFile(Config("harness.json"), j.dump()));
  }
  // Starts the guest through the entry and waits until the controller
  // reports its environment running.
  void StartGuest(const std::string& id) {
    // A 200 here does not yet mean that the guest is up, which is why the status is polled next.
    auto r = h_.PostJSON("/api/start", "{}", page_.cookie(), id);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json status;
    ASSERT_TRUE(Eventually([&] {
      auto st = page_.Get("/api/client/local-status");
      if (!st || st->status != 200) return false;
      status = json::parse(st->body, nullptr, false);
      // The defaults count against being ready: a reply without "running" reads as not running,
      // and one without "busy" reads as busy. Waiting for busy to clear keeps the next request
      // from meeting the start job.
      return status.value("running", false) && !status.value("busy", true);
    })) << status.dump();
  }
  json LocalStatus() {
    auto st = page_.Get("/api/client/local-status");
    return st ? json::parse(st->body, nullptr, false) : json();
  }
};

// Shows in the harness's trace that the disconnect asked the controller's account to suspend, and
// that the connection id is dead afterwards.
TEST_F(DesktopEntryGuestTest, DisconnectSuspendsTheLocalView) {
  StartEntry();
  const std::string id = SwitchLocal();
  ASSERT_FALSE(id.empty());
  auto d = page_.Post("/api/client/disconnect", {{"connection_id", id}});
  ASSERT_TRUE(d);
  ASSERT_EQ(d->status, 200) << d->body;
  EXPECT_EQ(json::parse(d->body)["mode"], "none");
  EXPECT_NE(ReadAll(Config("harness-trace.txt")).find("account.suspend"), std::string::npos);
  EXPECT_EQ(page_.Get("/api/status", id)->status, 409);
}

// With the real workbench account of the local controller: a fresh
// configuration has no account, so the suspend answers 423, which counts as
// done, and the disconnect succeeds.
TEST_F(DesktopEntryGuestTest, DisconnectWithTheRealAccountSucceeds) {
  WriteHarness({{"account", "real"}});
  StartEntry();
  const std::string id = SwitchLocal();
  ASSERT_FALSE(id.empty());
  auto d = page_.Post("/api/client/disconnect", {{"connection_id", id}});
  ASSERT_TRUE(d);
  ASSERT_EQ(d->status, 200) << d->body;
  EXPECT_EQ(json::parse(d->body)["mode"], "none");
  // The trace line comes from the account fake, so its absence shows that the real account was in
  // use. The next check shows that asking it to suspend did not create an account.
  EXPECT_EQ(ReadAll(Config("harness-trace.txt")).find("account.suspend"), std::string::npos);
  EXPECT_FALSE(Exists(Config("account.json")));
}

// The window's trusted login with the real account of the local
// controller: the entry forwards it with the controller's token, the
// controller keeps the token file in the user's data folder, and after a
// suspend the window resumes without the password.
TEST_F(DesktopEntryGuestTest, TrustedLoginThroughTheEntry) {
  WriteHarness({{"account", "real"}});
  StartEntry();
  std::string id = SwitchLocal();
  ASSERT_FALSE(id.empty());
  // Carries the connection id in the body. The password key is left out when empty, so "create"
  // and "resume" are sent without one.
  auto login = [&](const std::string& conn, const std::string& action,
                   const std::string& password = "") {
    json body = {{"connection_id", conn}, {"action", action}};
    if (!password.empty()) body["password"] = password;
    return page_.Post("/api/client/trusted-login", body);
  };
  // For the controller's ordinary routes: the connection id travels in the X-Tolv-Connection
  // header, which makes the entry pass the request on to the local controller.
  auto forward = [&](const std::string& method, const std::string& target, const std::string& body,
                     const std::string& conn) {
    e2e::Request req{.method = method, .target = target, .body = body};
    req.headers = {{"Cookie", page_.cookie()},
                   {"Origin", h_.control().origin},
                   {"Content-Type", "application/json"},
                   {"X-Tolv-Connection", conn}};
    return h_.Send(req);
  };

  auto get = page_.Get("/api/client/trusted-login");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "需要 POST 请求\n");
  // No account exists yet, so trusted login has nothing to belong to. The controller's refusal
  // reaches the window with its own text.
  auto create = login(id, "create");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->status, 409);
  EXPECT_EQ(create->body, "请先注册 Tolv 用户名和密码，再开始安装\n");

  const std::string password = "correct horse 8";
  auto made = forward(
      "POST", "/api/account/create",
      json{{"username", "Alice"}, {"password", password}, {"confirm_password", password}}.dump(),
      id);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;

  auto wrong = login(id, "enable", "wrong password 1");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 409);
  EXPECT_EQ(wrong->body, "密码不正确\n");
  std::this_thread::sleep_for(1100ms);  // the password back-off
  auto enable = login(id, "enable", password);
  ASSERT_TRUE(enable);
  ASSERT_EQ(enable->status, 200) << enable->body;
  EXPECT_EQ(enable->body, "{\"ok\":true}\n");
  // Under the user's home, apart from the configuration directory that holds account.json. The
  // account stores only the id, and this id names the token's file.
  const std::string tokens = h_.root() + "/home/.local/share/Tolv/trusted-local";
  json account = json::parse(ReadAll(Config("account.json")), nullptr, false);
  const std::string remember = account["trusted_unlock"].value("id", "");
  ASSERT_TRUE(Hex64(remember)) << account.dump();
  struct stat st {};
  ASSERT_EQ(::lstat((tokens + "/" + remember + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An unsealed token stored as a bare JSON string of 64 hex digits would make Hex64 true. Other
  // content, including an object, gives false.
  EXPECT_FALSE(Hex64(json::parse(ReadAll(tokens + "/" + remember + ".json"), nullptr, false)))
      << "the token is stored sealed";

  // Leaving the local view suspends the account; coming back finds it
  // locked until the window resumes.
  auto d = page_.Post("/api/client/disconnect", {{"connection_id", id}});
  ASSERT_TRUE(d && d->status == 200) << (d ? d->body : "");
  // The disconnect ended the old connection, so the new id replaces it; login and forward below
  // have to use this one.
  id = SwitchLocal();
  ASSERT_FALSE(id.empty());
  auto locked = forward("GET", "/api/status", "", id);
  ASSERT_TRUE(locked);
  // The password was given once, but the suspend locked the account again. The resume that follows
  // sends no password, so the later 200 comes from the stored token.
  EXPECT_EQ(locked->status, 423) << locked->body;
  auto resume = login(id, "resume");
  ASSERT_TRUE(resume);
  ASSERT_EQ(resume->status, 200) << resume->body;
  auto open = forward("GET", "/api/status", "", id);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 200) << open->body;
  json report = json::parse(forward("GET", "/api/account", "", id)->body, nullptr, false);
  EXPECT_EQ(report["unlocked"], true) << report.dump();
  EXPECT_EQ(report["trusted_login"], true) << report.dump();
}

// Stopping from the window does three things in one request: the guest goes down, the controller
// is released, and the window is left without a connection.
TEST_F(DesktopEntryGuestTest, LocalStopRunsTheStopJobAndReleases) {
  StartEntry();
  const std::string id = SwitchLocal();
  ASSERT_FALSE(id.empty());
  StartGuest(id);
  const int64_t controller = ControllerPid();
  json st = LocalStatus();
  // The controller id comes from a status read after the guest started, so the stop names the
  // controller that is really running. A stale id gets 409, as in the switch test.
  auto stop = page_.Post("/api/client/local-stop",
                         {{"connection_id", id}, {"local_controller_id", st["controller_id"]}});
  ASSERT_TRUE(stop);
  ASSERT_EQ(stop->status, 200) << stop->body;
  EXPECT_EQ(json::parse(stop->body)["mode"], "none");
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessAlive(static_cast<int>(controller)); }));
  EXPECT_FALSE(Exists(Config("control.json")));
  EXPECT_FALSE(Exists(e2e::VuvuInstanceDir(h_.config_dir()) + "/tolv-running.json"))
      << "the guest is down";
  EXPECT_NE(ReadAll(Config("standin-commands.jsonl")).find(R"("args":["stop","--keep-proxy"])"),
            std::string::npos)
      << ReadAll(Config("standin-commands.jsonl"));
}

// Needs a running guest together with a controller that has no account. The first controller
// starts the guest and is released with preserve_vm, then a second one starts with the account
// missing and finds the guest still up.
TEST_F(DesktopEntryGuestTest, LocalStopNeedsTheControllersAccount) {
  StartEntry();
  const std::string first = SwitchLocal();
  ASSERT_FALSE(first.empty());
  StartGuest(first);
  // The controller hands over and leaves the guest running; the next one
  // starts without an account (the harness reads it at start).
  const std::string token = ControllerRecord()["token"];
  json st = LocalStatus();
  // The controller may still be closing the start job it just reported
  // done; it then answers "busy, try again later", and the release is
  // asked again, as its answer says.
  std::optional<e2e::Reply> handed;
  ASSERT_TRUE(Eventually(
      [&] {
        handed = ToController("/api/desktop-local/release", {{"token", token},
                                                             {"controller_id", st["controller_id"]},
                                                             {"running", true},
                                                             {"preserve_vm", true}});
        // Only the exact "busy" answer is asked again. No reply, a success or a 409 with another
        // text ends the wait, and the checks below then report what came.
        return !handed || handed->status != 409 || handed->body != "本机正在执行操作，请稍后重试\n";
      },
      10s));
  ASSERT_TRUE(handed);
  ASSERT_EQ(handed->status, 200) << handed->body;
  WriteHarness({{"account", "missing"}});
  // The old controller must be gone before the next switch, or the window could be connected to it
  // again, with the account it read at its own start.
  ASSERT_TRUE(Eventually([&] { return !Exists(Config("control.json")); }));
  // A request that finds the controller gone ends the local session.
  ASSERT_TRUE(Eventually(
      [&] {
        (void)page_.Get("/api/status", first);
        // The entry learns that the controller is gone only when a request fails, so each round
        // sends one first and then looks at the state.
        return page_.ClientContext()["connection"]["state"] == "failed";
      },
      20s))
      << page_.ClientContext().dump();
  const std::string id = SwitchLocal();
  ASSERT_FALSE(id.empty());
  // The new controller has started nothing itself, so "running" here means that it found the guest
  // left by the first one.
  ASSERT_TRUE(Eventually([&] { return LocalStatus().value("running", false); }));

  // Read again because the controller id has changed. With the old one the stop would be refused
  // as stale, 409, before the account mattered.
  st = LocalStatus();
  auto locked = page_.Post("/api/client/local-stop",
                           {{"connection_id", id}, {"local_controller_id", st["controller_id"]}});
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 423);
  EXPECT_EQ(locked->body, "请先切回本机解锁账户，再停止本机环境\n");
  // The refusal leaves things as they were: the window stays on the local connection and the
  // controller keeps its record.
  EXPECT_EQ(page_.ClientContext()["mode"], "local");
  EXPECT_TRUE(Exists(Config("control.json")));
  // The guest is still there for the teardown to stop.
  WriteHarness(json::object());
}

}  // namespace
}  // namespace tolv

namespace tolv {
namespace {

// The real `tolv` as entry and local controller: its environment is locked
// without an account, and a forwarded request says so.
class RealTolvEntryTest : public DesktopEntryTest {
 protected:
  // TOLV_PATH replaces the harness as the program for both roles, so the harness's fakes and its
  // harness.json play no part here.
  RealTolvEntryTest() : DesktopEntryTest(TOLV_PATH) {}
};

TEST_F(RealTolvEntryTest, ForwardedRequestsReachTheLockedController) {
  StartEntry();
  const std::string id = SwitchLocal();
  ASSERT_FALSE(id.empty());
  auto status = page_.Get("/api/status", id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 423);
  EXPECT_EQ(status->body, "Tolv 已锁定，请先登录\n");
  json reply = json::parse(ReadAll(Config("control.json")), nullptr, false);
  ASSERT_TRUE(reply.is_object());
  // Entry and controller are the same executable, so only the pids can show that the request was
  // answered by a separate process.
  EXPECT_NE(reply.value("pid", int64_t{0}), h_.pid()) << "a controller of its own";
}

// A controller that was already running when the entry came: an older
// version without the desktop-local route (the fake controller), or this
// program started outside a desktop entry.
class DesktopEntryFindsAControllerTest : public DesktopEntryTest {
 protected:
  // The entry is stopped first, while the controller it may want to release is still there. A
  // standalone controller that already handed over has ended by now; the results of Kill and Wait
  // are dropped for that reason.
  void TearDown() override {
    DesktopEntryTest::TearDown();
    if (standalone_) {
      (void)standalone_->Kill();
      (void)standalone_->Wait();
    }
  }

  // Starts the harness's own `serve` in the local configuration directory,
  // as a controller started without the entry, and waits for its record.
  int64_t StartStandalone(const std::vector<std::string>& extra_env) {
    proc::Command cmd;
    cmd.name = TOLV_FULLMODE_HARNESS_PATH;
    cmd.args = {"serve"};
    // Replace passes only the variables listed here, so nothing from the test's own environment,
    // such as a desktop session or an owner pid, marks this controller. TOLV_CONFIG makes it use
    // the directory where the entry looks for a local controller.
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = {"HOME=" + h_.root() + "/home", "TOLV_CONFIG=" + Config("config.json"), "LANG=C",
               "PATH=/usr/bin:/bin"};
    cmd.env.insert(cmd.env.end(), extra_env.begin(), extra_env.end());
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    EXPECT_TRUE(child);
    if (!child) return 0;
    standalone_ = std::move(*child);
    const int64_t pid = standalone_->pid();
    // Compares with the child's own pid instead of waiting for any record, so one left by another
    // controller does not end the wait. A failed start returns 0, which the caller asserts
    // against.
    EXPECT_TRUE(Eventually([&] { return ControllerPid() == pid; })) << ControllerRecord().dump();
    return pid;
  }

  // The controller's own desktop-local status.
  json ControllerStatus() {
    // Gives null when the controller has no record, does not answer or refuses, so the checks on
    // its fields then fail with an empty dump.
    auto own = ToController("/api/desktop-local/status", {{"token", ControllerRecord()["token"]}});
    return own && own->status == 200 ? json::parse(own->body, nullptr, false) : json();
  }

  std::unique_ptr<proc::Child> standalone_;
};

// The fake reports that it is in local mode, so the entry may replace it: it asks for the context
// once, hands over once, and then starts a controller of its own.
TEST_F(DesktopEntryFindsAControllerTest, AnOlderVersionIsHandedOverAndReplaced) {
  e2e::FakeController old;
  const std::string log = h_.root() + "/old-controller.log";
  ASSERT_EQ(old.Start(TOLV_FAKE_CONTROLLER_PATH, h_.config_dir(), log, {"--mode=local"}), "");
  StartEntry();
  auto st = page_.Get("/api/client/local-status");
  ASSERT_TRUE(st);
  json before = json::parse(st->body, nullptr, false);
  EXPECT_EQ(before["service_running"], true) << st->body;
  // The entry sees that a service runs but cannot tell its state, since this controller lacks the
  // desktop-local route.
  EXPECT_EQ(before["known"], false) << st->body;

  ASSERT_FALSE(SwitchLocal().empty()) << h_.Output();
  EXPECT_TRUE(old.WaitExit(std::chrono::seconds(30))) << "the old controller handed over";
  EXPECT_EQ(old.Requests("/api/handoff").size(), 1u);
  EXPECT_EQ(old.Requests("/api/client/context").size(), 1u);
  const int64_t now = ControllerPid();
  EXPECT_NE(now, old.pid());
  json status = ControllerStatus();
  // A launch id marks a controller that an entry started; one started by StartStandalone reports
  // an empty one.
  EXPECT_TRUE(Hex64(status["launch_id"])) << status.dump() << "started by the entry";
}

// The same older controller, but managing a remote connection, which a hand-over would cut off.
// The switch must fail and leave it alone.
TEST_F(DesktopEntryFindsAControllerTest, AnOlderVersionConnectedElsewhereIsKept) {
  e2e::FakeController old;
  const std::string log = h_.root() + "/old-controller.log";
  ASSERT_EQ(old.Start(TOLV_FAKE_CONTROLLER_PATH, h_.config_dir(), log,
                      {"--mode=remote", "--connection-id=c1"}),
            "");
  StartEntry();
  // The candidate step is written out here because SwitchLocal expects the state to become
  // "connected".
  const std::string gen = page_.ClientContext().value("connection_id", "");
  auto cand = page_.Post("/api/client/candidate", {{"connection_id", gen}, {"mode", "local"}});
  ASSERT_TRUE(cand && cand->status == 202) << (cand ? cand->body : "no reply");
  json ctx;
  ASSERT_TRUE(Eventually([&] {
    ctx = page_.ClientContext();
    return ctx["candidate"]["connection"]["state"] == "failed";
  })) << ctx.dump();
  EXPECT_EQ(ctx["candidate"]["connection"]["message"],
            "已有工作台正在管理其他连接。请用 tolv desktop --existing "
            "打开已有本机工作台，保存并停止任务后重试");
  EXPECT_TRUE(old.Running());
  EXPECT_TRUE(old.Requests("/api/handoff").empty());
  EXPECT_EQ(ControllerPid(), old.pid());
}

// Replacing needs both a reason and an idle controller. Sessions 1 and 2 differ, which is a
// reason, so the first row is replaced; the second has the same reason but a live terminal and is
// kept. The third is idle but in the same session, so there is no reason. In the last two rows the
// reason is the owner's window, with a controller started outside an entry.
TEST_F(DesktopEntryFindsAControllerTest, ControllersOfAnotherStartAreReplacedOnlyWhenIdle) {
  struct Case {
    const char* what;
    std::string controller_session;  // empty: its login session's (none here)
    std::string entry_session;
    bool owner;  // the entry was opened for an owner's window
    bool live_terminal;
    bool replaced;
  } cases[] = {
      {"another desktop session, idle", "linux-session:1", "linux-session:2", false, false, true},
      {"another desktop session, a live terminal", "linux-session:1", "linux-session:2", false,
       true, false},
      {"the same desktop session", "linux-session:2", "linux-session:2", false, false, false},
      {"started outside a desktop entry, idle, for an owner's window", "", "", true, false, true},
      {"started outside a desktop entry, a live terminal, for an owner's window", "", "", true,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework ran SetUp once before the test body, so each row first ends what the previous
    // row, or that first call, set up, and then prepares again. ASSERT_NO_FATAL_FAILURE is needed
    // because a fatal check inside SetUp returns only from SetUp and would let the row go on.
    TearDown();
    h_.Stop();
    ASSERT_NO_FATAL_FAILURE(SetUp());
    if (c.live_terminal) {
      // Has to be written before StartStandalone, because the controller reads it at its start.
      ASSERT_FALSE(platform::WritePrivateFile(Config("harness.json"),
                                              json{{"live_terminals", {"t1"}}}.dump()));
    }
    std::vector<std::string> controller_env;
    if (!c.controller_session.empty()) {
      controller_env.push_back("TOLV_HARNESS_DESKTOP_SESSION=" + c.controller_session);
    }
    const int64_t old = StartStandalone(controller_env);
    ASSERT_GT(old, 0);
    if (!c.entry_session.empty()) h_.SetEnv("TOLV_HARNESS_DESKTOP_SESSION", c.entry_session);
    std::unique_ptr<proc::Child> owner;
    if (c.owner) {
      owner = Sleeper();
      ASSERT_TRUE(owner);
      h_.SetEnv("TOLV_DESKTOP_OWNER_PID", std::to_string(owner->pid()));
    }
    StartEntry();
    // The switch succeeds in each row. What differs is whose controller answers: a new one, or the
    // old one that was kept and joined.
    ASSERT_FALSE(SwitchLocal().empty()) << h_.Output();
    json status = ControllerStatus();
    if (c.replaced) {
      // WaitFor gives an error when the wait fails, so false means that the old controller ended
      // by itself within the bound.
      EXPECT_FALSE(standalone_->WaitFor(std::chrono::seconds(30))) << "it handed over";
      EXPECT_NE(ControllerPid(), old);
      EXPECT_TRUE(Hex64(status["launch_id"])) << status.dump();
      EXPECT_EQ(status.value("session_id", ""), c.entry_session) << status.dump();
    } else {
      EXPECT_TRUE(platform::ProcessAlive(static_cast<int>(old)));
      EXPECT_EQ(ControllerPid(), old);
      // An empty launch id and the controller's own session id show that the kept process was not
      // restarted or taken over under the entry's session.
      EXPECT_EQ(status.value("launch_id", ""), "") << status.dump();
      EXPECT_EQ(status.value("session_id", ""), c.controller_session) << status.dump();
    }
    // Only after the checks, because the entry closes when its owner ends. For rows without an
    // owner this is null and does nothing.
    Reap(owner);
  }
}

}  // namespace
}  // namespace tolv
