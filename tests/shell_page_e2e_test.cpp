// The shell page in headless Chromium. A small file server serves the page
// exactly as it is built into quillbox (the embedded table, with the
// content-security policy on every file), and a script installed before the
// page's own replaces the shell's channel: every fetch of ipc://localhost/
// is recorded and answered from a script the test writes, or held until
// the test answers it. The framed workbench is the real one, served by a
// running `tolv-client serve --managed-config`.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/web/test_server.h"
#include "shell/src/app/config.h"
#include "shell/src/ui_assets.h"
#include "tests/fixtures/devtools_browser.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/shell_page_helpers.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

// Stands in for the shell's channel in the top page (frames keep theirs).
// __shim.script[command] is a list of answers, used in turn, the last one
// kept: {ok: true, value}, {ok: false, error} or {status, error}. A call
// without a scripted answer waits until __shim.release(command, answer).
// {ok: true, echoVisible: true} answers a placement call with the
// visibility it asked for.
constexpr char kShim[] = R"js(
(() => {
  if (window !== window.top) return;
  const shim = (window.__shim = { calls: [], script: {}, held: [] });
  const realFetch = window.fetch.bind(window);
  const respond = (a, args) => {
    if (a.ok) {
      const value = a.echoVisible ? { embedded: true, visible: args.bounds.visible } : a.value;
      return new Response(JSON.stringify(value), {
        status: 200,
        headers: { 'Content-Type': 'application/json' },
      });
    }
    return new Response(a.error ?? '', {
      status: a.status ?? 400,
      headers: { 'Content-Type': 'text/plain; charset=utf-8' },
    });
  };
  window.fetch = (input, init) => {
    const url = String(input);
    if (!url.startsWith('ipc://localhost/')) return realFetch(input, init);
    const command = url.slice('ipc://localhost/'.length);
    let args;
    try {
      args = JSON.parse(init.body);
    } catch {
      args = '<not JSON>';
    }
    shim.calls.push({ command, args, method: init && init.method });
    const list = shim.script[command];
    if (list && list.length) {
      const a = list.length > 1 ? list.shift() : list[0];
      return Promise.resolve(respond(a, args));
    }
    return new Promise((resolve) => shim.held.push({ command, args, resolve }));
  };
  shim.release = (command, a) => {
    const i = shim.held.findIndex((h) => h.command === command);
    if (i < 0) return false;
    const h = shim.held.splice(i, 1)[0];
    h.resolve(respond(a, h.args));
    return true;
  };
  shim.args = (command) => shim.calls.filter((c) => c.command === command).map((c) => c.args);
  shim.isHeld = (command) => shim.held.some((h) => h.command === command);
})();
)js";

// Helpers run in the page (tests/fixtures/shell_page_helpers.h), then true.
const std::string kPageHelpers = std::string(testing::kShellPageHelpers) + "\ntrue\n";

// A null url or error means none. Both defaults become JSON null, so Sidecar() is a stopped
// client, Sidecar("ready", url) a running one, and Sidecar("error", nullptr, text) a failed one
// whose text the page is expected to show.
json Sidecar(const std::string& status = "stopped", const json& url = nullptr,
             const json& error = nullptr) {
  // Each inner pair starts with a string, so the JSON library builds an object from this list and
  // not an array of arrays. The other status builders below rely on the same rule.
  return {{"status", status}, {"url", url}, {"port", nullptr}, {"pid", nullptr}, {"error", error}};
}

// The base of the other statuses: SignedIn() and WithWorkspace() copy it and overwrite single
// fields. A field added here therefore reaches all the answers built from them.
json SignedOut() {
  return {{"loggedIn", false},
          {"account", nullptr},
          {"workspace", nullptr},
          {"recoveryKeyMasked", ""},
          {"controlPlaneUrl", "https://cp.example"},
          {"defaultControlPlaneUrl", "https://cp.example"},
          {"sidecar", Sidecar()},
          {"warning", nullptr}};
}

json SignedIn(const std::string& email) {
  // Only the login flag and the account change. The workspace stays null and the client stopped,
  // which is why the page is expected to show the account panel and not a workspace.
  json s = SignedOut();
  s["loggedIn"] = true;
  s["account"] = {{"email", email}, {"userId", "u-1"}, {"username", "user"}};
  return s;
}

// The values are tied to texts and numbers expected further down: slug, regionLabel and
// remainingDays make up "ws-tokyo · 专属工作区东京 · 剩余 12 天". The traffic limit is 200, so that the
// default of 100 can be told apart once a test erases the field.
json Workspace() {
  return {{"id", "ws-1"},
          {"slug", "ws-tokyo"},
          {"status", "active"},
          {"skuName", ""},
          {"specLabel", "4C8G"},
          {"region", "东京"},
          {"regionLabel", "专属工作区东京"},
          {"expiresAt", "2027-01-01T00:00:00Z"},
          {"remainingDays", 12},
          {"trafficUsedGiB", 1.5},
          {"trafficLimitGiB", 200},
          {"webUrl", ""},
          {"bound", true},
          {"boundAccount", nullptr},
          {"recoveryKeyMasked", "LMR-****"}};
}

// Signed in with a workspace. The sidecar decides what the page shows: the workspace panel for a
// stopped or failed client, the workbench frame for a ready one with a url.
json WithWorkspace(json sidecar, const json& workspace = Workspace()) {
  json s = SignedIn("user@example.com");
  s["workspace"] = workspace;
  s["sidecar"] = std::move(sidecar);
  return s;
}

// Answers in the form respond() in kShim reads. Ok gives a 200 reply with value as its JSON body,
// whatever that body says: a status carrying a client error is still an Ok.
json Ok(const json& value) { return {{"ok", true}, {"value", value}}; }
// No status field is set, so the shim falls back to 400 and sends the text as a plain body. An
// answer that needs another status, such as 500, has to be written out as an object.
json Err(const std::string& text) { return {{"ok", false}, {"error", text}}; }

