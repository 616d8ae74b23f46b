// The browser area's routes served on loopback, reaching the scripted fake
// controller over TCP.
#include "internal/browser/browser/area.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/browser/browser/saved_download.h"
#include "internal/browser/browser/test_util.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/mux.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::browser::browser {
namespace {

using nlohmann::json;
using testing::ScriptedController;

constexpr char kDownloadID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Runs an Area behind a real HTTP server. A request goes from Send through the mux to the Area,
// which dials the scripted controller over TCP. The Core callbacks read the fixture's members, so
// a test changes the service's state by assigning ready_, home_, desktop_ or projects_ between
// requests. Log of the controller shows what got through.
class AreaTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    log_ = std::make_unique<testing::EventLogScope>(dir_);
    controller_ = std::make_unique<ScriptedController>(dir_);
    ::mkdir(Path("env").c_str(), 0700);
    ::mkdir(Path("env/Downloads").c_str(), 0700);
    ::mkdir(Path("config").c_str(), 0700);
    // guest_path is left unset, so guest and host paths are equal in these tests and a file under
    // env/Downloads has one path on both sides.
    Core c;
    // The Area takes this mutex for its *_locked reads, so those callbacks must not lock mu_
    // themselves.
    c.mu = &mu_;
    c.ready_locked = [this] { return ready_.load(); };
    c.token_locked = [] { return std::string(ScriptedController::kToken); };
    c.closing_locked = [] { return false; };
    c.home_url_locked = [this] { return home_; };
    c.try_operation = [this]() -> std::optional<std::function<void()>> {
      // The lock is only tried. A test that holds op_ on its own thread makes the handler's
      // attempt fail, which is how the busy answers are produced.
      if (!op_.try_lock()) return std::nullopt;
      return std::function<void()>([this] { op_.unlock(); });
    };
    // The dialer captures a copy of the address and so does not reach back into controller_ when a
    // connection is made.
    const std::string address = controller_->address();
    c.dialer = [address] {
      return TCPControllerDial([address]() -> base::Result<std::string> { return address; });
    };
    c.environment_dir = [this] { return Path("env"); };
    c.config_dir = Path("config");
    c.connect_project = [this](const std::string& folder) -> base::Result<std::string> {
      // One folder name stands for a failed connection, an empty one selects the current workspace
      // "work", and everything else is returned as given.
      if (folder == "/nowhere") return base::Fail(std::string("请先通过打开项目添加该文件夹"));
      return folder.empty() ? Path("work") : folder;
    };
    c.project_paths = [this]() -> base::Result<std::vector<std::string>> { return projects_; };
    c.default_home = "https://www.wikipedia.org/";
    c.validate_home = [](std::string_view text) -> base::Result<std::string> {
      // Only spaces are trimmed and the case is kept, so a test can tell that the stored address
      // is the trimmed text and not a rewritten one.
      std::string t(text);
      while (!t.empty() && t.front() == ' ') t.erase(0, 1);
      while (!t.empty() && t.back() == ' ') t.pop_back();
      if (t.find("://") == std::string::npos || t.starts_with("ftp")) return base::Fail(std::string("新标签页地址必须是完整的 HTTP 或 HTTPS 网址，且不能包含用户名或密码"));
      return t;
    };
    c.allow_unclean_locked = [this] { return allow_unclean_.load(); };
    c.poll_desktop_files = [this](const base::Context&) -> base::Result<std::string> {
      // An empty desktop_ means that the desktop source fails, not that it has no files. A test
      // that wants an empty list must set JSON with an empty "downloads".
      if (desktop_.empty()) return base::Fail(std::string("桌面会话不可用"));
      return desktop_;
    };
    c.save_home = [this](const std::string& url) -> base::Error {
      // The failure comes before home_ is touched, so a failed save leaves the previous page in
      // place.
      if (fail_save_) return base::Error::New("disk full");
      // Takes the same mutex as the Area's state reads, so the Area must not hold it when it calls
      // save_home; std::mutex is not recursive.
      std::lock_guard lock(mu_);
      home_ = url;
      return {};
    };
    area_ = std::make_shared<Area>(std::move(c));
    auto mux = std::make_shared<web::ServeMux>();
    // Turns a member function into a handler. Each handler holds its own shared_ptr, so the Area
    // outlives a request still running in it.
    auto bind = [this](void (Area::*h)(web::ResponseWriter&, web::Request&)) {
      std::shared_ptr<Area> a = area_;
      return [a, h](web::ResponseWriter& w, web::Request& r) { ((*a).*h)(w, r); };
    };
    // HandleFunc returns an error, so false means that the pattern was registered. The fixed paths
    // below, such as clipboard, are more specific than {action} and win over it.
    ASSERT_FALSE(mux->HandleFunc("GET /api/browser/tabs", bind(&Area::Browser)));
    ASSERT_FALSE(mux->HandleFunc("POST /api/browser/{action}", bind(&Area::Browser)));
    ASSERT_FALSE(mux->HandleFunc("POST /api/input", bind(&Area::RemoteInput)));
    ASSERT_FALSE(mux->HandleFunc("GET /api/browser/events", bind(&Area::Events)));
    ASSERT_FALSE(mux->HandleFunc("POST /api/browser/clipboard", bind(&Area::Clipboard)));
    ASSERT_FALSE(mux->HandleFunc("GET /api/browser/preferences", bind(&Area::Preferences)));
    ASSERT_FALSE(mux->HandleFunc("POST /api/browser/preferences", bind(&Area::Preferences)));
    ASSERT_FALSE(mux->HandleFunc("POST /api/browser/extensions/upload", bind(&Area::ExtensionUpload)));
    ASSERT_FALSE(mux->HandleFunc("POST /api/browser/files/uploads/{id}", bind(&Area::Upload)));
    ASSERT_FALSE(mux->HandleFunc("GET /api/browser/files/downloads/{id}", bind(&Area::Download)));
    ASSERT_FALSE(mux->HandleFunc("GET /api/browser/files/downloads/{id}/{action}", bind(&Area::Download)));
    server_ = std::make_unique<web::testing::TestServer>(
        [mux](web::ResponseWriter& w, web::Request& r) { mux->ServeHTTP(w, r); });
  }
  void TearDown() override {
    // The server goes first, so that no handler still uses the Area; then the client is closed
    // while the controller it talks to still exists, and the controller goes last of the three.
    server_.reset();
    area_->Close();
    area_.reset();
    controller_.reset();
    log_.reset();
    TempDirTest::TearDown();
  }

  struct Answer {
    int status = 0;
    std::string type;
    std::string body;
  };
  Answer Send(const std::string& method, const std::string& path, const std::string& body = {},
              bool with_body = true) {
    // A GET never carries a body, whatever with_body says; the other methods send one, even if
    // empty, unless with_body is false.
    auto req = with_body && method != "GET"
                   ? web::NewRequest(base::Context::Background(), method, server_->URL(path), body)
                   : web::NewRequest(base::Context::Background(), method, server_->URL(path));
    // EXPECT is used with a plain return because ASSERT macros only work in functions returning
    // void. A failed request yields status 0, which no caller expects.
    EXPECT_TRUE(req);
    if (!req) return {};
    if (with_body && method != "GET") req->header.Set("Content-Type", "application/json");
    web::Client client;
    auto resp = client.Do(std::move(*req));
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return {};
    auto text = web::ReadAll(resp->body.get());
    // Answer has no room for the other fields, so the headers are kept here until the next request
    // overwrites them. Read them before sending again.
    last_header_ = resp->header;
    return {resp->status, resp->header.Get("Content-Type"), text ? *text : ""};
  }
  web::Header last_header_;
  // A GET with extra header fields.
  Answer GetWith(const std::string& path, const std::vector<std::pair<std::string, std::string>>& h) {
    auto req = web::NewRequest(base::Context::Background(), "GET", server_->URL(path));
    EXPECT_TRUE(req);
    if (!req) return {};
    // Set replaces a field, so a name listed twice in h ends up with its last value.
    for (const auto& [k, v] : h) req->header.Set(k, v);
    web::Client client;
    auto resp = client.Do(std::move(*req));
    EXPECT_TRUE(resp);
    if (!resp) return {};
    auto text = web::ReadAll(resp->body.get());
    last_header_ = resp->header;
    return {resp->status, resp->header.Get("Content-Type"), text ? *text : ""};
  }
  Answer Post(const std::string& path, const json& body) { return Send("POST", path, body.dump()); }
  // The requests that reached the controller with this path.
  std::vector<nlohmann::ordered_json> Reached(const std::string& path) {
    // ordered_json keeps the fields as they were received, so comparing a dumped body also checks
    // their order. Entries accumulate over a test in log order, which makes back() the latest
    // request.
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : controller_->Log())
      if (line["path"] == path) out.push_back(line);
    return out;
  }

  std::unique_ptr<testing::EventLogScope> log_;
  std::unique_ptr<ScriptedController> controller_;
  std::mutex mu_;
  std::mutex op_;
  // The flags are atomic because the server's handlers read them on other threads than the one
  // that sets them.
  std::atomic<bool> ready_{true};
  std::atomic<bool> fail_save_{false};
  std::atomic<bool> allow_unclean_{false};
  std::string desktop_;
  std::string home_;
  std::vector<std::string> projects_;
  std::shared_ptr<Area> area_;
  std::unique_ptr<web::testing::TestServer> server_;
};

