// The session operations and the view's show on a fake window, for what the
// headless runner cannot reach: broken locks, the user-interface thread, the
// browser's second address check, a receiver thread that cannot start.
#include "shell/src/captcha/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shell/src/app/hooks.h"
#include "shell/src/app/runtime.h"
#include "shell/src/captcha/view.h"
#include "tests/fixtures/quillbox-invoke/fake_views.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A host without a real window. View and window calls go to FakeViews, whose records the tests
// read back, and the remaining overrides give fixed answers.
class Host : public WebViewHost {
 public:
  std::optional<std::string> CurrentUrl(const ViewRef&) override { return std::nullopt; }
  bool Emit(std::string_view, std::string_view) override { return true; }
  void CloseMainWindow() override {}
  void* MainWindowHandle() override { return nullptr; }
  bool HasWindow(std::string_view l) override { return views.HasWindow(l); }
  base::Result<double> WindowScale(std::string_view l) override { return views.Scale(l); }
  base::Result<PhysicalSize> WindowInnerSize(std::string_view l) override {
    return views.InnerSize(l);
  }
  std::vector<std::string> ViewLabels() override { return views.Labels(); }
  bool HasView(std::string_view l) override { return views.Has(l); }
  base::Error CreateChildView(std::string_view w, const ChildViewSpec& s) override {
    return views.Create(w, s);
  }
  base::Error SetViewBounds(std::string_view l, const LogicalRect& r) override {
    return views.SetBounds(l, r);
  }
  base::Error ShowView(std::string_view l) override { return views.SetVisible(l, true); }
  base::Error HideView(std::string_view l) override { return views.SetVisible(l, false); }
  base::Error CloseView(std::string_view l) override { return views.Close(l); }

  invoke::FakeViews views;
};

// Tells whether something still listens on the loopback port. It connects and closes without
// sending a byte, so no callback is delivered.
bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

uint16_t PortOf(const std::string& url) {
  size_t at = url.find("127.0.0.1%3A") + 12;
  return static_cast<uint16_t>(std::stoi(url.substr(at)));
}

// Poisons the lock by throwing while the guard is alive. Later Lock() calls then return a guard
// that tests false, which is the branch the operations answer with the state text.
void Break(PoisonableMutex& mu) {
  try {
    auto g = mu.Lock();
    throw 1;
  } catch (int) {
  }
}

class CaptchaOps : public ::testing::Test {
 protected:
  CaptchaOps() {
    InstallCaptchaState(slot_);
    // The lambda reads browser_error_ at each call, so a test can switch the browser to failing
    // and back. The address is recorded even when the call then fails.
    options_.open_browser = [this](const std::string& a) {
      opened_.push_back(a);
      return browser_error_;
    };
  }

  // Starts on the default site. A failure is recorded without ending the test, and the empty id
  // returned then matches no session.
  std::string Start(const std::string& provider = "turnstile") {
    auto r = StartCaptchaSession(slot_, host_, options_, provider, std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? (*r)["id"].get<std::string>() : "";
  }
  // The returned pointer shares ownership, so a session and its receiver live on after leaving the
  // slot for as long as the test holds it.
  std::shared_ptr<CaptchaSession> Current() {
    auto g = slot_.mu.Lock();
    return slot_.current;
  }
  std::string StatusOf(CaptchaSession& s) {
    auto g = s.mu.Lock();
    return s.status;
  }
  // Runs show on a worker thread, as the commands do.
  base::Result<Json> Show(const std::string& id, EmbeddedBounds b) {
    // The get() waits for the worker, which keeps the captured references valid.
    return std::async(std::launch::async, [&] { return ShowCaptchaView(slot_, host_, id, b); })
        .get();
  }
  // An unexpected success becomes "<ok ...>", so the comparison fails and prints the reply.
  std::string Err(const base::Result<Json>& r) {
    return r ? "<ok " + r->dump() + ">" : r.error().message();
  }

  VerificationState slot_;
  Host host_;
  CaptchaOptions options_;
  std::vector<std::string> opened_;
  base::Error browser_error_;
};

TEST_F(CaptchaOps, AReceiverThatCannotStartLeavesThePreviousSessionCurrent) {
  std::string first = Start();
  // Holding this pointer keeps the first session and its receiver alive in any case, so the
  // comparison with Current() below is what proves that the slot kept it.
  auto before = Current();
  ASSERT_TRUE(before);
  ASSERT_TRUE(Show(first, {0, 0, 300, 200, true}));

  std::vector<uint16_t> refused_ports;
  // The starter drops the function without running it, as a system out of threads would.
  options_.start_thread = [&](std::function<void()>) -> base::Result<std::thread> {
    return base::Fail("no threads left");
  };
  auto r = StartCaptchaSession(slot_, host_, options_, "turnstile", std::nullopt);
  ASSERT_FALSE(r);
  // The starter's own text does not reach the caller, who gets the general task message.
  EXPECT_EQ(r.error().message(), "后台任务执行异常，请重试。");
  // The first session is still the current one, pending, with its
  // receiver; only the embedded views were closed by the attempt.
  EXPECT_EQ(Current(), before);
  EXPECT_EQ(StatusOf(*before), "pending");
  EXPECT_TRUE(Accepts(PortOf(before->verify_url)));
  EXPECT_EQ(host_.views.List(), Json::array());
  auto page = CaptchaPageUrl(slot_, first);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, before->verify_url);
}

