// The full-mode workbench page walked as a new user walks it, in headless
// Chromium against tolv-fullmode-harness with the real workbench account,
// the real terminals, the real proxy and network areas over the fake proxy
// core and the fake gate controller, and the stand-in guest. The test only
// clicks and types (key events and text input into focused fields) and
// checks what the page shows at each step: the account is created, the
// first-run guide leads to the network section, a proxy source is added
// from a pasted share link and its node chosen, the environment is started
// from the header and its progress followed to ready, a shell terminal is
// typed into, a project folder is added and a terminal opened in it, the
// safety check opens the network gate, the network is paused and resumed,
// the guest browser's screen is shown, a reload keeps the section, the
// environment's settings are checked and a restore is refused, the guest
// browser's home page and favorites are saved and an extension of a
// browser of this computer is imported into it, the guest's identity and
// the plugin drafts are shown, a host-tool question is answered once and
// then always in the desktop shell's trusted window (a page of `serve
// --desktop-entry` opened with the trusted view's ticket), where a plugin
// from a local market is installed and enabled, a phone is paired through
// a fake relay, and the environment is stopped. No page error
// report reaches the event store on the way, and every section fits
// 1400×900 and 900×700 without horizontal scrolling.
//
// A picture of each step and of each section is kept under
// test-artifacts/workbench-walk/ in the build folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "tests/fixtures/fake_gate/fake_gate.h"
#include "tests/fixtures/fake_relay/fake_relay.h"
#include "tests/fixtures/fullmode_page_test.h"
#include "tests/fixtures/guest_displays.h"
#include "tests/fixtures/host_tools_probe.h"
#include "tests/fixtures/market_source.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/safety_stand.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/service_instance.h"
#include "tests/fixtures/shell_page_helpers.h"
#include "tests/fixtures/test_phone/test_phone.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Js;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kWalkPassword[] = "walk page password 8";
// One pasted share link: a Trojan node on a documentation address.
constexpr char kShareLink[] = "trojan://walk-secret@192.0.2.10:443?security=tls&sni=example.com#walk-node";
// The plugin the local market offers.
constexpr char kWalkMarketPlugin[] =
    R"({"name":"viewer","version":"1.0.0","description":"pages","engines":{"tolv":">=0.2.0"},"kind":"host",)"
    R"("permissions":["files"],"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}]}})";