TEST_F(AreaTest, NotReadyRefusesAfterReadingTheBody) {
  ready_ = false;
  struct Case {
    std::string method, path, body;
    int status;
    std::string text;
  };
  // Body errors win over readiness: 70000 characters exceed the 65536-byte limit and an unknown
  // field is refused, both with 400. The 900 KiB cookie query shows a larger body limit for that
  // action, since it gets as far as the 409. "ime" is no browser action and answers 404.
  const std::vector<Case> cases = {
      {"POST", "/api/browser/navigate", "{}", 409, "环境尚未就绪\n"},
      {"POST", "/api/input", "{}", 409, ""},
      {"GET", "/api/browser/tabs", "", 409, "环境尚未就绪\n"},
      {"GET", "/api/browser/events", "", 409, "Browser unavailable\n"},
      {"POST", "/api/browser/navigate", "{\"url\":\"" + std::string(70000, 'a') + "\"}", 400,
       "请求格式无效：请求体超过 65536 字节\n"},
      {"POST", "/api/browser/navigate", R"({"bogus":1})", 400, "请求格式无效：不支持字段 \"bogus\"\n"},
      {"POST", "/api/browser/cookies",
       "{\"query\":\"" + std::string(900 * 1024, 'q') + "\"}", 409, "环境尚未就绪\n"},
      {"POST", "/api/browser/ime", "{}", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Answer a = Send(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    // A case with an empty text checks the status only; /api/input is the one such row.
    if (!c.text.empty()) {
      EXPECT_EQ(a.body, c.text) << c.path;
    }
  }
  EXPECT_TRUE(controller_->Log().empty());
}

TEST_F(AreaTest, GuardedActionsAreRefusedWithoutReachingTheController) {
  const std::string key64(64, 'a');
  const std::string hex32(32, 'b');
  struct Case {
    std::string action;
    json body;
    std::string text;
  };
  // Each row breaks one rule, often by the smallest step: 8193 against 8192, 501 against 500, 0.74
  // and 4.01 around 0.75 to 4, 31 hex digits instead of 32. Others differ only in case, such as
  // "lax" or a key of capital A.
  const std::vector<Case> cases = {
      {"cookies", {{"id", "t"}, {"mode", "set"}, {"scope", "site"}, {"cookieKey", std::string(64, 'A')}},
       "Cookie 操作或目标标签无效"},
      {"cookies",
       {{"id", "t"}, {"mode", "list"}, {"scope", "all"},
        {"cookie", {{"name", "a"}, {"value", "b"}, {"domain", "x"}, {"path", "/"}}}},
       "Cookie 操作或目标标签无效"},
      {"cookies",
       {{"id", "t"}, {"mode", "set"}, {"scope", "all"},
        {"cookie", {{"name", "a"}, {"value", "b"}, {"domain", "x"}, {"path", "/"}, {"sameSite", "lax"}}}},
       "SameSite 取值无效"},
      {"cookies", {{"id", "t"}, {"mode", "delete-selected"}, {"scope", "all"}}, "请选择要删除的 Cookie"},
      {"wheel", {{"x", 10}, {"y", 10}}, "滚动位置或距离无效"},
      {"wheel", {{"x", 8193}, {"y", 10}, {"deltaY", 1}}, "滚动位置或距离无效"},
      {"history", {{"mode", "delete"}, {"url", "https://127.0.0.1:18080/"}}, "历史记录地址无效"},
      {"history", {{"mode", "delete"}, {"url", "https://user@example.org/"}}, "历史记录地址无效"},
      {"history", {{"limit", 501}}, "历史记录条数无效"},
      {"history", {{"mode", "clear"}, {"range", "year"}}, "清除范围无效"},
      {"resize", {{"scale", 0.74}}, "画面像素密度无效"},
      {"resize", {{"scale", 4.01}}, "画面像素密度无效"},
      {"copy", {{"id", "t"}, {"context", std::string(31, 'a')}}, "复制操作或目标标签无效"},
      {"insert-text", {{"id", "t"}}, "输入文字或目标标签无效"},
  };
  for (const Case& c : cases) {
    Answer a = Post("/api/browser/" + c.action, c.body);
    EXPECT_EQ(a.status, 400) << c.action << " " << c.body.dump();
    // Refusals are sent as text ending in a newline, which the table leaves out.
    EXPECT_EQ(a.body, c.text + "\n") << c.action << " " << c.body.dump();
  }
  // The composition route: "a😀" is three UTF-16 units.
  json ime = {{"mode", "status"}, {"target", "browser"}, {"id", "t"}, {"text", "a😀"},
              {"selectionEnd", 4}};
  // The selection ends at 4, one unit past the length of 3, so the request is refused before it
  // leaves the service.
  Answer refused = Post("/api/input", ime);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "输入法组合状态无效\n");
  EXPECT_TRUE(controller_->Log().empty());
}

TEST_F(AreaTest, PassedActionsReachTheControllerWithTheirExactBodies) {
  home_ = "https://start.example/";
  // A script maps method and path to the controller's reply. A later Script call replaces the
  // earlier one as a whole, so each call must list every reply its requests still depend on.
  controller_->Script({{"POST /cookies", {{"body", {{"ok", true}}}}},
                       {"POST /history", {{"body", {{"ok", true}}}}},
                       {"POST /resize", {{"body", {{"ok", true}}}}},
                       {"POST /ime", {{"body", {{"available", true}}}}},
                       {"POST /wheel", {{"body", {{"ok", true}}}}},
                       {"POST /new", {{"body", "{\"id\":\"n\"}"}}}});
  // These sit on the accepted side of the limits: port 18081 next to the refused 18080, and both
  // ends of the scale range. The key of 64 "z" passes because "delete" looks at its length only.
  const std::vector<std::pair<std::string, json>> passed = {
      {"cookies", {{"id", "t"}, {"mode", "delete"}, {"scope", "site"}, {"cookieKey", std::string(64, 'z')}}},
      {"history", {{"mode", "delete"}, {"url", "https://127.0.0.1:18081/"}}},
      {"resize", {{"scale", 0.75}}},
      {"resize", {{"scale", 4}}},
  };
  for (const auto& [action, body] : passed) {
    Answer a = Post("/api/browser/" + action, body);
    EXPECT_EQ(a.status, 200) << action << " " << a.body;
    EXPECT_EQ(a.body, "{\"ok\":true}");
    EXPECT_EQ(a.type, "application/json");
  }
  // The same text as in the refused case, with the selection ending at 3, exactly the length in
  // UTF-16 units.
  Answer ime = Post("/api/input", {{"mode", "status"}, {"target", "browser"}, {"id", "t"},
                                   {"text", "a😀"}, {"selectionEnd", 3}});
  EXPECT_EQ(ime.status, 200) << ime.body;
  // -8192 is the lowest delta allowed, and one nonzero delta is enough.
  EXPECT_EQ(Post("/api/browser/wheel", {{"x", 10}, {"y", 10}, {"deltaY", -8192}}).status, 200);
  Answer made = Post("/api/browser/new", json::object());
  EXPECT_EQ(made.body, "{\"id\":\"n\"}");
  const auto wheel = Reached("/wheel");
  ASSERT_EQ(wheel.size(), 1u);
  // The zero deltaX is present because the wheel body is written field by field and not by the
  // encoder.
  EXPECT_EQ(wheel[0]["body"].dump(), R"({"deltaX":0,"deltaY":-8192,"x":10,"y":10})");
  const auto made_log = Reached("/new");
  ASSERT_EQ(made_log.size(), 1u);
  // The request had no address, so the saved home page was filled in. The empty id and the zero
  // sequence are written even though they hold nothing.
  EXPECT_EQ(made_log[0]["body"].dump(), R"({"id":"","url":"https://start.example/","sequence":0})");
  // Without a saved home page, the built-in one.
  home_.clear();
  (void)Post("/api/browser/new", json::object());
  EXPECT_EQ(Reached("/new").back()["body"]["url"], "https://www.wikipedia.org/");
}

TEST_F(AreaTest, EditorActionsHoldTheOperationLockAndConnectTheFolder) {
  controller_->Script({{"POST /editor", {{"body", {{"ok", true}}}}}});
  {
    // The guard is confined to this block; the requests after it find the lock free.
    std::lock_guard held(op_);
    Answer busy = Post("/api/browser/editor", {{"workspace", "/proj"}});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, "环境正在执行其他操作\n");
  }
  // The refusal comes from connect_project after the lock was taken. The next request succeeding
  // shows that the lock is released on this path too.
  Answer bad = Post("/api/browser/editor", {{"workspace", "/nowhere"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "请先通过打开项目添加该文件夹\n");
  EXPECT_TRUE(Reached("/editor").empty());
  // No workspace is sent, so connect_project receives an empty string and picks "work".
  Answer ok = Post("/api/browser/editor", json::object());
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(Reached("/editor").size(), 1u);
  EXPECT_EQ(Reached("/editor")[0]["body"]["workspace"], Path("work"));
  // No waiting is needed: Action releases the lock before it returns the reply to the route, so it
  // is free by the time the client has the answer.
  EXPECT_TRUE(op_.try_lock()) << "the lock is released after the action";
  op_.unlock();
}

TEST_F(AreaTest, ControllerFailuresAnswer502WithTheWordedText) {
  // The controller's 400 is not passed on as 400, which is kept for inputs the service refuses
  // itself. It becomes 502, with the English error turned into the text shown to the user.
  controller_->Script(
      {{"POST /reload", {{"status", 400}, {"body", {{"error", "Tab no longer exists"}}}}}});
  Answer a = Post("/api/browser/reload", json::object());
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "刷新网页失败：标签页已关闭。请重新打开网页后再操作。\n");
}

TEST_F(AreaTest, TheTabStateIsRewrittenForTheHostOnlyWhenNeeded) {
  const std::string guest_saved = Path("env/Downloads/a.txt");
  // A state with nothing to change passes byte for byte.
  const std::string plain =
      R"({"tabs":[{"kind":"editor","workspace":"/elsewhere"}],"downloads":[{"id":")" +
      std::string(kDownloadID) + R"(","name":"a.txt","state":"downloading","path":""}], "z":1})";
  // The state has "tabs" before "downloads" and a space before "z", so parsing and dumping it
  // again would change the bytes and fail the comparison below.
  controller_->Script({{"GET /tabs", {{"body", plain}}}});
  Answer a = Send("GET", "/api/browser/tabs");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, plain);
  // The download is still in state "downloading", and only "saved" ones get a record.
  EXPECT_FALSE(ReadSavedDownload(Path("config"), kDownloadID));

  // A saved download in the environment's Downloads gets its record; one
  // elsewhere does not.
  const std::string other_id = "1f8fad5b-d9cb-469f-a165-70867728950e";
  const json saved = {{"tabs", json::array()},
                      {"downloads",
                       {{{"id", kDownloadID}, {"name", "a.txt"}, {"state", "saved"}, {"path", guest_saved}},
                        {{"id", other_id}, {"name", "b.txt"}, {"state", "saved"}, {"path", "/tmp/b.txt"}}}}};
  // The tabs action is sent as POST here and as GET above; both replies go through StateForHost.
  controller_->Script({{"POST /tabs", {{"body", saved.dump()}}}});
  Answer b = Post("/api/browser/tabs", json::object());
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, saved.dump()) << "POSIX guest paths are the host paths";
  auto record = ReadSavedDownload(Path("config"), kDownloadID);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->path, guest_saved);
  // Its reported path is /tmp/b.txt, while the name would place it at env/Downloads/b.txt, so it
  // is skipped and the other entry is still recorded.
  EXPECT_FALSE(ReadSavedDownload(Path("config"), other_id));

  // A state that is not an object fails the call.
  controller_->Script({{"GET /tabs", {{"body", "[1]"}}}});
  // The reply is valid JSON with status 200, so the failure comes from the check of its top-level
  // type.
  Answer c = Send("GET", "/api/browser/tabs");
  EXPECT_EQ(c.status, 502);
  EXPECT_EQ(c.body, "浏览器状态无效\n");
}

