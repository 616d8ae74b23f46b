// The workbench page in a real browser: headless Chromium opens the launch
// URL of a running `tolv-client serve`, the page's script redeems the ticket,
// asks the service and fills #root; the DOM after the script ran is checked.
// AccountPageTest does the same against `tolv serve`, whose workbench account
// puts the page behind its lock screen.
// Tests that act on the page (choose in a select, reload, make it fail)
// drive the browser over the DevTools protocol. A screenshot of the page is
// left in the build directory for people.
//
// No test presses "检查更新": the update check would reach the real release
// source.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/devtools_browser.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

struct BrowserRun {
  int code = -1;
  std::string out;
  std::string err;
};

class BrowserTest : public ::testing::Test {
 protected:
  // program is the service that serves the page: `tolv-client serve` here,
  // `tolv serve` (full mode, with the workbench account) for AccountPageTest.
  explicit BrowserTest(const char* program = TOLV_CLIENT_PATH) : serve_(program) {}

  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) {
      GTEST_SKIP() << kChromium << " is not installed (scripts/install-deps installs it)";
    }
    std::string err = serve_.Prepare();
    ASSERT_EQ(err, "");
    err = serve_.Start();
    ASSERT_EQ(err, "");
  }

  // Runs headless Chromium on url with a fresh profile and the extra
  // arguments (the action: --dump-dom or --screenshot=...).
  BrowserRun Chromium(const std::string& url, const std::vector<std::string>& action) {
    BrowserRun run;
    proc::Command cmd;
    cmd.name = kChromium;
    const std::string profile = serve_.root() + "/chromium-" + std::to_string(++runs_);
    cmd.args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-extensions",
                "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--window-size=1024,720",
                // Virtual time runs only while nothing is loading, so the
                // page's requests all finish inside the budget.
                "--virtual-time-budget=10000"};
    cmd.args.insert(cmd.args.end(), action.begin(), action.end());
    cmd.args.push_back(url);
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = e2e::BrowserEnv(serve_.root(), profile);
    cmd.dir = serve_.root();
    cmd.out = proc::Sink::To([&run](std::string_view d) { run.out.append(d); });
    cmd.err = proc::Sink::To([&run](std::string_view d) { run.err.append(d); });
    // A safety net against a hung browser, not a measure of speed.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(180));
    auto child = proc::Start(ctx, std::move(cmd));
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (!child) return run;
    (void)(*child)->Wait();
    run.code = (*child)->status().code;
    cancel();
    return run;
  }

  // The page's DOM once its script has run.
  std::string Dom(const std::string& url) {
    BrowserRun run = Chromium(url, {"--dump-dom"});
    EXPECT_EQ(run.code, 0) << run.err;
    return run.out;
  }

  // The browser's environment: a private home and profile folders.
  std::vector<std::string> BrowserEnv(const std::string& profile) const {
    return e2e::BrowserEnv(serve_.root(), profile);
  }

  // Opens a launch URL in a browser driven over DevTools and waits until the
  // page has drawn everything; the page's session id, or empty (the test
  // has then failed).
  std::string OpenWorkbench(e2e::DevToolsBrowser& browser) {
    const std::string url = serve_.LaunchURL();
    EXPECT_FALSE(url.empty());
    if (url.empty()) return "";
    const std::string profile = serve_.root() + "/chromium-" + std::to_string(++runs_);
    std::string err = browser.Start(url, profile, profile + ".log", BrowserEnv(profile));
    EXPECT_EQ(err, "");
    if (!err.empty()) return "";
    std::string page = browser.AttachToPage();
    EXPECT_NE(page, "") << browser.error();
    if (page.empty()) return "";
    if (!WaitDrawn(browser, page)) return "";
    return page;
  }

  // Waits until the page's start has finished (its module's `ready`).
  bool WaitDrawn(e2e::DevToolsBrowser& browser, const std::string& page) {
    const bool drawn =
        browser.WaitFor(page,
                        "location.pathname === '/' && document.readyState === 'complete' && "
                        "import('/assets/workbench.js').then((m) => m.ready).then(() => true)");
    EXPECT_TRUE(drawn) << browser.error();
    return drawn;
  }

  // Evaluates script in the page and expects it to succeed; its value.
  nlohmann::json Eval(e2e::DevToolsBrowser& browser, const std::string& page,
                      const std::string& script) {
    auto v = browser.Evaluate(page, script);
    EXPECT_TRUE(v.has_value()) << browser.error();
    return v ? *v : nlohmann::json();
  }

  // The events of the service's event log whose source is one of sources.
  std::vector<nlohmann::json> LoggedEvents(const std::vector<std::string>& sources) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(serve_.log_dir() + "/events.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      const std::string source = j.value("source", "");
      for (const auto& s : sources) {
        if (s == source) out.push_back(j);
      }
    }
    return out;
  }

  // A file of the configuration folder as JSON (null when absent or not
  // JSON).
  nlohmann::json ConfigJSON(const std::string& name) const {
    std::ifstream in(serve_.config_dir() + "/" + name);
    if (!in) return nullptr;
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    return j.is_discarded() ? nlohmann::json(nullptr) : j;
  }

  e2e::ServeHarness serve_;
  int runs_ = 0;
};

