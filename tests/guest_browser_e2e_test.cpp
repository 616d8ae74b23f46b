// The guest browser end to end: tolv-fullmode-harness with the service's own
// environment runtime ("runtime": "local"), whose vm-start brings the
// stand-in guest up with the scripted fake browser controller on the
// guest's 127.0.0.1:18500. Every controller call of the browser routes goes
// through a real `ssh -W` into the guest.
#include <dirent.h>
#include <signal.h>

#include <sstream>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/browser/browser/saved_download.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/service_jobs.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::ProcessesNaming;
using e2e::ReadAll;
using nlohmann::json;
using nlohmann::ordered_json;

// Runs the service as a real process and checks its browser routes from three sides: the HTTP
// reply, the requests the fake controller logged, and the service's own event log. SetUp only
// serves and signs in; no environment runs until a test calls Start, which also fills instance_.
// Script and Reached work on files in that instance directory, so they are of use only after
// Start. TearDown stops the service and clears up the guest's processes.
class GuestBrowserE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.Prepare(), "");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    // The runtime choice is on disk before the service is started, so the new process finds it.
    ASSERT_FALSE(platform::WritePrivateFile(Config("harness.json"), R"({"runtime":"local"})"));
    ASSERT_EQ(h_.Start({"serve"}), "");
    cookie_ = h_.SessionCookie();
    ASSERT_NE(cookie_, "");
  }
  void TearDown() override {
    h_.Stop();
    // The service is stopped first, so it cannot start more processes while the leftovers are
    // killed. The match is on a path under this harness's config directory, which keeps other
    // guests out of it.
    for (int pid : ProcessesNaming(Config("state/vuvu"))) ::kill(pid, SIGKILL);
  }
  std::string Config(const std::string& name) const { return h_.config_dir() + "/" + name; }
  std::string InstanceDir() { return e2e::VuvuInstanceDir(h_.config_dir()); }
  void Start() {
    json job = e2e::PostAndFinish(h_, cookie_, "/api/start", json::object());
    ASSERT_EQ(job.value("error", ""), "") << job.dump();
    instance_ = InstanceDir();
  }
  // Keys have the form "METHOD /path"; a value can give a status, a body (text or an object), or
  // "exit" to make the controller go away. Each call replaces the whole script.
  void Script(const json& script) {
    ASSERT_FALSE(platform::WritePrivateFile(instance_ + "/browser-controller-script.json",
                                            script.dump()));
  }
  // The requests the controller logged with this path.
  std::vector<ordered_json> Reached(const std::string& path) {
    std::vector<ordered_json> out;
    std::istringstream in(ReadAll(instance_ + "/browser-controller.jsonl"));
    for (std::string line; std::getline(in, line);) {
      ordered_json v = ordered_json::parse(line, nullptr, false);
      // A line that does not parse gives a discarded value instead of an exception, and is skipped
      // here. Only the path is compared, so GET and POST requests to one path are returned
      // together, in logged order.
      if (v.is_object() && v["path"] == path) out.push_back(v);
    }
    return out;
  }
  std::vector<std::string> BrowserEvents() {
    std::vector<std::string> out;
    // A new store is opened on the log directory at each call, so events the service process has
    // written since the last call are seen. If reading fails, the list is empty.
    auto events = eventlog::Store::New(Config("logs")).EventsSince({}, "browser");
    if (events)
      for (const auto& e : *events) out.push_back(e.level + " " + e.message);
    return out;
  }
  web::testing::Reply Get(const std::string& target) {
    auto r = h_.GetAs(target, cookie_);
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value. A failed request yields a default Reply.
    EXPECT_TRUE(r) << target;
    return r ? *r : web::testing::Reply{};
  }
  web::testing::Reply Post(const std::string& target, const std::string& body) {
    auto r = h_.PostJSON(target, body, cookie_);
    EXPECT_TRUE(r) << target;
    return r ? *r : web::testing::Reply{};
  }

  e2e::ServeHarness h_{TOLV_FULLMODE_HARNESS_PATH};
  std::string cookie_;
  std::string instance_;
};

// Start is not called here, so every route has to refuse with 409. The events route words its
// refusal differently from navigate.
TEST_F(GuestBrowserE2ETest, NotReadyTheRoutesRefuse) {
  EXPECT_EQ(Post("/api/browser/navigate", "{}").status, 409);
  EXPECT_EQ(Post("/api/browser/navigate", "{}").body, "环境尚未就绪\n");
  EXPECT_EQ(Post("/api/input", "{}").status, 409);
  EXPECT_EQ(Get("/api/browser/tabs").status, 409);
  auto events = Get("/api/browser/events");
  EXPECT_EQ(events.status, 409);
  EXPECT_EQ(events.body, "Browser unavailable\n");
}