TEST_F(AreaTest, AnExistingSavedRecordIsKept) {
  // The record names another location than the one the state reports below, so the final
  // comparison can tell which of the two survived.
  ASSERT_FALSE(RememberDownload(Path("config"), false,
                                SavedDownload{"", kDownloadID, "a.txt", Path("kept/a.txt"), ""}));
  const json saved = {{"tabs", json::array()},
                      {"downloads",
                       {{{"id", kDownloadID}, {"name", "a.txt"}, {"state", "saved"},
                         {"path", Path("env/Downloads/a.txt")}}}}};
  controller_->Script({{"GET /tabs", {{"body", saved.dump()}}}});
  EXPECT_EQ(Send("GET", "/api/browser/tabs").status, 200);
  EXPECT_EQ(ReadSavedDownload(Path("config"), kDownloadID)->path, Path("kept/a.txt"));
}

TEST_F(AreaTest, EventsAreRelayedPerEventAndABadStateEndsTheStream) {
  // Each string is one line of the stream and an empty one ends an event. The first event passes
  // although its data is not JSON. The array [1] is no browser state, so the relay stops before it
  // and "never" is not sent either.
  controller_->Script({{"GET /events",
                        {{"events",
                          {"event: tab", "data: not json", "", ": comment",
                           R"(data: {"tabs":[]})", "", "data: [1]", "", "data: never"}}}}});
  Answer a = Send("GET", "/api/browser/events");
  // The status is 200 although the stream ends on a bad state: the head was sent with the earlier
  // events and cannot be changed afterwards.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.type, "text/event-stream");
  EXPECT_EQ(a.body, "event: tab\ndata: not json\n\n: comment\ndata: {\"tabs\":[]}\n\n");
}

