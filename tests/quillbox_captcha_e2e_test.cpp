// Human verification through quillbox-invoke: the six commands on the real
// dispatcher and guard, the runner's fake window holding the child views,
// real loopback sockets for the callback, and a fake xdg-open on PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/web/test_client.h"
#include "tests/fixtures/quillbox-invoke/invoke_client.h"
#include "tests/fixtures/shell_sandbox.h"
#include "tests/support/paths.h"

namespace {

using Json = nlohmann::ordered_json;
using tolv::shell::testing::InvokeSession;
using namespace std::chrono_literals;

// Runs a verification session from start to end and compares the JSON replies with expected ones.
// A start reply carries an id and a page URL; the port and state cut from that URL let a test post
// the form to the session's own callback, and the id drives show, status, cancel, close and
// browser. Harness requests on the same connection read the fake window's views, move the session
// clock and inject failures. The runner lives for one test, so sessions, views, faults and clock
// moves carry over between requests, whose order therefore matters.
constexpr const char* kSite = "https://verify.lanternmoth.example";
constexpr const char* kRangeText = "验证区域不在可见窗口内，请调整窗口大小后重试。";
constexpr const char* kEnded = "人机验证已结束，请重新登录。";

// Json is the ordered variant, which compares an object's members in sequence, so the order of
// keys in an expected reply matters as well as their values.
Json Ok(Json result) { return Json{{"ok", true}, {"result", std::move(result)}}; }
Json Err(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

Json Command(const std::string& name, Json args) {
  return Json{{"command", name}, {"args", std::move(args)}};
}
Json Bounds(double x, double y, double w, double h, bool visible = true) {
  return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"visible", visible}};
}
Json Show(const std::string& id, Json bounds) {
  return Command("cloud_workspace_captcha_show", {{"id", id}, {"bounds", std::move(bounds)}});
}
Json Status(const std::string& id) {
  return Command("cloud_workspace_captcha_status", {{"id", id}});
}

// Rebuilds the view's label from the session id by dropping the hyphens: an id starting
// 8f2c1e0a-4b7d gives a label starting captcha-8f2c1e0a4b7d.
std::string Label(const std::string& id) {
  std::string out = "captcha-";
  for (char c : id) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

// Finds the port between the percent-encoded colon and slash of the callback parameter:
// %3A40123%2F gives 40123. A URL with no such part gives -1.
int PortOf(const std::string& url) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("127\\.0\\.0\\.1%3A([0-9]+)%2F"))) return -1;
  return std::stoi(m[1]);
}
// Takes the rest of the URL after the last state=, where 6 is the length of that text, so it
// relies on state being the final parameter.
std::string StateOf(const std::string& url) { return url.substr(url.rfind("state=") + 6); }

