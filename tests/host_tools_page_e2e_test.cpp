// The Host tools and Plugins sections of the full-mode workbench page in
// headless Chromium against tolv-fullmode-harness with the service's own
// host tools and plugins and a plugin market on 127.0.0.1 over HTTPS. The
// page is an ordinary view (not the desktop shell's trusted window): the
// Host tools section says where approval questions are answered, the
// market's entry is listed, and an install from this view shows the
// service's refusal with the focus on it and installs nothing.
//
// The trusted window of the desktop shell: the page opened through `serve
// --desktop-entry` with the trusted view's launch ticket, as the shell's
// window opens it, answers the questions of host-tool calls from the
// stand-in guest (once, then always, after which a call is not asked
// again), and installs and enables a plugin from the market.
// Its terminals and its display of the environment browser stream through
// the entry as well.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "tests/fixtures/fullmode_page_test.h"
#include "tests/fixtures/guest_displays.h"
#include "tests/fixtures/market_source.h"
#include "tests/fixtures/host_tools_probe.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/shell_page_helpers.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Js;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kHostToolsPagePassword[] = "host tools page 8";
constexpr char kMarketPlugin[] =
    R"({"name":"viewer","version":"1.0.0","description":"pages","engines":{"tolv":">=0.2.0"},"kind":"host",)"
    R"("permissions":["files"],"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}]}})";

class HostToolsPageTest : public e2e::FullModePageTest {
 protected:
  HostToolsPageTest() : FullModePageTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::access(e2e::kChromiumPath, X_OK) != 0) {
      GTEST_SKIP() << e2e::kChromiumPath << " is not installed (scripts/install-deps installs it)";
    }
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_NO_FATAL_FAILURE(
        WriteConfig("harness.json", {{"account", "real"}, {"plugins", "real"}, {"host_tools", "real"}}));
    ASSERT_EQ(market_.Start(), "");
    const std::string src = h_.root() + "/market-src/viewer";
    e2e::WriteFileMakingDirs(src + "/plugin.json", kMarketPlugin);
    tolv::json::Value entry = market_.Publish(src);
    ASSERT_TRUE(entry.is_object());
    market_.SetIndex(tolv::json::Value::array({entry}));
    h_.SetEnv("SSL_CERT_FILE", market_.ca_path());
    h_.SetEnv("TOLV_PLUGIN_MARKET_URL", market_.base());
    ASSERT_NO_FATAL_FAILURE(BeforeServe());
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(CreateAccount(kHostToolsPagePassword));
    ASSERT_NO_FATAL_FAILURE(OpenPage());
    ASSERT_TRUE(Wait("document.getElementById('root').dataset.workbench === 'ready'"));
    ASSERT_EQ(Eval(std::string(testing::kShellPageHelpers) + "; true"), true);
  }
  void Go(const std::string& section) {
    EXPECT_EQ(Eval("(() => { const b = document.querySelector('.workbench-nav-item[data-section=" + Js(section) +
                   "]'); if (!b) return false; b.click(); return true; })()"),
              true)
        << section;
  }

  // What a test adds to the configuration folder before the service starts.
  virtual void BeforeServe() {}

  testing::MarketSource market_;
};

TEST_F(HostToolsPageTest, AnOrdinaryViewIsToldWhereApprovalsAreAnsweredAndCannotInstall) {
  Go("host-tools");
  ASSERT_TRUE(Wait("__t.shows('授权请求只在这台电脑的 Tolv 窗口中处理；请在那里允许或拒绝。')"));
  EXPECT_EQ(Eval("document.querySelectorAll('.approval').length"), 0);
  EXPECT_TRUE(Wait("!!document.querySelector('.host-tools-panel[data-loaded]')"));
  EXPECT_TRUE(Wait("__t.shows('主机模式：已关闭')"));

  // The market's entry, and the refusal of an install from this view.
  Go("plugins");
  ASSERT_TRUE(Wait("!!document.querySelector('.plugins-market-item[data-plugin=\"viewer\"] .plugins-install')"));
  EXPECT_TRUE(Wait("__t.shows('pages')"));
  EXPECT_EQ(Eval("__t.click('安装')"), true);
  ASSERT_TRUE(Wait("__t.shows('请在受信任的 Tolv 窗口更改主机工具')"));
  EXPECT_EQ(Eval("document.activeElement === document.querySelector('.plugins-notice')"), true);
  EXPECT_FALSE(std::filesystem::exists(Config("plugins/viewer")));
  // The built-in tools are listed among the installed plugins.
  EXPECT_EQ(Eval("!!document.querySelector('.plugins-list .plugins-item[data-plugin=\"commands\"]')"), true);
}