TEST_F(AreaTest, EachEventReachesThePageWhileTheStreamStaysOpen) {
  // "hold" keeps the controller's stream open after the event, so a relay that waited for the end
  // of the stream would leave the loop below without its data.
  controller_->Script(
      {{"GET /events", {{"events", {R"(data: {"tabs":[],"n":1})", ""}}, {"hold", true}}}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto req = web::NewRequest(ctx, "GET", server_->URL("/api/browser/events"));
  ASSERT_TRUE(req);
  web::Client client;
  auto resp = client.Do(std::move(*req));
  ASSERT_TRUE(resp) << resp.error().message();
  std::string got;
  char buf[256];
  // One event may arrive in several pieces, so bytes are collected until the blank line that ends
  // it. An end of stream or a read error before that fails the assertion.
  while (got.find("\n\n") == std::string::npos) {
    auto n = resp->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "data: {\"tabs\":[],\"n\":1}\n\n");
  // Cancelling ends a request whose stream would otherwise stay open, before the fixture takes the
  // server down.
  cancel();
  (void)resp->body->Close();
}

TEST_F(AreaTest, TheCopyRouteNeverReachesTheGuest) {
  const json valid = {{"id", kDownloadID},
                      {"tab", std::string(32, 'a')},
                      {"context", std::string(32, 'b')},
                      {"document", std::string(32, 'c')}};
  // Even a valid request from a ready environment ends in 501, so the other two answers come from
  // checks made earlier in the route.
  Answer ready = Post("/api/browser/clipboard", valid);
  EXPECT_EQ(ready.status, 501);
  EXPECT_EQ(ready.body, "当前客机使用系统共享剪贴板\n");
  json upper = valid;
  // The same 32 characters in upper case are refused: the ids must be lower-case hex.
  upper["tab"] = std::string(32, 'A');
  EXPECT_EQ(Post("/api/browser/clipboard", upper).body, "复制内容或网页上下文无效\n");
  ready_ = false;
  Answer not_ready = Post("/api/browser/clipboard", valid);
  EXPECT_EQ(not_ready.status, 409);
  EXPECT_EQ(not_ready.body, "环境尚未就绪\n");
  EXPECT_TRUE(controller_->Log().empty());
}


TEST_F(AreaTest, TheHomePageIsPushedThenSaved) {
  Answer fresh = Send("GET", "/api/browser/preferences");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, "{\"browser_home_url\":\"https://www.wikipedia.org/\"}\n");

  // The surrounding spaces are gone from the answer, from home_ and from the pushed body, while
  // the upper-case scheme and host stay as typed.
  Answer saved = Post("/api/browser/preferences", {{"browser_home_url", "  HTTPS://Example.ORG/start  "}});
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"browser_home_url\":\"HTTPS://Example.ORG/start\"}\n");
  EXPECT_EQ(home_, "HTTPS://Example.ORG/start");
  // A single entry shows that reading the preferences above pushed nothing.
  ASSERT_EQ(Reached("/homepage").size(), 1u);
  EXPECT_EQ(Reached("/homepage")[0]["body"]["url"], "HTTPS://Example.ORG/start");
  EXPECT_EQ(Send("GET", "/api/browser/preferences").body,
            "{\"browser_home_url\":\"HTTPS://Example.ORG/start\"}\n");

  // Refusals change nothing.
  Answer bad = Post("/api/browser/preferences", {{"browser_home_url", "ftp://x/"}});
  EXPECT_EQ(bad.status, 400);
  {
    // Saving takes the same operation lock as the editor actions, with its own wording when it is
    // busy.
    std::lock_guard held(op_);
    Answer busy = Post("/api/browser/preferences", {{"browser_home_url", "https://b.example/"}});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, "环境正在执行其他操作，请稍后保存\n");
  }
  // The push comes before the save, so a page that the guest refuses is never stored. Here the
  // answer is 400 and not 502, because the refusal concerns the address the user entered.
  controller_->Script({{"POST /homepage",
                        {{"status", 400},
                         {"body", {{"error", "Only HTTP(S) URLs without credentials are accepted"}}}}}});
  Answer refused = Post("/api/browser/preferences", {{"browser_home_url", "https://c.example/"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "执行浏览器操作失败：网址中包含账号或密码。请使用不带登录凭据的 http 或 https 网址。\n");
  EXPECT_EQ(home_, "HTTPS://Example.ORG/start");

  // A failed write pushes the previous page back.
  controller_->Script(json::object());
  fail_save_ = true;
  Answer failed = Post("/api/browser/preferences", {{"browser_home_url", "https://d.example/"}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "保存浏览器设置失败，请重试\n");
  const auto pushes = Reached("/homepage");
  // Guards the index below: size() is unsigned, so size() - 2 on a shorter list would wrap round
  // to a huge number.
  ASSERT_GE(pushes.size(), 2u);
  // Counting from the end leaves the earlier pushes out of it. The last two are the new page and
  // then the old one, put back so that the guest and the saved setting agree again.
  EXPECT_EQ(pushes[pushes.size() - 2]["body"]["url"], "https://d.example/");
  EXPECT_EQ(pushes.back()["body"]["url"], "HTTPS://Example.ORG/start");
  EXPECT_EQ(home_, "HTTPS://Example.ORG/start");
}

TEST_F(AreaTest, NotReadyTheHomePageIsOnlySaved) {
  // Without a ready environment there is no guest to push to, so the push is left out and the save
  // still succeeds.
  ready_ = false;
  Answer saved = Post("/api/browser/preferences", {{"browser_home_url", "https://e.example/"}});
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(home_, "https://e.example/");
  EXPECT_TRUE(controller_->Log().empty());
}

// A request head with a declared length that waits for the service's
// go-ahead before sending its body, on a raw connection: the status line of
// the reply (which comes before any byte of the body).
std::string DeclaredOnly(int port, const std::string& path, int64_t length) {
  web::TCPDialer dialer;
  auto conn = dialer.Dial(base::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  // Failures are returned as text in place of a status line, so the caller's comparison fails and
  // prints the reason.
  if (!conn) return conn.error().message();
  // Expect: 100-continue makes the service's decision visible before the body. If it asked for the
  // body, the first line would be "100 Continue" and not the refusal that the callers compare
  // with.
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n";
  if (!(*conn)->Write(head)) return "write failed";
  (void)(*conn)->SetReadDeadline(base::Clock::now() + std::chrono::seconds(10));
  std::string reply;
  char buf[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n) return "read: " + n.error().message() + " after " + reply;
    // Zero bytes mean that the peer closed the connection; whatever arrived is then cut at the
    // first line end, or returned whole if it has none.
    if (*n == 0) break;
    reply.append(buf, *n);
  }
  return reply.substr(0, reply.find("\r\n"));
}

TEST_F(AreaTest, ExtensionUploadsStreamWithinTheirLimits) {
  // 33554433 is 32 MiB plus one byte. Declaring the length is enough for the refusal, so no large
  // body has to be sent.
  EXPECT_EQ(DeclaredOnly(server_->port(), "/api/browser/extensions/upload", 33554433),
            "HTTP/1.1 413 Request Entity Too Large");
  ready_ = false;
  // Exactly 32 MiB passes the size check and is stopped by readiness instead, which shows that the
  // limit itself is allowed.
  EXPECT_EQ(DeclaredOnly(server_->port(), "/api/browser/extensions/upload", 33554432),
            "HTTP/1.1 409 Conflict");
  ready_ = true;
  // 1 MiB is far above the 65536 bytes allowed for a JSON action, so this upload cannot be going
  // through the ordinary body reader.
  const std::string zip(1 << 20, 'k');
  Answer ok = Send("POST", "/api/browser/extensions/upload", zip);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.type, "application/json");
  EXPECT_EQ(json::parse(ok.body)["size"], zip.size());
  const auto up = Reached("/extensions-upload");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["size"], zip.size());
  // Send labels the body application/json, but the controller gets the type chosen by the service.
  EXPECT_EQ(up[0]["content_type"], "application/octet-stream");

  // A 422 without a text gets the service's general message; with an "error" field, as in the next
  // script, that text is shown instead. Both are answered with 400.
  controller_->Script({{"POST /extensions-upload", {{"status", 422}, {"body", ""}}}});
  Answer bad = Send("POST", "/api/browser/extensions/upload", "PK");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "扩展包读取失败，请选择有效的扩展 ZIP\n");
  controller_->Script({{"POST /extensions-upload", {{"status", 422}, {"body", {{"error", "坏的扩展"}}}}}});
  EXPECT_EQ(Send("POST", "/api/browser/extensions/upload", "PK").body, "坏的扩展\n");
  // The limit on the upload reply is crossed by one byte: 1 MiB plus 1 is 1048577. The fault lies
  // with the reply and not with the upload, hence 502.
  controller_->Script({{"POST /extensions-upload", {{"body", ""}, {"pad_to", (1 << 20) + 1}}}});
  Answer big = Send("POST", "/api/browser/extensions/upload", "PK");
  EXPECT_EQ(big.status, 502);
  EXPECT_EQ(big.body, "扩展包响应无效，请重试\n");
}

