// The terminals panel of the workbench page in a real browser: headless
// Chromium, driven over the DevTools protocol, opens the launch URL of
// tolv-fullmode-harness with the real workbench account, the service's own
// terminal table and the stand-in guest. A terminal of the panel is
// xterm.js on a real `ssh -tt` into the guest: the test types into it as a
// person would (key events), reads its screen back through xterm.js's
// selection, reloads the page, locks and unlocks the workbench, stalls the
// page until the service drops its stream, and ends and closes the
// terminal. Every wait is a generous bound, not a measure of
// speed.
//
// A picture of each step is kept under test-artifacts/terminals-page/ in
// the build folder.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/devtools_browser.h"
#include "tests/fixtures/page_actions.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/shell_page_helpers.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using e2e::ProcessesNaming;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kTerminalsPagePassword[] = "terminals page 8";

using e2e::Js;

class TerminalsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest's files need root";
    if (::access(e2e::kChromiumPath, X_OK) != 0) {
      GTEST_SKIP() << e2e::kChromiumPath << " is not installed (scripts/install-deps installs it)";
    }
    ASSERT_EQ(h_.Prepare(), "");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_.config_dir()));
    const std::string home = h_.root() + "/guest-home";
    ASSERT_TRUE(std::filesystem::create_directories(home));
    ASSERT_FALSE(platform::WritePrivateFile(h_.config_dir() + "/standin-guest.json",
                                            json{{"home", home}}.dump()));
    ASSERT_FALSE(platform::WritePrivateFile(h_.config_dir() + "/harness.json", HarnessConfig().dump()));
    ASSERT_NO_FATAL_FAILURE(PrepareConfig());
    ASSERT_EQ(h_.Start({"serve"}), "");
    cookie_ = h_.SessionCookie();
    ASSERT_NE(cookie_, "");
    auto r = h_.PostJSON("/api/account/create",
                         json{{"username", "tester"},
                              {"password", kTerminalsPagePassword},
                              {"confirm_password", kTerminalsPagePassword}}
                             .dump(),
                         cookie_);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
    r = h_.PostJSON("/api/start", "{}", cookie_);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
    ASSERT_TRUE(Eventually([&] {
      auto s = h_.GetAs("/api/status", cookie_);
      json j = s ? json::parse(s->body, nullptr, false) : json();
      return j.is_object() && j.value("ready", false) && !j["job"].value("running", true);
    }));

    const std::string url = h_.LaunchURL();
    ASSERT_FALSE(url.empty());
    const std::string profile = h_.root() + "/chromium";
    ASSERT_EQ(browser_.Start(url, profile, profile + ".log",
                             e2e::BrowserEnv(h_.root(), profile)),
              "");
    page_ = browser_.AttachToPage();
    ASSERT_NE(page_, "") << browser_.error();
    ASSERT_TRUE(PageReady());
  }
  // The harness's configuration, and what a test adds to the configuration
  // folder before the service starts.
  virtual json HarnessConfig() { return {{"account", "real"}, {"terminals", "real"}}; }
  virtual void PrepareConfig() {}

  void TearDown() override {
    browser_.Stop();
    h_.Stop();
    for (int pid : ProcessesNaming(h_.config_dir() + "/state/vuvu")) ::kill(pid, SIGKILL);
  }

  // The page has drawn the open workbench with its terminals panel.
  bool PageReady() {
    return Wait("location.pathname === '/' && document.readyState === 'complete'") &&
           Wait("import('/assets/workbench.js').then((m) => m.ready).then(() => true)") &&
           Eval(std::string(testing::kShellPageHelpers) + "; true") == true &&
           Wait("!!document.querySelector('.terminals-panel .terminals-create')") && ShowTerminals();
  }
  // The workbench shows one section at a time: the terminals' is chosen in
  // the navigation (and then kept in the address across reloads).
  bool ShowTerminals() {
    Eval("document.querySelector('.workbench-nav-item[data-section=\"terminals\"]').click(); true");
    return Wait("!document.querySelector('.workbench-section-terminals').hidden");
  }

  json Eval(const std::string& script) {
    auto v = browser_.Evaluate(page_, script);
    EXPECT_TRUE(v.has_value()) << browser_.error();
    return v ? *v : json();
  }
  bool Wait(const std::string& script, std::chrono::seconds limit = 60s) {
    const bool ok = browser_.WaitFor(page_, script, limit);
    EXPECT_TRUE(ok) << browser_.error() << "\n" << Eval("document.body.innerText");
    return ok;
  }
  bool WaitShows(const std::string& text) { return Wait("__t.shows(" + Js(text) + ")"); }
  void Click(const std::string& label) { EXPECT_EQ(Eval("__t.click(" + Js(label) + ")"), true); }
  std::string Screen() {
    json v = Eval(e2e::kVisibleTerminalScreen);
    return v.is_string() ? v.get<std::string>() : "";
  }
  bool WaitScreen(const std::string& text) {
    const bool ok = Wait("(" + std::string(e2e::kVisibleTerminalScreen) + ").includes(" + Js(text) + ")");
    EXPECT_TRUE(ok) << "screen:\n" << Screen();
    return ok;
  }
  // Types text into the focused element with key events, as a keyboard
  // does; "\r" is the Enter key.
  void Type(const std::string& text) { ASSERT_NO_FATAL_FAILURE(e2e::PressKeys(browser_, page_, text)); }
  // Focuses the visible terminal, as a click into it would.
  void FocusTerminal() {
    ASSERT_TRUE(Wait("[...document.querySelectorAll('.terminal-view')].some((v) => !v.hidden &&"
                     " v.xtermTerminal)"));
    EXPECT_EQ(Eval("(() => { const v = [...document.querySelectorAll('.terminal-view')]"
                   ".find((x) => !x.hidden); if (!v) return false; v.xtermTerminal.focus();"
                   " return true; })()"),
              true);
  }
  json Terminals() {
    auto r = h_.GetAs("/api/terminals", cookie_);
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  // The projects of the configuration: one group "演示" of one new folder,
  // work/A under the harness's root.
  void WriteOneProject(std::string& folder) {
    folder = h_.root() + "/work/A";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    ASSERT_FALSE(platform::WritePrivateFile(
        h_.config_dir() + "/projects.json",
        json{{"paths", {folder}},
             {"groups", {{{"workspace", folder}, {"name", "演示"}, {"folders", {folder}}}}}}
            .dump()));
  }

  void Snapshot(const std::string& name) { e2e::SavePageSnapshot(browser_, page_, "terminals-page", name); }

  e2e::ServeHarness h_{TOLV_FULLMODE_HARNESS_PATH};
  e2e::DevToolsBrowser browser_;
  std::string page_;
  std::string cookie_;
};