class WorkbenchWalkTest : public e2e::FullModePageTest {
 protected:
  WorkbenchWalkTest() : FullModePageTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest's files need root";
    for (const char* tool : {e2e::kChromiumPath, "/usr/bin/Xtigervnc", "/usr/bin/xsetroot"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    }
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    // The safety check's stand (the real network and check, the fake core
    // dialling its nodes' destinations), with the real account, terminals
    // and projects, and the guest's home as a folder of the harness.
    ASSERT_FALSE(e2e::PrepareSafetyStand(h_.config_dir()));
    ASSERT_FALSE(e2e::WriteSafetyKnobs(h_.config_dir(), {{"account", "real"},
                                                          {"terminals", "real"},
                                                          {"projects", "real"},
                                                          {"plugins", "real"},
                                                          {"host_tools", "real"},
                                                          {"phone", "real"}}));
    // Host mode on, and the phone relay on loopback.
    auto relay = fakerelay::FakeRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);
    {
      json prefs = json::parse(std::ifstream(Config("workbench.json")), nullptr, false);
      if (!prefs.is_object()) prefs = json::object();
      prefs["host_tools"] = true;
      prefs["mobile_relay"] = relay_->url();
      ASSERT_NO_FATAL_FAILURE(WriteConfig("workbench.json", prefs));
    }
    // A plugin market over HTTPS on loopback.
    ASSERT_EQ(market_.Start(), "");
    const std::string src = h_.root() + "/market-src/viewer";
    e2e::WriteFileMakingDirs(src + "/plugin.json", kWalkMarketPlugin);
    tolv::json::Value entry = market_.Publish(src);
    ASSERT_TRUE(entry.is_object());
    market_.SetIndex(tolv::json::Value::array({entry}));
    // A browser of this computer (in the service's home) with one
    // extension to import.
    for (const std::string& kv : h_.env()) {
      if (!kv.starts_with("HOME=")) continue;
      e2e::WriteFileMakingDirs(kv.substr(5) + "/.config/google-chrome/Default/Extensions/" + std::string(32, 'a') +
                                   "/1.0.0/manifest.json",
                               R"({"name":"Walk Tabs","version":"1.0.0","manifest_version":3})");
    }
    h_.SetEnv("SSL_CERT_FILE", market_.ca_path());
    h_.SetEnv("TOLV_PLUGIN_MARKET_URL", market_.base());
    home_ = h_.root() + "/guest-home";
    ASSERT_TRUE(std::filesystem::create_directories(home_));
    json guest = json::parse(std::ifstream(Config("standin-guest.json")), nullptr, false);
    ASSERT_TRUE(guest.is_object());
    guest["home"] = home_;
    ASSERT_NO_FATAL_FAILURE(WriteConfig("standin-guest.json", guest));
    gate_ = std::make_unique<testing::FakeGate>(e2e::ServiceInstanceDir(h_.config_dir()));
    ASSERT_TRUE(gate_->ok());
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(OpenPage());
    ASSERT_NO_FATAL_FAILURE(Viewport(1400, 900));
    ASSERT_TRUE(Helpers());
  }
  void TearDown() override {
    if (entry_) entry_->Stop();
    FullModePageTest::TearDown();
    gate_.reset();
  }

  // The desktop shell's window on this computer: `serve --desktop-entry`
  // beside the running service (its local controller), switched to this
  // computer's environment, and a second page of the browser opened with
  // the trusted view's launch ticket, as the shell's window opens it. The
  // page's session becomes page_; main_page_ keeps the first one.
  void OpenTrustedWindow() {
    entry_ = std::make_unique<e2e::ServeHarness>(TOLV_FULLMODE_HARNESS_PATH);
    ASSERT_EQ(entry_->Prepare(), "");
    for (const std::string& kv : h_.env()) {
      const size_t eq = kv.find('=');
      entry_->SetEnv(kv.substr(0, eq), kv.substr(eq + 1));
    }
    entry_->SetControlDir(Config("desktop-entry"));
    ASSERT_EQ(entry_->Start({"serve", "--desktop-entry"}), "");
    const std::string cookie = entry_->SessionCookie();
    ASSERT_NE(cookie, "");
    std::string connection;
    ASSERT_NO_FATAL_FAILURE(SwitchToLocal(*entry_, cookie, connection));

    std::string url;
    ASSERT_NO_FATAL_FAILURE(TrustedViewURL(*entry_, url));
    auto target = browser_.Call("Target.createTarget", {{"url", url}});
    ASSERT_TRUE(target) << browser_.error();
    trusted_target_ = target->value("targetId", "");
    auto attached = browser_.Call("Target.attachToTarget", {{"targetId", trusted_target_}, {"flatten", true}});
    ASSERT_TRUE(attached) << browser_.error();
    main_page_ = page_;
    page_ = attached->value("sessionId", "");
    ASSERT_NE(page_, "");
    ASSERT_NO_FATAL_FAILURE(Viewport(viewport_.first, viewport_.second));
    ASSERT_TRUE(Wait("location.pathname === '/' && document.readyState === 'complete'"));
    ASSERT_TRUE(Wait("document.getElementById('root').dataset.workbench === 'ready'"));
    ASSERT_TRUE(Helpers());
  }

  // Closes the trusted window's page (its entry keeps running: an entry
  // that ends locks the workbench); the first page is page_ again, in
  // front (a page behind others draws no frames).
  void CloseTrustedWindow() {
    ASSERT_TRUE(browser_.Call("Target.closeTarget", {{"targetId", trusted_target_}})) << browser_.error();
    page_ = main_page_;
    ASSERT_TRUE(browser_.Call("Page.bringToFront", json::object(), page_)) << browser_.error();
  }
  // The last lines of the service's event log, for a failure message.
  std::string LogTail(size_t lines = 40) {
    std::vector<std::string> all;
    if (!std::filesystem::exists(Config("logs"))) return "";
    for (const auto& e : std::filesystem::recursive_directory_iterator(Config("logs"))) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) all.push_back(line);
    }
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
  }

  bool Helpers() { return Eval(std::string(testing::kShellPageHelpers) + "; true") == true; }
  void Viewport(int width, int height) {
    viewport_ = {width, height};
    if (page_.empty()) return;
    ASSERT_TRUE(browser_.Call("Emulation.setDeviceMetricsOverride",
                              {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}},
                              page_))
        << browser_.error();
  }
  bool WaitShows(const std::string& text, std::chrono::seconds limit = 60s) {
    return Wait("__t.shows(" + Js(text) + ")", limit);
  }
  // Clicks the visible button with this label.
  void Click(const std::string& label) { EXPECT_EQ(Eval("__t.click(" + Js(label) + ")"), true) << label; }
  // Clicks the navigation's entry of a section.
  void Go(const std::string& label) {
    EXPECT_EQ(Eval("(() => { const b = [...document.querySelectorAll('.workbench-nav-item')]"
                   ".find((x) => x.textContent === " + Js(label) + "); if (!b) return false;"
                   " b.click(); return true; })()"),
              true)
        << label;
  }
  // Clicks into the visible field that selector names and types text into it.
  void TypeInto(const std::string& selector, const std::string& text) {
    ASSERT_EQ(Eval("(() => { const n = [...document.querySelectorAll(" + Js(selector) +
                   ")].find(__t.visible); if (!n) return false; n.focus(); n.click(); return true; })()"),
              true)
        << selector;
    ASSERT_TRUE(browser_.Call("Input.insertText", {{"text", text}}, page_)) << browser_.error();
  }
  bool WaitScreen(const std::string& text) {
    return Wait("(" + std::string(e2e::kVisibleTerminalScreen) + ").includes(" + Js(text) + ")", 60s,
                e2e::kVisibleTerminalScreen);
  }
  // The page fits the viewport's width: no horizontal scrolling.
  void ExpectFits(const std::string& where) {
    EXPECT_EQ(Eval("document.documentElement.scrollWidth <= document.documentElement.clientWidth"), true)
        << where << " at " << viewport_.first << "×" << viewport_.second << ": "
        << Eval("document.documentElement.scrollWidth");
  }
  // The messages of the event store's lines from the page's reporter.
  std::string PageErrors() {
    std::string out;
    if (!std::filesystem::exists(Config("logs"))) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Config("logs"))) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        const std::string source = j.value("source", "");
        if (source == "frontend" || source == "react") out += line + "\n";
      }
    }
    return out;
  }
  void Snapshot(const std::string& name) { SnapshotInto("workbench-walk", name); }
  // Loads the page again (its session cookie stays) and waits until the
  // workbench is drawn.
  bool Reload() {
    Eval("window.beforeReload = true; location.reload(); true");
    return Wait("!window.beforeReload && document.readyState === 'complete'") &&
           Wait("document.getElementById('root').dataset.workbench === 'ready'") && Helpers();
  }
  std::string Header() {
    json v = Eval("document.querySelector('.header-environment .status-value').textContent");
    return v.is_string() ? v.get<std::string>() : "";
  }

  std::unique_ptr<testing::FakeGate> gate_;
  std::unique_ptr<fakerelay::FakeRelay> relay_;
  testing::MarketSource market_;
  std::unique_ptr<e2e::ServeHarness> entry_;
  std::string main_page_;
  std::string trusted_target_;
  std::string home_;
  std::pair<int, int> viewport_{1400, 900};
};