// The upper-case letters are deliberate input: the upload route accepts them and passes the id on
// unchanged, as the query check below shows.
constexpr char kWindow[] = "5A8F3D1E-1B2C-4D3E-8F90-A1B2C3D4E5F6";

TEST_F(AreaTest, UploadsAreCheckedThenCleanedThenStreamed) {
  const std::string base = std::string("/api/browser/files/uploads/");
  // The id and the name are checked before anything else, so both of these are refused without
  // asking the controller for its windows.
  EXPECT_EQ(Send("POST", base + "not-a-uuid?name=a.txt", "x").body, "文件名或上传窗口无效\n");
  EXPECT_EQ(Send("POST", base + kWindow + "?name=" + std::string(256, 'n'), "x").status, 400);
  // 2147483649 is 2 GiB plus one byte. The exact 2 GiB below gets past the size check and stops at
  // readiness with 409.
  EXPECT_EQ(DeclaredOnly(server_->port(), base + kWindow + "?name=a.bin", 2147483649),
            "HTTP/1.1 413 Request Entity Too Large");
  ready_ = false;
  EXPECT_EQ(DeclaredOnly(server_->port(), base + kWindow + "?name=a.bin", 2147483648),
            "HTTP/1.1 409 Conflict");
  ready_ = true;
  // The window is not listed.
  controller_->Script({{"GET /tabs", {{"body", {{"tabs", json::array()}, {"uploads", json::array()}}}}}});
  // The route looks the window up in the "uploads" list of the current state and refuses if it has
  // gone, so no file is sent to a closed window.
  Answer gone = Send("POST", base + kWindow + "?name=a.txt", "hello");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body, "上传窗口已关闭，请重新点击网页上传按钮\n");
  controller_->Script({{"GET /tabs", {{"body", {{"tabs", json::array()}, {"uploads", {{{"id", kWindow}}}}}}}}});
  Answer ok = Send("POST", base + kWindow + "?name=a.txt", "hello");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.type, "application/json");
  EXPECT_EQ(ok.body, R"({"ok":true,"name":"a.txt","size":5})");
  // Get returns an empty string for a missing field, so this checks that a file which was cleaned
  // carries no warning.
  EXPECT_EQ(last_header_.Get("X-Tolv-Metadata-Warning"), "");
  auto reached = Reached("/upload-file");
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0]["query"], std::string("id=") + kWindow + "&name=a.txt");
  // A format that cannot be cleaned: refused, then passed once allowed.
  Answer refused = Send("POST", base + kWindow + "?name=b.psd", "8BPS fake");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body,
            "此格式暂不能安全清理元数据。可在设置→通用中明确开启“允许未支持格式原样传递”；"
            "原样文件可能保留定位、时区和地区元数据。\n");
  // The option lets the same file through unchanged, but the answer then carries a warning header
  // that the metadata may remain.
  allow_unclean_ = true;
  Answer passed = Send("POST", base + kWindow + "?name=b.psd", "8BPS fake");
  EXPECT_EQ(passed.status, 200) << passed.body;
  EXPECT_EQ(last_header_.Get("X-Tolv-Metadata-Warning"), "metadata-may-remain");
  // The two are a.txt and the permitted b.psd.
  EXPECT_EQ(Reached("/upload-file").size(), 2u) << "the refused upload never reached the guest";
}