TEST_F(TerminalsPageTest, AShellTerminalOnThePage) {
  ASSERT_TRUE(WaitShows("还没有打开的终端"));
  // Claude Code offers the automatic choice and the registry's accounts.
  EXPECT_EQ(Eval("(() => { const k = document.querySelector('.terminals-panel .field-kind');"
                 " k.value = 'claude'; k.dispatchEvent(new Event('change')); return true; })()"),
            true);
  ASSERT_TRUE(Wait("!document.querySelector('.terminals-account').hidden && "
                   "[...document.querySelectorAll('.field-claude_account_id option')]"
                   ".some((o) => o.value === '' && o.textContent === '自动选择')"));
  EXPECT_EQ(Eval("(() => { const k = document.querySelector('.terminals-panel .field-kind');"
                 " k.value = 'shell'; k.dispatchEvent(new Event('change'));"
                 " return document.querySelector('.terminals-account').hidden; })()"),
            true);

  // A new shell terminal gets a tab and the keyboard; what the guest's
  // shell prints comes back on the screen.
  Click("新建终端");
  ASSERT_TRUE(Wait("document.querySelectorAll('.terminal-tab').length === 1 && "
                   "[...document.querySelectorAll('.terminal-view')].some((v) => !v.hidden && "
                   "v.xtermTerminal)"));
  json list = Terminals();
  ASSERT_EQ(list.size(), 1u) << list;
  const std::string id = list[0]["id"];
  EXPECT_EQ(Eval("document.querySelector('.terminal-tab').dataset.terminalId"), id);
  EXPECT_EQ(Eval("document.querySelector('.terminal-tab-title').textContent"), "终端");
  FocusTerminal();
  Type("echo PAGE-$((6*7))\r");
  ASSERT_TRUE(WaitScreen("PAGE-42"));
  // The guest's terminal echoes what was typed and starts each output line
  // at the left edge (the usual modes of an interactive terminal), and
  // knows itself as an xterm.
  const std::string screen = Screen();
  EXPECT_NE(screen.find("echo PAGE-$((6*7))"), std::string::npos) << screen;
  const size_t mark = screen.find("\nPAGE-42\n");
  ASSERT_NE(mark, std::string::npos) << screen;
  EXPECT_NE(screen[mark + 9], ' ') << screen;
  EXPECT_EQ(Eval("document.querySelector('.terminal-view').dataset.stream"), "open");
  Type("echo T=$TERM\r");
  ASSERT_TRUE(WaitScreen("T=xterm-256color"));

  // The guest's terminal has the size the fit add-on gave xterm.js.
  json size = Eval("(() => { const v = [...document.querySelectorAll('.terminal-view')]"
                   ".find((x) => !x.hidden); return [v.xtermTerminal.rows, v.xtermTerminal.cols]; })()");
  ASSERT_TRUE(size.is_array() && size.size() == 2u) << size;
  EXPECT_GT(size[0].get<int>(), 5);
  EXPECT_GT(size[1].get<int>(), 20);
  Type("stty size\r");
  ASSERT_TRUE(WaitScreen(std::to_string(size[0].get<int>()) + " " +
                         std::to_string(size[1].get<int>())));

  // Multi-byte output arrives whole: é, 中 and 😀 printed by the guest.
  Type("printf 'U8:\\303\\251\\344\\270\\255\\360\\237\\230\\200:END\\n'\r");
  ASSERT_TRUE(WaitScreen("U8:é中"));
  EXPECT_NE(Screen().find("\xF0\x9F\x98\x80"), std::string::npos) << Screen();
  Snapshot("01-shell");

  // A paste of 1,200,000 characters (more than one message may hold, so
  // several pieces on the stream) reaches
  // the guest whole and in order: its digest there is the page's own.
  // (Pasted once the command runs: at the prompt the shell asks for
  // bracketed pastes, which xterm.js then marks as such.)
  Type("stty raw -echo; echo PASTE-READ''Y; head -c 1200000 | sha256sum; stty sane\r");
  ASSERT_TRUE(WaitScreen("PASTE-READY"));
  json digest = Eval(R"js((async () => {
    let text = '';
    for (let i = 0; text.length < 1200000; i++) text += 'paste-' + i + ';';
    text = text.slice(0, 1200000);
    const view = [...document.querySelectorAll('.terminal-view')].find((v) => !v.hidden);
    const area = view.querySelector('textarea');
    const data = new DataTransfer();
    data.setData('text/plain', text);
    area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    const sum = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
    return [...new Uint8Array(sum)].map((b) => b.toString(16).padStart(2, '0')).join('');
  })())js");
  ASSERT_TRUE(digest.is_string() && digest.get<std::string>().size() == 64u) << digest;
  ASSERT_TRUE(WaitScreen(digest.get<std::string>()));

  // A reload draws the same terminal again from its replay.
  Eval("window.beforeReload = true; location.reload(); true");
  ASSERT_TRUE(Wait("!window.beforeReload && document.readyState === 'complete'"));
  ASSERT_TRUE(PageReady());
  ASSERT_TRUE(Wait("document.querySelectorAll('.terminal-tab').length === 1"));
  ASSERT_TRUE(WaitScreen("PAGE-42"));

  // Locking ends the stream and shows the lock screen; after the unlock
  // the panel is back with the replay, and typing works again.
  Click("锁定");
  ASSERT_TRUE(WaitShows("工作台已锁定"));
  EXPECT_EQ(Eval("!!document.querySelector('.terminals-panel')"), false);
  ASSERT_TRUE(Eval("__t.type('.account-unlock .field-password', " + Js(kTerminalsPagePassword) +
                   ")") == true);
  Click("解锁");
  ASSERT_TRUE(PageReady());
  ASSERT_TRUE(WaitScreen("PAGE-42"));
  FocusTerminal();
  Type("echo AGAIN-$((7*6))\r");
  ASSERT_TRUE(WaitScreen("AGAIN-42"));

  // The shell's end shows in the tab and the view until the terminal is
  // closed; closing it removes it from the service too.
  Type("exit\r");
  ASSERT_TRUE(WaitShows("已结束（退出码 0）"));
  EXPECT_EQ(Eval("document.querySelector('.terminal-tab-title').textContent"), "终端（已结束）");
  EXPECT_TRUE(Eventually([&] {
    json l = Terminals();
    return l.is_array() && l.size() == 1u && l[0].value("closed", false);
  }));
  Snapshot("02-ended");
  // After a reload the ended terminal still shows its last screen and its
  // end.
  Eval("window.beforeReload = true; location.reload(); true");
  ASSERT_TRUE(Wait("!window.beforeReload && document.readyState === 'complete'"));
  ASSERT_TRUE(PageReady());
  ASSERT_TRUE(WaitShows("已结束（退出码 0）"));
  ASSERT_TRUE(WaitScreen("AGAIN-42"));
  EXPECT_EQ(Eval("document.querySelector('.terminal-view').dataset.stream"), "ended");
  Click("关闭终端");
  ASSERT_TRUE(Wait("document.querySelectorAll('.terminal-tab').length === 0"));
  ASSERT_TRUE(WaitShows("还没有打开的终端"));
  EXPECT_EQ(Terminals(), json::array());
}