// The page of the desktop shell's trusted window: `serve --desktop-entry`
// (whose local controller is the same harness), switched to this
// computer's environment, opened with the trusted view's launch ticket.
class TrustedWindowPageTest : public HostToolsPageTest {
 protected:
  void SetUp() override {
    if (::access(e2e::kChromiumPath, X_OK) != 0) {
      GTEST_SKIP() << e2e::kChromiumPath << " is not installed (scripts/install-deps installs it)";
    }
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", Knobs()));
    ASSERT_NO_FATAL_FAILURE(WriteConfig("workbench.json", {{"host_tools", true}}));
    ASSERT_NO_FATAL_FAILURE(BeforeServe());
    ASSERT_EQ(market_.Start(), "");
    const std::string src = h_.root() + "/market-src/viewer";
    e2e::WriteFileMakingDirs(src + "/plugin.json", kMarketPlugin);
    tolv::json::Value entry = market_.Publish(src);
    ASSERT_TRUE(entry.is_object());
    market_.SetIndex(tolv::json::Value::array({entry}));
    h_.SetEnv("SSL_CERT_FILE", market_.ca_path());
    h_.SetEnv("TOLV_PLUGIN_MARKET_URL", market_.base());

    h_.SetControlDir(Config("desktop-entry"));
    ASSERT_EQ(h_.Start({"serve", "--desktop-entry"}), "");
    cookie_ = h_.SessionCookie();
    ASSERT_NE(cookie_, "");
    ASSERT_NO_FATAL_FAILURE(SwitchToLocal(h_, cookie_, connection_));
    e2e::Reply made = Here("/api/account/create", {{"username", "tester"},
                                                   {"password", kHostToolsPagePassword},
                                                   {"confirm_password", kHostToolsPagePassword}});
    ASSERT_EQ(made.status, 200) << made.body;

    std::string url;
    ASSERT_NO_FATAL_FAILURE(TrustedViewURL(h_, url));
    ASSERT_NO_FATAL_FAILURE(OpenPage(url));
    ASSERT_TRUE(Wait("document.getElementById('root').dataset.workbench === 'ready'"));
    ASSERT_EQ(Eval(std::string(testing::kShellPageHelpers) + "; true"), true);
  }
  // The harness's knobs.
  virtual json Knobs() { return {{"account", "real"}, {"plugins", "real"}, {"host_tools", "real"}}; }

  void TearDown() override {
    const pid_t controller = e2e::RecordedServicePid(h_.config_dir());
    HostToolsPageTest::TearDown();
    e2e::KillLeftOver({controller});
  }

  // A request of the session on the entry's current connection.
  e2e::Reply Here(const std::string& target, const json& body, const std::string& method = "POST") {
    return Send(method, target, method == "GET" ? "" : body.dump(),
                {{"Content-Type", "application/json"}, {"X-Tolv-Connection", connection_}});
  }
  // Starts this computer's environment and waits until it is ready with no
  // job running.
  void StartHere() {
    e2e::Reply r = Here("/api/start", json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    json status;
    ASSERT_TRUE(e2e::Eventually([&] {
      status = Parse(Here("/api/status", nullptr, "GET"));
      return status.is_object() && status.value("ready", false) && !status["job"].value("running", true);
    }, std::chrono::seconds(120))) << status.dump();
  }

  std::string connection_;

  void Snapshot(const std::string& name) { SnapshotInto("workbench-trusted-window", name); }
};

TEST_F(TrustedWindowPageTest, AnswersHostToolQuestionsOnceThenAlways) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
  ASSERT_NO_FATAL_FAILURE(StartHere());
  ASSERT_TRUE(e2e::Eventually([&] { return std::filesystem::exists(Config("host-tools.token")); }));
  Go("host-tools");
  ASSERT_TRUE(Wait("!!document.querySelector('.host-tools-panel[data-loaded]')"));
  ASSERT_TRUE(Wait("__t.shows('主机模式：已开启')"));
  // This window is the trusted one: the questions are answered here.
  ASSERT_TRUE(Wait("__t.visible(document.querySelector('.approvals-empty'))"));
  EXPECT_EQ(Eval("__t.visible(document.querySelector('.approvals-elsewhere'))"), false);
  EXPECT_FALSE(Eval("__t.shows('授权请求只在这台电脑的 Tolv 窗口中处理；请在那里允许或拒绝。')").get<bool>());
  ASSERT_NO_FATAL_FAILURE(Snapshot("host-tools-trusted"));