// The order matters: SetUp serves the page, StartBrowser installs the shim, and only then may
// OpenPage or Boot load the page. The one-line helpers build a script, run it in the top document
// and turn the result into a value for the test.
class ShellPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without the browser skips the test and does not fail it. The macro returns from
    // this function only, so a derived SetUp has to ask IsSkipped() before it goes on.
    if (::access(e2e::kChromiumPath, X_OK) != 0) {
      GTEST_SKIP() << e2e::kChromiumPath << " is not installed (scripts/install-deps installs it)";
    }
    ASSERT_EQ(serve_.Prepare(), "");
    page_server_ =
        std::make_unique<web::testing::TestServer>([](web::ResponseWriter& w, web::Request& r) {
          // Looked up by request path. A path the table lacks gives null and is answered with 404,
          // so a reference to a file that was not embedded fails here as well.
          const shell::ui::PageFile* f = shell::ui::FindPageFile(r.path);
          if (f == nullptr) return web::NotFound(w);
          w.header().Set("Content-Type", std::string(f->content_type));
          // Set on each file that is found, so the page runs under the policy during the tests and
          // a script or frame the policy forbids shows up as a failure.
          w.header().Set("Content-Security-Policy", shell::ContentSecurityPolicy());
          // The same page is loaded repeatedly in one test; without this a reload could be served
          // from the browser's cache.
          w.header().Set("Cache-Control", "no-store");
          (void)w.Write(f->bytes);
        });
    // The port is known only once the server is up. The origin is used to load the page and, in
    // the relay tests, to tell the workbench who may frame it.
    page_origin_ = "http://127.0.0.1:" + std::to_string(page_server_->port());
  }

  // Starts the browser on about:blank with the shim installed for every
  // document of the page; false when that failed (the test has failed).
  bool StartBrowser() {
    // The profile and its log lie under the harness's root folder, so each fixture object starts
    // with browser state of its own.
    const std::string profile = serve_.root() + "/chromium";
    const std::vector<std::string> env = e2e::BrowserEnv(serve_.root(), profile);
    std::string err = browser_.Start("about:blank", profile, profile + ".log", env);
    if (!err.empty()) {
      ADD_FAILURE() << err;
      return false;
    }
    // The returned session is passed to the later commands to address this page, so attaching has
    // to come first.
    page_ = browser_.AttachToPage();
    // The script applies to documents created after this call, so it must be registered before
    // index.html is loaded. The about:blank document already open does not get it.
    if (page_.empty() || !browser_.Call("Page.enable", {}, page_) ||
        !browser_.Call("Page.addScriptToEvaluateOnNewDocument", {{"source", kShim}}, page_)) {
      ADD_FAILURE() << browser_.error();
      return false;
    }
    return true;
  }

  // Loads the shell page (again); false when it never came up.
  bool OpenPage() {
    // page_ doubles as the "already started" flag: the first call may start the browser, later
    // ones only navigate again. A new document gets a new __shim, so recorded calls, scripted
    // answers and held requests do not carry over.
    if (page_.empty() && !StartBrowser()) return false;
    if (!browser_.Call("Page.navigate", {{"url", page_origin_ + "/index.html"}}, page_)) {
      ADD_FAILURE() << browser_.error();
      return false;
    }
    // The last condition is the important one: a recorded call proves that the page's own code has
    // run and has sent a request. Nothing is scripted in a fresh document, so that request is
    // still held when this returns.
    if (!browser_.WaitFor(page_,
                          "!!window.__shim && document.readyState === 'complete' && "
                          "window.__shim.calls.length > 0")) {
      ADD_FAILURE() << browser_.error();
      return false;
    }
    // The __t helpers live in the document and vanish with each navigation, so they are installed
    // again after every load. The script ends in true to give the evaluation a plain value to
    // return.
    Eval(kPageHelpers);
    return true;
  }

  // Opens the page and answers its first status request with status.
  bool Boot(const json& status) {
    if (!OpenPage()) return false;
    // The request is surely held here, because no test can script an answer before the new
    // document exists.
    return Release("cloud_workspace_get_status", Ok(status));
  }

  // A failed evaluation is recorded as a non-fatal failure and gives JSON null, so the test runs
  // on. Callers that need a yes or no compare with true, which null does not equal.
  json Eval(const std::string& script) {
    auto v = browser_.Evaluate(page_, script);
    EXPECT_TRUE(v.has_value()) << browser_.error();
    return v ? *v : json();
  }
  bool Wait(const std::string& script) {
    const bool ok = browser_.WaitFor(page_, script, std::chrono::seconds(30));
    // The streamed part is evaluated only when the expectation fails, so the page text is fetched
    // just for the failure message.
    EXPECT_TRUE(ok) << browser_.error() << "\npage text:\n" << Eval("__t.text()");
    return ok;
  }
  // dump() turns the text into a quoted and escaped JavaScript string literal, so quotes or
  // backslashes in it cannot break the script. The helpers below pass labels, selectors and values
  // the same way.
  bool WaitText(const std::string& text) { return Wait("__t.shows(" + json(text).dump() + ")"); }
  // A single look at the page without waiting. Use it for what must already be there, usually
  // after a WaitText() or Wait() for the same change.
  bool Shows(const std::string& text) {
    return Eval("__t.shows(" + json(text).dump() + ")") == true;
  }
  // What the helper returns is dropped, so a click is checked by what the page does next: a text
  // it shows or a command it sends.
  void Click(const std::string& label) { Eval("__t.click(" + json(label).dump() + ")"); }
  void Type(const std::string& selector, const std::string& value) {
    Eval("__t.type(" + json(selector).dump() + ", " + json(value).dump() + ")");
  }
  // Replaces the command's whole list. With [A, B] the first call gets A and each later one B.
  // Calls already held are not answered by this, and a scripted command is no longer held, so
  // Release() would wait for it in vain.
  void Script(const std::string& command, const json& answers) {
    Eval("__shim.script[" + json(command).dump() + "] = " + answers.dump() + "; true");
  }
  // Waits until a call of command is held, then answers it.
  bool Release(const std::string& command, const json& answer) {
    if (!Wait("__shim.isHeld(" + json(command).dump() + ")")) return false;
    // The shim searches from the front, so of several held calls the oldest is answered. The
    // answer goes to that call alone; the next unscripted one is held again.
    return Eval("__shim.release(" + json(command).dump() + ", " + answer.dump() + ")") == true;
  }
  // The arguments of each call since the document was loaded, in order, whether answered or still
  // held. Comparing the whole array therefore also checks how many calls were made.
  json Args(const std::string& command) {
    return Eval("__shim.args(" + json(command).dump() + ")");
  }
  // A failed Eval() gives null, whose size is 0. An expected count of 0 could match that, but
  // Eval() has then already failed the test.
  size_t Count(const std::string& command) { return Args(command).size(); }
  void StateEvent() {
    // dispatchEvent runs the page's listeners before it returns, so they have seen the event by
    // the time the next helper looks at the page.
    Eval("window.dispatchEvent(new CustomEvent('cloud-workspace-state', {detail: null})); true");
  }
  bool ButtonEnabled(const std::string& label) {
    // False for a disabled button and also for a label that no button has. An expectation of false
    // alone does not prove that the button is there; the tests check the same label enabled or
    // shown next to it.
    return Eval("(() => { const b = __t.button(" + json(label).dump() +
                "); return !!b && !b.disabled; })()") == true;
  }

  // Keeps a picture of the page for people to look at, under
  // test-artifacts/shell-page/ in the build folder.
  void Snapshot(const std::string& name) {
    const char* dir = std::getenv("TOLV_TEST_BINARY_DIR");
    // Without the build folder in the environment there is nowhere to write, and pictures are no
    // condition of a test, so this is not a failure.
    if (dir == nullptr) return;
    auto png = browser_.Screenshot(page_);
    // The assertion leaves only this function. It marks the test as failed, but the caller goes on
    // with its next line.
    ASSERT_TRUE(png) << browser_.error();
    // mkdir creates one level at a time, hence the two calls. Their results are ignored because
    // the folders usually exist from an earlier picture; if they cannot be made, no picture is
    // written.
    const std::string out = std::string(dir) + "/test-artifacts/shell-page";
    ::mkdir((std::string(dir) + "/test-artifacts").c_str(), 0755);
    ::mkdir(out.c_str(), 0755);
    // The temporary stream is flushed and closed at the end of this statement. A picture of the
    // same name is overwritten.
    std::ofstream(out + "/" + name + ".png", std::ios::binary) << *png;
  }

  // Members are destroyed in reverse order, so the browser goes before the page server, and both
  // before the harness whose root folder holds the browser profile. Keep this one first.
  e2e::ServeHarness serve_{TOLV_CLIENT_PATH};
  std::unique_ptr<web::testing::TestServer> page_server_;
  std::string page_origin_;
  e2e::DevToolsBrowser browser_;
  // The session of the attached page. Empty until StartBrowser() has attached, which OpenPage()
  // uses to decide whether a browser is needed.
  std::string page_;
};