// A terminal that the page did not open (another page, the API) shows up
// in the panel within one listing; a stream the service drops is opened
// again; a removal elsewhere takes the tab away.
TEST_F(TerminalsPageTest, ATerminalOpenedElsewhere) {
  auto r = h_.PostJSON("/api/terminals", json{{"kind", "shell"}}.dump(), cookie_);
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  const std::string id = json::parse(r->body)["id"];
  ASSERT_TRUE(Wait("[...document.querySelectorAll('.terminal-tab')].some((t) => "
                   "t.dataset.terminalId === " + Js(id) + ")"));
  FocusTerminal();
  Type("echo FIRST-$((2*21))\r");
  ASSERT_TRUE(WaitScreen("FIRST-42"));
  // A page that stops taking output (its script paused, as a busy or
  // suspended tab is) while the terminal prints a lot falls behind and is
  // dropped by the service; once running again it opens the stream anew,
  // and the replay draws the newest screen.
  EXPECT_EQ(Eval("(() => { const v = document.querySelector('.terminal-view');"
                 " window.__streamClosed = false; new MutationObserver(() => {"
                 " if (v.dataset.stream === 'closed') window.__streamClosed = true; })"
                 ".observe(v, { attributes: true }); return true; })()"),
            true);
  ASSERT_TRUE(browser_.Call("Debugger.enable", json::object(), page_)) << browser_.error();
  Type("sleep 1; head -c 20000000 /dev/zero | tr '\\0' z; echo; echo DROP''PED-DONE\r");
  ASSERT_TRUE(browser_.Call("Debugger.pause", json::object(), page_)) << browser_.error();
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(browser_.Call("Debugger.resume", json::object(), page_)) << browser_.error();
  ASSERT_TRUE(browser_.Call("Debugger.disable", json::object(), page_)) << browser_.error();
  ASSERT_TRUE(WaitScreen("DROPPED-DONE"));
  EXPECT_EQ(Eval("window.__streamClosed === true"), true);
  ASSERT_TRUE(Wait("document.querySelector('.terminal-view').dataset.stream === 'open'"));
  FocusTerminal();
  Type("echo BACK-$((40+2))\r");
  ASSERT_TRUE(WaitScreen("BACK-42"));

  // Its removal elsewhere takes its tab away.
  e2e::Request del;
  del.method = "DELETE";
  del.target = "/api/terminals/" + id;
  auto control = h_.ReadControl();
  ASSERT_TRUE(control);
  del.headers = {{"Origin", control->origin}, {"Cookie", cookie_}};
  auto gone = h_.Send(del);
  ASSERT_TRUE(gone && gone->status == 200);
  ASSERT_TRUE(Wait("document.querySelectorAll('.terminal-tab').length === 0"));
  ASSERT_TRUE(WaitShows("还没有打开的终端"));
}