  // Allowed once: the call runs, and the next one is asked again.
  std::pair<int, std::string> first;
  std::jthread once([&] { first = RunFromGuest("echo first-call"); });
  ASSERT_TRUE(Wait(AskedFor("echo first-call")));
  ASSERT_NO_FATAL_FAILURE(Snapshot("host-tools-question"));
  EXPECT_EQ(Eval("(() => { const c = document.querySelector('.approval'); return !!c.querySelector('.approval-deny') "
                 "&& !!c.querySelector('.approval-once') && !!c.querySelector('.approval-always'); })()"),
            true);
  EXPECT_EQ(Eval("__t.click('允许一次')"), true);
  once.join();
  ASSERT_EQ(first.first, 200) << first.second;
  EXPECT_EQ(Output(first), "first-call\n") << first.second;
  EXPECT_TRUE(Wait("[...document.querySelectorAll('.approval')].filter(__t.visible).length === 0"));

  // Allowed always: this call runs, and the commands are not asked again.
  std::pair<int, std::string> second;
  std::jthread always([&] { second = RunFromGuest("echo second-call"); });
  ASSERT_TRUE(Wait(AskedFor("echo second-call")));
  EXPECT_EQ(Eval("__t.click('始终允许')"), true);
  always.join();
  ASSERT_EQ(second.first, 200) << second.second;
  EXPECT_EQ(Output(second), "second-call\n") << second.second;
  EXPECT_TRUE(Wait("[...document.querySelectorAll('.approval')].filter(__t.visible).length === 0"));

  // The third call is answered by the standing grant: it runs with no
  // question, and the page still shows none.
  std::pair<int, std::string> third = RunFromGuest("echo third-call");
  ASSERT_EQ(third.first, 200) << third.second;
  EXPECT_EQ(Output(third), "third-call\n") << third.second;
  EXPECT_EQ(Eval("document.querySelectorAll('.approval').length"), 0);
  EXPECT_TRUE(Wait("__t.visible(document.querySelector('.approvals-empty'))"));
  // The grant is shown with the built-in tools among the plugins.
  json view = Parse(Here("/api/host-tools", nullptr, "GET"));
  for (const json& p : view.value("plugins", json::array())) {
    if (p.value("name", "") == "commands") EXPECT_TRUE(p.value("always", false)) << view.dump();
  }
  Go("plugins");
  EXPECT_TRUE(Wait("!!document.querySelector('.plugins-item[data-plugin=\"commands\"] .plugins-always')"));
  ASSERT_NO_FATAL_FAILURE(Snapshot("plugins-always"));
}

// The trusted window installs a plugin from the market and enables it; the
// page lists it as enabled, and its files are in the plugins folder.
TEST_F(TrustedWindowPageTest, InstallsAndEnablesAPluginFromTheMarket) {
  Go("plugins");
  const std::string item = ".plugins-list .plugins-item[data-plugin=\"viewer\"]";
  ASSERT_TRUE(Wait("!!document.querySelector('.plugins-market-item[data-plugin=\"viewer\"] .plugins-install')"));
  EXPECT_EQ(Eval("!!document.querySelector(" + Js(item) + ")"), false);
  ASSERT_NO_FATAL_FAILURE(Snapshot("market"));
  EXPECT_EQ(Eval("(() => { const b = document.querySelector('.plugins-market-item[data-plugin=\"viewer\"] "
                 ".plugins-install'); b.click(); return true; })()"),
            true);
  ASSERT_TRUE(Wait("__t.shows('插件已安装')"));
  ASSERT_TRUE(Wait("!!document.querySelector(" + Js(item) + ")"));
  EXPECT_TRUE(std::filesystem::exists(Config("plugins/viewer/plugin.json")));
  // Installed and not yet enabled: the row offers 启用; once clicked, the
  // row says 已启用 and offers 停用.
  if (Eval("document.querySelector(" + Js(item + " .plugins-state") + ").textContent") != "已启用") {
    EXPECT_EQ(Eval("document.querySelector(" + Js(item + " .plugins-toggle") + ").textContent"), "启用");
    EXPECT_EQ(Eval("(() => { document.querySelector(" + Js(item + " .plugins-toggle") + ").click(); return true; })()"),
              true);
  }
  ASSERT_TRUE(Wait("document.querySelector(" + Js(item + " .plugins-state") + ")?.textContent === '已启用'"));
  EXPECT_TRUE(Wait("document.querySelector(" + Js(item + " .plugins-toggle") + ")?.textContent === '停用'"));
  // The market offers no second install of it.
  EXPECT_TRUE(Wait("!document.querySelector('.plugins-market-item[data-plugin=\"viewer\"] .plugins-install')"));
  ASSERT_NO_FATAL_FAILURE(Snapshot("plugin-enabled"));
  // The service's view says the same.
  json view = Parse(Here("/api/host-tools", nullptr, "GET"));
  bool enabled = false;
  for (const json& p : view.value("plugins", json::array())) {
    if (p.value("name", "") == "viewer") enabled = p.value("enabled", false);
  }
  EXPECT_TRUE(enabled) << view.dump();
}