TEST_F(WorkbenchWalkTest, ANewUserWalksFromTheAccountToAStartedEnvironmentAndBack) {
  // The account: created through the lock screen, its recovery key saved.
  ASSERT_TRUE(WaitShows("创建工作台账户"));
  TypeInto(".account-create [name=username]", "walker");
  TypeInto(".account-create [name=password]", kWalkPassword);
  TypeInto(".account-create [name=confirm_password]", kWalkPassword);
  Click("创建账户");
  ASSERT_TRUE(Wait("!!document.querySelector('.recovery-saved')"));
  Snapshot("01-recovery-key");
  Click("我已保存");
  ASSERT_TRUE(Wait("document.getElementById('root').dataset.workbench === 'ready'"));

  // The workbench: the header says the environment is down and the network
  // closed; the Environment section says what a start still needs.
  EXPECT_EQ(Header(), "未启动");
  EXPECT_NE(Eval("document.querySelector('.header-network .status-value').textContent"), "已放行");
  ASSERT_TRUE(WaitShows("选择代理节点"));
  EXPECT_EQ(Eval("location.search"), "");
  // It also says whether the guest system is there yet, as the service does.
  {
    json init = json::parse(Get("/api/environment/initialization").body, nullptr, false);
    ASSERT_TRUE(init.is_object());
    EXPECT_TRUE(WaitShows(init.value("prepared", false) ? "客机系统已准备好" : "首次启动会准备客机系统，需要一些时间"));
  }
  Snapshot("02-first-run");

  // The guide leads to the network section, and the address keeps it.
  Click("前往网络与代理");
  ASSERT_TRUE(Wait("location.search === '?section=network' && "
                   "!document.querySelector('.workbench-section-network').hidden"));
  ASSERT_TRUE(WaitShows("还没有代理来源"));
  EXPECT_TRUE(WaitShows("尚未配置"));

  // A source from a pasted share link; its node appears.
  TypeInto(".network-import [name=proxy_content]", kShareLink);
  Click("添加代理来源");
  ASSERT_TRUE(Wait("!!document.querySelector('.network-node .network-node-use')", 120s));
  EXPECT_TRUE(WaitShows("代理来源已导入"));
  EXPECT_TRUE(WaitShows("walk-node"));
  EXPECT_TRUE(WaitShows("trojan · 192.0.2.10:443"));
  Snapshot("03-source-added");

  // The node chosen and applied.
  Click("使用此节点");
  ASSERT_TRUE(Wait("!!document.querySelector('.network-node-selected .network-node-current')", 120s));
  EXPECT_TRUE(WaitShows("节点已应用"));
  EXPECT_EQ(Eval("document.querySelector('.network-node-selected .network-node-name').textContent"),
            "walk-node");
  Snapshot("04-node-applied");

  // A reload keeps the section and the session.
  ASSERT_TRUE(Reload());
  EXPECT_EQ(Eval("location.search"), "?section=network");
  EXPECT_EQ(Eval("document.querySelector('.workbench-section-network').hidden"), false);
  ASSERT_TRUE(Wait("!!document.querySelector('.network-node-selected')"));

  // Back on the Environment section the guide is satisfied; the start
  // from the header shows its progress, then ready.
  Go("环境");
  ASSERT_TRUE(WaitShows("代理节点已就绪"));
  EXPECT_EQ(Eval("location.search"), "");
  Click("启动环境");
  ASSERT_TRUE(Wait("document.querySelector('.header-environment .status-value').textContent === '正在启动'",
                   60s));
  Snapshot("05-starting");
  ASSERT_TRUE(Wait("document.querySelector('.header-environment .status-value').textContent === '已就绪'",
                   180s, "document.querySelector('.workbench-header').innerText"));
  EXPECT_EQ(Eval("__t.visible(document.querySelector('.environment-stop'))"), true);
  EXPECT_EQ(Eval("__t.visible(document.querySelector('.environment-start'))"), false);
  Snapshot("06-ready");
  // The stand's neighbours learn the started environment.
  ASSERT_FALSE(e2e::FinishSafetyStand(h_.config_dir(), *gate_));

  // The guest's versions: its components are current, its tools listed,
  // and the tools update runs as a job from the section's button.
  ASSERT_TRUE(Wait("document.querySelector('.environment-versions-status').dataset.status === 'current'",
                   60s, "document.querySelector('.environment-versions').innerText"));
  EXPECT_EQ(Eval("__t.visible(document.querySelector('.environment-versions-tool[data-tool=\"git\"]'))"),
            true);
  Click("更新开发工具");
  ASSERT_TRUE(Wait("!document.querySelector('.environment-update-tools').disabled", 120s,
                   "document.querySelector('.environment-versions').innerText"));
  EXPECT_EQ(Eval("document.querySelector('.environment-versions-notice').hidden"), true)
      << Eval("document.querySelector('.environment-versions-notice').textContent");
  {
    std::ifstream in(h_.config_dir() + "/standin-commands.jsonl");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(R"({"args":["update-tools"])"), std::string::npos) << text;
  }
  Snapshot("06b-versions");

  // A shell terminal, typed into.
  Go("终端");
  ASSERT_TRUE(WaitShows("还没有打开的终端"));
  Click("新建终端");
  ASSERT_TRUE(Wait("[...document.querySelectorAll('.terminal-view')].some((v) => !v.hidden && v.xtermTerminal)"));
  EXPECT_EQ(Eval("(() => { const v = [...document.querySelectorAll('.terminal-view')].find((x) => !x.hidden);"
                 " v.xtermTerminal.focus(); return true; })()"),
            true);
  Keys("echo WALK-$((6*7))\r");
  ASSERT_TRUE(WaitScreen("WALK-42"));
  Snapshot("07-terminal");

  // A project folder from the folder browser, and a terminal in it.
  const std::string folder = h_.root() + "/walk-project";
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  Go("项目");
  ASSERT_TRUE(WaitShows("还没有项目"));
  Click("添加项目文件夹");
  ASSERT_TRUE(Wait("!!document.querySelector('.projects-browser-path')"));
  // Down the browser to the folder, one level at a time from where it starts.
  json start = Eval("document.querySelector('.projects-browser-path').textContent");
  ASSERT_TRUE(start.is_string());
  std::string at = start.get<std::string>();
  for (int step = 0; step < 16 && at != folder; ++step) {
    if (!folder.starts_with(at.back() == '/' ? at : at + "/")) {
      Click("上一级");
    } else {
      std::string rest = folder.substr(at.size() + (at.back() == '/' ? 0 : 1));
      const std::string next = rest.substr(0, rest.find('/'));
      EXPECT_EQ(Eval("(() => { const b = [...document.querySelectorAll('.projects-browser-folder')]"
                     ".find((x) => x.textContent === " + Js(next) + "); if (!b) return false;"
                     " b.click(); return true; })()"),
                true)
          << next << " below " << at;
    }
    const std::string before = at;
    ASSERT_TRUE(Wait("document.querySelector('.projects-browser-path') && "
                     "document.querySelector('.projects-browser-path').textContent !== " + Js(before)));
    at = Eval("document.querySelector('.projects-browser-path').textContent").get<std::string>();
  }
  ASSERT_EQ(at, folder);
  Click("选择此文件夹");
  ASSERT_TRUE(WaitShows("项目已添加"));
  ASSERT_TRUE(Wait("!!document.querySelector('.projects-item[data-workspace]')", 60s,
                   "fetch('/api/status').then((r) => r.text())"));
  Snapshot("08-project");
  Click("在此项目中打开终端");
  ASSERT_TRUE(Wait("location.search === '?section=terminals'"));
  ASSERT_TRUE(Wait("document.querySelectorAll('.terminal-tab').length === 2", 60s));

  // The safety check opens the gate; a pause closes it, a resume checks
  // again and opens it.
  Go("安全");
  ASSERT_TRUE(Wait("!!document.querySelector('.safety-panel[data-loaded]')"));
  Click(Eval("__t.visible(document.querySelector('.safety-check'))") == true ? "运行安全检查" : "恢复外网");
  ASSERT_TRUE(WaitShows("安全检查已通过", 300s));
  ASSERT_TRUE(Wait("document.querySelector('.header-network .status-value').textContent === '已放行'", 60s,
                   "document.querySelector('.workbench-header').innerText"));
  EXPECT_EQ(Eval("document.querySelector('.safety-mode').textContent"), "已开启");
  Snapshot("09-gate-open");
  Click("暂停外网");
  Click("确认暂停外网");
  ASSERT_TRUE(WaitShows("外网已暂停"));
  ASSERT_TRUE(Wait("document.querySelector('.header-network .status-value').textContent === '已暂停'"));
  Snapshot("10-paused");
  Click("恢复外网");
  ASSERT_TRUE(WaitShows("安全检查已通过", 300s));
  ASSERT_TRUE(Wait("document.querySelector('.header-network .status-value').textContent === '已放行'"));

  // The guest browser's screen: its display painted one colour in the
  // guest, shown in the Browser section.
  ASSERT_NO_FATAL_FAILURE(StartBrowserDisplay());
  ASSERT_NO_FATAL_FAILURE(PaintBrowserDisplay("#3366cc"));
  Go("浏览器");
  Click("显示画面");
  ASSERT_TRUE(Wait(std::string("(") + e2e::kDisplayMiddleColour + ") === '51,102,204'", 60s,
                   e2e::kDisplayMiddleColour));
  Snapshot("11-browser-screen");
  Click("隐藏画面");
  ASSERT_TRUE(Wait("document.querySelectorAll('.desktop-view').length === 0"));

  // Every section draws and fits, at both sizes, and keeps its place
  // across a reload.
  json sections = Eval("[...document.querySelectorAll('.workbench-nav-item')].map((b) => b.textContent)");
  ASSERT_TRUE(sections.is_array());
  EXPECT_EQ(sections.size(), 13u);
  for (const auto& size : {std::pair{1400, 900}, std::pair{900, 700}}) {
    ASSERT_NO_FATAL_FAILURE(Viewport(size.first, size.second));
    for (const json& label : sections) {
      Go(label.get<std::string>());
      ASSERT_TRUE(Wait("document.querySelectorAll('.workbench-section:not([hidden])').length === 1"));
      ExpectFits(label.get<std::string>());
      // A reload keeps the section and the session.
      if (size.first == 1400) {
        const json shown = Eval("document.querySelector('.workbench-section:not([hidden])').dataset.section");
        ASSERT_TRUE(Reload()) << label;
        EXPECT_EQ(Eval("document.querySelector('.workbench-section:not([hidden])').dataset.section"), shown)
            << label;
      }
      Snapshot("section-" + std::to_string(size.first) + "-" +
               Eval("document.querySelector('.workbench-section:not([hidden])').dataset.section")
                   .get<std::string>());
    }
  }
  ASSERT_NO_FATAL_FAILURE(Viewport(1400, 900));

  // The Conversations section reads the conversation list: none yet, and
  // none archived.
  Go("对话");
  ASSERT_TRUE(Wait("!!document.querySelector('.conversations-panel[data-loaded]')"));
  EXPECT_TRUE(WaitShows("还没有对话"));
  Click("查看已归档");
  EXPECT_TRUE(WaitShows("没有已归档的对话"));
  Click("查看当前对话");
  EXPECT_TRUE(WaitShows("还没有对话"));

  // The Settings section shows the storage and saves a resource choice.
  Go("设置");
  ASSERT_TRUE(Wait("!!document.querySelector('.resources-panel[data-loaded]') && "
                   "!!document.querySelector('.storage-panel[data-loaded]')"));
  EXPECT_EQ(Eval("document.querySelector('.storage-directory').textContent.startsWith('当前目录：/')"), true);
  Click("保存资源设置");
  ASSERT_TRUE(WaitShows("资源设置已保存"));
  EXPECT_TRUE(std::filesystem::exists(Config("resource-limits.json")));

  // The environment's settings: their check of the DNS servers shows
  // each server's outcome, a save of the unchanged settings is a job that
  // ends well, and a restore, asked once more, is refused with the
  // service's words (no earlier configuration yet), which take the focus.
  ASSERT_TRUE(Wait("!!document.querySelector('.settings-panel[data-loaded]')"));
  EXPECT_EQ(Eval("document.querySelector('.settings-panel .field-timezone').value !== ''"), true);
  Click("检查 DNS");
  ASSERT_TRUE(Wait("(() => { const n = document.querySelector('.settings-notice'); return !n.hidden && "
                   "n.textContent !== '正在检查 DNS…'; })()", 120s));
  {
    const json said = Eval("document.querySelector('.settings-notice').textContent");
    if (said == "DNS 检查通过" || said == "DNS 检查未通过") {
      EXPECT_GT(Eval("document.querySelectorAll('.settings-dns-endpoint').length").get<int>(), 0) << said;
    }
  }
  Snapshot("13-settings-dns");
  Click("保存设置");
  ASSERT_TRUE(WaitNotice("settings-notice", "设置已保存", 180s));
  // The form reads the saved settings back before its buttons take a click
  // again.
  ASSERT_TRUE(Wait("!document.querySelector('.settings-restore').disabled"));
  Click("恢复上一次配置");
  EXPECT_TRUE(WaitShows("确认恢复上一次配置"));
  Click("确认恢复上一次配置");
  ASSERT_TRUE(WaitNotice("settings-notice", "没有可恢复的配置"));
  EXPECT_EQ(Eval("document.activeElement === document.querySelector('.settings-notice')"), true);

  // The guest browser: its home page saved, a favorite added and removed
  // (asked once more).
  Go("浏览器");
  ASSERT_TRUE(Wait("document.querySelector('.browser-settings-slot').dataset.loaded === 'true'"));
  Eval("document.querySelector('.field-browser_home_url').value = ''; true");
  TypeInto(".field-browser_home_url", "https://walk.example/start");
  // A monitor pass may hold the environment's lock for a moment; the page
  // then says so, and a person saves again.
  for (int i = 0; i < 20; i++) {
    Eval("document.querySelector('.browser-home-notice').textContent = ''; true");
    Click("保存主页");
    ASSERT_TRUE(Wait("(() => { const n = document.querySelector('.browser-home-notice');"
                     " return !!n && !n.hidden && (n.textContent === '主页已保存' ||"
                     " n.textContent === '环境正在执行其他操作，请稍后保存'); })()"));
    if (Eval("document.querySelector('.browser-home-notice').textContent") != "环境正在执行其他操作，请稍后保存") break;
  }
  ASSERT_TRUE(WaitNotice("browser-home-notice", "主页已保存"));
  EXPECT_TRUE(WaitShows("还没有收藏"));
  TypeInto(".field-favorite_title", "Walk page");
  TypeInto(".field-favorite_url", "https://walk.example/page");
  Click("添加收藏");
  ASSERT_TRUE(WaitNotice("favorites-notice", "收藏已添加"));
  ASSERT_TRUE(Wait("document.querySelectorAll('.favorites-item').length === 1"));
  EXPECT_EQ(Eval("document.querySelector('.favorites-item .favorites-url').textContent"),
            "https://walk.example/page");
  // A favorite the service refuses shows its words.
  TypeInto(".field-favorite_title", "No scheme");
  TypeInto(".field-favorite_url", "ftp://walk.example/");
  Click("添加收藏");
  ASSERT_TRUE(WaitNotice("favorites-notice", "收藏地址须为不含用户名和密码的 HTTP(S) 网址"));
  Snapshot("14-browser-settings");
  Click("删除收藏");
  Click("确认删除收藏");
  ASSERT_TRUE(WaitNotice("favorites-notice", "收藏已删除"));
  EXPECT_EQ(Eval("document.querySelectorAll('.favorites-item').length"), 0);
  // The extension of this computer's browser, imported into the guest
  // browser.
  ASSERT_TRUE(Wait("!!document.querySelector('.local-extension[data-extension=" + std::string(32, 'a') +
                   "] .local-extension-import')"));
  EXPECT_TRUE(WaitShows("Walk Tabs"));
  Click("导入到环境浏览器");
  ASSERT_TRUE(WaitNotice("browser-extensions-notice", "扩展已导入环境浏览器"));

  // The guest's identity is shown only in the trusted window: this view
  // says so in the service's words.
  Go("环境");
  ASSERT_TRUE(Wait("!!document.querySelector('.guest-profile-panel[data-loaded]')"));
  EXPECT_EQ(Eval("document.querySelector('.guest-profile-state').textContent"), "请在已信任的 Tolv 窗口配置客机");

  // The plugin drafts: none submitted.
  Go("插件");
  ASSERT_TRUE(Wait("!!document.querySelector('.drafts-panel[data-loaded]')"));
  EXPECT_EQ(Eval("__t.visible(document.querySelector('.drafts-empty'))"), true);

  // The desktop shell's trusted window answers a host-tool question once,
  // then always, and installs and enables a plugin from the market.
  ASSERT_TRUE(e2e::Eventually([&] { return std::filesystem::exists(Config("host-tools.token")); }));
  ASSERT_NO_FATAL_FAILURE(OpenTrustedWindow());
  Go("主机工具");
  ASSERT_TRUE(Wait("!!document.querySelector('.host-tools-panel[data-loaded]')"));
  ASSERT_TRUE(WaitShows("主机模式：已开启"));
  ASSERT_TRUE(Wait("__t.visible(document.querySelector('.approvals-empty'))"));
  {
    std::pair<int, std::string> first;
    std::jthread once([&] { first = RunFromGuest("echo walk-once"); });
    ASSERT_TRUE(Wait(AskedFor("echo walk-once")));
    Snapshot("15-approval");
    Click("允许一次");
    once.join();
    ASSERT_EQ(first.first, 200) << first.second;
    EXPECT_EQ(Output(first), "walk-once\n") << first.second;
    EXPECT_TRUE(Wait("[...document.querySelectorAll('.approval')].filter(__t.visible).length === 0"));
  }
  {
    std::pair<int, std::string> second;
    std::jthread always([&] { second = RunFromGuest("echo walk-always"); });
    ASSERT_TRUE(Wait(AskedFor("echo walk-always")));
    Click("始终允许");
    always.join();
    ASSERT_EQ(second.first, 200) << second.second;
    EXPECT_EQ(Output(second), "walk-always\n") << second.second;
  }
  // Not asked again.
  {
    std::pair<int, std::string> third = RunFromGuest("echo walk-granted");
    ASSERT_EQ(third.first, 200) << third.second;
    EXPECT_EQ(Output(third), "walk-granted\n") << third.second;
    EXPECT_EQ(Eval("document.querySelectorAll('.approval').length"), 0);
  }
  // The trusted window shows the guest's identity.
  Go("环境");
  ASSERT_TRUE(Wait("!!document.querySelector('.guest-profile-panel[data-loaded]')"));
  EXPECT_NE(Eval("document.querySelector('.guest-profile-state').textContent"), "请在已信任的 Tolv 窗口配置客机");
  Go("插件");
  {
    const std::string item = ".plugins-list .plugins-item[data-plugin=\"viewer\"]";
    ASSERT_TRUE(Wait("!!document.querySelector('.plugins-market-item[data-plugin=\"viewer\"] .plugins-install')"));
    EXPECT_EQ(Eval("(() => { document.querySelector('.plugins-market-item[data-plugin=\"viewer\"] "
                   ".plugins-install').click(); return true; })()"),
              true);
    ASSERT_TRUE(WaitShows("插件已安装"));
    ASSERT_TRUE(Wait("!!document.querySelector(" + Js(item) + ")"));
    if (Eval("document.querySelector(" + Js(item + " .plugins-state") + ").textContent") != "已启用") {
      EXPECT_EQ(Eval("(() => { document.querySelector(" + Js(item + " .plugins-toggle") + ").click(); return true; })()"),
                true);
    }
    ASSERT_TRUE(Wait("document.querySelector(" + Js(item + " .plugins-state") + ")?.textContent === '已启用'"));
    EXPECT_TRUE(std::filesystem::exists(Config("plugins/viewer/plugin.json")));
    Snapshot("16-plugin-enabled");
  }
  // The shell's window closes; the first page is in front again.
  ASSERT_NO_FATAL_FAILURE(CloseTrustedWindow());

  // A phone paired through the fake relay with the code the page shows.
  Go("手机");
  ASSERT_TRUE(Wait("!!document.querySelector('.phone-panel[data-loaded]')"));
  Click("配对手机");
  ASSERT_TRUE(Wait("!!document.querySelector('.phone-code') && "
                   "document.querySelector('.phone-code').textContent !== ''"));
  {
    const json code = Eval("document.querySelector('.phone-code').textContent");
    ASSERT_TRUE(code.is_string());
    auto lasting = browser::phonetls::IdentityFromKey(std::vector<uint8_t>(64, 7));
    ASSERT_TRUE(lasting.has_value());
    auto line = testphone::Pair(code.get<std::string>(), *lasting);
    ASSERT_TRUE(line.has_value()) << line.error().message();
  }
  ASSERT_TRUE(Wait("document.querySelectorAll('.phone-device').length === 1"));
  ASSERT_TRUE(WaitShows("手机已配对"));
  Snapshot("17-phone-paired");

  // Stopping asks once more, then the header follows the stop.
  Go("环境");
  Click("停止环境");
  ASSERT_TRUE(WaitShows("确认停止环境"));
  Click("确认停止环境");
  ASSERT_TRUE(Wait("document.querySelector('.header-environment .status-value').textContent === '未启动'",
                   180s, "document.querySelector('.workbench-header').innerText"))
      << LogTail();
  EXPECT_EQ(Eval("__t.visible(document.querySelector('.environment-start'))"), true);
  Snapshot("12-stopped");

  EXPECT_EQ(PageErrors(), "");
}

