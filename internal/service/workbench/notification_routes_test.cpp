// The notification routes as the service serves them: the preferences
// file and the event stream of a trusted local window.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/service/notifications/notifications.h"
#include "internal/service/notifications/test_util.h"
#include "internal/service/workbench/routes_test_util.h"
#include "internal/service/workbench/server.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {
namespace {

using namespace std::chrono_literals;
using notifications::NotificationEvent;
using notifications::NotificationHub;
using notifications::testing::Event;

using platform::testing::ReadFile;

class NotificationPrefsTest : public testing::RouteTest {
 protected:
  std::string file() const { return dir_ + "/notifications.json"; }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next request. Earlier content is replaced.
  void Write(const std::string& text) { std::ofstream(file()) << text; }
};

// Each case stores a file, or none, and reads the preferences back through the route. The reply is
// always 200 with all three keys, whatever the file held.
TEST_F(NotificationPrefsTest, Loading) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string reply;
  };
  // Two degrees of damage are told apart. An unknown word costs only its own key: with approval
  // "loud", turn_completion stays "always" and sound stays false. Text that is not JSON, or a
  // value of the wrong type, costs the whole file: with sound "no", the valid turn_completion
  // "always" also falls back to "off".
  const Case cases[] = {
      {"no file", std::nullopt, R"({"turn_completion":"off","approval":"off","sound":true})"},
      {"stored", R"({"turn_completion":"always","approval":"unfocused","sound":false})",
       R"({"turn_completion":"always","approval":"unfocused","sound":false})"},
      {"bad word for one key", R"({"turn_completion":"always","approval":"loud","sound":false})",
       R"({"turn_completion":"always","approval":"off","sound":false})"},
      {"wrong case is another word", R"({"turn_completion":"Always","approval":"always"})",
       R"({"turn_completion":"off","approval":"always","sound":true})"},
      {"missing keys keep defaults", R"({"approval":"always"})",
       R"({"turn_completion":"off","approval":"always","sound":true})"},
      {"unknown keys ignored", R"({"approval":"always","volume":3})",
       R"({"turn_completion":"off","approval":"always","sound":true})"},
      {"not JSON", "turn_completion=always",
       R"({"turn_completion":"off","approval":"off","sound":true})"},
      {"wrong type", R"({"turn_completion":"always","sound":"no"})",
       R"({"turn_completion":"off","approval":"off","sound":true})"},
      {"empty", "", R"({"turn_completion":"off","approval":"off","sound":true})"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, which the case without a file depends on. Removing a
    // file that does not exist is no error.
    std::filesystem::remove(file());
    if (c.file) Write(*c.file);
    web::ResponseRecorder w = Send("GET", "/api/client/notifications");
    EXPECT_EQ(w.status(), 200) << c.name;
    EXPECT_EQ(w.body(), c.reply + "\n") << c.name;
  }
}