TEST_F(GuestBrowserE2ETest, CallsGoThroughOnePooledSSHForwardAndFailuresAreWorded) {
  Start();
  // The space after the closing brace is deliberate: parsing and writing the JSON again would drop
  // it, so the comparison in the loop shows that the body is passed on byte for byte.
  const std::string tabs = R"({"tabs":[],"downloads":[]} )";
  Script({{"GET /tabs", {{"body", tabs}}},
          {"POST /tabs", {{"body", R"({"tabs":[]})"}}},
          {"POST /reload", {{"status", 400}, {"body", {{"error", "Tab no longer exists"}}}}},
          {"GET /bye", {{"exit", true}}}});
  for (int i = 0; i < 100; ++i) {
    auto r = Get("/api/browser/tabs");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.body, tabs);
  }
  EXPECT_EQ(Post("/api/browser/tabs", "{}").status, 200);
  const auto gets = Reached("/tabs");
  // 100 GETs and the one POST, which shares their path.
  ASSERT_EQ(gets.size(), 101u);
  // The calls share the pooled ssh -W connections: one, or two when the
  // runtime's health check held the first at the moment of a call.
  std::set<int> conns;
  for (const auto& g : gets) {
    conns.insert(g["conn"].get<int>());
    EXPECT_TRUE(g["auth"].get<bool>());
  }
  EXPECT_LE(conns.size(), 2u) << "a forward per call";
  EXPECT_EQ(gets.back()["method"], "POST");
  // The client posted an empty object, yet the controller receives all three fields with empty or
  // zero values. ordered_json keeps the logged key order, so this text comparison covers the order
  // too.
  EXPECT_EQ(gets.back()["body"].dump(), R"({"id":"","url":"","sequence":0})");

  auto reload = Post("/api/browser/reload", "{}");
  // The controller's 400 reaches the client as 502 with a translated reason; the original status
  // and English reason are looked for in the event log below.
  EXPECT_EQ(reload.status, 502);
  EXPECT_EQ(reload.body, "刷新网页失败：标签页已关闭。请重新打开网页后再操作。\n");
  bool logged = false;
  for (const std::string& e : BrowserEvents())
    logged = logged || e == "warn operation=/reload http=400 reason=Tab no longer exists";
  EXPECT_TRUE(logged) << ::testing::PrintToString(BrowserEvents());
}

TEST_F(GuestBrowserE2ETest, AGoneControllerIsAClassifiedForwardFailure) {
  Start();
  Script({{"POST /info", {{"exit", true}}}});
  // Any unscripted action answers as the controller does.
  auto first = Post("/api/browser/info", "{}");
  EXPECT_EQ(first.status, 200) << first.body;
  std::string body;
  // Calls made while the controller is going away may fail with other wording, so this repeats
  // until the forward code appears, with at most 100 pauses of 100 ms. The last body is then
  // compared in full.
  for (int i = 0; i < 100; ++i) {
    auto r = Get("/api/browser/tabs");
    body = r.body;
    if (body.find("browser.ssh.forward") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(body,
            "读取浏览器标签页失败：环境已连接，但浏览器组件没有接受转发，可能仍在启动或已停止。"
            "请等待环境启动完成后重新连接浏览器；持续失败时重启环境。（代码 browser.ssh.forward）\n");
  bool logged = false;
  for (const std::string& e : BrowserEvents())
    logged = logged || e.starts_with("warn ssh transport failed code=");
  EXPECT_TRUE(logged) << ::testing::PrintToString(BrowserEvents());
}

TEST_F(GuestBrowserE2ETest, AStartOnARunningGuestRestartsAnUnhealthyBrowserOnce) {
  Start();
  ASSERT_FALSE(platform::WritePrivateFile(instance_ + "/browser-unhealthy", ""));
  json job = e2e::PostAndFinish(h_, cookie_, "/api/start", json::object());
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(job.value("message", ""), "已完成") << job.dump();
  // Comparing the whole log, not searching it, is what proves "once": a second restart would add a
  // line.
  EXPECT_EQ(ReadAll(instance_ + "/guest-systemctl.log"), "restart browser-session.service\n");
  bool logged = false;
  for (const std::string& e : BrowserEvents())
    logged = logged ||
             e == "warn manual recheck: browser controller unavailable, restarting it once";
  EXPECT_TRUE(logged) << ::testing::PrintToString(BrowserEvents());
}

TEST_F(GuestBrowserE2ETest, BrowserFileSavesADownloadThroughTheService) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_FALSE(platform::EnsurePrivateDir(Config("downloads")));
  const std::string source = Config("downloads/report.txt");
  ASSERT_FALSE(platform::WritePrivateFile(source, "the report's bytes"));
  // The download is recorded directly in the config directory, so this test needs neither a guest
  // nor a real browser download.
  ASSERT_FALSE(browser::browser::RememberDownload(h_.config_dir(), false,
                                         browser::browser::SavedDownload{"", id, "report.txt", source, ""}));
  ASSERT_FALSE(platform::EnsurePrivateDir(Config("chosen")));
  const std::string dest = Config("chosen/mine.txt");
  auto out = h_.RunProgram(TOLV_CLIENT_PATH, {"browser-file", "--json", "save", id, dest});
  EXPECT_EQ(out.code, 0) << out.out << out.err;
  // The name follows the chosen destination, from report.txt to mine.txt. The printed saved_at is
  // still the zero time, while the stored record read below must carry a real one.
  EXPECT_EQ(out.out, json({{"id", id}, {"name", "mine.txt"}, {"path", dest},
                           {"saved_at", "0001-01-01T00:00:00Z"}}).dump() + "\n");
  EXPECT_EQ(ReadAll(dest), "the report's bytes");
  auto stored = browser::browser::ReadSavedDownload(h_.config_dir(), id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->path, dest);
  EXPECT_NE(stored->saved_at, "0001-01-01T00:00:00Z");

  // The destination is the same as before, so the malformed id is the only thing that changed.
  // With --json the error text is expected on standard output.
  auto refused = h_.RunProgram(TOLV_CLIENT_PATH, {"browser-file", "--json", "save", "bad-id", dest});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("下载操作无效"), std::string::npos) << refused.out;
}

}  // namespace
}  // namespace tolv