TEST_F(CaptchaOps, BrokenLocksAnswerTheStateText) {
  std::string id = Start();
  auto s = Current();
  // The slot's lock is still sound, so each operation passes its first guard and fails at the
  // session's.
  Break(s->mu);
  EXPECT_EQ(Err(PollCaptchaSession(slot_, host_, id)), "验证码状态异常。");
  EXPECT_EQ(Err(CancelCaptchaSession(slot_, std::nullopt)), "验证码状态异常。");
  EXPECT_EQ(Err(OpenCaptchaInBrowser(slot_, host_, options_, id)), "验证码状态异常。");
  EXPECT_EQ(Err(Show(id, {0, 0, 300, 200, true})), "验证码状态异常。");
  // A new start replaces a session whose lock is broken.
  std::string next = Start();
  // MarkCaptchaCancelled returns quietly on a broken lock, so the start went through, and the new
  // session has a lock of its own.
  EXPECT_EQ((*PollCaptchaSession(slot_, host_, next))["status"], "pending");

  // With the slot broken, the start fails at its last step, when the new receiver is already
  // running. The new session is dropped there, which joins the thread.
  Break(slot_.mu);
  auto r = StartCaptchaSession(slot_, host_, options_, "turnstile", std::nullopt);
  EXPECT_EQ(r ? "" : r.error().message(), "验证码状态异常。");
  EXPECT_EQ(Err(PollCaptchaSession(slot_, host_, next)), "验证码状态异常。");
  EXPECT_EQ(Err(CancelCaptchaSession(slot_, next)), "验证码状态异常。");
  EXPECT_EQ(Err(OpenCaptchaInBrowser(slot_, host_, options_, next)), "验证码状态异常。");
  EXPECT_TRUE(opened_.empty());
}

