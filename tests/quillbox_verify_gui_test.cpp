// Human verification in the real quillbox window under Xvfb: the shell page
// signs in with the maker account against the fake control plane, which
// demands a verification; the verification page comes from the stand-in
// site behind its proxy, in the embedded child view or (the fallback) in
// the "system browser", a fake xdg-open.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/http.h"
#include "tests/fixtures/fake-control-plane/fake_control_plane.h"
#include "tests/fixtures/quillbox_window.h"
#include "tests/fixtures/verify_site/verify_site.h"
#include "tests/fixtures/xvfb_quillbox.h"
#include "tests/fixtures/xvfb_suite.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using tolv::testing::Eventually;

// The window of one test, on the suite's display.
using Quillbox = tolv::testing::XvfbQuillbox;

// The account seeded into the fake control plane and the one typed into the sign-in card both come
// from these two constants, so they cannot drift apart.
const std::string kEmail = "maker@example.com";
const std::string kPassword = "pw word";
// Compared for equality with the text content of the page's reserved area, so any change to the
// page's wording, punctuation included, has to be made here too.
const std::string kOutOfView =
    "验证区域超出当前可视窗口，请调大窗口、滚动至完整可见，或使用下方浏览器备用验证。";

// The query part of a URL's fragment as name -> value (percent-decoded).
std::map<std::string, std::string> FragmentPairs(const std::string& url) {
  // A URL without a fragment gives an empty map, a part without '=' is dropped, and a repeated
  // name keeps its last value. Callers look names up with [], so an absent name reads as an empty
  // string.
  std::map<std::string, std::string> out;
  size_t hash = url.find('#');
  if (hash == std::string::npos) return out;
  std::string rest = url.substr(hash + 1);
  auto decode = [](std::string_view s) {
    std::string d;
    for (size_t i = 0; i < s.size(); ++i) {
      // Both hex digits must lie inside the string: in "a%2F" the '%' is at 1 and 1 + 2 < 4, so it
      // is decoded, while a cut-off "a%2" is copied as it stands. std::stoi throws if the two
      // characters do not begin with a hex digit.
      if (s[i] == '%' && i + 2 < s.size()) {
        d.push_back(char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        d.push_back(s[i] == '+' ? ' ' : s[i]);
      }
    }
    return d;
  };
  // The text is split at '&' and '=' before decoding, so an encoded "%26" or "%3D" inside a value
  // does not split it. The last part has no '&' after it, and that ends the loop, also when the
  // part is empty after a trailing '&'.
  size_t start = 0;
  while (start <= rest.size()) {
    size_t amp = rest.find('&', start);
    std::string pair =
        rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    if (eq != std::string::npos) out[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Runs a program on the suite's display and returns its standard output. args[0] is the program,
// so the list must not be empty. A failed run also gives an empty string, so callers have to check
// the effect or the output themselves.
std::string X(std::vector<std::string> args) {
  proc::Command cmd;
  cmd.name = args[0];
  cmd.args.assign(args.begin() + 1, args.end());
  cmd.env = {tolv::testing::XvfbSuite::Display().env()};
  auto out = proc::Run(base::Context::Background(), std::move(cmd));
  return out ? out->out : std::string();
}

// Whether something accepts connections on that loopback port.
bool PortOpen(int port) {
  // A refused connection and one that is not made within two seconds both count as closed.
  auto conn = web::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(port), 2s);
  if (!conn) return false;
  (void)(*conn)->Close();
  return true;
}

// Each test calls StartAll first, then SignIn, and then follows the child view through the
// window's operations while the control plane's log shows what was really sent. The ASSERT macros
// inside the helpers only leave the helper, which is why tests wrap those calls in
// ASSERT_NO_FATAL_FAILURE.
class VerifyWindowTest : public tolv::testing::XvfbSuite {
 protected:
  // Starts the control plane demanding a verification of `provider`, the
  // site showing success after `delay`, and quillbox pointed at both.
  void StartAll(const std::string& provider, std::chrono::milliseconds delay,
                const std::string& sub = "q") {
    // The order matters: the site's host goes into the control plane's scenario, and the addresses
    // and CA files of both go into quillbox's environment, so both servers have to be up before
    // the window starts.
    ASSERT_EQ(plane_.Start(), "");
    tolv::testing::VerifySite::Options o;
    o.success_delay = delay;
    auto site = tolv::testing::VerifySite::Start(o);
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    ASSERT_FALSE(plane_.SetScenario(
        {{"accounts", {{{"email", kEmail}, {"password", kPassword}, {"id", "u-1"}}}},
         {"captcha",
          {{"provider", provider},
           {"required", true},
           {"supported", true},
           {"verify_base_url", "https://" + site_->hosts()[0]}}},
         {"captcha_required", true}}));
    // The token the control plane hands out is given to the site as its proof. A later sign-in
    // that carries token_ therefore shows that the value travelled through the verification and
    // back.
    auto token = plane_.CaptchaToken();
    ASSERT_TRUE(token) << token.error().message();
    token_ = *token;
    // The field names depend on the provider. They are the names the page posts; the sign-in
    // request carries the same values as tencent_captcha_ticket, tencent_captcha_randstr or
    // turnstile_token.
    if (provider == "tencent") {
      site_->SetProof({{"tencentCaptchaTicket", token_}, {"tencentCaptchaRandstr", "rand-7"}});
    } else {
      site_->SetProof({{"turnstileToken", token_}});
    }
    // Each start can have its own directory under dir_, so two windows in one test do not share
    // files. The default "q" is part of the download path that the last test checks.
    q_ = std::make_unique<Quillbox>(dir_ + "/" + sub);
    ASSERT_NO_FATAL_FAILURE(q_->Start({
        "SSL_CERT_FILE=" + plane_.ca_file(),
        "QUILLBOX_CONTROL_PLANE_URL=" + plane_.url(),
        "QUILLBOX_VERIFY_HOSTS=" + site_->hosts_setting(),
        "QUILLBOX_TEST_VERIFY_PROXY=" + site_->proxy_url(),
        "QUILLBOX_TEST_VERIFY_CA=" + site_->ca_file(),
    }));
  }

  // Types the account into the sign-in card and submits it.
  void SignIn() {
    // The page may still be loading, so a reply without a result counts as not ready. offsetParent
    // is null while the field or a parent is not displayed, so being in the document is not
    // enough.
    ASSERT_TRUE(Eventually(
        [&] {
          Json r = q_->Request({{"op", "eval"},
                                {"view", "main"},
                                {"js",
                                 "const e = document.querySelector('input[name=email]');"
                                 "return !!e && e.offsetParent !== null"}});
          return r.value("result", false) == true;
        },
        30s))
        << q_->Stderr();
    // Setting a value from script fires no event, so the input event is sent by hand for the page
    // to notice the text. requestSubmit, unlike submit, runs the form's submit handlers. The JSON
    // dump quotes the account as JavaScript string literals.
    q_->Eval(
        "const set = (name, value) => {"
        "  const e = document.querySelector(`input[name=${name}]`);"
        "  e.value = value; e.dispatchEvent(new Event('input', {bubbles: true})); };"
        "set('email', " +
        Json(kEmail).dump() + "); set('password', " + Json(kPassword).dump() +
        ");"
        "document.querySelector('input[name=email]').form.requestSubmit();"
        "return null");
  }

  // The child views of the window.
  Json CaptchaViews() {
    Json out = Json::array();
    // The list also holds the shell page's own view; rfind with position 0 is a starts-with test
    // that leaves it out.
    for (const Json& v : q_->Ok({{"op", "views"}})) {
      if (v["label"].get<std::string>().rfind("captcha-", 0) == 0) out.push_back(v);
    }
    return out;
  }

  // Waits up to 30 seconds until there is exactly one child view and it meets cond, if one is
  // given. The result is a snapshot of that moment, not a live view. On a timeout it is null, so
  // callers check is_object() instead of a return code.
  Json WaitForView(std::function<bool(const Json&)> cond = nullptr) {
    Json found;
    Eventually(
        [&] {
          Json views = CaptchaViews();
          if (views.size() != 1 || (cond && !cond(views[0]))) return false;
          found = views[0];
          return true;
        },
        30s);
    return found;
  }

  // The control plane's sign-in requests so far.
  std::vector<Json> Logins() {
    // An unreadable log gives an empty list, the same as no sign-in yet, which suits callers that
    // poll. The last element is the latest request.
    std::vector<Json> out;
    auto log = plane_.Log();
    if (!log) return out;
    for (const Json& r : *log) {
      if (r["path"] == "/api/v1/auth/lm-login")
        out.push_back(Json::parse(r["body"].get<std::string>()));
    }
    return out;
  }

  // Asks from the shell page, over the same channel the page itself uses. A reply without a status
  // gives an empty string, which matches none of the states the tests expect.
  std::string Status(const std::string& id) {
    Json r = q_->Eval(
        "const r = await fetch('ipc://localhost/cloud_workspace_captcha_status',"
        " {method: 'POST', body: JSON.stringify({id: " +
        Json(id).dump() + "})}); return await r.json()");
    return r.value("status", "");
  }

  // Members are destroyed in reverse order, so the window goes before the site and the control
  // plane it talks to.
  tolv::testing::FakeControlPlane plane_;
  std::unique_ptr<tolv::testing::VerifySite> site_;
  std::unique_ptr<Quillbox> q_;
  std::string token_;
};

// Both providers run through one test body, each with a fresh site and window. The 2.5 second
// delay leaves time to see the pending page before the site succeeds by itself.
TEST_F(VerifyWindowTest, EmbeddedVerificationCarriesItsProofIntoTheSignIn) {
  for (const std::string provider : {"turnstile", "tencent"}) {
    SCOPED_TRACE(provider);
    ASSERT_NO_FATAL_FAILURE(StartAll(provider, 2500ms, provider));
    ASSERT_NO_FATAL_FAILURE(SignIn());

    Json view = WaitForView([](const Json& v) { return v["visible"] == true; });
    ASSERT_TRUE(view.is_object()) << q_->Ok({{"op", "views"}}).dump();
    const std::string uri = view["uri"];
    // The callback has to be the first pair of the fragment; only its port varies, so the
    // comparison stops right before it.
    EXPECT_EQ(uri.rfind("https://" + site_->hosts()[0] +
                            "/desktop-verify/#callback=http%3A%2F%2F127.0.0.1%3A",
                        0),
              0u)
        << uri;
    auto pairs = FragmentPairs(uri);
    EXPECT_EQ(pairs["state"].size(), 64u);
    const int callback_port =
        std::stoi(pairs["callback"].substr(std::string("http://127.0.0.1:").size()));

    // The view lies over the area the page reserves for it.
    Json area = q_->Eval(
        "const r = document.querySelector('.captcha-area').getBoundingClientRect();"
        "return [r.left, r.top, r.width, r.height]");
    // The page's rectangle can have fractions of a pixel, hence the tolerance of one. Page
    // coordinates and view coordinates are compared without an offset.
    EXPECT_NEAR(view["x"].get<double>(), area[0].get<double>(), 1.0);
    EXPECT_NEAR(view["y"].get<double>(), area[1].get<double>(), 1.0);
    EXPECT_NEAR(view["width"].get<double>(), area[2].get<double>(), 1.0);
    EXPECT_NEAR(view["height"].get<double>(), area[3].get<double>(), 1.0);

    // The site's page, reached through the proxy, before it succeeds.
    ASSERT_TRUE(Eventually([&] {
      Json r = q_->Request({{"op", "eval"},
                            {"view", view["label"]},
                            {"js", "return !!document.getElementById('pending-state')"}});
      return r.value("result", false) == true;
    })) << q_->Stderr();
    // Only for the picture: the element is in the document before it has been painted.
    std::this_thread::sleep_for(300ms);
    q_->Screenshot(Name() + "-" + provider + "-pending");

    // The site shows success, the view's script posts the form to the
    // receiver, and the page's next status poll signs in with the proof.
    ASSERT_TRUE(
        Eventually([&] { return !Logins().empty() && Logins().back().contains("email"); }, 30s))
        << q_->Stderr();
    Json login = Logins().back();
    EXPECT_EQ(login["email"], kEmail);
    // The absence checks matter as much as the values: a sign-in must carry the fields of its own
    // provider and not those of the other.
    if (provider == "tencent") {
      EXPECT_EQ(login["tencent_captcha_ticket"], token_);
      EXPECT_EQ(login["tencent_captcha_randstr"], "rand-7");
      EXPECT_FALSE(login.contains("turnstile_token"));
    } else {
      EXPECT_EQ(login["turnstile_token"], token_);
      EXPECT_FALSE(login.contains("tencent_captcha_ticket"));
    }
    // The proof was accepted (it is single-use at the fake): signed in.
    EXPECT_TRUE(Eventually([&] {
      Json r =
          q_->Request({{"op", "eval"},
                       {"view", "main"},
                       {"js", "return document.body.innerText.includes('已登录LanternMoth账号')"}});
      return r.value("result", false) == true;
    })) << q_->Stderr();
    EXPECT_TRUE(Eventually([&] { return CaptchaViews().empty(); }));
    // Checked once and not polled: when the view is gone and the page signed in, the receiver must
    // already have stopped listening.
    EXPECT_FALSE(PortOpen(callback_port));

    // The page came through the proxy; the loopback callback did not.
    for (const auto& hit : site_->ProxyHits()) EXPECT_EQ(hit.method, "CONNECT") << hit.target;
    bool page_seen = false;
    // A browser does not send the fragment, so the target is the bare path and the callback and
    // state are not part of the request.
    for (const auto& hit : site_->SiteHits()) page_seen |= hit.target == "/desktop-verify/";
    EXPECT_TRUE(page_seen);
    q_->Screenshot(Name() + "-" + provider + "-signed-in");

    // plane_ is one object for both rounds, so it is stopped here before StartAll starts it again.
    q_->Stop();
    q_.reset();
    plane_.Stop();
    site_.reset();
  }
}

// The success delay of 600 seconds keeps the verification pending for the whole test, so the view
// can only disappear because of the resize.
TEST_F(VerifyWindowTest, ShrinkingTheWindowHidesTheViewUntilItFitsAgain) {
  ASSERT_NO_FATAL_FAILURE(StartAll("turnstile", 600s));
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_TRUE(WaitForView([](const Json& v) { return v["visible"] == true; }).is_object());

  // The name is a regular expression, anchored at both ends so that longer titles do not match.
  // xdotool prints one window id per line and the first is kept.
  std::string id = X({"xdotool", "search", "--name", "^QuillBox · QuillBox$"});
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty());
  // Xvfb has no window manager to hold the window to its minimum size, and
  // GTK itself may answer a size below it by asking for the minimum again;
  // the resize is repeated until the page sees the short window.
  auto inner_height = [&] {
    Json r = q_->Request({{"op", "eval"}, {"view", "main"}, {"js", "return window.innerHeight"}});
    return r.value("result", 0);
  };
  ASSERT_TRUE(Eventually([&] {
    X({"xdotool", "windowsize", "--sync", id, "960", "300"});
    std::this_thread::sleep_for(300ms);
    return inner_height() == 300;
  })) << inner_height();
  // The view has to be still listed but not visible: hidden, not closed.
  Json hidden = WaitForView([](const Json& v) { return v["visible"] == false; });
  ASSERT_TRUE(hidden.is_object()) << CaptchaViews().dump() << " " << inner_height();
  EXPECT_TRUE(Eventually([&] {
    Json r =
        q_->Request({{"op", "eval"},
                     {"view", "main"},
                     {"js", "return document.querySelector('.captcha-area-text').textContent"}});
    return r.value("result", std::string()) == kOutOfView;
  }));
  q_->Screenshot(Name() + "-shrunk");

  X({"xdotool", "windowsize", "--sync", id, "1360", "860"});
  Json shown = WaitForView([](const Json& v) { return v["visible"] == true; });
  ASSERT_TRUE(shown.is_object()) << CaptchaViews().dump();
  // The same label means the same view came back, so the verification went on instead of starting
  // anew.
  EXPECT_EQ(shown["label"], hidden["label"]);
  q_->Screenshot(Name());
}

TEST_F(VerifyWindowTest, BrowserFallbackCompletesByTheCallbackPost) {
  ASSERT_NO_FATAL_FAILURE(StartAll("turnstile", 600s));
  ASSERT_NO_FATAL_FAILURE(SignIn());
  Json view = WaitForView();
  ASSERT_TRUE(view.is_object());
  const std::string url = view["uri"];
  q_->Eval(
      "document.querySelector('.captcha-panel .actions button.secondary').click(); return null");

  // The whole text must be this one line, so the link was opened exactly once and with the URL of
  // the session already running.
  ASSERT_TRUE(Eventually([&] { return q_->OpenedLinks() == url + "\n"; })) << q_->OpenedLinks();
  // Only the view ends here. The session and its receiver must live on, or the post below would
  // find nobody.
  EXPECT_TRUE(Eventually([&] { return CaptchaViews().empty(); }));
  q_->Screenshot(Name() + "-browser");

  auto pairs = FragmentPairs(url);
  // The test plays the browser's part and posts the form itself. Neither value is percent-encoded
  // here, so both must consist of characters that need no encoding.
  auto req = web::NewRequest(base::Context::Background(), "POST", pairs["callback"],
                             "state=" + pairs["state"] + "&turnstileToken=" + token_);
  ASSERT_TRUE(req);
  // A browser adds this header to a cross-origin post, so the request looks as if it came from the
  // verification page.
  req->header.Set("Origin", "https://" + site_->hosts()[0]);
  req->header.Set("Content-Type", "application/x-www-form-urlencoded");
  web::Client client;
  auto resp = client.Do(std::move(*req));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);

  // The post only delivers the proof; the shell page signs in afterwards by itself. The last
  // request is read as soon as there is one, so the first sign-in sent must already carry the
  // token.
  ASSERT_TRUE(Eventually([&] { return !Logins().empty(); }, 30s)) << q_->Stderr();
  EXPECT_EQ(Logins().back()["turnstile_token"], token_);
  EXPECT_TRUE(Eventually([&] {
    Json r =
        q_->Request({{"op", "eval"},
                     {"view", "main"},
                     {"js", "return document.body.innerText.includes('已登录LanternMoth账号')"}});
    return r.value("result", false) == true;
  }));
  q_->Screenshot(Name());
}

TEST_F(VerifyWindowTest, CancelASecondStartAndClosingTheWindowEndTheSession) {
  ASSERT_NO_FATAL_FAILURE(StartAll("turnstile", 600s));
  // Rebuilds the session id from the view's label, which is "captcha-" (8 characters) and the id
  // without its dashes: "captcha-0123456789abcdef0123456789abcdef" gives
  // "01234567-89ab-cdef-0123-456789abcdef".
  auto session_of = [](const Json& view) {
    std::string hex = view["label"].get<std::string>().substr(8);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
  };
  auto port_of = [](const Json& view) {
    return std::stoi(FragmentPairs(view["uri"])["callback"].substr(17));
  };

  // The page's cancel button.
  ASSERT_NO_FATAL_FAILURE(SignIn());
  Json first = WaitForView();
  ASSERT_TRUE(first.is_object());
  q_->Eval("document.querySelector('.captcha-panel .actions button.link').click(); return null");
  EXPECT_TRUE(Eventually([&] { return CaptchaViews().empty(); }));
  EXPECT_TRUE(Eventually([&] { return !PortOpen(port_of(first)); }));
  // The status of an ended session can still be asked for after its view and receiver are gone.
  EXPECT_EQ(Status(session_of(first)), "cancelled");

  // A second start cancels the first.
  ASSERT_NO_FATAL_FAILURE(SignIn());
  Json second = WaitForView();
  ASSERT_TRUE(second.is_object());
  // A new label shows that signing in again made a new session and did not revive the cancelled
  // one.
  ASSERT_NE(second["label"], first["label"]);
  // Started straight over the page's channel, without the sign-in card, while the second session
  // is still pending. The reply carries the new session's id and URL, so no view is needed to find
  // its port.
  Json third = q_->Eval(
      "const r = await fetch('ipc://localhost/cloud_workspace_captcha_start', {method: 'POST',"
      " body: JSON.stringify({provider: 'turnstile'})}); return await r.json()");
  ASSERT_TRUE(third.contains("id")) << third.dump();
  EXPECT_TRUE(Eventually([&] { return !PortOpen(port_of(second)); }));
  EXPECT_EQ(Status(session_of(second)), "cancelled");
  EXPECT_EQ(Status(third["id"]), "pending");
  q_->Screenshot(Name());

  // Closing the window ends the session and its receiver with the program.
  const int third_port = std::stoi(FragmentPairs(third["url"])["callback"].substr(17));
  ASSERT_TRUE(PortOpen(third_port));
  q_->Ok({{"op", "close"}});
  EXPECT_EQ(q_->Wait(), 0) << q_->Stderr();
  // The process has exited by now, so one check without polling is enough.
  EXPECT_FALSE(PortOpen(third_port));
}

TEST_F(VerifyWindowTest, TheChildViewStaysOnTheVerificationPage) {
  ASSERT_NO_FATAL_FAILURE(StartAll("turnstile", 600s));
  ASSERT_NO_FATAL_FAILURE(SignIn());
  Json view = WaitForView();
  ASSERT_TRUE(view.is_object());
  const std::string label = view["label"];
  const std::string uri = view["uri"];
  const std::string host = site_->hosts()[0];
  // The hit count below is a baseline, so the page must have finished loading first; a late
  // request of its own would look like a navigation that got through.
  ASSERT_TRUE(Eventually([&] {
    Json r = q_->Request({{"op", "eval"},
                          {"view", label},
                          {"js",
                           "return location.pathname === '/desktop-verify/' && document.readyState "
                           "=== 'complete'"}});
    return r.value("result", false) == true;
  }));
  const size_t hits_before = site_->SiteHits().size();

  // The targets leave the page in different ways: another path, the second allowed host with the
  // right path, the right page with a query added, and a plain http loopback address.
  const std::vector<std::string> away = {
      "https://" + host + "/other/",
      "https://" + site_->hosts()[1] + "/desktop-verify/",
      "https://" + host + "/desktop-verify/?x=1",
      "https://" + host + "/download",
      "http://127.0.0.1:1/callback",
  };
  for (const std::string& target : away) {
    SCOPED_TRACE(target);
    // The timer lets the script return its answer before the navigation is tried, so the eval does
    // not depend on the page surviving it.
    q_->Ok({{"op", "eval"},
            {"view", label},
            {"js", "setTimeout(() => { location.href = " + Json(target).dump() +
                       "; }, 0); return null"}});
    // The same target again as a new window, which takes another way out than changing the
    // location.
    q_->Ok({{"op", "eval"},
            {"view", label},
            {"js",
             "setTimeout(() => { window.open(" + Json(target).dump() + "); }, 0); return null"}});
  }
  // A download the page starts itself.
  q_->Ok({{"op", "eval"},
          {"view", label},
          {"js",
           "const a = document.createElement('a');"
           "a.href = URL.createObjectURL(new Blob(['x'])); a.download = 'verify.bin';"
           "document.body.appendChild(a); a.click(); return null"}});
  // The channel of the shell page is not there at all.
  Json ipc = q_->Ok({{"op", "eval"},
                     {"view", label},
                     {"js",
                      "try { const r = await fetch('ipc://localhost/open_external_url', {method: "
                      "'POST', body: '{\"url\":\"https://example.com/\"}'}); return r.status; }"
                      " catch (e) { return 'failed'; }"}});
  // 'failed' comes from the catch branch alone, so the fetch itself must be rejected. A channel
  // that answered with an error status would return a number and fail here.
  EXPECT_EQ(ipc, "failed");
  // That nothing happens cannot be polled for, so the timers and any navigation, window or
  // download get a fixed time to show up.
  std::this_thread::sleep_for(2s);

  Json views = CaptchaViews();
  ASSERT_EQ(views.size(), 1u) << views.dump();
  EXPECT_EQ(views[0]["uri"], uri);
  // The shell page and the one child view; a window opened by the page would be a third.
  EXPECT_EQ(q_->Ok({{"op", "views"}}).size(), 2u);
  EXPECT_EQ(site_->SiteHits().size(), hits_before);
  // A blocked target must not be passed on to the system browser either.
  EXPECT_EQ(q_->OpenedLinks(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/q/home/Downloads/verify.bin"));
  q_->Screenshot(Name());
}

}  // namespace
}  // namespace tolv