// Polls check until it holds or a generous limit passes.
template <typename F>
bool Eventually(F check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return check();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(BrowserTest, LaunchURLOpensTheWorkbench) {
  const std::string url = serve_.LaunchURL();
  ASSERT_FALSE(url.empty());
  const std::string dom = Dom(url);
  ASSERT_TRUE(Contains(dom, "<div id=\"root\"><main class=\"panel\">")) << dom;
  EXPECT_TRUE(Contains(dom, "QuillBox 工作台")) << dom;
  EXPECT_TRUE(Contains(dom, "服务状态")) << dom;
  EXPECT_TRUE(Contains(dom, "连接状态")) << dom;
  // The service answered /healthz and no host is connected.
  EXPECT_TRUE(Contains(dom, "<dd class=\"status-value status-good\">运行中</dd>")) << dom;
  EXPECT_TRUE(Contains(dom, "<dd class=\"status-value status-idle\">未连接</dd>")) << dom;
  EXPECT_FALSE(Contains(dom, "正在检查")) << dom;
  // The session opened: no notice is shown.
  EXPECT_TRUE(Contains(dom, "<p class=\"notice notice-bad\" hidden=\"\"></p>")) << dom;
  // The about panel: the build record, the check button (not pressed: the
  // page never checks by itself), the bundle download; the notification
  // controls and the language choice.
  EXPECT_TRUE(Contains(dom, "<p class=\"about-build\">版本 ")) << dom;
  EXPECT_TRUE(Contains(dom, "<button class=\"about-check\" type=\"button\">检查更新</button>"))
      << dom;
  EXPECT_TRUE(Contains(dom, "<p class=\"about-item about-source\"></p>")) << dom;
  EXPECT_TRUE(Contains(dom,
                       "<a class=\"about-export\" href=\"/api/diagnostics/export\" "
                       "download=\"tolv-diagnostics.zip\">导出诊断包</a>"))
      << dom;
  EXPECT_TRUE(Contains(dom, "<select class=\"pref-turn_completion\">")) << dom;
  EXPECT_TRUE(Contains(dom, "<select class=\"pref-approval\">")) << dom;
  EXPECT_TRUE(Contains(dom, "<input class=\"pref-sound\" type=\"checkbox\">")) << dom;
  EXPECT_TRUE(Contains(dom, "<select class=\"language-select\">")) << dom;
  EXPECT_TRUE(Contains(dom, "<html lang=\"zh-CN\" dir=\"ltr\">")) << dom;

  // The page spent the ticket: it cannot open a second session.
  const std::string ticket = url.substr(url.find('#') + 1);
  auto r = serve_.PostJSON("/api/session", "{\"token\":\"" + ticket + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(BrowserTest, SpentTicketShowsTheRefusal) {
  const std::string url = serve_.LaunchURL();
  ASSERT_FALSE(url.empty());
  const std::string ticket = url.substr(url.find('#') + 1);
  auto r = serve_.PostJSON("/api/session", "{\"token\":\"" + ticket + "\"}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);

  const std::string dom = Dom(url);
  ASSERT_TRUE(Contains(dom, "<div id=\"root\"><main class=\"panel\">")) << dom;
  EXPECT_TRUE(
      Contains(dom, "<p class=\"notice notice-bad\">访问凭证无效，请从 Tolv 应用重新打开。</p>"))
      << dom;
  // Without a session the API refuses the page; the service itself runs.
  EXPECT_TRUE(Contains(dom, "运行中")) << dom;
  EXPECT_TRUE(Contains(dom, "会话已失效，请从 Tolv 应用重新打开。")) << dom;
}

TEST_F(BrowserTest, PageFailuresReachTheEventLogRedacted) {
  e2e::DevToolsBrowser browser;
  const std::string page = OpenWorkbench(browser);
  ASSERT_NE(page, "");
  ASSERT_TRUE(LoggedEvents({"frontend", "react"}).empty());

  // An uncaught error, an unhandled rejection and an error caught by the
  // page's render code, each carrying secrets.
  Eval(browser, page,
       "setTimeout(() => { throw new Error('login failed password=hunter2 "
       "key sk-abcdefghijklmnop1234'); }, 0);"
       "Promise.reject(new TypeError('rejected password=hunter2, again'));"
       "import('/assets/reporter.js').then((m) => "
       "m.reportRenderError(new RangeError('drawing password=hunter2 failed')));"
       "true");

  ASSERT_TRUE(Eventually([&] {
    return LoggedEvents({"frontend", "react"}).size() >= 3;
  })) << "events: "
      << LoggedEvents({"frontend", "react"}).size();
  std::vector<std::string> frontend, react;
  for (const auto& e : LoggedEvents({"frontend", "react"})) {
    EXPECT_EQ(e.value("level", ""), "error") << e;
    const std::string message = e.value("message", "");
    EXPECT_FALSE(Contains(message, "hunter2")) << message;
    EXPECT_FALSE(Contains(message, "sk-abcdefghijklmnop1234")) << message;
    (e.value("source", "") == "react" ? react : frontend).push_back(message);
  }
  ASSERT_EQ(frontend.size(), 2u);
  ASSERT_EQ(react.size(), 1u);
  std::sort(frontend.begin(), frontend.end());
  // "<name>: <message>", a line break, then the stack.
  EXPECT_TRUE(
      frontend[0].starts_with("Error: login failed password=[redacted] key [redacted token]\n"))
      << frontend[0];
  EXPECT_TRUE(frontend[1].starts_with("TypeError: rejected password=[redacted], again\n"))
      << frontend[1];
  EXPECT_TRUE(react[0].starts_with("RangeError: drawing password=[redacted] failed\n")) << react[0];
}

TEST_F(BrowserTest, LanguageSwitchChangesTheTextsAndPersists) {
  e2e::DevToolsBrowser browser;
  const std::string page = OpenWorkbench(browser);
  ASSERT_NE(page, "");
  const std::string title = "document.querySelector('.panel-title').textContent";
  EXPECT_EQ(Eval(browser, page, title), "QuillBox 工作台");

  Eval(browser, page,
       "const s = document.querySelector('.language-select'); s.value = 'ru';"
       "s.dispatchEvent(new Event('change')); true");
  ASSERT_TRUE(browser.WaitFor(
      page, "document.documentElement.lang === 'ru' && " + title + " === 'Рабочее место QuillBox'"))
      << browser.error();
  EXPECT_EQ(ConfigJSON("interface-language.json"), nlohmann::json({{"language", "ru"}}));
  EXPECT_TRUE(
      browser.WaitFor(page, "document.querySelector('.status-value').textContent === 'Работает'"))
      << browser.error();

  // A reload (without a ticket: the session cookie stays) comes up in the
  // stored language.
  Eval(browser, page, "window.beforeReload = true; location.reload(); true");
  ASSERT_TRUE(browser.WaitFor(page, "!window.beforeReload && document.readyState === 'complete'"))
      << browser.error();
  ASSERT_TRUE(WaitDrawn(browser, page));
  EXPECT_EQ(Eval(browser, page, title), "Рабочее место QuillBox");
  EXPECT_EQ(Eval(browser, page, "document.querySelector('.about-check').textContent"),
            "Проверить обновления");
  EXPECT_EQ(Eval(browser, page, "document.querySelector('.language-select').value"), "ru");

  // A right-to-left language turns the page around.
  Eval(browser, page,
       "const t = document.querySelector('.language-select'); t.value = 'ar';"
       "t.dispatchEvent(new Event('change')); true");
  ASSERT_TRUE(browser.WaitFor(
      page, "document.documentElement.dir === 'rtl' && " + title + " === 'منضدة عمل QuillBox'"))
      << browser.error();
  EXPECT_EQ(ConfigJSON("interface-language.json"), nlohmann::json({{"language", "ar"}}));
}

TEST_F(BrowserTest, NotificationControlsStoreThePreferences) {
  e2e::DevToolsBrowser browser;
  const std::string page = OpenWorkbench(browser);
  ASSERT_NE(page, "");
  EXPECT_EQ(ConfigJSON("notifications.json"), nullptr);
  EXPECT_EQ(Eval(browser, page,
                 "[document.querySelector('.pref-turn_completion').value,"
                 " document.querySelector('.pref-approval').value,"
                 " document.querySelector('.pref-sound').checked]"),
            nlohmann::json({"off", "off", true}));

  Eval(browser, page,
       "const a = document.querySelector('.pref-approval'); a.value = 'always';"
       "a.dispatchEvent(new Event('change')); true");
  const nlohmann::json after_approval = {
      {"turn_completion", "off"}, {"approval", "always"}, {"sound", true}};
  ASSERT_TRUE(Eventually([&] { return ConfigJSON("notifications.json") == after_approval; }))
      << ConfigJSON("notifications.json");

  Eval(browser, page,
       "const c = document.querySelector('.pref-turn_completion'); c.value = 'unfocused';"
       "c.dispatchEvent(new Event('change'));"
       "document.querySelector('.pref-sound').click(); true");
  const nlohmann::json after_all = {
      {"turn_completion", "unfocused"}, {"approval", "always"}, {"sound", false}};
  ASSERT_TRUE(Eventually([&] { return ConfigJSON("notifications.json") == after_all; }))
      << ConfigJSON("notifications.json");

  // A fresh page shows what is stored.
  Eval(browser, page, "window.beforeReload = true; location.reload(); true");
  ASSERT_TRUE(browser.WaitFor(page, "!window.beforeReload && document.readyState === 'complete'"))
      << browser.error();
  ASSERT_TRUE(WaitDrawn(browser, page));
  EXPECT_EQ(Eval(browser, page,
                 "[document.querySelector('.pref-turn_completion').value,"
                 " document.querySelector('.pref-approval').value,"
                 " document.querySelector('.pref-sound').checked]"),
            nlohmann::json({"unfocused", "always", false}));
}

TEST_F(BrowserTest, Screenshot) {
  const std::string url = serve_.LaunchURL();
  ASSERT_FALSE(url.empty());
  const char* dir = std::getenv("TOLV_TEST_BINARY_DIR");
  const std::string file =
      std::string(dir && *dir ? dir : serve_.root().c_str()) + "/browser_e2e_workbench.png";
  (void)::unlink(file.c_str());
  BrowserRun run = Chromium(url, {"--screenshot=" + file});
  EXPECT_EQ(run.code, 0) << run.err;
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "no screenshot at " << file << "\n" << run.err;
  std::string magic(8, '\0');
  in.read(magic.data(), 8);
  EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
  in.seekg(0, std::ios::end);
  EXPECT_GT(in.tellg(), std::streamoff{1000}) << "an empty picture";
}

// The page against `tolv serve` in full mode: the workbench account's lock
// screen, the recovery key, the account panel and the password vault, driven
// through the page's own forms.
class AccountPageTest : public BrowserTest {
 protected:
  static constexpr char kPassword[] = "correct horse battery";

  AccountPageTest() : BrowserTest(TOLV_PATH) {}

  // A text as a JavaScript string literal.
  static std::string Js(const std::string& text) { return nlohmann::json(text).dump(); }

  // Fills the fields of the visible form that matches selector (by field
  // name) and submits it as Enter would; false when there is no such form.
  bool Submit(e2e::DevToolsBrowser& browser, const std::string& page, const std::string& selector,
              const nlohmann::json& fields) {
    return Eval(browser, page,
                "(() => { const f = document.querySelector(" + Js(selector) +
                    "); if (!f) return false; const values = " + fields.dump() +
                    "; for (const [k, v] of Object.entries(values)) "
                    "f.querySelector('.field-' + k).value = v; f.requestSubmit(); return true; "
                    "})()") == true;
  }

  // Clicks the first element that matches selector; false when there is none.
  bool Click(e2e::DevToolsBrowser& browser, const std::string& page, const std::string& selector) {
    return Eval(browser, page,
                "(() => { const b = document.querySelector(" + Js(selector) +
                    "); if (!b) return false; b.click(); return true; })()") == true;
  }

  // The text of the first element that matches selector ("" when none).
  std::string Text(e2e::DevToolsBrowser& browser, const std::string& page,
                   const std::string& selector) {
    auto v = Eval(browser, page,
                  "(() => { const n = document.querySelector(" + Js(selector) +
                      "); return n ? n.textContent : ''; })()");
    return v.is_string() ? v.get<std::string>() : "";
  }

  // Waits until the element that matches selector shows text.
  bool WaitText(e2e::DevToolsBrowser& browser, const std::string& page, const std::string& selector,
                const std::string& text) {
    const bool ok =
        browser.WaitFor(page, "(() => { const n = document.querySelector(" + Js(selector) +
                                  "); return !!n && n.textContent === " + Js(text) + "; })()");
    EXPECT_TRUE(ok) << browser.error();
    return ok;
  }

  // Waits until a visible refusal of the page shows text.
  bool WaitNotice(e2e::DevToolsBrowser& browser, const std::string& page, const std::string& text) {
    const bool ok =
        browser.WaitFor(page,
                        "[...document.querySelectorAll('.notice-bad')].some((n) => !n.hidden && "
                        "n.textContent === " +
                            Js(text) + ")");
    EXPECT_TRUE(ok) << browser.error();
    return ok;
  }

  // The whole text the page shows.
  std::string PageText(e2e::DevToolsBrowser& browser, const std::string& page) {
    auto v = Eval(browser, page, "document.body.innerText");
    return v.is_string() ? v.get<std::string>() : "";
  }

  // Reloads the page (the session cookie stays) and waits until it drew.
  bool Reload(e2e::DevToolsBrowser& browser, const std::string& page) {
    Eval(browser, page, "window.beforeReload = true; location.reload(); true");
    const bool loaded =
        browser.WaitFor(page, "!window.beforeReload && document.readyState === 'complete'");
    EXPECT_TRUE(loaded) << browser.error();
    return loaded && WaitDrawn(browser, page);
  }

  // Unlocks through the unlock form with the right password. The account's
  // back-off answers "请稍后再试" for a second after a wrong password, so
  // the form is sent again until the workbench opens.
  bool UnlockThroughTheForm(e2e::DevToolsBrowser& browser, const std::string& page) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      // The refusal of the previous attempt leaves, so that only this
      // attempt's answer counts.
      Eval(browser, page,
           "document.querySelectorAll('.account-unlock .notice-bad').forEach((n) => "
           "{ n.textContent = ''; n.hidden = true; }); true");
      if (!Submit(browser, page, ".account-unlock", {{"password", kPassword}})) return false;
      const bool answered = browser.WaitFor(
          page,
          "document.querySelector('.panel-title').textContent === 'QuillBox 工作台' || "
          "[...document.querySelectorAll('.account-unlock .notice-bad')].some((n) => !n.hidden "
          "&& n.textContent === '请稍后再试')");
      if (!answered) return false;
      if (Text(browser, page, ".panel-title") == "QuillBox 工作台") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }
};

TEST_F(AccountPageTest, CreateShowsTheKeyOnceThenReloadLockAndUnlock) {
  e2e::DevToolsBrowser browser;
  const std::string page = OpenWorkbench(browser);
  ASSERT_NE(page, "");
  // A fresh configuration: the create form, and nothing of the workbench.
  EXPECT_EQ(Text(browser, page, ".panel-title"), "创建工作台账户");
  EXPECT_EQ(Eval(browser, page, "!!document.querySelector('.status-list')"), false);

  // A mismatching confirmation is refused with the service's words.
  ASSERT_TRUE(Submit(browser, page, ".account-create",
                     {{"username", " ada "}, {"password", kPassword}, {"confirm_password", "x"}}));
  ASSERT_TRUE(WaitNotice(browser, page, "两次密码不一致"));
  EXPECT_EQ(ConfigJSON("account.json"), nullptr);

  ASSERT_TRUE(
      Submit(browser, page, ".account-create",
             {{"username", " ada "}, {"password", kPassword}, {"confirm_password", kPassword}}));
  ASSERT_TRUE(browser.WaitFor(page, "!!document.querySelector('.recovery-key')"))
      << browser.error();
  const std::string key = Text(browser, page, ".recovery-key");
  EXPECT_TRUE(std::regex_match(key, std::regex("([0-9A-F]{8}-){7}[0-9A-F]{8}"))) << key;
  EXPECT_EQ(Text(browser, page, ".recovery-saved"), "我已保存");
  EXPECT_EQ(Text(browser, page, ".recovery-copy"), "复制");
  // The key is in no file of the configuration folder, and the workbench
  // waits until the user has saved it.
  std::string compact = key;
  std::erase(compact, '-');
  for (const auto& f : std::filesystem::recursive_directory_iterator(serve_.config_dir())) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_FALSE(Contains(bytes.str(), key) || Contains(bytes.str(), compact)) << f.path();
  }
  EXPECT_EQ(Eval(browser, page, "!!document.querySelector('.status-list')"), false);

  ASSERT_TRUE(Click(browser, page, ".recovery-saved"));
  ASSERT_TRUE(WaitText(browser, page, ".panel-title", "QuillBox 工作台"));
  ASSERT_TRUE(browser.WaitFor(page, "!!document.querySelector('.vault-panel')")) << browser.error();
  EXPECT_FALSE(Contains(PageText(browser, page), key));
  EXPECT_EQ(Eval(browser, page, "document.querySelector('.account-panel .field-username').value"),
            "ada");

  // A reload shows the workbench (the account stays open), and no key; the
  // account and the vault are in the Accounts section.
  ASSERT_TRUE(Reload(browser, page));
  EXPECT_EQ(Text(browser, page, ".panel-title"), "QuillBox 工作台");
  ASSERT_TRUE(Click(browser, page, ".workbench-nav-item[data-section=\"accounts\"]"));
  ASSERT_TRUE(browser.WaitFor(page, "!!document.querySelector('.vault-panel')")) << browser.error();
  EXPECT_TRUE(Contains(PageText(browser, page), "账户")) << PageText(browser, page);
  EXPECT_TRUE(Contains(PageText(browser, page), "密码保险箱"));
  EXPECT_FALSE(Contains(PageText(browser, page), key));
  EXPECT_EQ(Eval(browser, page, "!!document.querySelector('.recovery-key')"), false);

  // 锁定 shows the unlock form.
  ASSERT_TRUE(Click(browser, page, ".account-lock"));
  ASSERT_TRUE(browser.WaitFor(page, "!!document.querySelector('.account-unlock')"))
      << browser.error();
  EXPECT_EQ(Text(browser, page, ".panel-title"), "工作台已锁定");
  EXPECT_EQ(Text(browser, page, ".account-to-reset"), "使用恢复密钥重设密码");

  // A wrong password shows the service's refusal; the right one opens.
  ASSERT_TRUE(Submit(browser, page, ".account-unlock", {{"password", "not the password"}}));
  ASSERT_TRUE(WaitNotice(browser, page, "密码不正确"));
  EXPECT_EQ(Eval(browser, page, "document.querySelector('.account-unlock .field-password').value"),
            "");
  ASSERT_TRUE(UnlockThroughTheForm(browser, page));
  EXPECT_TRUE(browser.WaitFor(page, "!!document.querySelector('.vault-panel')")) << browser.error();
}

TEST_F(AccountPageTest, VaultEntryAddedRevealedAndDeletedThenA423Locks) {
  // The account is made over HTTP by a session of its own; the page finds
  // the workbench open.
  const std::string cookie = serve_.SessionCookie();
  ASSERT_NE(cookie, "");
  auto made = serve_.PostJSON(
      "/api/account/create",
      nlohmann::json{{"username", "ada"}, {"password", kPassword}, {"confirm_password", kPassword}}
          .dump(),
      cookie);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;

  e2e::DevToolsBrowser browser;
  const std::string page = OpenWorkbench(browser);
  ASSERT_NE(page, "");
  ASSERT_EQ(Text(browser, page, ".panel-title"), "QuillBox 工作台");
  ASSERT_TRUE(browser.WaitFor(page, "!!document.querySelector('.vault-empty')")) << browser.error();

  const std::string secret = "s3cret-Pa55word";
  ASSERT_TRUE(Click(browser, page, ".vault-add"));
  ASSERT_TRUE(Submit(browser, page, ".vault-form",
                     {{"origin", "HTTPS://Example.COM:443/login?x=1"},
                      {"username", "ada@example.com"},
                      {"password", secret}}));
  ASSERT_TRUE(WaitText(browser, page, ".vault-origin", "https://example.com"));
  EXPECT_EQ(Text(browser, page, ".vault-username"), "ada@example.com");
  EXPECT_EQ(Eval(browser, page,
                 "/^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$/.test("
                 "document.querySelector('.vault-updated').textContent)"),
            true)
      << Text(browser, page, ".vault-updated");
  // The list never carries the password.
  EXPECT_FALSE(Contains(PageText(browser, page), secret));

  // 显示密码 asks for the account password, then shows the stored one.
  EXPECT_EQ(Text(browser, page, ".vault-reveal"), "显示密码");
  ASSERT_TRUE(Click(browser, page, ".vault-reveal"));
  ASSERT_TRUE(Submit(browser, page, ".vault-reveal-form", {{"account_password", kPassword}}));
  ASSERT_TRUE(WaitText(browser, page, ".vault-password", secret));

  // Delete asks once more on the same button.
  ASSERT_TRUE(Click(browser, page, ".vault-delete"));
  EXPECT_EQ(Text(browser, page, ".vault-delete"), "确认删除");
  ASSERT_TRUE(Click(browser, page, ".vault-delete"));
  ASSERT_TRUE(browser.WaitFor(page,
                              "!!document.querySelector('.vault-empty') && "
                              "!document.querySelector('.vault-entry')"))
      << browser.error();
  auto listed =
      serve_.Send({.method = "GET", .target = "/api/vault", .headers = {{"Cookie", cookie}}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(nlohmann::json::parse(listed->body, nullptr, false).value("entries", nlohmann::json()),
            nlohmann::json::array())
      << listed->body;

  // Locked from elsewhere: the page's next request meets 423 and the page
  // goes back to its lock screen.
  auto locked = serve_.PostJSON("/api/account/lock", "{}", cookie);
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->status, 200) << locked->body;
  ASSERT_TRUE(Click(browser, page, ".vault-add"));
  ASSERT_TRUE(Submit(browser, page, ".vault-form",
                     {{"origin", "https://example.org"}, {"username", "bob"}, {"password", "pw"}}));
  ASSERT_TRUE(browser.WaitFor(page, "!!document.querySelector('.account-unlock')"))
      << browser.error();
  EXPECT_EQ(Text(browser, page, ".panel-title"), "工作台已锁定");
}

TEST_F(AccountPageTest, ClaudeAccountsPanelChangesReachTheFile) {
  const std::string cookie = serve_.SessionCookie();
  ASSERT_NE(cookie, "");
  auto made = serve_.PostJSON(
      "/api/account/create",
      nlohmann::json{{"username", "ada"}, {"password", kPassword}, {"confirm_password", kPassword}}
          .dump(),
      cookie);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  // Two accounts; the first one's label would run script if it were markup.
  const std::string hostile = "<img src=x onerror=\"window.pwned = 1\">";
  const std::string file = serve_.config_dir() + "/claude-accounts.json";
  {
    std::ofstream out(file);
    out << nlohmann::json{
        {"accounts",
         {{{"id", std::string(24, 'a')}, {"number", 1}, {"name", "first"}, {"label", hostile},
           {"source", "managed"}, {"enabled", true}, {"status", "ready"}, {"email", "a@x.io"}},
          {{"id", std::string(24, 'b')}, {"number", 2}, {"name", "second"}, {"label", "Draft"},
           {"source", "managed"}}}}}.dump();
  }
  ::chmod(file.c_str(), 0600);
  auto registry = [&] { return ConfigJSON("claude-accounts.json"); };

  e2e::DevToolsBrowser browser;
  const std::string page = OpenWorkbench(browser);
  ASSERT_NE(page, "");
  ASSERT_TRUE(browser.WaitFor(page, "document.querySelectorAll('.claude-account').length === 2"))
      << browser.error();
  EXPECT_EQ(Text(browser, page, ".claude-label"), hostile);
  EXPECT_EQ(Eval(browser, page, "document.querySelectorAll('.claude-panel img').length"), 0);
  EXPECT_EQ(Eval(browser, page, "window.pwned === undefined"), true);

  // A rename through the edit form.
  ASSERT_TRUE(Click(browser, page, ".claude-edit"));
  ASSERT_TRUE(Submit(browser, page, ".claude-edit-form", {{"name", "renamed"}}));
  ASSERT_TRUE(WaitText(browser, page, ".claude-name", "renamed"));
  EXPECT_EQ(registry()["accounts"][0]["name"], "renamed");

  // A name that another account holds: the service's 409 text as it came.
  ASSERT_TRUE(Click(browser, page, ".claude-edit"));
  ASSERT_TRUE(Submit(browser, page, ".claude-edit-form", {{"name", "SECOND"}}));
  ASSERT_TRUE(WaitNotice(browser, page, "该账号命令名已被使用，请选择其他名称"));
  EXPECT_EQ(registry()["accounts"][0]["name"], "renamed");
  ASSERT_TRUE(Click(browser, page, ".claude-edit-cancel"));

  // The switch takes the account out of scheduling.
  ASSERT_TRUE(Click(browser, page, ".claude-enabled-box"));
  ASSERT_TRUE(browser.WaitFor(page, "!document.querySelector('.claude-enabled-box').checked"))
      << browser.error();
  ASSERT_TRUE(browser.WaitFor(page, "!document.querySelector('.claude-enabled-box').disabled"));
  EXPECT_EQ(registry()["accounts"][0]["enabled"], false);

  // Delete asks once more on the same button.
  ASSERT_EQ(Eval(browser, page,
                 "(() => { const b = document.querySelectorAll('.claude-delete')[1]; b.click(); "
                 "return b.textContent; })()"),
            "确认删除");
  ASSERT_EQ(Eval(browser, page, "document.querySelectorAll('.claude-delete')[1].click(); true"),
            true);
  ASSERT_TRUE(browser.WaitFor(page, "document.querySelectorAll('.claude-account').length === 1"))
      << browser.error();
  EXPECT_EQ(registry()["accounts"].size(), 1u);
}

}  // namespace
}  // namespace tolv