// The studio's requests, one JSON-RPC line each, as an agent in the guest
// sends them: a starter draft, then its submission for review.
constexpr char kStudioSession[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})" "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"plugin_scaffold",)"
    R"("arguments":{"name":"page-kit","description":"A kit made in the guest."}}})" "\n"
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"plugin_submit_draft",)"
    R"("arguments":{"name":"page-kit","summary":"made by the studio"}}})" "\n";

// The trusted window reaches the default plugins and what the studio needs:
// both are marked as default plugins; one removed (asked first) is listed
// among the removed defaults and restored from there; the market fetched
// anew renews the studio's catalogue in the guest; a draft the studio
// submits in the guest reaches the drafts list when it is read again.
TEST_F(TrustedWindowPageTest, ReachesTheDefaultPluginsTheStudioCatalogueAndItsDrafts) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
  Go("plugins");
  auto row = [](const std::string& name) { return ".plugins-list .plugins-item[data-plugin=\"" + name + "\"]"; };
  for (const char* name : {"tolv-plugin", "use-tolv"}) {
    ASSERT_TRUE(Wait("document.querySelector(" + Js(row(name) + " .plugins-default") + ")?.textContent === '默认插件'"))
        << name;
  }
  EXPECT_EQ(Eval("!!document.querySelector(" + Js(row("commands") + " .plugins-default") + ")"), false);
  ASSERT_NO_FATAL_FAILURE(Snapshot("default-plugins"));

  // Removing a default plugin asks first, then lists it for a restore.
  const std::string remove = "document.querySelector(" + Js(row("use-tolv") + " .plugins-remove") + ")";
  EXPECT_EQ(Eval("(() => { " + remove + ".click(); return " + remove + ".textContent; })()"), "确认移除插件");
  EXPECT_TRUE(std::filesystem::exists(Config("plugins/use-tolv/plugin.json")));
  EXPECT_EQ(Eval("(() => { " + remove + ".click(); return true; })()"), true);
  ASSERT_TRUE(Wait("__t.shows('插件已移除')", 60s, "document.body.innerText"));
  const std::string gone = ".plugins-dismissed-item[data-plugin=\"use-tolv\"]";
  ASSERT_TRUE(Wait("__t.visible(document.querySelector(" + Js(gone) + "))"));
  EXPECT_TRUE(Wait("!document.querySelector(" + Js(row("use-tolv")) + ")"));
  EXPECT_FALSE(std::filesystem::exists(Config("plugins/use-tolv")));
  EXPECT_TRUE(Wait("__t.shows('已移除的默认插件')"));
  ASSERT_NO_FATAL_FAILURE(Snapshot("default-removed"));
  EXPECT_EQ(Eval("(() => { document.querySelector(" + Js(gone + " .plugins-restore-default") +
                 ").click(); return true; })()"),
            true);
  ASSERT_TRUE(Wait("__t.shows('默认插件已恢复')", 60s, "document.body.innerText"));
  ASSERT_TRUE(Wait("!!document.querySelector(" + Js(row("use-tolv")) + ")"));
  EXPECT_TRUE(Wait("!document.querySelector(" + Js(gone) + ")"));
  EXPECT_TRUE(std::filesystem::exists(Config("plugins/use-tolv/plugin.json")));

  // With the environment up, the market read anew reaches the studio's
  // catalogue in the guest.
  ASSERT_NO_FATAL_FAILURE(StartHere());
  const std::string catalog = "cat ~/.local/share/plugins/plugin-studio/market-catalog.json";
  ASSERT_TRUE(e2e::Eventually([&] { return InGuest("test -f ~/.local/share/plugins/plugin-studio/server.py").code == 0; },
                              std::chrono::seconds(60)))
      << InGuest("ls -laR ~/.local/share/plugins").out;
  Go("host-tools");
  Go("plugins");
  ASSERT_TRUE(Wait("!!document.querySelector('.plugins-market-refresh')"));
  EXPECT_EQ(Eval("(() => { document.querySelector('.plugins-market-refresh').click(); return true; })()"), true);
  ASSERT_TRUE(Wait("document.querySelector('.plugins-market-fetched')?.textContent.startsWith('插件市场更新于 ')",
                   60s, "document.querySelector('.plugins-panel').innerText"));
  json listed;
  ASSERT_TRUE(e2e::Eventually([&] {
    listed = json::parse(InGuest(catalog).out, nullptr, false);
    if (!listed.is_object() || !listed["plugins"].is_array()) return false;
    for (const json& p : listed["plugins"]) {
      if (p.value("name", "") == "viewer") return true;
    }
    return false;
  }, std::chrono::seconds(60))) << listed.dump();

  // The studio in the guest makes and submits a draft; the drafts list
  // shows it once read again.
  EXPECT_EQ(Eval("document.querySelectorAll('.drafts-item').length"), 0);
  e2e::GuestOutcome ran = InGuest("cd ~/.local/share/plugins/plugin-studio && python3 server.py", kStudioSession);
  ASSERT_EQ(ran.code, 0) << ran.err;
  ASSERT_NE(ran.out.find("submitted"), std::string::npos) << ran.out;
  EXPECT_EQ(Eval("(() => { document.querySelector('.drafts-refresh').click(); return true; })()"), true);
  ASSERT_TRUE(Wait("[...document.querySelectorAll('.drafts-item')].some((n) => "
                   "n.querySelector('.drafts-name')?.textContent === 'Page Kit' && "
                   "n.querySelector('.drafts-summary')?.textContent === 'made by the studio')",
                   60s, "document.querySelector('.drafts-panel').innerText"));
  ASSERT_NO_FATAL_FAILURE(Snapshot("studio-draft"));
}