// Each case loads the page afresh, looks at it while the status request is held, then releases the
// case's answer. The same card is expected after success and failure; only the alert differs.
TEST_F(ShellPageTest, BootOverlayUntilTheFirstStatusThenTheCardOrTheBootError) {
  struct Case {
    const char* name;
    json answer;
    const char* alert;  // "" when none
  };
  // The third answer is written out because Err() cannot set a status. With an empty body the page
  // has no text to show and is expected to fall back to its general message.
  const std::vector<Case> cases = {
      {"status", Ok(SignedOut()), ""},
      {"failure", Err("凭据状态异常。"), "凭据状态异常。"},
      {"failure without a text",
       {{"ok", false}, {"status", 500}, {"error", ""}},
       "操作失败，请稍后重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(OpenPage());
    EXPECT_EQ(Eval("document.documentElement.lang"), "zh-CN");
    EXPECT_EQ(Eval("document.title"), "QuillBox · QuillBox");
    // While the first status is out: the overlay, and one request.
    EXPECT_TRUE(Shows("正在连接QuillBox…"));
    EXPECT_TRUE(Shows("正在恢复本地会话与加密隧道，请稍候。"));
    EXPECT_EQ(Eval("__t.visible(document.querySelector('.boot-overlay'))"), true);
    Snapshot(std::string("boot-overlay-") + c.name);
    // Compared before the release. The array has exactly one element, so this checks the two flags
    // and that the page asked only once while waiting.
    EXPECT_EQ(Args("cloud_workspace_get_status"),
              json::array({{{"refresh", true}, {"autoConnect", true}}}));

    ASSERT_TRUE(Release("cloud_workspace_get_status", c.answer));
    // The overlay goes away some time after the answer is sent, so this waits; the single checks
    // after it then see the settled card.
    ASSERT_TRUE(Wait("!__t.visible(document.querySelector('.boot-overlay'))"));
    // The sign-in card, whatever the first answer was.
    EXPECT_EQ(Eval("document.querySelector('main.card').getAttribute('aria-label')"),
              "QuillBox引导");
    EXPECT_TRUE(Shows("Claude 在线专属工作区 · 预装原装桌面与 CLI"));
    EXPECT_EQ(Eval("document.querySelector('[role=tablist]').getAttribute('aria-label')"),
              "开启方式");
    EXPECT_TRUE(Shows("账号登录"));
    EXPECT_EQ(Eval("document.querySelector('.card-icon').alt"), "QuillBox");
    // The icon is the hashed copy, and it loads (128 pixels, shown at 64).
    ASSERT_TRUE(Wait("document.querySelector('.card-icon').complete"));
    // complete is true for an image that failed to load too; naturalWidth would be 0 then. 128
    // proves that the file was decoded, and 64 is the width it is laid out at.
    EXPECT_EQ(Eval("(() => { const i = document.querySelector('.card-icon');"
                   " return [new URL(i.src).pathname.startsWith('/assets/quillbox-icon-'),"
                   " i.naturalWidth, i.width]; })()"),
              json::array({true, 128, 64}));
    // A hidden alert gives '', which equals the "" of the case that expects none, so one
    // comparison covers both outcomes.
    const json alert = Eval(
        "(() => { const a = document.querySelector('.intro > .alert');"
        " return __t.visible(a) ? a.textContent : ''; })()");
    EXPECT_EQ(alert, c.alert);
    Snapshot(std::string("boot-card-") + c.name);
  }
}

// The captcha configuration says that no verification is required, so each sign-in goes straight
// to the login command. That one is first held, to see the busy state, and later scripted to walk
// through the second factor.
TEST_F(ShellPageTest, AccountSignInWithAndWithoutASecondFactor) {
  ASSERT_TRUE(StartBrowser());
  ASSERT_TRUE(Boot(SignedOut()));
  Script("cloud_workspace_captcha_config",
         json::array({Ok({{"required", false},
                          {"provider", "none"},
                          {"supported", true},
                          {"verifyBaseUrl", "https://verify.example"}})}));

  // The button waits for an e-mail (trimmed) and a password (as typed).
  EXPECT_FALSE(ButtonEnabled("登录"));
  // Three blanks trim to nothing, so the button must stay disabled even though the password is
  // filled in next.
  Type("input[type=email]", "   ");
  Type("input[type=password]", " pw 1 ");
  EXPECT_FALSE(ButtonEnabled("登录"));
  Type("input[type=email]", "  user@example.com ");
  EXPECT_TRUE(ButtonEnabled("登录"));

  // Without a second factor: straight to the account panel.
  Click("登录");
  // The busy label can be seen reliably because the login command has no script yet and its call
  // stays held until the release below.
  ASSERT_TRUE(WaitText("正在登录…"));
  EXPECT_FALSE(ButtonEnabled("正在登录…"));
  ASSERT_TRUE(Release("cloud_workspace_lm_login", Ok({{"requires2fa", false},
                                                      {"maskedEmail", ""},
                                                      {"tempToken", ""},
                                                      {"status", SignedIn("user@example.com")}})));
  ASSERT_TRUE(WaitText("已登录LanternMoth账号"));
  EXPECT_TRUE(Shows("user@example.com"));
  Snapshot("signed-in-account");
  EXPECT_EQ(Args("cloud_workspace_lm_login"),
            json::array({{{"email", "user@example.com"}, {"password", " pw 1 "}}}));

  // Switching the account signs the maker account out.
  Click("切换账号");
  ASSERT_TRUE(Release("cloud_workspace_lm_logout", Ok(SignedOut())));
  ASSERT_TRUE(WaitText("账号登录"));
  // The command takes no arguments, but the page still sends an empty object as its body, not an
  // empty request.
  EXPECT_EQ(Args("cloud_workspace_lm_logout"), json::array({json::object()}));

  // With a second factor, refused once, then accepted.
  Script("cloud_workspace_lm_login", json::array({Ok({{"requires2fa", true},
                                                      {"maskedEmail", "u***@example.com"},
                                                      {"tempToken", "tmp-1"},
                                                      {"status", SignedOut()}}),
                                                  Ok({{"requires2fa", true},
                                                      {"maskedEmail", "u***@example.com"},
                                                      {"tempToken", "tmp-2"},
                                                      {"status", SignedOut()}}),
                                                  Ok({{"requires2fa", false},
                                                      {"maskedEmail", ""},
                                                      {"tempToken", ""},
                                                      {"status", SignedIn("user@example.com")}})}));
  Type("input[type=email]", "user@example.com");
  Type("input[type=password]", "secret");
  // This click takes the first scripted answer, with tmp-1. The first code takes the second one,
  // which asks again with tmp-2, and the second code takes the third, which signs in.
  Click("登录");
  ASSERT_TRUE(WaitText("两步验证"));
  EXPECT_TRUE(Shows("请输入 u***@example.com 的动态验证码。"));
  Snapshot("second-factor");
  EXPECT_FALSE(Eval("__t.visible(document.querySelector('.steps'))"));
  EXPECT_EQ(Eval("(() => { const i = document.querySelector('input[name=totpCode]');"
                 " return [i.inputMode, i.autocomplete, i.placeholder, i.maxLength]; })()"),
            json::array({"numeric", "one-time-code", "000000", 8}));
  EXPECT_FALSE(ButtonEnabled("验证并登录"));
  Type("input[name=totpCode]", " 123456 ");
  Click("验证并登录");
  // The refusal does not come as an error reply: the call succeeds, but still says requires2fa.
  // After a code was sent the page has to read that as "not accepted" and stay on this step.
  ASSERT_TRUE(WaitText("验证码未被接受，请确认后重试。"));
  EXPECT_TRUE(Shows("两步验证"));
  Type("input[name=totpCode]", "654321");
  Click("验证并登录");
  ASSERT_TRUE(WaitText("已登录LanternMoth账号"));
  const json logins = Args("cloud_workspace_lm_login");
  // Index 0 is the sign-in without a second factor, 1 the password that led to the question, 2 and
  // 3 the two codes. The code calls send empty e-mail and password, since the token stands for
  // them, and the code is trimmed: " 123456 " arrives as "123456".
  ASSERT_EQ(logins.size(), 4u);
  EXPECT_EQ(
      logins[2],
      json({{"email", ""}, {"password", ""}, {"totpCode", "123456"}, {"tempToken", "tmp-1"}}));
  // The token of the latest question goes back with the next code.
  EXPECT_EQ(
      logins[3],
      json({{"email", ""}, {"password", ""}, {"totpCode", "654321"}, {"tempToken", "tmp-2"}}));
  // The message of the refused code must not stay behind once the next one was accepted.
  EXPECT_FALSE(Shows("验证码未被接受"));

  // An empty masked e-mail names the current account; the back link returns
  // to the sign-in form.
  Click("切换账号");
  ASSERT_TRUE(Release("cloud_workspace_lm_logout", Ok(SignedOut())));
  ASSERT_TRUE(WaitText("账号登录"));
  Script("cloud_workspace_lm_login", json::array({Ok({{"requires2fa", true},
                                                      {"maskedEmail", ""},
                                                      {"tempToken", "tmp-3"},
                                                      {"status", SignedOut()}})}));
  // Only the password is typed again, so this step relies on the form still holding the e-mail
  // from before the sign-out.
  Type("input[type=password]", "secret");
  Click("登录");
  ASSERT_TRUE(WaitText("请输入 当前账号 的动态验证码。"));
  Click("返回重新登录");
  // Both conditions are polled in one expression, so they have to hold at the same moment.
  ASSERT_TRUE(Wait("!__t.shows('两步验证') && __t.shows('账号登录')"));
}

// Four attempts in one document: an unsupported provider, an embedded verification that completes,
// one that expires, and one moved to the browser and cancelled. Counts and argument lists run on
// across them, so adding an attempt changes the expected numbers after it.
TEST_F(ShellPageTest, HumanVerificationEmbeddedThenSignInWithTheProof) {
  ASSERT_TRUE(StartBrowser());
  ASSERT_TRUE(Boot(SignedOut()));
  const json config = {{"required", true},
                       {"provider", "turnstile"},
                       {"supported", true},
                       {"verifyBaseUrl", "https://verify.example"}};
  json unsupported = config;
  unsupported["provider"] = "geetest";
  unsupported["supported"] = false;
  // The first sign-in gets the unsupported provider. The supported configuration is last in the
  // list, so it answers all the later attempts.
  Script("cloud_workspace_captcha_config", json::array({Ok(unsupported), Ok(config)}));
  // The answer repeats the visibility the page asked for: bounds with visible false are answered
  // {embedded: true, visible: false}. That lets the narrow-window step below work without another
  // script.
  Script("cloud_workspace_captcha_show", json::array({{{"ok", true}, {"echoVisible", true}}}));
  Script("cloud_workspace_captcha_close", json::array({Ok({{"closed", true}})}));

  Type("input[type=email]", "user@example.com");
  Type("input[type=password]", "secret");
  Click("登录");
  ASSERT_TRUE(WaitText("当前主站人机验证方式（geetest）暂不支持桌面端直接验证。"));
  // An unsupported provider has to stop the sign-in before a verification session is created.
  EXPECT_EQ(Count("cloud_workspace_captcha_start"), 0u);

  // A verification that needs the user.
  Script("cloud_workspace_captcha_status",
         json::array({Ok({{"status", "pending"}, {"proof", nullptr}})}));
  Click("登录");
  // Start is not scripted for this attempt, so it is held and answered by hand. The id given here
  // must come back in the show, status and close calls.
  ASSERT_TRUE(Release("cloud_workspace_captcha_start",
                      Ok({{"id", "11111111-2222-4333-8444-555555555555"},
                          {"url", "https://verify.example/desktop-verify/#callback=x&state=y"},
                          {"expiresIn", 300},
                          {"presentation", "embedded"}})));
  EXPECT_EQ(
      Args("cloud_workspace_captcha_start"),
      json::array({{{"provider", "turnstile"}, {"verifyBaseUrl", "https://verify.example"}}}));
  ASSERT_TRUE(WaitText("安全人机验证"));
  EXPECT_TRUE(Shows("请完成下方LanternMoth官方人机验证，通过后将自动继续登录。"));
  EXPECT_TRUE(Shows("验证证明仅限本次登录使用，有效期 5 分钟。"));
  // The page reports the reserved area where it lies.
  ASSERT_TRUE(WaitText("请在此完成人机验证；如长时间空白，可使用下方浏览器备用验证。"));
  Snapshot("verification-embedded");
  const json shows = Args("cloud_workspace_captcha_show");
  // The page may report the area more than once while the layout settles. Only the last report is
  // compared with the measured place, and back() needs at least one.
  ASSERT_FALSE(shows.empty());
  // The position is rounded and the size rounded down, to match what the page is expected to send:
  // a left edge of 20.5 gives 21, a width of 300.9 gives 300.
  const json rect = Eval(
      "(() => { const a = document.querySelector('[aria-label=内嵌人机验证区域]');"
      " const r = a.getBoundingClientRect();"
      " return {x: Math.round(r.left), y: Math.round(r.top), width: Math.floor(r.width),"
      " height: Math.floor(r.height), visible: true}; })()");
  EXPECT_EQ(shows.back(), json({{"id", "11111111-2222-4333-8444-555555555555"}, {"bounds", rect}}));
  EXPECT_GE(rect["height"].get<int>(), 148);
  EXPECT_LE(rect["height"].get<int>(), 210);
  // Polled once a second while pending.
  ASSERT_TRUE(Wait("__shim.args('cloud_workspace_captcha_status').length >= 2"));
  EXPECT_EQ(Args("cloud_workspace_captcha_status")[0],
            json({{"id", "11111111-2222-4333-8444-555555555555"}}));

  // A window too narrow for the area hides the view and says so.
  ASSERT_TRUE(browser_.Call(
      "Emulation.setDeviceMetricsOverride",
      {{"width", 300}, {"height", 700}, {"deviceScaleFactor", 1}, {"mobile", false}}, page_));
  ASSERT_TRUE(
      WaitText("验证区域超出当前可视窗口，请调大窗口、滚动至完整可见，或使用下方浏览器备用验证。"));
  // The view is hidden by another placement call with visible false, not by closing the session,
  // so the verification can go on once there is room again.
  EXPECT_EQ(Args("cloud_workspace_captcha_show").back()["bounds"]["visible"], false);
  // With the original size back, the page must place the view again without any action by the
  // user; the hint for the visible state returns.
  ASSERT_TRUE(browser_.Call("Emulation.clearDeviceMetricsOverride", {}, page_));
  ASSERT_TRUE(WaitText("请在此完成人机验证；如长时间空白，可使用下方浏览器备用验证。"));

  // The proof arrives: the sign-in goes on with it, and the view is closed.
  Script("cloud_workspace_captcha_status",
         json::array({Ok({{"status", "complete"}, {"proof", {{"turnstileToken", "proof-1"}}}})}));
  // Nobody clicks here. The next poll gets the proof and the page itself repeats the sign-in;
  // Release() waits for that call.
  ASSERT_TRUE(Release("cloud_workspace_lm_login", Ok({{"requires2fa", false},
                                                      {"maskedEmail", ""},
                                                      {"tempToken", ""},
                                                      {"status", SignedIn("user@example.com")}})));
  // The fields of the proof are added to the e-mail and password typed earlier. One element in the
  // array shows that no login was sent before the proof was there.
  EXPECT_EQ(Args("cloud_workspace_lm_login"), json::array({{{"email", "user@example.com"},
                                                            {"password", "secret"},
                                                            {"turnstileToken", "proof-1"}}}));
  ASSERT_TRUE(WaitText("已登录LanternMoth账号"));
  // Waited for separately, because the close call may come after the account panel is shown. Any
  // close call with this id will do, whatever others were made.
  ASSERT_TRUE(
      Wait("__shim.args('cloud_workspace_captcha_close').some("
           "(a) => a.id === '11111111-2222-4333-8444-555555555555')"));

  // An expired verification returns to the form with its text; no sign-in.
  Click("切换账号");
  ASSERT_TRUE(Release("cloud_workspace_lm_logout", Ok(SignedOut())));
  // Start is scripted from here on, so the expired attempt and the browser attempt after it both
  // get the session id that begins with aaaaaaaa.
  Script("cloud_workspace_captcha_start",
         json::array({Ok({{"id", "aaaaaaaa-2222-4333-8444-555555555555"},
                          {"url", "https://verify.example/desktop-verify/#a"},
                          {"expiresIn", 300},
                          {"presentation", "embedded"}})}));
  Script("cloud_workspace_captcha_status",
         json::array({Ok({{"status", "expired"}, {"proof", nullptr}})}));
  Type("input[type=password]", "secret");
  Click("登录");
  ASSERT_TRUE(WaitText("人机验证已过期，请重新点击登录。"));
  EXPECT_TRUE(Shows("账号登录"));
  // The one login is that of the completed verification; the expired one must not have added
  // another.
  EXPECT_EQ(Count("cloud_workspace_lm_login"), 1u);

  // The browser fallback, then going back cancels that session.
  Script("cloud_workspace_captcha_status",
         json::array({Ok({{"status", "pending"}, {"proof", nullptr}})}));
  Script("cloud_workspace_captcha_browser", json::array({Ok({{"opened", true}})}));
  Script("cloud_workspace_captcha_cancel", json::array({Ok({{"cancelled", true}})}));
  // Nothing is typed before this click: the form has to keep the e-mail and the password after the
  // expired attempt.
  Click("登录");
  ASSERT_TRUE(WaitText("浏览器备用验证"));
  Click("浏览器备用验证");
  ASSERT_TRUE(WaitText(
      "已在系统浏览器打开人机验证页面，完成后请点击页面中的回传按钮，此处将自动继续登录。"));
  EXPECT_TRUE(Shows("重新打开浏览器验证"));
  EXPECT_EQ(Args("cloud_workspace_captcha_browser"),
            json::array({{{"id", "aaaaaaaa-2222-4333-8444-555555555555"}}}));
  Click("取消返回");
  ASSERT_TRUE(WaitText("账号登录"));
  // A single entry for the whole test: going back cancels the open session once.
  EXPECT_EQ(Args("cloud_workspace_captcha_cancel"),
            json::array({{{"id", "aaaaaaaa-2222-4333-8444-555555555555"}}}));
}

// The number of status calls is the measure here: 1 from the start, 2 after the event outside a
// pause, 3 after the disconnect pause has run out, and still 3 after leaving. Each step builds on
// the count before it.
TEST_F(ShellPageTest, ConnectDisconnectLeaveAndTheEventPause) {
  ASSERT_TRUE(StartBrowser());
  ASSERT_TRUE(Boot(WithWorkspace(Sidecar())));
  ASSERT_TRUE(WaitText("QuillBox尚未连接"));
  EXPECT_TRUE(Shows("ws-tokyo · 专属工作区东京 · 剩余 12 天"));
  Snapshot("workspace-panel");

  // Connect: the busy panel, then the reply's client error in the alert.
  Click("重新连接");
  ASSERT_TRUE(WaitText("正在为 ws-tokyo 建立加密隧道，请稍候。"));
  Snapshot("workspace-connecting");
  // The call itself succeeds. The failure sits in the status it returns, as the sidecar's error,
  // and the page must show it from there just like an error reply.
  ASSERT_TRUE(Release("cloud_workspace_refresh_and_connect",
                      Ok(WithWorkspace(Sidecar("error", nullptr, "tolv-client 启动失败。")))));
  ASSERT_TRUE(WaitText("tolv-client 启动失败。"));
  EXPECT_EQ(Args("cloud_workspace_refresh_and_connect"), json::array({json::object()}));
  Snapshot("workspace-connect-failed");

  // An event outside a pause refreshes the status with auto-connect.
  Script("cloud_workspace_get_status", json::array({Ok(WithWorkspace(Sidecar()))}));
  // The answer was scripted first, so the request this event causes is answered at once and no
  // open status call is left to disturb the steps below.
  StateEvent();
  ASSERT_TRUE(Wait("__shim.args('cloud_workspace_get_status').length === 2"));
  EXPECT_EQ(Args("cloud_workspace_get_status")[1],
            json({{"refresh", true}, {"autoConnect", true}}));

  // Disconnect: the client's stop event in the next 1500 ms is not a reason
  // to reconnect; one after that is.
  Click("断开连接");
  // One event comes before the disconnect call is answered and one after, since the client may
  // report its stop on either side of the reply. Neither may add a status call, so the count stays
  // at 2.
  StateEvent();
  ASSERT_TRUE(Release("cloud_workspace_disconnect", Ok(WithWorkspace(Sidecar()))));
  StateEvent();
  EXPECT_EQ(Count("cloud_workspace_get_status"), 2u);
  // 100 ms more than the 1500 ms pause, so the next event surely falls outside it. A longer pause
  // in the page needs a longer sleep here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  StateEvent();
  ASSERT_TRUE(Wait("__shim.args('cloud_workspace_get_status').length === 3"));

  // Leave: the same pause, then the sign-in card.
  Script("cloud_workspace_logout_workspace", json::array({Ok(SignedOut())}));
  Click("退出此工作区");
  StateEvent();
  ASSERT_TRUE(WaitText("账号登录"));
  StateEvent();
  EXPECT_EQ(Count("cloud_workspace_logout_workspace"), 1u);
  // Neither the event during the leave nor the one after it led to a refresh, which would
  // reconnect the workspace the user has just left.
  EXPECT_EQ(Count("cloud_workspace_get_status"), 3u);
}

// The relay with the real workbench in the frame.
class ShellRelayTest : public ShellPageTest {
 protected:
  void SetUp() override {
    // The base comes first, because the record written below needs the page's origin, which exists
    // only once the page server is up.
    ShellPageTest::SetUp();
    // The skip in the base returns only from the base's function. Without this check a skipped
    // test would still start the client.
    if (IsSkipped()) return;
    // The workbench lets the shell page frame it and talk to it.
    const json record = {{"name", "shell page e2e"},
                         {"host", "127.0.0.1"},
                         {"port", 1},
                         {"user", "tolv"},
                         {"identity_file", "/nonexistent/id_ed25519"},
                         {"embed_origins", {page_origin_ + "/"}},
                         {"cloud_meta", {{"managed_cloud", true}}}};
    const std::string path = serve_.root() + "/managed-tunnel.json";
    // The temporary stream closes the file at the end of this statement, so the record is complete
    // on disk before the client is started with its path.
    std::ofstream(path) << record.dump(2);
    ASSERT_EQ(serve_.Start({"serve", "--json", "--managed-config", path}), "");
    // The first output line is expected to be a JSON object. With exceptions turned off a bad line
    // gives a discarded value, which the next assertion reports together with the output.
    auto ready = json::parse(serve_.OutputLines(1), nullptr, false);
    ASSERT_TRUE(ready.is_object()) << serve_.Output();
    // A missing url becomes an empty string, which the assertion below catches before a test would
    // frame an empty address.
    launch_url_ = ready.value("url", "");
    ASSERT_FALSE(launch_url_.empty());
    // Its own port makes this another origin than the page and the workbench. The relay test moves
    // the frame there.
    other_ = std::make_unique<web::testing::TestServer>([](web::ResponseWriter& w, web::Request&) {
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write("<!doctype html><title>other</title>");
    });
  }

  // Like Eval(), but in the execution context ctx, so window and parent are those of the frame. A
  // context ends when its frame navigates; fetch a new one after that.
  json InFrame(const std::string& script, int ctx) {
    auto v = browser_.Evaluate(page_, script, ctx);
    EXPECT_TRUE(v.has_value()) << browser_.error();
    return v ? *v : json();
  }

  // Posts a raw request from the frame of context ctx to its parent.
  void PostFromFrame(int ctx, const json& data) {
    // With '*' the browser delivers the message whatever the parent's origin is, so whether it is
    // heard is decided by the page's own checks alone. It also goes around the workbench's bridge,
    // which allows malformed requests.
    InFrame("parent.postMessage(" + data.dump() + ", '*'); true", ctx);
  }

  // action and payload are JSON and not strings, so that a test can send values of the wrong type,
  // such as the number 5 as payload.
  static json Request(const std::string& id, const json& action, const json& payload) {
    return {{"source", "plumo-cloud-workbench"},
            {"type", "native-request"},
            {"id", id},
            {"action", action},
            {"payload", payload}};
  }

  // Taken from the client's first output line. The tests put it into the status as the sidecar's
  // url and expect it back as the frame's src.
  std::string launch_url_;
  std::unique_ptr<web::testing::TestServer> other_;
};

// From the recovery key to the workbench frame, then through the messages between the two: facts
// pushed down, requests answered, and requests from the wrong window or the wrong origin dropped.
TEST_F(ShellRelayTest, RecoverySignInFramesTheWorkbenchWhoseRequestsThePageRelays) {
  ASSERT_TRUE(StartBrowser());
  ASSERT_TRUE(Boot(SignedOut()));
  Click("恢复密钥");
  EXPECT_FALSE(ButtonEnabled("使用恢复密钥找回QuillBox"));
  Type("input[name=recoveryKey]", "  LMR-AAAA-BBBB-CCCC ");
  EXPECT_EQ(Eval("document.querySelector('input[name=recoveryKey]').placeholder"),
            "LMR-XXXX-XXXX-XXXX");
  Click("使用恢复密钥找回QuillBox");
  // The region label is empty, so the region stands in; no e-mail or SKU.
  json workspace = Workspace();
  // Each change aims at one default in the facts checked below: the empty label gives way to
  // region, the erased limit to 100, the erased SKU and the null account to "". bound is false to
  // show that it is passed on as it is.
  workspace["regionLabel"] = "";
  workspace.erase("trafficLimitGiB");
  workspace.erase("skuName");
  workspace["bound"] = false;
  // One less than in the status sent later, so that the update can be told from what was pushed
  // when the frame loaded.
  workspace["remainingDays"] = 11;
  json ready = WithWorkspace(Sidecar("ready", launch_url_), workspace);
  ready["account"] = nullptr;
  ASSERT_TRUE(Release("cloud_workspace_login_recovery", Ok(ready)));
  EXPECT_EQ(Args("cloud_workspace_login_recovery"),
            json::array({{{"recoveryKey", "LMR-AAAA-BBBB-CCCC"}}}));

  // The window is the workbench frame alone.
  ASSERT_TRUE(Wait("!!document.querySelector('iframe.tolv-frame')"));
  // In one array: the frame's title and address, the card no longer visible, and exactly one frame
  // in the page.
  EXPECT_EQ(Eval("(() => { const f = document.querySelector('iframe.tolv-frame');"
                 " return [f.title, f.src, __t.visible(document.querySelector('main.card')),"
                 " document.querySelectorAll('iframe').length]; })()"),
            json::array({"Tolv", launch_url_, false, 1}));
  const std::string workbench_origin = serve_.control().origin;
  auto frame = browser_.FrameContext(page_, workbench_origin + "/");
  ASSERT_TRUE(frame) << browser_.error();
  Snapshot("workbench-frame");
  // Importing the same address again gives the module instance the workbench already runs, so
  // m.bridge is its live state and no copy. The string is a promise expression that the calls
  // below extend with further then steps.
  const std::string module = "import('/assets/workbench.js').then((m) => m.ready.then(() => m))";
  ASSERT_TRUE(browser_.WaitFor(page_, module + ".then(() => !!window.tolvNativeBridge)", *frame))
      << browser_.error();

  // The workspace's facts reach the workbench, with the defaults, when the
  // status changes. (The push made when the frame loaded may come before
  // the workbench listens: it does so once it has read its client context.)
  json later = ready;
  later["workspace"]["remainingDays"] = 12;
  // Scripted before the event, so the refresh it causes gets the changed status; validity_days
  // going from 11 to 12 then proves the push after a status change.
  Script("cloud_workspace_get_status", json::array({Ok(later)}));
  StateEvent();
  ASSERT_TRUE(browser_.WaitFor(
      page_, module + ".then((m) => m.bridge.cloudMeta().validity_days === 12)", *frame))
      << browser_.error();
  const json meta = InFrame(module + ".then((m) => m.bridge.cloudMeta())", *frame);
  const json expected = {{"validity_days", 12},     {"expires_at", "2027-01-01T00:00:00Z"},
                         {"traffic_used_gib", 1.5}, {"traffic_limit_gib", 100},
                         {"isp_region", "东京"},    {"account_email", ""},
                         {"sku_name", ""},          {"bound", false}};
  // Only the listed keys are compared; further ones in the facts are no failure.
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(meta[key], value) << key;

  // Requests of the workbench's bridge: each gets its answer.
  InFrame(
      "window.results = {}; window.ask = (name, msg) => { window.results[name] = 'pending';"
      " tolvNativeBridge.postMessage(msg).then((v) => { window.results[name] = {ok: v}; },"
      " (e) => { window.results[name] = {error: e.message}; }); return true; }; true",
      *frame);
  // ask() notes 'pending' and returns at once, without waiting for the bridge. It has to: the
  // answer is often released by the test only afterwards, and a script that waited for it would
  // never let the test get there.
  auto settled = [&](const std::string& name) {
    EXPECT_TRUE(browser_.WaitFor(page_, "window.results['" + name + "'] !== 'pending'", *frame))
        << browser_.error();
    return InFrame("window.results['" + name + "']", *frame);
  };
  InFrame("ask('update', {action: 'appUpdate'})", *frame);
  ASSERT_TRUE(Release("cloud_workspace_native_action", Ok({{"available", false}})));
  EXPECT_EQ(settled("update"), json({{"ok", {{"available", false}}}}));
  const json native = Args("cloud_workspace_native_action");
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0]["action"], "appUpdate");
  // The request had no fields besides its action, yet the command must still get an object.
  EXPECT_TRUE(native[0]["payload"].is_object());

  InFrame("ask('fails', {action: 'appReference'})", *frame);
  ASSERT_TRUE(Release("cloud_workspace_native_action", Err("无法调用系统浏览器打开外部链接。")));
  // The text of the error reply has to arrive unchanged as the message the bridge's promise is
  // rejected with.
  EXPECT_EQ(settled("fails"), json({{"error", "无法调用系统浏览器打开外部链接。"}}));

  InFrame("ask('link', {action: 'openExternalUrl', url: 'https://www.lanternmoth.example/x'})",
          *frame);
  // Opening a link has a command of its own and takes only the url; it does not go through the
  // general native action.
  ASSERT_TRUE(Release("open_external_url", Ok(true)));
  EXPECT_EQ(settled("link"), json({{"ok", true}}));
  EXPECT_EQ(Args("open_external_url"),
            json::array({{{"url", "https://www.lanternmoth.example/x"}}}));

  // Scripted because refreshSession and reconnect both use this command. They differ in the
  // answer: the first returns the client's url, the second just true.
  Script("cloud_workspace_refresh_and_connect", json::array({Ok(ready)}));
  InFrame("ask('refresh', {action: 'refreshSession'})", *frame);
  EXPECT_EQ(settled("refresh"), json({{"ok", {{"url", launch_url_}}}}));
  InFrame("ask('reconnect', {action: 'reconnect'})", *frame);
  EXPECT_EQ(settled("reconnect"), json({{"ok", true}}));
  // One connect call for each of the two requests. The sign-in with the recovery key is a command
  // of its own and does not count.
  EXPECT_EQ(Count("cloud_workspace_refresh_and_connect"), 2u);

  // Raw messages from the frame: an empty action gets nothing; a payload
  // that is no object is passed on as an empty one.
  InFrame(
      "window.answers = []; addEventListener('message', (e) => {"
      " if (e.data && String(e.data.id).startsWith('raw')) answers.push(e.data); }); true",
      *frame);
  Script("cloud_workspace_native_action", json::array({Ok("done")}));
  PostFromFrame(*frame, Request("raw-empty", "", json::object()));
  // Posted after the one with the empty action. If that one were answered, its answer would stand
  // in the list too and the exact comparison below would fail.
  PostFromFrame(*frame, Request("raw-number", "rawAction", 5));
  ASSERT_TRUE(browser_.WaitFor(page_, "answers.length >= 1", *frame)) << browser_.error();
  EXPECT_EQ(InFrame("answers", *frame), json::array({{{"source", "plumo-cloud-host"},
                                                      {"type", "native-response"},
                                                      {"id", "raw-number"},
                                                      {"ok", true},
                                                      {"result", "done"}}}));
  EXPECT_EQ(Args("cloud_workspace_native_action").back(),
            json({{"action", "rawAction"}, {"payload", json::object()}}));

  // Another window of the workbench's origin is not heard.
  Eval("(() => { const f = document.createElement('iframe'); f.src = " +
       json(workbench_origin + "/rogue-window").dump() +
       "; document.body.append(f); return true; })()");
  auto rogue = browser_.FrameContext(page_, workbench_origin + "/rogue-window");
  ASSERT_TRUE(rogue) << browser_.error();
  const size_t before = Count("cloud_workspace_native_action");
  // This window has the right origin but is not the frame the page shows, so a check of the origin
  // alone would let the request through; the page has to compare the sending window too.
  PostFromFrame(*rogue, Request("raw-rogue", "rogueAction", json::object()));
  // A request from the frame after it, answered, proves the rogue one was
  // taken up first and dropped.
  PostFromFrame(*frame, Request("raw-after", "afterRogue", json::object()));
  ASSERT_TRUE(browser_.WaitFor(page_, "answers.some((a) => a.id === 'raw-after')", *frame))
      << browser_.error();
  const json after = Args("cloud_workspace_native_action");
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back()["action"], "afterRogue");

  // The frame navigated to another origin is not heard either.
  InFrame("location.href = " + json(other_->URL("/elsewhere")).dump() + "; true", *frame);
  // The navigation ended the old context, so the frame's new document has to be found by its
  // address.
  auto moved = browser_.FrameContext(page_, other_->URL("/elsewhere"));
  ASSERT_TRUE(moved) << browser_.error();
  // The opposite case: the window is the right one, but its origin has changed, so a check of the
  // window alone would not be enough.
  PostFromFrame(*moved, Request("raw-moved", "movedAction", json::object()));
  // That something does not happen can only be shown by waiting. The frame has left the workbench,
  // so no later request that does get an answer can mark the end, as it did above.
  Eval("new Promise((r) => setTimeout(() => r(true), 300))");
  EXPECT_EQ(Count("cloud_workspace_native_action"), before + 1);
}