// The body names only sound, so the other two values must come from the stored file. The reply is
// compact JSON, while the file is written indented; both end with a newline.
TEST_F(NotificationPrefsTest, PostKeepsOtherValuesAndWritesPrivately) {
  Write(R"({"turn_completion":"unfocused","approval":"always"})");
  web::ResponseRecorder w = Send("POST", "/api/client/notifications", R"({"sound":false})");
  ASSERT_EQ(w.status(), 200) << w.body();
  const std::string want = R"({"turn_completion":"unfocused","approval":"always","sound":false})";
  EXPECT_EQ(w.body(), want + "\n");
  EXPECT_EQ(ReadFile(file()),
            "{\n  \"turn_completion\": \"unfocused\",\n  \"approval\": \"always\",\n  \"sound\": "
            "false\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The file already existed, created by Write with the mode the umask allows, so the save has to
  // end with owner-only permissions whatever was there before.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Send("GET", "/api/client/notifications").body(), want + "\n");

  // A bad stored word is replaced by "off" on the next save.
  Write(R"({"turn_completion":"sometimes","approval":"always","sound":true})");
  // The request does not mention turn_completion, so the "off" in the reply comes from loading the
  // bad word "sometimes", not from the body.
  w = Send("POST", "/api/client/notifications", R"({"approval":"off"})");
  EXPECT_EQ(w.body(), R"({"turn_completion":"off","approval":"off","sound":true})"
                      "\n");
}

// The stored text is compact and a save writes indented text, so the comparison would notice even
// a save that kept the same values.
TEST_F(NotificationPrefsTest, RefusalsLeaveTheFileAsItWas) {
  const std::string stored = R"({"turn_completion":"always","approval":"off","sound":true})";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;
  };
  // The long body is 23 characters of JSON, 2048 letters and 2 closing characters, 2073 bytes in
  // all. Its key "x" is unknown as well, so the expected text also shows that the size is refused
  // first.
  const Case cases[] = {
      {"other word", R"({"approval":"loud"})", 400, "请选择有效的通知方式。\n"},
      {"empty word", R"({"turn_completion":""})", 400, "请选择有效的通知方式。\n"},
      {"over 2048 bytes", R"({"approval":"off","x":")" + std::string(2048, 'a') + R"("})", 400,
       "请求格式无效：请求体超过 2048 字节\n"},
      {"unknown key", R"({"volume":1})", 400, ""},
      {"wrong type", R"({"sound":"off"})", 400, ""},
  };
  for (const Case& c : cases) {
    Write(stored);
    web::ResponseRecorder w = Send("POST", "/api/client/notifications", c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    // An empty text in the table means that only the status is compared.
    if (!c.text.empty()) {
      EXPECT_EQ(w.body(), c.text) << c.name;
    }
    EXPECT_EQ(ReadFile(file()), stored) << c.name;
  }
}

TEST_F(NotificationPrefsTest, FolderOfTheUpdateSettingsFile) {
  const std::string other = dir_ + "/local";
  std::filesystem::create_directories(other);
  // Only the folder of this path matters: the preferences go beside config.json, which itself need
  // not exist.
  server_->app_update_config_path = other + "/config.json";
  ASSERT_EQ(Send("POST", "/api/client/notifications", R"({"approval":"always"})").status(), 200);
  EXPECT_TRUE(std::filesystem::exists(other + "/notifications.json"));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// A response writer for a stream read while the handler runs: writes can be
// held back (a window that does not read), and Interrupt fails the held write.
class StreamWriter : public web::ResponseWriter {
 public:
  // Handed out without the lock. A test should read the headers only after WaitFor has seen body
  // text, since the mutex then orders the handler's header changes before the read.
  web::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    // The first status stays; later ones are ignored. Zero means that none was sent yet.
    if (status_ == 0) status_ = status;
  }
  base::Result<size_t> Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    if (status_ == 0) status_ = 200;
    // Waits before appending, so a held write leaves nothing in the body. The wait gives up the
    // mutex, which lets Hold and Interrupt get in from another thread.
    cv_.wait(lock, [&] { return !hold_ || interrupted_; });
    // Tested first after the wait and never reset, so once interrupted, each later write fails
    // too, even with the hold released.
    if (interrupted_) return base::Fail(base::ErrClosed());
    body_.append(data);
    cv_.notify_all();
    return data.size();
  }
  base::Error Interrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
    return {};
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  // Waits until the body holds text `count` times.
  bool WaitFor(std::string_view text, int count = 1, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    // False when the limit passes first, so callers can assert on the result.
    return cv_.wait_for(lock, limit, [&] { return Count(text) >= count; });
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  bool interrupted() {
    std::lock_guard lock(mu_);
    return interrupted_;
  }

 private:
  // The caller holds mu_. The search resumes one character after each match, so overlapping
  // matches count: "aa" is found twice in "aaa".
  int Count(std::string_view text) const {
    int n = 0;
    for (size_t p = body_.find(text); p != std::string::npos; p = body_.find(text, p + 1)) ++n;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  web::Header header_;
  std::string body_;
  int status_ = 0;
  bool hold_ = false;
  bool interrupted_ = false;
};

class NotificationEventsTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    // The token must be set before Proof derives the cookie from it, and the routes must be built
    // before Notifications, which dereferences the registry's answer untested.
    RouteTest::SetUp();
    server_->token = std::string(64, 'c');
    server_->port = 4567;
    (void)server_->BuildRoutes();  // the areas provide their parts
  }
  // The service's hub, which the notifications area provides.
  NotificationHub& Notifications(Server& s) { return *s.registry.Find<NotificationHub>(); }
  static void HandleNotificationEvents(Server& s, web::ResponseWriter& w, web::Request& r) {
    s.Routes()(w, r);
  }

  // Runs the events route on a thread of its own until Stop.
  struct Stream {
    // The handler's thread uses w and r through a bare pointer to this object, so the destructor
    // has to join it before the members go.
    StreamWriter w;
    web::Request r;
    base::CancelFunc cancel;
    std::thread thread;
    // Atomic because the test polls it while the handler's thread sets it, after the route has
    // returned.
    std::atomic<bool> done{false};
    ~Stream() { Stop(); }
    void Stop() {
      // Cancel comes before the join, which would otherwise wait for a stream that nobody has told
      // to end. A second Stop, such as the destructor's, finds nothing left to join.
      if (cancel) cancel();
      if (thread.joinable()) thread.join();
    }
  };
  std::unique_ptr<Stream> Open(std::string cookie) {
    // On the heap, so the address given to the thread stays the same when the pointer is returned
    // to the test.
    auto st = std::make_unique<Stream>();
    st->r.method = "GET";
    st->r.target = st->r.path = "/api/notifications/events";
    if (!cookie.empty()) st->r.header.Set("Cookie", cookie);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    st->r.ctx = ctx;
    st->cancel = cancel;
    Stream* raw = st.get();
    Server* s = server_.get();
    st->thread = std::thread([raw, s] {
      s->Routes()(raw->w, raw->r);
      raw->done = true;
    });
    return st;
  }
  std::string Proof() {
    return server_->CookieName() + "-desktop=" + TrustedViewProof(server_->token);
  }
};