// A plugin with a page, written into the plugins folder before the entry
// starts: its tool server answers over stdio, and its page, in the frame
// the Plugins section makes, asks the page host for its plugin's tools and
// shows their names in a notice of the workbench.
constexpr char kPagerPlugin[] =
    R"({"name":"pager","version":"1.0.0","description":"a page","engines":{"tolv":">=0.2.0"},"kind":"host",)"
    R"("permissions":["files"],"contributes":{"mcpServers":[{"id":"s","command":["python3","s.py"]}],)"
    R"("views":[{"id":"main","title":"Pager","entry":"index.html","server":"s"}]}})";
constexpr char kPagerServer[] = R"py(import json, sys
for line in sys.stdin:
    try:
        m = json.loads(line)
    except ValueError:
        continue
    if not isinstance(m, dict) or 'id' not in m:
        continue
    method = m.get('method')
    if method == 'initialize':
        r = {'protocolVersion': (m.get('params') or {}).get('protocolVersion', '2025-03-26'),
             'capabilities': {'tools': {}}, 'serverInfo': {'name': 'pager', 'version': '1.0.0'}}
    elif method == 'tools/list':
        r = {'tools': [{'name': 'page_echo', 'description': 'echo', 'inputSchema': {'type': 'object'}}]}
    elif method == 'tools/call':
        r = {'content': [{'type': 'text', 'text': 'echoed'}]}
    else:
        r = None
    reply = {'jsonrpc': '2.0', 'id': m['id']}
    if r is None:
        reply['error'] = {'code': -32601, 'message': 'no method'}
    else:
        reply['result'] = r
    sys.stdout.write(json.dumps(reply) + '\n')
    sys.stdout.flush()
)py";
constexpr char kPagerHtml[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"app.js\"></script></head>"
    "<body>pager</body></html>\n";
constexpr char kPagerScript[] = R"js(let next = 0;
const waiting = new Map();
window.addEventListener('message', (e) => {
  const m = e.data;
  if (m && waiting.has(m.id)) {
    waiting.get(m.id)(m);
    waiting.delete(m.id);
  }
});
const call = (method, params) => new Promise((done) => {
  const id = ++next;
  waiting.set(id, done);
  parent.postMessage({ jsonrpc: '2.0', id, method, params }, '*');
});
(async () => {
  const init = await call('ui/initialize', { protocolVersion: 1 });
  const list = await call('tools/list', {});
  const names = list.result ? list.result.tools.map((t) => t.name).join(',') : `error ${list.error.code} ${list.error.message}`;
  await call('ui/notify', { message: `page of ${init.result.plugin}: ${names}` });
  if (!list.result) return;
  const done = await call('tools/call', { name: 'page_echo', arguments: { text: 'hi' } });
  const answer = done.result ? done.result.content.map((c) => c.text).join('') : `error ${done.error.code} ${done.error.message}`;
  await call('ui/notify', { message: `answer of page_echo: ${answer}` });
})();
)js";