// The way back: the frame has to go when a status no longer has a ready client, here in the reply
// to a request that came from the frame itself.
TEST_F(ShellRelayTest, AStatusWithoutAReadyClientReturnsToTheCard) {
  ASSERT_TRUE(StartBrowser());
  ASSERT_TRUE(Boot(WithWorkspace(Sidecar("ready", launch_url_))));
  ASSERT_TRUE(Wait("!!document.querySelector('iframe.tolv-frame')"));
  const std::string workbench_origin = serve_.control().origin;
  auto frame = browser_.FrameContext(page_, workbench_origin + "/");
  ASSERT_TRUE(frame) << browser_.error();
  // refreshSession after the client could not be started: the card is back.
  Script("cloud_workspace_refresh_and_connect",
         json::array({Ok(WithWorkspace(Sidecar("error", nullptr, "tolv-client 启动失败。")))}));
  // Sent as a raw message, so the test need not wait until the workbench has set up its bridge.
  // The answer is not looked at; only what the page shows counts.
  PostFromFrame(*frame, Request("raw-refresh", "refreshSession", json::object()));
  ASSERT_TRUE(WaitText("QuillBox尚未连接"));
  EXPECT_TRUE(Shows("tolv-client 启动失败。"));
  // The frame must be removed, not just hidden behind the card.
  EXPECT_EQ(Eval("document.querySelectorAll('iframe').length"), 0);
}

}  // namespace
}  // namespace tolv