// A Claude terminal opened in a project from the page carries its own
// conversation, whose tab offers the account hand-over dialog; the policy
// chosen there is the conversation's.
class TerminalsConversationPageTest : public TerminalsPageTest {
 protected:
  json HarnessConfig() override {
    return {{"account", "real"}, {"terminals", "real"}, {"projects", "real"}};
  }
  void PrepareConfig() override {
    ASSERT_NO_FATAL_FAILURE(WriteOneProject(folder_));
  }
  std::string folder_;
};

TEST_F(TerminalsConversationPageTest, AClaudeTerminalInAProjectOffersItsHandOver) {
  // The project is offered; Claude Code in it is created from the toolbar.
  ASSERT_TRUE(Wait("[...document.querySelectorAll('.field-workspace option')].some((o) => o.value === " +
                   Js(folder_) + ")"));
  EXPECT_EQ(Eval("(() => { const k = document.querySelector('.terminals-panel .field-kind');"
                 " k.value = 'claude'; k.dispatchEvent(new Event('change'));"
                 " const w = document.querySelector('.field-workspace'); w.value = " + Js(folder_) + ";"
                 " w.dispatchEvent(new Event('change'));"
                 " const h = document.querySelector('.field-auto_handoff'); h.value = 'false';"
                 " return !document.querySelector('.terminals-auto-handoff').hidden; })()"),
            true);
  Click("新建终端");
  ASSERT_TRUE(Wait("document.querySelectorAll('.terminal-tab .terminal-handover').length === 1"));
  json list = Terminals();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  const std::string conversation = list[0].value("cli_session_id", "");
  ASSERT_EQ(conversation.size(), 36u) << list.dump();
  const std::string record = h_.config_dir() + "/mobile-cli-sessions/" + conversation + ".json";
  auto stored = [&] {
    std::ifstream in(record);
    return json::parse(in, nullptr, false);
  };
  EXPECT_EQ(stored().value("switch_policy", ""), "wait") << stored().dump();
  EXPECT_EQ(stored().value("workspace", ""), folder_);

  // The dialog shows the conversation's policy; without an account of its
  // own the conversation cannot be handed over, and the policy can still
  // be chosen.
  Click("账号接续");
  ASSERT_TRUE(Wait("(() => { const d = document.querySelector('.handover-dialog');"
                   " return !!d && d.dataset.conversation === " + Js(conversation) + " &&"
                   " d.querySelector('.field-policy').value === 'wait' &&"
                   " !d.querySelector('.handover-unsupported').hidden; })()"));
  ASSERT_TRUE(WaitShows("此会话不支持账号接续"));
  Snapshot("hand-over-dialog");
  EXPECT_EQ(Eval("(() => { const p = document.querySelector('.handover-dialog .field-policy');"
                 " p.value = 'allow'; p.dispatchEvent(new Event('change')); return true; })()"),
            true);
  Click("保存授权");
  ASSERT_TRUE(Eventually([&] { return stored().value("switch_policy", "") == "allow"; }))
      << stored().dump();
  Click("收起");
  ASSERT_TRUE(Wait("!document.querySelector('.handover-dialog')"));
}