TEST_F(NotificationEventsTest, OnlyATrustedLocalWindowListens) {
  // Four cookies that must fail: none at all, a proof of the right length but wrong content, an
  // empty proof, and the right proof under the name without "-desktop".
  for (std::string cookie :
       {std::string(), server_->CookieName() + "-desktop=" + std::string(64, '0'),
        server_->CookieName() + "-desktop=",
        server_->CookieName() + "=" + TrustedViewProof(server_->token)}) {
    web::ResponseRecorder w = Send("GET", "/api/notifications/events");
    web::Request r;
    r.method = "GET";
    r.path = r.target = "/api/notifications/events";
    if (!cookie.empty()) r.header.Set("Cookie", cookie);
    web::ResponseRecorder rec;
    HandleNotificationEvents(*server_, rec, r);
    EXPECT_EQ(rec.status(), 403) << cookie;
    EXPECT_EQ(rec.body(), "通知仅发送到本机 Tolv 窗口\n") << cookie;
    EXPECT_EQ(w.status(), 403);
  }
  // A refused request must not leave a subscription behind in the hub.
  EXPECT_EQ(Notifications(*server_).Subscribers(), 0u);
}

TEST_F(NotificationEventsTest, StreamsEventsAndHeartbeats) {
  NotificationHub& hub = Notifications(*server_);
  // Set before the stream opens. The short first value makes heartbeats come quickly; the second,
  // the time a write may take, is long enough not to matter here.
  hub.SetTiming({200ms, 10s});
  auto st = Open(Proof());
  ASSERT_TRUE(st->w.WaitFor(": connected\n\n"));
  EXPECT_TRUE(st->w.body().starts_with(": connected\n\n"));
  EXPECT_EQ(st->w.header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(st->w.header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(st->w.header().Get("Connection"), "keep-alive");

  NotificationEvent ev{"conn-1:approval:a7",
                       "approval_requested",
                       "t9",
                       "terminal:t9",
                       "share-3",
                       "Claude <main>",
                       "proj"};
  // The first publish is accepted and the second, with the same id, is refused.
  ASSERT_TRUE(hub.Publish(ev));
  EXPECT_FALSE(hub.Publish(ev));
  ASSERT_TRUE(st->w.WaitFor("event: notification\n"));
  // Two heartbeats give a wrongly repeated event time to arrive, so the later search for a second
  // one means something.
  ASSERT_TRUE(st->w.WaitFor(": heartbeat\n\n", 2));
  const std::string body = st->w.body();
  const std::string data =
      "event: notification\ndata: "
      R"({"id":"conn-1:approval:a7","kind":"approval_requested","terminal_id":"t9",)"
      R"("tab_id":"terminal:t9","cli_session_id":"share-3","terminal_title":"Claude \u003cmain\u003e",)"
      R"("workspace_name":"proj"})"
      "\n\n";
  EXPECT_NE(body.find(data), std::string::npos) << body;
  // The id published twice reached the window once.
  EXPECT_EQ(body.find("event: notification", body.find(data) + 1), std::string::npos);

  // Empty texts are left out.
  ASSERT_TRUE(hub.Publish(Event("c2:turn:4", "t2")));
  ASSERT_TRUE(st->w.WaitFor(
      R"(data: {"id":"c2:turn:4","kind":"turn_completed","terminal_id":"t2","tab_id":"terminal:t2"})"
      "\n\n"));
  // Stop joins the thread, so done and the subscriber count can be checked at once without
  // polling.
  st->Stop();
  EXPECT_TRUE(st->done);
  EXPECT_EQ(hub.Subscribers(), 0u);
}

TEST_F(NotificationEventsTest, AWindowThatDoesNotReadIsCut) {
  NotificationHub& hub = Notifications(*server_);
  // With heartbeats an hour apart, the published event is the only write that can get stuck; it
  // may take 300 ms.
  hub.SetTiming({1h, 300ms});
  auto st = Open(Proof());
  ASSERT_TRUE(st->w.WaitFor(": connected\n\n"));
  // Held only after the greeting has arrived, so it is the event's write that blocks.
  st->w.Hold(true);
  ASSERT_TRUE(hub.Publish(Event("c1:turn:1")));
  // Polls for up to 100 times 20 ms, about 2 s, well beyond the 300 ms limit. The test does not
  // cancel the request before the checks, so the cut has to come from the service.
  for (int i = 0; i < 100 && !st->done; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(st->done);
  EXPECT_TRUE(st->w.interrupted());
  EXPECT_EQ(hub.Subscribers(), 0u);
}

TEST_F(NotificationEventsTest, TheServiceClosingEndsTheStream) {
  auto st = Open(Proof());
  ASSERT_TRUE(st->w.WaitFor(": connected\n\n"));
  server_->BeginClose();
  // Up to 250 times 20 ms, about 5 s. The request's own context is still open here, so only
  // BeginClose can have ended the stream.
  for (int i = 0; i < 250 && !st->done; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(st->done);
  // Unlike the window that does not read, this stream ends by returning normally, without its
  // writer being interrupted.
  EXPECT_FALSE(st->w.interrupted());
}

}  // namespace
}  // namespace tolv::service::workbench