// Tries a fresh connection about every 10 ms and succeeds at the first refusal. The polling leaves
// a listener up to 3 s to go away after its session has ended.
bool PortCloses(int port) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!tolv::web::testing::RawClient(port).connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Posts the form as the verification page does; gives the status line.
std::string PostCallback(int port, const std::string& body, const std::string& origin = kSite) {
  // The body must already be form-encoded, since it is sent as it stands and its byte count
  // becomes the Content-Length. The reply counts as finished when the server closes the
  // connection.
  tolv::web::testing::RawClient c(port, 10);
  if (!c.connected()) return "<refused>";
  c.Send("POST /callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " +
         origin + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string out = c.ReadToEOF();
  return out.substr(0, out.find("\r\n"));
}

class CaptchaE2E : public tolv::testing::ShellSandboxTest {
 protected:
  void SetUp() override {
    // A fatal failure inside a called function does not by itself stop the caller, so each step is
    // wrapped; otherwise the runner would be started on a half-built sandbox.
    ASSERT_NO_FATAL_FAILURE(ShellSandboxTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MakeBin());
    ASSERT_NO_FATAL_FAILURE(FakeOpener());
    runner_ = std::make_unique<InvokeSession>(
        QUILLBOX_INVOKE_PATH, std::vector<std::string>{},
        std::vector<std::string>{"HOME=" + home_, "PATH=" + bin_ + ":/usr/bin:/bin"});
  }
  void TearDown() override {
    // The runner is null when SetUp stopped early. Otherwise a nonzero exit code fails the test
    // even if the replies were right.
    if (runner_) {
      EXPECT_EQ(runner_->Finish(), 0);
    }
    runner_.reset();
    ShellSandboxTest::TearDown();
  }

  Json Ask(const Json& r) { return runner_->Ask(r); }
  // Starts a turnstile session on the default site; gives the reply.
  Json Start(const std::string& provider = "turnstile") {
    Json a = Ask(Command("cloud_workspace_captcha_start", {{"provider", provider}}));
    EXPECT_EQ(a["ok"], true) << a.dump();
    return a["result"];
  }
  Json Views() { return Ask(Json{{"harness", "views"}})["result"]; }
  Json Window(Json w) {
    w["harness"] = "window";
    return Ask(w);
  }
  // The lines of the fake opener once `count` are there (at most 20 s).
  std::vector<std::string> Opened(size_t count) {
    // The file is reopened and reread in full on each pass, so lines added meanwhile are picked
    // up. At the deadline whatever is there is returned without a failure, so callers must check
    // the size.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::ifstream in(dir_ + "/opened");
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<InvokeSession> runner_;
};

// Accepted cases name the origin the page URL must have; refused ones leave it empty and name the
// error. A null, empty or blank verifyBaseUrl means the default site. Spaces around the provider
// are dropped but its case counts: " tencent " passes and "Tencent" does not. In the site, upper
// case, a trailing slash and an explicit port 443 are normalized away, while another port, a path,
// a query, a fragment or a user name is refused.
TEST_F(CaptchaE2E, StartChecksTheSiteBeforeTheProvider) {
  const std::string official = "人机验证仅支持官方 HTTPS 域名。";
  const std::string hosts =
      "人机验证仅支持LanternMoth官方站点（verify.lanternmoth.example / "
      "verify2.lanternmoth.example）。";
  const std::string provider = "当前人机验证方式暂不支持桌面端回传。";
  struct Case {
    Json args;
    std::string site;  // the reply's origin, or empty for an error
    std::string error;
  };
  const Case cases[] = {
      {{{"provider", "turnstile"}}, kSite, ""},
      {{{"provider", "turnstile"}, {"verifyBaseUrl", nullptr}}, kSite, ""},
      {{{"provider", "turnstile"}, {"verifyBaseUrl", ""}}, kSite, ""},
      {{{"provider", "turnstile"}, {"verifyBaseUrl", " \t "}}, kSite, ""},
      {{{"provider", " tencent "}, {"verifyBaseUrl", "https://verify2.lanternmoth.example/"}},
       "https://verify2.lanternmoth.example",
       ""},
      {{{"provider", "tencent"}, {"verifyBaseUrl", "HTTPS://VERIFY2.lanternmoth.example"}},
       "https://verify2.lanternmoth.example",
       ""},
      {{{"provider", "turnstile"}, {"verifyBaseUrl", "https://verify.lanternmoth.example:443"}},
       kSite,
       ""},
      {{{"provider", "Tencent"}}, "", provider},
      {{{"provider", ""}}, "", provider},
      {{{"provider", "none"}}, "", provider},
      {{{"provider", "turnstile"}, {"verifyBaseUrl", "http://verify.lanternmoth.example"}},
       "",
       official},
      {{{"provider", "turnstile"}, {"verifyBaseUrl", "https://verify.lanternmoth.example:8443"}},
       "",
       official},
      {{{"provider", "turnstile"}, {"verifyBaseUrl", "https://verify.lanternmoth.example/x"}},
       "",
       official},
      {{{"provider", "turnstile"}, {"verifyBaseUrl", "https://verify.lanternmoth.example/?a"}},
       "",
       official},
      {{{"provider", "turnstile"}, {"verifyBaseUrl", "https://verify.lanternmoth.example/#a"}},
       "",
       official},
      {{{"provider", "turnstile"}, {"verifyBaseUrl", "https://u@verify.lanternmoth.example"}},
       "",
       official},
      {{{"provider", "turnstile"}, {"verifyBaseUrl", "https://evil.example"}}, "", hosts},
      {{{"provider", "turnstile"}, {"verifyBaseUrl", "::"}}, "", "人机验证站点地址格式无效。"},
      // Both wrong: the site's text.
      {{{"provider", "Tencent"}, {"verifyBaseUrl", "https://evil.example"}}, "", hosts},
      {{{"provider", "x"}, {"verifyBaseUrl", "http://verify.lanternmoth.example"}}, "", official},
  };
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // The state must look like two version 4 UUIDs joined without hyphens: 32 + 32 = 64 hex digits.
  // The run of 27 in the middle is the last 15 digits of the first UUID and the first 12 of the
  // second.
  const std::regex state(
      "^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{27}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Json a = Ask(Command("cloud_workspace_captcha_start", c.args));
    if (!c.error.empty()) {
      EXPECT_EQ(a, Err(c.error));
      continue;
    }
    ASSERT_EQ(a["ok"], true) << a.dump();
    const Json& r = a["result"];
    // Must stay a fatal check ahead of the lookups below: r is const, and the const operator[] has
    // no defined result for a missing key. It also fixes the order of the four keys.
    ASSERT_EQ(std::vector<std::string>({"id", "url", "expiresIn", "presentation"}), [&] {
      std::vector<std::string> keys;
      for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
      return keys;
    }());
    std::string id = r["id"];
    std::string url = r["url"];
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    int port = PortOf(url);
    EXPECT_EQ(url, c.site + "/desktop-verify/#callback=http%3A%2F%2F127.0.0.1%3A" +
                       std::to_string(port) + "%2Fcallback&state=" + StateOf(url));
    EXPECT_TRUE(std::regex_match(StateOf(url), state)) << url;
    EXPECT_EQ(r["expiresIn"], 300);
    EXPECT_EQ(r["presentation"], "embedded");
    EXPECT_EQ(Ask(Status(id)), Ok({{"status", "pending"}, {"proof", nullptr}}));
  }
}

// A complete status hands over the proof and ends the session, so the second read gives the same
// cancelled answer as an unknown id. The spaces put around the id in the first read are ignored.
TEST_F(CaptchaE2E, ATerminalStatusAndItsProofAreReportedOnce) {
  Json s = Start("tencent");
  std::string id = s["id"];
  int port = PortOf(s["url"]);
  // Another id does not touch the pending session.
  EXPECT_EQ(Ask(Status("8f2c1e0a-4b7d-4c9e-9a1b-2c3d4e5f6a7b")), Ok({{"status", "cancelled"}}));
  // The ticket without its randstr is refused with 400, and the refusal must leave the receiver
  // listening and the state valid, or the full post after it would fail.
  EXPECT_EQ(PostCallback(port, "state=" + StateOf(s["url"]) + "&tencentCaptchaTicket=t"),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(PostCallback(port, "state=" + StateOf(s["url"]) +
                                   "&tencentCaptchaTicket=t%201&tencentCaptchaRandstr=r"),
            "HTTP/1.1 200 OK");
  EXPECT_TRUE(PortCloses(port));
  EXPECT_EQ(Ask(Status(" " + id + " ")),
            Ok({{"status", "complete"},
                {"proof", {{"tencentCaptchaTicket", "t 1"}, {"tencentCaptchaRandstr", "r"}}}}));
  EXPECT_EQ(Ask(Status(id)), Ok({{"status", "cancelled"}}));
}

// Moves of the clock add up: 299 + 1 reaches 300 s, the expiresIn of the start reply, and a
// session of exactly that age is expired. The expired status is given once, and later reads say
// cancelled.
TEST_F(CaptchaE2E, ExpiryWithTheInjectedClock) {
  // Pending at 299 s, expired at 300 s; then gone.
  Json s = Start();
  std::string id = s["id"];
  ASSERT_EQ(Ask(Json{{"harness", "captchaClock"}, {"advanceSeconds", 299}})["ok"], true);
  EXPECT_EQ(Ask(Status(id)), Ok({{"status", "pending"}, {"proof", nullptr}}));
  ASSERT_EQ(Ask(Json{{"harness", "captchaClock"}, {"advanceSeconds", 1}})["ok"], true);
  EXPECT_EQ(Ask(Status(id)), Ok({{"status", "expired"}, {"proof", nullptr}}));
  EXPECT_EQ(Ask(Status(id)), Ok({{"status", "cancelled"}}));
  EXPECT_TRUE(PortCloses(PortOf(s["url"])));

  // A completed session whose proof was not collected in time expires too.
  s = Start();
  id = s["id"];
  // The post has to be accepted first, so that the session is complete rather than pending when
  // the clock moves. The expired reply then has a null proof: lateness wins over completion.
  ASSERT_EQ(PostCallback(PortOf(s["url"]), "state=" + StateOf(s["url"]) + "&turnstileToken=tok"),
            "HTTP/1.1 200 OK");
  ASSERT_EQ(Ask(Json{{"harness", "captchaClock"}, {"advanceSeconds", 300}})["ok"], true);
  EXPECT_EQ(Ask(Status(id)), Ok({{"status", "expired"}, {"proof", nullptr}}));
  EXPECT_EQ(Ask(Status(id)), Ok({{"status", "cancelled"}}));
}

TEST_F(CaptchaE2E, ASecondStartCancelsTheFirstAndClosesItsView) {
  Json first = Start();
  std::string a = first["id"];
  ASSERT_EQ(Ask(Show(a, Bounds(10, 10, 300, 200))), Ok({{"embedded", true}, {"visible", true}}));
  ASSERT_EQ(Views().size(), 1u);
  // Completed but not yet collected: the proof goes with the session.
  ASSERT_EQ(
      PostCallback(PortOf(first["url"]), "state=" + StateOf(first["url"]) + "&turnstileToken=x"),
      "HTTP/1.1 200 OK");
  Json second = Start();
  EXPECT_EQ(Views(), Json::array());
  EXPECT_EQ(Ask(Status(a)), Ok({{"status", "cancelled"}}));
  EXPECT_NE(second["id"], a);
  EXPECT_NE(PortOf(second["url"]), PortOf(first["url"]));
  EXPECT_NE(StateOf(second["url"]), StateOf(first["url"]));

  // While pending, the replaced session's receiver stops too.
  Json third = Start();
  EXPECT_TRUE(PortCloses(PortOf(second["url"])));
  EXPECT_EQ(Ask(Status(second["id"])), Ok({{"status", "cancelled"}}));
  EXPECT_EQ(Ask(Status(third["id"])), Ok({{"status", "pending"}, {"proof", nullptr}}));
}

// Cancel answers cancelled true whether or not it ended anything, so the effect has to be read
// from the views and the status afterwards.
TEST_F(CaptchaE2E, CancelWithAnotherIdLeavesTheSession) {
  Json s = Start();
  std::string id = s["id"];
  const std::string other = "8f2c1e0a-4b7d-4c9e-9a1b-2c3d4e5f6a7b";
  // Views of both ids: only the named one is closed.
  ASSERT_EQ(Ask(Show(id, Bounds(0, 0, 300, 200)))["ok"], true);
  EXPECT_EQ(Ask(Command("cloud_workspace_captcha_cancel", {{"id", other}})),
            Ok({{"cancelled", true}}));
  EXPECT_EQ(Views().size(), 1u);
  EXPECT_EQ(Ask(Status(id)), Ok({{"status", "pending"}, {"proof", nullptr}}));
  EXPECT_EQ(Ask(Command("cloud_workspace_captcha_cancel", {{"id", " " + id}})),
            Ok({{"cancelled", true}}));
  EXPECT_EQ(Views(), Json::array());
  EXPECT_EQ(Ask(Status(id)), Ok({{"status", "cancelled"}}));
  EXPECT_TRUE(PortCloses(PortOf(s["url"])));

  // Without an id: whatever is current, and every verification view.
  s = Start();
  ASSERT_EQ(Ask(Show(s["id"], Bounds(0, 0, 300, 200)))["ok"], true);
  EXPECT_EQ(Ask(Command("cloud_workspace_captcha_cancel", {{"id", nullptr}})),
            Ok({{"cancelled", true}}));
  EXPECT_EQ(Views(), Json::array());
  EXPECT_EQ(Ask(Status(s["id"])), Ok({{"status", "cancelled"}}));
  // A missing id acts like a null one, and with no session left the command still succeeds, so
  // cancelling twice does no harm.
  EXPECT_EQ(Ask(Command("cloud_workspace_captcha_cancel", Json::object())),
            Ok({{"cancelled", true}}));
}

// Opening the browser moves the page out of the window without ending the session: the same URL,
// port and state stay in use. For an ended session the command still closes the view, but answers
// with an error and opens nothing.
TEST_F(CaptchaE2E, BrowserOpensThePageAndTheSessionGoesOn) {
  Json s = Start();
  std::string id = s["id"];
  ASSERT_EQ(Ask(Show(id, Bounds(0, 0, 300, 200)))["ok"], true);
  EXPECT_EQ(Ask(Command("cloud_workspace_captcha_browser", {{"id", id}})), Ok({{"opened", true}}));
  EXPECT_EQ(Views(), Json::array());  // the embedded view is closed first
  auto opened = Opened(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "1 " + s["url"].get<std::string>());
  // The receiver still listens: the browser's post completes the session.
  EXPECT_EQ(PostCallback(PortOf(s["url"]), "state=" + StateOf(s["url"]) + "&turnstileToken=b"),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(Ask(Status(id)), Ok({{"status", "complete"}, {"proof", {{"turnstileToken", "b"}}}}));

  // After the end: the ended text, and the view is closed all the same.
  s = Start();
  id = s["id"];
  ASSERT_EQ(Ask(Show(id, Bounds(0, 0, 300, 200)))["ok"], true);
  // Ended by expiry, which leaves the view until browser closes it.
  ASSERT_EQ(Ask(Json{{"harness", "captchaClock"}, {"advanceSeconds", 300}})["ok"], true);
  EXPECT_EQ(Views().size(), 1u);
  EXPECT_EQ(Ask(Command("cloud_workspace_captcha_browser", {{"id", id}})), Err(kEnded));
  EXPECT_EQ(Views(), Json::array());
  // Asks for two lines but expects one, so a pass takes the full 20 s wait: that is the time a
  // wrongly opened second page gets to appear.
  EXPECT_EQ(Opened(2).size(), 1u);
}

// Takes one view through placing, moving, refusal, hiding, closing and placing again. A visible
// area must be at least 280 x 100, must not start at a negative coordinate, and may end at most
// one pixel past the window's logical size.
TEST_F(CaptchaE2E, ShowPlacesOneViewWithinTheWindow) {
  Json s = Start();
  std::string id = s["id"];
  std::string label = Label(id);
  auto view = [&](double x, double y, double w, double h, bool visible) {
    return Json::array({{{"label", label},
                         {"uri", s["url"]},
                         {"x", x},
                         {"y", y},
                         {"width", w},
                         {"height", h},
                         {"visible", visible}}});
  };
  const Json shown = Ok({{"embedded", true}, {"visible", true}});
  const Json hidden = Ok({{"embedded", true}, {"visible", false}});

  // Hiding before any view exists.
  EXPECT_EQ(Ask(Show(id, Bounds(0, 0, 0, 0, false))), hidden);
  EXPECT_EQ(Views(), Json::array());
  // 1360 x 860 at scale 1: the smallest area at the corner.
  EXPECT_EQ(Ask(Show(id, Bounds(0, 0, 280, 100))), shown);
  EXPECT_EQ(Views(), view(0, 0, 280, 100, true));
  // A second show moves and resizes the same view.
  EXPECT_EQ(Ask(Show(id, Bounds(1080, 760, 281, 101))), shown);  // one pixel over
  EXPECT_EQ(Views(), view(1080, 760, 281, 101, true));
  // Refused bounds hide the view and leave it where it was.
  for (const Json& b :
       {Bounds(0, 0, 279.5, 100), Bounds(0, 0, 280, 99.9), Bounds(1080.5, 0, 281, 100),
        Bounds(0, 760, 280, 101.5), Bounds(-1, 0, 280, 100), Bounds(0, -0.5, 280, 100)}) {
    SCOPED_TRACE(b.dump());
    // In order: width under 280, height under 100, right edge at 1080.5 + 281 = 1361.5, bottom
    // edge at 760 + 101.5 = 861.5, negative x, negative y. The width of 279.5 shows that sizes are
    // not rounded up before the check.
    EXPECT_EQ(Ask(Show(id, b)), Err(kRangeText));
    EXPECT_EQ(Views(), view(1080, 760, 281, 101, false));
    // Shown again so the next refusal has a visible view to hide; otherwise visible false would
    // merely be left over from the round before.
    ASSERT_EQ(Ask(Show(id, Bounds(1080, 760, 281, 101))), shown);
  }
  // Scale 1.5 over 1500 x 900 physical pixels is 1000 x 600.
  ASSERT_EQ(Window({{"width", 1500}, {"height", 900}, {"scale", 1.5}})["ok"], true);
  // The right edge is 721 + 280 = 1001 and the bottom 501 + 100 = 601, so the pixel of slack is
  // counted in logical units, after the division by the scale.
  EXPECT_EQ(Ask(Show(id, Bounds(721, 501, 280, 100))), shown);
  EXPECT_EQ(Views(), view(721, 501, 280, 100, true));
  EXPECT_EQ(Ask(Show(id, Bounds(721.5, 0, 280, 100))), Err(kRangeText));
  EXPECT_EQ(Ask(Show(id, Bounds(0, 501.5, 280, 100))), Err(kRangeText));
  EXPECT_EQ(Ask(Show(id, Bounds(0, 0, 1001, 601))), shown);
  // Visible false hides it.
  EXPECT_EQ(Ask(Show(id, Bounds(0, 0, 1, 1, false))), hidden);
  EXPECT_EQ(Views(), view(0, 0, 1001, 601, false));
  // Close, then show again: a new view at the new bounds.
  EXPECT_EQ(Ask(Command("cloud_workspace_captcha_close", {{"id", id}})), Ok({{"closed", true}}));
  EXPECT_EQ(Views(), Json::array());
  EXPECT_EQ(Ask(Status(id)), Ok({{"status", "pending"}, {"proof", nullptr}}));
  EXPECT_EQ(Ask(Show(id, Bounds(5, 6, 300, 200))), shown);
  EXPECT_EQ(Views(), view(5, 6, 300, 200, true));
  // Close with an id that is not a UUID, or without a view.
  EXPECT_EQ(Ask(Command("cloud_workspace_captcha_close", {{"id", "not-a-uuid"}})),
            Ok({{"closed", true}}));
  EXPECT_EQ(Ask(Command("cloud_workspace_captcha_close",
                        {{"id", "8f2c1e0a-4b7d-4c9e-9a1b-2c3d4e5f6a7b"}})),
            Ok({{"closed", true}}));
  EXPECT_EQ(Views().size(), 1u);
}

// Show is refused for an unknown id and for an expired session, even when the request is to hide.
// The expired session's view stays as it was, still visible, since neither the clock nor the
// refused show closes it.
TEST_F(CaptchaE2E, ShowForAnEndedSessionChangesNoView) {
  Json s = Start();
  std::string id = s["id"];
  ASSERT_EQ(Ask(Show(id, Bounds(0, 0, 300, 200)))["ok"], true);
  Json before = Views();
  const std::string other = "8f2c1e0a-4b7d-4c9e-9a1b-2c3d4e5f6a7b";
  for (bool visible : {true, false}) {
    EXPECT_EQ(Ask(Show(other, Bounds(0, 0, 400, 300, visible))), Err(kEnded));
    EXPECT_EQ(Views(), before);
  }
  EXPECT_EQ(Ask(Command("cloud_workspace_captcha_cancel", {{"id", other}})),
            Ok({{"cancelled", true}}));
  ASSERT_EQ(Ask(Json{{"harness", "captchaClock"}, {"advanceSeconds", 301}})["ok"], true);
  EXPECT_EQ(Ask(Show(id, Bounds(0, 0, 0, 0, false))), Err(kEnded));
  EXPECT_EQ(Views(), before);
}

// Window settings last until changed. The third case leaves out present and relies on the true set
// by the second, and its fail list must replace the old one, or reading the scale would still
// fail. The failures in the table happen before a view exists and must leave none behind.
TEST_F(CaptchaE2E, WindowFailuresHaveTheirTexts) {
  Json s = Start();
  std::string id = s["id"];
  struct Case {
    Json window;
    Json bounds;
    std::string error;
  };
  const Case cases[] = {
      {{{"present", false}}, Bounds(0, 0, 300, 200), "主窗口不可用。"},
      {{{"present", true}, {"fail", {"scale"}}}, Bounds(0, 0, 300, 200), "无法读取窗口缩放。"},
      {{{"fail", {"size"}}}, Bounds(0, 0, 300, 200), "无法读取窗口尺寸。"},
      {{{"fail", {"create"}}},
       Bounds(0, 0, 300, 200),
       "无法加载内嵌验证，请重试或使用浏览器备用验证。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_EQ(Window(c.window)["ok"], true);
    EXPECT_EQ(Ask(Show(id, c.bounds)), Err(c.error));
    EXPECT_EQ(Views(), Json::array());
  }
  ASSERT_EQ(Window({{"fail", Json::array()}})["ok"], true);
  ASSERT_EQ(Ask(Show(id, Bounds(0, 0, 300, 200)))["ok"], true);
  // A failed show of an existing view never closes it; new bounds set
  // before a failed show stay.
  ASSERT_EQ(Window({{"fail", {"bounds"}}})["ok"], true);
  // Bounds are set before the view is shown. When setting them fails, x stays 0; when showing
  // fails afterwards, the new x of 2 is already in place.
  EXPECT_EQ(Ask(Show(id, Bounds(1, 1, 300, 200))), Err("无法调整内嵌验证区域。"));
  EXPECT_EQ(Views()[0]["x"], 0);
  ASSERT_EQ(Window({{"fail", {"show"}}})["ok"], true);
  EXPECT_EQ(Ask(Show(id, Bounds(2, 2, 300, 200))), Err("无法显示内嵌验证。"));
  EXPECT_EQ(Views()[0]["x"], 2);
  ASSERT_EQ(Window({{"fail", {"hide"}}})["ok"], true);
  EXPECT_EQ(Ask(Show(id, Bounds(2, 2, 300, 200, false))), Err("无法隐藏内嵌验证。"));
  EXPECT_EQ(Views().size(), 1u);
  ASSERT_EQ(Window({{"fail", Json::array()}})["ok"], true);
}

// Ends the session in the gap between show's first check and the creation of its view. Show must
// look at the session again once the view exists and close it, or a view would remain that belongs
// to no session.
TEST_F(CaptchaE2E, ASessionEndedDuringCreationClosesTheNewView) {
  Json s = Start();
  std::string id = s["id"];
  ASSERT_EQ(Ask(Json{{"harness", "createGate"}, {"hold", true}})["ok"], true);
  // Sent without waiting for the reply, which cannot come while creation is held. The outer id,
  // "show", is how Await finds that reply later; the inner one is the session's.
  runner_->Send(Json{{"id", "show"},
                     {"command", "cloud_workspace_captcha_show"},
                     {"args", {{"id", id}, {"bounds", Bounds(0, 0, 300, 200)}}}});
  // Waits until show has reached the gate. If cancel ran sooner, show would find no session at its
  // start and answer with the other ended text, leaving the second check untested.
  ASSERT_EQ(Ask(Json{{"harness", "createGate"}, {"waitHeld", true}})["ok"], true);
  EXPECT_EQ(Ask(Command("cloud_workspace_captcha_cancel", Json::object())),
            Ok({{"cancelled", true}}));
  ASSERT_EQ(Ask(Json{{"harness", "createGate"}, {"hold", false}})["ok"], true);
  Json answer = runner_->Await("show");
  EXPECT_EQ(answer, (Json{{"id", "show"}, {"ok", false}, {"error", "验证会话已结束。"}}));
  EXPECT_EQ(Views(), Json::array());
}

// A start that fails must not cost the user the running session: the old one is given up only
// after the new receiver could start. Its id still reads pending and its callback still accepts a
// post.
TEST_F(CaptchaE2E, AReceiverThatCannotStartKeepsThePreviousSession) {
  Json s = Start();
  std::string id = s["id"];
  ASSERT_EQ(Ask(Json{{"harness", "captchaFaults"}, {"threadStart", "fail"}})["ok"], true);
  EXPECT_EQ(Ask(Command("cloud_workspace_captcha_start", {{"provider", "turnstile"}})),
            Err("后台任务执行异常，请重试。"));
  ASSERT_EQ(Ask(Json{{"harness", "captchaFaults"}, {"threadStart", "ok"}})["ok"], true);
  EXPECT_EQ(Ask(Status(id)), Ok({{"status", "pending"}, {"proof", nullptr}}));
  EXPECT_EQ(PostCallback(PortOf(s["url"]), "state=" + StateOf(s["url"]) + "&turnstileToken=k"),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(Ask(Status(id)), Ok({{"status", "complete"}, {"proof", {{"turnstileToken", "k"}}}}));
}

// The view may load the page without a query, and the callback on this session's own port. The
// neighbouring port is refused, and so is the second official site, because this session was
// started on the first.
TEST_F(CaptchaE2E, TheViewKeepsToThePageAndItsCallback) {
  Json s = Start();
  std::string id = s["id"];
  ASSERT_EQ(Ask(Show(id, Bounds(0, 0, 300, 200)))["ok"], true);
  int port = PortOf(s["url"]);
  struct Case {
    std::string uri;
    bool allowed;
  };
  const Case cases[] = {
      {"https://verify.lanternmoth.example/other/", false},
      {"https://verify2.lanternmoth.example/desktop-verify/", false},
      {"https://verify.lanternmoth.example/desktop-verify/?x=1", false},
      {"http://127.0.0.1:" + std::to_string(port + 1) + "/callback", false},
      {"https://verify.lanternmoth.example/desktop-verify/", true},
      {"http://127.0.0.1:" + std::to_string(port) + "/callback", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(Ask(Json{{"harness", "navigate"}, {"label", Label(id)}, {"uri", c.uri}}),
              Ok({{"allowed", c.allowed}}));
  }
  Json script = Ask(Json{{"harness", "viewScript"}, {"label", Label(id)}});
  ASSERT_EQ(script["ok"], true);
  EXPECT_NE(script["result"].get<std::string>().find("verify2.lanternmoth.example"),
            std::string::npos);
}

// Malformed bounds give the argument error with or without a view field in the request, which
// shows that decoding comes first. With well-formed arguments, a request from the same view is
// turned away by the guard instead.
TEST_F(CaptchaE2E, BoundsAreDecodedBeforeTheGuard) {
  Json bad = Show("x", {{"x", 0}, {"y", 0}, {"width", 300}, {"visible", true}});
  EXPECT_EQ(Ask(bad), Err("命令 cloud_workspace_captcha_show 的参数 bounds 缺失或类型不正确。"));
  bad["view"] = {{"label", "captcha-1"}};
  EXPECT_EQ(Ask(bad), Err("命令 cloud_workspace_captcha_show 的参数 bounds 缺失或类型不正确。"));
  Json wrong =
      Show("x", {{"x", 0}, {"y", 0}, {"width", "300"}, {"height", 100}, {"visible", true}});
  EXPECT_EQ(Ask(wrong), Err("命令 cloud_workspace_captcha_show 的参数 bounds 缺失或类型不正确。"));
  // A call from the verification view itself never reaches the commands.
  Json from_view = Command("cloud_workspace_captcha_start", {{"provider", "turnstile"}});
  from_view["view"] = {{"label", "captcha-1"},
                       {"url", "https://verify.lanternmoth.example/desktop-verify/"}};
  EXPECT_EQ(Ask(from_view), Err("此页面无权调用QuillBox桌面接口。"));
  EXPECT_EQ(Ask(Status("x")), Ok({{"status", "cancelled"}}));
}

}  // namespace
