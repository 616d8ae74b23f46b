// The workbench page in a real browser: headless Chromium opens the launch
// URL of a running `tolv-client serve`, the page's script redeems the ticket,
// asks the service and fills #root; the DOM after the script ran is checked.
// Tests that act on the page (choose in a select, reload, make it fail)
// drive the browser over the DevTools protocol. A screenshot of the page is
// left in the build directory for people.
//
// No test presses "检查更新": the update check would reach the real release
// source.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/devtools_browser.h"
#include "tests/fixtures/serve_harness.h"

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
    cmd.env = {"HOME=" + serve_.root() + "/home", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
               "XDG_CONFIG_HOME=" + profile + "-config", "XDG_CACHE_HOME=" + profile + "-cache"};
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
    return {"HOME=" + serve_.root() + "/home", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
            "XDG_CONFIG_HOME=" + profile + "-config", "XDG_CACHE_HOME=" + profile + "-cache"};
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

  e2e::ServeHarness serve_{TOLV_CLIENT_PATH};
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

}  // namespace
}  // namespace tolv