// Keyboard only: Tab reaches the navigation, Enter shows a section; a
// refused start puts the focus on the service's text.
TEST_F(WorkbenchWalkTest, TheKeyboardReachesTheSectionsAndARefusalTakesTheFocus) {
  ASSERT_TRUE(WaitShows("创建工作台账户"));
  TypeInto(".account-create [name=username]", "walker");
  TypeInto(".account-create [name=password]", kWalkPassword);
  TypeInto(".account-create [name=confirm_password]", kWalkPassword);
  Keys("\r");
  ASSERT_TRUE(Wait("!!document.querySelector('.recovery-saved')"));
  Click("我已保存");
  ASSERT_TRUE(Wait("document.getElementById('root').dataset.workbench === 'ready'"));

  // Tab from the start of the page until the Safety entry has the focus.
  Eval("document.activeElement && document.activeElement.blur(); true");
  bool reached = false;
  for (int i = 0; i < 40 && !reached; ++i) {
    json tab = {{"type", "keyDown"}, {"key", "Tab"}, {"code", "Tab"}, {"windowsVirtualKeyCode", 9}};
    ASSERT_TRUE(browser_.Call("Input.dispatchKeyEvent", tab, page_));
    tab["type"] = "keyUp";
    ASSERT_TRUE(browser_.Call("Input.dispatchKeyEvent", tab, page_));
    reached = Eval("document.activeElement && document.activeElement.dataset.section === 'safety'") == true;
  }
  ASSERT_TRUE(reached) << Eval("document.activeElement.outerHTML");
  Keys("\r");
  ASSERT_TRUE(Wait("location.search === '?section=safety' && "
                   "!document.querySelector('.workbench-section-safety').hidden"));

  // A start without a proxy node is refused; the refusal has the focus.
  Go("环境");
  Click("启动环境");
  ASSERT_TRUE(Wait("!document.querySelector('.environment-notice').hidden", 120s));
  EXPECT_EQ(Eval("document.activeElement === document.querySelector('.environment-notice')"), true)
      << Eval("document.activeElement.outerHTML");
  EXPECT_NE(Eval("document.querySelector('.environment-notice').textContent"), "");
  EXPECT_EQ(PageErrors(), "");
  // The error check sees a page error when there is one: an uncaught one
  // reaches the event store through the page's reporter.
  Eval("setTimeout(() => { throw new Error('walk check error'); }); true");
  EXPECT_TRUE(e2e::Eventually([&] { return PageErrors().find("walk check error") != std::string::npos; }))
      << PageErrors();
}

}  // namespace
}  // namespace tolv