// The stand-in guest's /usr/local with the fake account program, the
// Claude wrapper and fake Claude Code, outside the harness's folders.
class GuestProgramsPageTest : public TerminalsPageTest {
 protected:
  json HarnessConfig() override {
    return {{"account", "real"}, {"terminals", "real"}, {"projects", "real"}};
  }
  void PrepareConfig() override {
    usr_local_ = (std::filesystem::temp_directory_path() /
                  ("tolv-page-usr-local-" + std::to_string(::getpid())))
                     .string();
    const std::filesystem::path local = usr_local_;
    std::filesystem::remove_all(local);
    std::filesystem::create_directories(local / "libexec" / "claude-wrapper");
    std::filesystem::create_directories(local / "bin");
    std::filesystem::copy_file(TOLV_FAKE_CLAUDE_ACCOUNT, local / "libexec" / "claude-account");
    ::chmod((local / "libexec" / "claude-account").c_str(), 0755);
    std::filesystem::copy_file(TOLV_FAKE_CLAUDE, local / "bin" / "claude");
    ::chmod((local / "bin" / "claude").c_str(), 0755);
    home_ = h_.root() + "/guest-home";
    ASSERT_FALSE(platform::WritePrivateFile(h_.config_dir() + "/standin-guest.json",
                                            json{{"home", home_}, {"usr_local", usr_local_}}.dump()));
    ASSERT_NO_FATAL_FAILURE(WriteOneProject(folder_));
  }
  void TearDown() override {
    TerminalsPageTest::TearDown();
    if (!usr_local_.empty()) std::filesystem::remove_all(usr_local_);
  }
  std::string usr_local_;
  std::string home_;
  std::string folder_;
};