TEST_F(CaptchaOps, BrowserChecksTheAddressAgainBeforeOpeningIt) {
  std::string id = Start();
  // Blanks around the id are trimmed before the comparison with the session's id.
  auto r = OpenCaptchaInBrowser(slot_, host_, options_, "  " + id + "\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Json{{"opened", true}}));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], Current()->verify_url);

  // The browser's message is passed on unchanged. This call is recorded as well, so opened_ now
  // holds two addresses.
  browser_error_ = base::Error::New("无法调用系统浏览器打开外部链接。");
  EXPECT_EQ(Err(OpenCaptchaInBrowser(slot_, host_, options_, id)),
            "无法调用系统浏览器打开外部链接。");
  browser_error_ = {};

  // Sessions whose stored address fails the second check.
  const std::string frag = "#callback=http%3A%2F%2F127.0.0.1%3A1%2Fcallback&state=00";
  // Each address breaks one rule: foreign host, longer path, query, user name, plain http. The
  // rest of each is acceptable, so a refusal points at that rule.
  for (const std::string& bad : {"https://evil.example/desktop-verify/" + frag,
                                 "https://verify.lanternmoth.example/desktop-verify/x" + frag,
                                 "https://verify.lanternmoth.example/desktop-verify/?q=1" + frag,
                                 "https://u@verify.lanternmoth.example/desktop-verify/" + frag,
                                 "http://verify.lanternmoth.example/desktop-verify/" + frag}) {
    SCOPED_TRACE(bad);
    // Built by hand with no receiver started, so the port in the fragment is not listened on and
    // the destructor has no thread to join.
    auto s = std::make_shared<CaptchaSession>(
        CaptchaSession::Init{id, bad, "https://verify.lanternmoth.example", std::string(64, '0'),
                             "turnstile", [] { return std::chrono::steady_clock::now(); }});
    {
      auto g = slot_.mu.Lock();
      // The first assignment drops the started session and joins its receiver under the slot's
      // lock. That cannot deadlock, because the receiver takes only its session's lock.
      slot_.current = s;
    }
    EXPECT_EQ(Err(OpenCaptchaInBrowser(slot_, host_, options_, id)), "验证页面地址无效。");
  }
  // A port on the page's address is not checked there.
  auto s = std::make_shared<CaptchaSession>(
      CaptchaSession::Init{id, "https://verify2.lanternmoth.example:8443/desktop-verify/" + frag,
                           "https://verify2.lanternmoth.example", std::string(64, '0'), "turnstile",
                           [] { return std::chrono::steady_clock::now(); }});
  {
    auto g = slot_.mu.Lock();
    slot_.current = s;
  }
  EXPECT_TRUE(OpenCaptchaInBrowser(slot_, host_, options_, id));
  // The three are the first success, the call whose browser failed and the address with a port.
  EXPECT_EQ(opened_.size(), 3u);  // none for the refused addresses
}

TEST_F(CaptchaOps, ShowRefusesTheUserInterfaceThread) {
  std::string id = Start();
  // Declares the test's own thread to be the user-interface thread. The call below therefore goes
  // straight to ShowCaptchaView and not through Show, which would move it to a worker.
  slot_.ui_thread = std::this_thread::get_id();
  auto r = ShowCaptchaView(slot_, host_, id, {0, 0, 300, 200, true});
  EXPECT_EQ(Err(r),
            "内部状态错误：禁止在主 UI 线程同步操作内嵌人机验证视图（避免 WebView2 重入死锁）。");
  EXPECT_EQ(host_.views.Created(), 0);
}

TEST_F(CaptchaOps, ShowNeedsAUuidLabel) {
  // The id matches the session's, so the page lookup succeeds and the refusal comes from
  // CaptchaViewLabel: 10 characters are neither the 36 nor the 32 it takes.
  auto s = std::make_shared<CaptchaSession>(
      CaptchaSession::Init{"not-a-uuid", "https://verify.lanternmoth.example/desktop-verify/#x",
                           "https://verify.lanternmoth.example", std::string(64, '0'), "turnstile",
                           [] { return std::chrono::steady_clock::now(); }});
  {
    auto g = slot_.mu.Lock();
    slot_.current = s;
  }
  EXPECT_EQ(Err(Show("not-a-uuid", {0, 0, 300, 200, true})), "验证会话无效。");
  EXPECT_EQ(host_.views.Created(), 0);
}

TEST_F(CaptchaOps, TheNewViewCarriesThePageItsRuleAndScript) {
  std::string id = Start();
  ASSERT_TRUE(Show(id, {10, 20, 300, 200, true}));
  std::string label = *CaptchaViewLabel(id);
  Json views = host_.views.List();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["label"], label);
  EXPECT_EQ(views[0]["uri"], Current()->verify_url);
  EXPECT_EQ(*host_.views.Script(label), CaptchaInitScript());
  std::string callback =
      "http://127.0.0.1:" + std::to_string(PortOf(Current()->verify_url)) + "/callback";
  // The right host with another path is neither the page nor the callback, so the rule refuses it.
  // The callback passes, and the view's address follows.
  EXPECT_FALSE(*host_.views.Navigate(label, "https://verify.lanternmoth.example/other"));
  EXPECT_TRUE(*host_.views.Navigate(label, callback));
  EXPECT_EQ(host_.views.List()[0]["uri"], callback);
}

TEST_F(CaptchaOps, TheCloseHookCancelsThePendingSession) {
  std::string id = Start();
  auto s = Current();
  // The deleter does nothing because slot_ is a member of the fixture: the app state may share it
  // but must not delete it.
  AppState app{nullptr, std::shared_ptr<VerificationState>(&slot_, [](VerificationState*) {})};
  bool hidden = false;
  OnMainWindowClose(&app, "main", true, [&] { hidden = true; });
  EXPECT_TRUE(hidden);
  EXPECT_EQ(StatusOf(*s), "cancelled");
  // The reply has no "proof" key, which a session found in the slot would have added. The hook has
  // therefore emptied the slot as well as cancelled the session, and s keeps the session readable.
  EXPECT_EQ(*PollCaptchaSession(slot_, host_, id), (Json{{"status", "cancelled"}}));
}

}  // namespace
}  // namespace tolv::shell