class PluginPagePageTest : public HostToolsPageTest {
 protected:
  void BeforeServe() override {
    ASSERT_NO_FATAL_FAILURE(WriteConfig("workbench.json", {{"host_tools", true}}));
    e2e::WriteFileMakingDirs(Config("plugins/pager/plugin.json"), kPagerPlugin);
    e2e::WriteFileMakingDirs(Config("plugins/pager/s.py"), kPagerServer);
    e2e::WriteFileMakingDirs(Config("plugins/pager/index.html"), kPagerHtml);
    e2e::WriteFileMakingDirs(Config("plugins/pager/app.js"), kPagerScript);
  }
};

// The page of a host plugin in an ordinary view: it is served and runs in
// its frame, talks with the page host (initialize, then a tool list
// relayed to the service) and is answered with the service's refusal,
// code and words as the route gave them, which it shows through the
// workbench's notice.
TEST_F(PluginPagePageTest, APluginPageAsksForItsToolsThroughThePageHost) {
  Go("plugins");
  const std::string item = ".plugins-list .plugins-item[data-plugin=\"pager\"]";
  ASSERT_TRUE(Wait("!!document.querySelector(" + Js(item + " .plugins-page-open") + ")"));
  EXPECT_EQ(Eval("(() => { document.querySelector(" + Js(item + " .plugins-page-open") + ").click(); return true; })()"),
            true);
  ASSERT_TRUE(Wait("document.querySelector(" + Js(item + " .plugins-page-frame") + ")?.getAttribute('sandbox') === "
                   "'allow-scripts'"));
  // Without a running tool server the route answers 409 -32003; with one,
  // an ordinary view is refused with 403 -32002.
  ASSERT_TRUE(Wait("__t.shows('page of pager: error -32003 插件没有在运行，或这个页面没有可调用的服务') || "
                   "__t.shows('page of pager: error -32002 请在受信任的 Tolv 窗口里使用这个页面')",
                   60s, "document.body.innerText"));
}

// The same page in the desktop shell's trusted window, with the
// environment started so that its tool server runs: the entry serves the
// page's files from the plugins folder of this computer's environment,
// the page lists its tool through the page host, calls it once the
// question is allowed in this window, and shows the tool's answer.
class TrustedPluginPagePageTest : public TrustedWindowPageTest {
 protected:
  void BeforeServe() override {
    e2e::WriteFileMakingDirs(Config("plugins/pager/plugin.json"), kPagerPlugin);
    e2e::WriteFileMakingDirs(Config("plugins/pager/s.py"), kPagerServer);
    e2e::WriteFileMakingDirs(Config("plugins/pager/index.html"), kPagerHtml);
    e2e::WriteFileMakingDirs(Config("plugins/pager/app.js"), kPagerScript);
  }
};