TEST_F(GuestProgramsPageTest, ALoginTerminalOffersItsSignInLink) {
  const std::string link = "https://claude.ai/oauth/authorize?code=true&state=page-1";
  std::filesystem::create_directories(home_ + "/.fake-claude-account");
  std::ofstream(home_ + "/.fake-claude-account/script.json")
      << json{{"login", {{"stdout", "Open " + link + " to sign in\r\n"}, {"hold", 120}}}}.dump();
  EXPECT_EQ(Eval("(() => { const k = document.querySelector('.terminals-panel .field-kind');"
                 " k.value = 'claude-login'; k.dispatchEvent(new Event('change')); return true; })()"),
            true);
  Click("新建终端");
  ASSERT_TRUE(Wait("document.querySelectorAll('.terminal-tab .terminal-login-link').length === 1"));
  // The login printed its link in the terminal.
  ASSERT_TRUE(WaitScreen("to sign in"));
  Click("打开登录链接");
  ASSERT_TRUE(Wait("(() => { const a = document.querySelector('.terminals-login-url');"
                   " return !!a && a.href === " + Js(link) + " && a.textContent === " + Js(link) +
                   "; })()"));
  // This harness's guest has no browser controller: the page says why the
  // link did not open there, and the person can open it here.
  EXPECT_EQ(Eval("(() => { const n = document.querySelector('.terminals-notice');"
                 " return !n.hidden && n.classList.contains('notice-bad') && n.textContent.length > 0"
                 " && document.activeElement === n; })()"),
            true)
      << Eval("document.querySelector('.terminals-notice').textContent");
  ASSERT_NO_FATAL_FAILURE(Snapshot("login-link"));
}

// A 1x1 PNG whose text chunk tells where it was taken.
constexpr char kPagePNG[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x00\x00\x00\x00\x3a\x7e\x9b\x55\x00\x00\x00\x1d\x74\x45\x58\x74\x43\x6f\x6d\x6d\x65"
    "\x6e\x74\x00\x74\x61\x6b\x65\x6e\x20\x61\x74\x20\x33\x39\x2e\x39\x4e\x20\x31\x31\x36\x2e\x34"
    "\x45\x87\xfa\xae\xff\x00\x00\x00\x0a\x49\x44\x41\x54\x78\x9c\x63\x68\x00\x00\x00\x82\x00\x81"
    "\x77\xcd\x72\xb6\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

TEST_F(GuestProgramsPageTest, AConversationTakesAPictureAndAMessageFromThePage) {
  auto r = h_.PostJSON("/api/mobile/cli/sessions", json{{"workspace", folder_}}.dump(), cookie_);
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  std::filesystem::create_directories(home_ + "/.fake-claude");
  std::ofstream(home_ + "/.fake-claude/script.json")
      << R"([{"init": true}, {"result": "一张灰色的图"}])";
  EXPECT_EQ(Eval("document.querySelector('.workbench-nav-item[data-section=\"conversations\"]')"
                 ".click(); true"),
            true);
  ASSERT_TRUE(Wait("!!document.querySelector('.conversations-compose')"));
  Eval("document.querySelector('.conversations-compose summary').click(); true");
  ASSERT_TRUE(Wait("document.querySelector('.conversations-compose').open"));
  // The picker's choice, as a person's pick of a file gives it.
  std::string bytes;
  const std::string png(kPagePNG, sizeof kPagePNG - 1);
  for (unsigned char c : png) bytes += std::to_string(c) + ",";
  EXPECT_EQ(Eval("(() => { const i = document.querySelector('.conversations-attach-input');"
                 " const dt = new DataTransfer(); dt.items.add(new File([new Uint8Array([" + bytes +
                 "])], 'photo.png', { type: 'image/png' })); i.files = dt.files;"
                 " i.dispatchEvent(new Event('change')); return true; })()"),
            true);
  ASSERT_TRUE(WaitShows("已附加：photo.png"));
  const std::string saved = folder_ + "/.tolv-media/photo.png";
  std::ifstream in(saved, std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.find("39.9N"), std::string::npos);

  EXPECT_EQ(Eval("(() => { const t = document.querySelector('.conversations-message'); t.focus();"
                 " return document.activeElement === t; })()"),
            true);
  Type("what is in it");
  Click("发送");
  ASSERT_TRUE(WaitShows("Claude Code 已回答"));
  ASSERT_TRUE(WaitShows("一张灰色的图"));
  EXPECT_EQ(Eval("document.querySelector('.conversations-attached').hidden"), true);
  std::ifstream log(home_ + "/.fake-claude/stdin.log");
  const std::string sent((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(sent.find("- " + saved), std::string::npos) << sent;
  ASSERT_NO_FATAL_FAILURE(Snapshot("conversation-attachment"));
}

}  // namespace
}  // namespace tolv