TEST_F(AreaTest, ASavedDownloadIsServedFromThisComputer) {
  ::mkdir(Path("saved").c_str(), 0700);
  const std::string file = Path("saved/report.txt");
  platform::testing::WriteFile(file, "0123456789", 0600);
  ASSERT_FALSE(RememberDownload(Path("config"), false,
                                SavedDownload{"", kDownloadID, "report.txt", file, ""}));
  // Saved files are served from the record and the disk alone, so the environment need not be
  // ready and the controller's log stays empty.
  ready_ = false;
  const std::string base = std::string("/api/browser/files/downloads/") + kDownloadID;
  Answer info = Send("GET", base);
  EXPECT_EQ(info.status, 200);
  // "target" is missing because it is left out when empty, and an answer from the record names no
  // guest source.
  EXPECT_EQ(json::parse(info.body),
            json({{"id", kDownloadID}, {"name", "report.txt"}, {"state", "saved"}, {"path", file}}));
  Answer whole = Send("GET", base + "/content");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(last_header_.Get("Content-Disposition"), "attachment; filename=report.txt");
  // Copied now, because the range request replaces last_header_ before the value is used for
  // If-Modified-Since.
  const std::string modified = last_header_.Get("Last-Modified");
  EXPECT_FALSE(modified.empty());
  // Both ends of a byte range are included, so 2-5 selects four of the ten bytes.
  Answer part = GetWith(base + "/content", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(last_header_.Get("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(GetWith(base + "/content", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(Send("GET", base + "/other").status, 404);
  // The unknown action is refused before the id is looked at: "x" with "/other" gives the plain
  // 404, while "x" alone gives the message about the id.
  EXPECT_EQ(Send("GET", "/api/browser/files/downloads/x/other").body, "404 page not found\n");
  EXPECT_EQ(Send("GET", "/api/browser/files/downloads/x").body, "下载标识无效\n");
  // The id is well formed but has no record, and the guest cannot be asked while the environment
  // is not ready, so the text tells the user to start it.
  EXPECT_EQ(Send("GET", "/api/browser/files/downloads/1f8fad5b-d9cb-469f-a165-70867728950e").body,
            "请先启动环境或从已保存的位置打开文件\n");
  // Replaced by a link: not served.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  platform::testing::WriteFile(Path("saved/other.txt"), "x", 0600);
  // The target of the link exists and can be read, so the 404 shows that the link itself is
  // refused and not that the file is missing.
  ASSERT_EQ(::symlink(Path("saved/other.txt").c_str(), file.c_str()), 0);
  Answer linked = Send("GET", base + "/content");
  EXPECT_EQ(linked.status, 404);
  EXPECT_EQ(linked.body, "文件已移动、删除或暂时无法读取\n");
  EXPECT_TRUE(controller_->Log().empty());
}

TEST_F(AreaTest, GuestDownloadsAreFoundInEitherList) {
  const std::string saved_id = "2f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string failed_id = "3f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string stuck_id = "4f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string away_id = "5f8fad5b-d9cb-469f-a165-70867728950e";
  // Four outcomes in one list: saved in Downloads, failed but retryable, failed for good, and
  // saved in a place outside the environment's Downloads.
  const json downloads = {
      {{"id", saved_id}, {"name", "a.txt"}, {"state", "saved"}, {"path", Path("env/Downloads/a.txt")}},
      {{"id", failed_id}, {"name", "b.bin"}, {"state", "failed"}, {"retryable", true}, {"path", "/x"}},
      {{"id", stuck_id}, {"name", "c.bin"}, {"state", "failed"}},
      {{"id", away_id}, {"name", "d.txt"}, {"state", "saved"}, {"path", "/home/tolv/d.txt"}}};
  controller_->Script({{"GET /tabs", {{"body", {{"tabs", json::array()}, {"downloads", downloads}}}}},
                       {"GET /download-file", {{"body", "STAGED-BYTES"}, {"content_type", "application/octet-stream"}}}});
  const std::string base = "/api/browser/files/downloads/";
  Answer saved = Send("GET", base + saved_id);
  EXPECT_EQ(json::parse(saved.body), json({{"target", "browser"}, {"id", saved_id}, {"name", "a.txt"},
                                           {"state", "saved"}, {"path", Path("env/Downloads/a.txt")}}));
  // Asking for the download is enough to record it, so later requests can be answered without the
  // guest.
  EXPECT_TRUE(ReadSavedDownload(Path("config"), saved_id));
  Answer away = Send("GET", base + away_id);
  // The guest says "saved", but the path does not match the expected place in Downloads, so the
  // answer is a refusal and not a path the host cannot vouch for.
  EXPECT_EQ(away.status, 409);
  EXPECT_EQ(away.body, "下载保存位置无效\n");
  Answer failed = Send("GET", base + failed_id);
  // The controller sent "/x" as the path, but a path is reported for saved files only.
  EXPECT_EQ(json::parse(failed.body).contains("path"), false) << failed.body;
  // A failed download that is retryable still has its bytes in the guest, so they are relayed from
  // /download-file. The entry without "retryable" is refused below.
  Answer staged = Send("GET", base + failed_id + "/content");
  EXPECT_EQ(staged.status, 200);
  EXPECT_EQ(staged.body, "STAGED-BYTES");
  EXPECT_EQ(staged.type, "application/octet-stream");
  // "STAGED-BYTES" is 12 bytes long, so the length is passed on with the relayed file.
  EXPECT_EQ(last_header_.Get("Content-Length"), "12");
  EXPECT_EQ(Reached("/download-file").at(0)["query"], "id=" + failed_id);
  EXPECT_EQ(Send("GET", base + stuck_id + "/content").body, "文件尚未下载完成或已不可用\n");

  // A failing browser list: the desktop list still has it; both failing
  // give both failures.
  controller_->Script({{"GET /tabs", {{"status", 500}}}});
  const std::string desk_id = "6f8fad5b-d9cb-469f-a165-70867728950e";
  desktop_ = json{{"downloads", {{{"id", desk_id}, {"name", "e.txt"}, {"state", "downloading"}}}}}.dump();
  // The browser's list fails with 500, yet the answer succeeds: one failing source does not hide
  // an entry found in the other.
  Answer desk = Send("GET", base + desk_id);
  EXPECT_EQ(json::parse(desk.body)["target"], "desktop") << desk.body;
  desktop_.clear();
  // With desktop_ cleared both sources fail, and the two messages are joined by a newline so that
  // neither cause is lost.
  Answer both = Send("GET", base + desk_id);
  EXPECT_EQ(both.status, 409);
  EXPECT_EQ(both.body,
            "读取浏览器标签页失败：服务返回 HTTP 500，尚未取得可识别的具体原因。"
            "在设置中导出诊断包，并附上出错时正在执行的操作。\n桌面会话不可用\n");
}

TEST(AttachmentDispositionTest, NamesAreFormattedByWhatTheyHold) {
  // Three forms are covered: a plain token stays bare, spaces and quotes call for a quoted string
  // with backslashes, and non-ASCII names are percent-encoded as UTF-8. In the last form the space
  // becomes %20.
  EXPECT_EQ(AttachmentDisposition("report.txt"), "attachment; filename=report.txt");
  EXPECT_EQ(AttachmentDisposition("my \"best\" file.txt"),
            "attachment; filename=\"my \\\"best\\\" file.txt\"");
  EXPECT_EQ(AttachmentDisposition("报告 1.txt"),
            "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A%201.txt");
}

TEST(BrowserInputTest, TheBodyKeepsItsOrderAndOmitRules) {
  Input in;
  // id, url and sequence are written even when empty or zero; the other fields appear only when
  // set.
  EXPECT_EQ(*tolv::json::Encode(in), R"({"id":"","url":"","sequence":0})");
  // Assigning false still puts "enabled" in the body, so an explicit false stays different from a
  // field that was never set.
  in.enabled = false;
  in.deltaY = -3;
  // Of the cookie's flags only the true one is written; the false, empty and zero members are left
  // out, while name, value, domain and path remain.
  in.cookie = InputCookie{"n", "v", "d", "/", false, true, "", 0, false};
  EXPECT_EQ(*tolv::json::Encode(in),
            R"({"enabled":false,"cookie":{"name":"n","value":"v","domain":"d","path":"/","httpOnly":true},)"
            R"("id":"","url":"","deltaY":-3,"sequence":0})");
}

TEST(BrowserInputTest, HistoryIsNormalised) {
  Input list;
  // A base::Error converts to true when it holds a refusal, so EXPECT_FALSE means that the input
  // was accepted.
  EXPECT_FALSE(ValidBrowserHistory(&list));
  EXPECT_EQ(list.mode, "list");
  Input clear;
  clear.mode = "clear";
  EXPECT_FALSE(ValidBrowserHistory(&clear));
  EXPECT_EQ(clear.range, "all");
  Input del;
  del.mode = "delete";
  // Only the outer spaces go. The upper-case scheme passes the http/https check because the parsed
  // address is compared, and the input keeps its spelling.
  del.url = "  HTTPS://Example.ORG/a  ";
  EXPECT_FALSE(ValidBrowserHistory(&del));
  EXPECT_EQ(del.url, "HTTPS://Example.ORG/a");
  // A null input gives the same refusal as an unknown mode.
  EXPECT_EQ(ValidBrowserHistory(nullptr).message(), "历史记录操作无效");
}

}  // namespace
}  // namespace tolv::browser::browser