TEST_F(TrustedPluginPagePageTest, AHostPluginPageLoadsListsAndCallsItsToolInTheTrustedWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
  ASSERT_NO_FATAL_FAILURE(StartHere());
  Go("plugins");
  const std::string item = ".plugins-list .plugins-item[data-plugin=\"pager\"]";
  ASSERT_TRUE(Wait("!!document.querySelector(" + Js(item + " .plugins-page-open") + ")"));
  // The page's own file answers through the entry (it was 404 there).
  const std::string src = Eval("(() => { document.querySelector(" + Js(item + " .plugins-page-open") +
                               ").click(); const f = document.querySelector(" + Js(item + " .plugins-page-frame") +
                               "); return f ? f.getAttribute('src') : ''; })()")
                              .get<std::string>();
  ASSERT_EQ(src.rfind("/plugin-views/pager/", 0), 0u) << src;
  auto served = h_.GetAs(src, "");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;
  EXPECT_NE(served->body.find("pager"), std::string::npos) << served->body;
  ASSERT_TRUE(Wait("document.querySelector(" + Js(item + " .plugins-page-frame") + ")?.getAttribute('sandbox') === "
                   "'allow-scripts'"));
  // The tool list relayed through the page host.
  ASSERT_TRUE(Wait("__t.shows('page of pager: page_echo')", 60s, "document.body.innerText"));
  // The page's tool call is a question of this window; allowed once, the
  // tool's answer reaches the page.
  Go("host-tools");
  ASSERT_TRUE(Wait("[...document.querySelectorAll('.approval')].filter(__t.visible).length === 1", 60s,
                   "document.body.innerText"));
  EXPECT_TRUE(Wait("__t.shows('pager · page_echo')"));
  ASSERT_NO_FATAL_FAILURE(Snapshot("plugin-page-question"));
  EXPECT_EQ(Eval("__t.click('允许一次')"), true);
  Go("plugins");
  ASSERT_TRUE(Wait("__t.shows('answer of page_echo: echoed')", 60s, "document.body.innerText"));
  ASSERT_NO_FATAL_FAILURE(Snapshot("plugin-page-answer"));
}

// The page of the entry's window streams through the entry too: a
// terminal and the environment browser's display are WebSockets, which
// cannot carry the connection header of the page's other requests.
class EntryStreamsPageTest : public TrustedWindowPageTest {
 protected:
  json Knobs() override {
    json knobs = TrustedWindowPageTest::Knobs();
    knobs["terminals"] = "real";
    return knobs;
  }
  void BeforeServe() override {
    const std::string home = h_.root() + "/guest-home";
    ASSERT_TRUE(std::filesystem::create_directories(home));
    ASSERT_NO_FATAL_FAILURE(WriteConfig("standin-guest.json", {{"home", home}}));
  }
};

TEST_F(EntryStreamsPageTest, ATerminalAndTheBrowserDisplayStreamThroughTheEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
  for (const char* tool : {"/usr/bin/Xtigervnc", "/usr/bin/xsetroot"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
  }
  ASSERT_NO_FATAL_FAILURE(StartHere());

  // A shell terminal of the page, typed into: its stream goes through the
  // entry to this computer's environment.
  Go("terminals");
  ASSERT_TRUE(Wait("!!document.querySelector('.terminals-panel .terminals-create')"));
  EXPECT_EQ(Eval("__t.click('新建终端')"), true);
  ASSERT_TRUE(Wait("[...document.querySelectorAll('.terminal-view')].some((v) => !v.hidden && v.xtermTerminal)"));
  EXPECT_EQ(Eval("(() => { const v = [...document.querySelectorAll('.terminal-view')].find((x) => !x.hidden);"
                 " v.xtermTerminal.focus(); return true; })()"),
            true);
  ASSERT_NO_FATAL_FAILURE(Keys("echo ENTRY-$((6*7))\r"));
  ASSERT_TRUE(Wait("(" + std::string(e2e::kVisibleTerminalScreen) + ").includes('ENTRY-42')", 60s,
                   e2e::kVisibleTerminalScreen));
  ASSERT_NO_FATAL_FAILURE(Snapshot("entry-terminal"));

  // The environment browser's display, painted one colour in the guest.
  ASSERT_NO_FATAL_FAILURE(StartBrowserDisplay());
  ASSERT_NO_FATAL_FAILURE(PaintBrowserDisplay("#3366cc"));
  Go("browser");
  EXPECT_EQ(Eval("__t.click('显示画面')"), true);
  ASSERT_TRUE(Wait(std::string("(") + e2e::kDisplayMiddleColour + ") === '51,102,204'", 60s,
                   e2e::kDisplayMiddleColour));
  ASSERT_NO_FATAL_FAILURE(Snapshot("entry-browser-display"));
}

}  // namespace
}  // namespace tolv
