// The page's desktops panel in a real browser: headless Chromium opens the
// launch URL of tolv-fullmode-harness with the stand-in guest running, its
// SSH login the work user as in a VM. The panel shows Claude Desktop's
// state from the guest's own probe, lists the desktop instances of the
// catalogue, creates, renames and deletes (after a confirmation),
// follows a change of the catalogue made elsewhere, lists a guest plugin's
// desktop applications and opens one whose program is missing, follows a
// job through its progress to its end and its log, and shows a started account desktop (the fake Claude Desktop in
// its unit, its own Xtigervnc) through the page's viewer. Texts from the
// registry and from a plugin that hold markup are shown as text. Every
// wait is a generous bound, not a measure of speed.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "tests/fixtures/fullmode_page_test.h"
#include "tests/fixtures/process_probe.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kDesktopsPagePassword[] = "desktops page e2e 8";
// Markup that would run if a text were taken as HTML.
constexpr char kHostileLabel[] = "<img src=x onerror=\"window.__pwned=1\">";
constexpr char kDesktopsAccount[] = "aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kAccountLabel[] = "Alpha <i>team</i>";
constexpr char kHostileTitle[] = "<b>Viewer</b><img src=x onerror=\"window.__pwned=2\">";

using e2e::Js;

// The row of an instance, as a script expression.
std::string Row(const std::string& id) {
  return "document.querySelector('.desktops-instance[data-id=" + Js(id) + "]')";
}

class DesktopsPageTest : public e2e::FullModePageTest {
 protected:
  DesktopsPageTest() : FullModePageTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest needs root";
    if (::access(e2e::kChromiumPath, X_OK) != 0) {
      GTEST_SKIP() << e2e::kChromiumPath << " is not installed (scripts/install-deps)";
    }
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"account", "real"}}));
    ASSERT_NO_FATAL_FAILURE(WriteConfig(
        "standin-guest.json",
        {{"overlays", {"/usr/bin", "/usr/lib"}}, {"work_sudo", true}, {"login", "tolv"}}));
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(CreateAccount(kDesktopsPagePassword));
  }

  // The fixture plugin in the profile's plugin folder, its first
  // application's title holding markup.
  void PlacePlugin() {
    const std::string dir = Config("plugins/viewer-kit");
    std::filesystem::create_directories(Config("plugins"));
    std::filesystem::copy(TOLV_DESKTOP_APPS_FIXTURE, dir, std::filesystem::copy_options::recursive);
    json manifest = json::parse(e2e::ReadAll(dir + "/plugin.json"));
    manifest["contributes"]["desktopApps"][0]["title"] = kHostileTitle;
    std::ofstream(dir + "/plugin.json") << manifest.dump(2);
  }
  // The fake Claude Desktop at its package's paths in the guest.
  void InstallFakeClaudeDesktop() {
    e2e::GuestOutcome g = InGuest(
        "set -e; sudo install -d -m 0755 /usr/lib/claude-desktop /usr/local/lib /usr/local/libexec; "
        "sudo install -m 0755 /dev/stdin /usr/lib/claude-desktop/claude-desktop; "
        "printf '#!/bin/sh\nexec /usr/lib/claude-desktop/claude-desktop \"$@\"\n' | "
        "sudo install -m 0755 /dev/stdin /usr/bin/claude-desktop; id -un",
        e2e::ReadAll(std::string(TOLV_FAKE_CLAUDE_DESKTOP) + "/claude-desktop"));
    ASSERT_EQ(g.out, "tolv\n") << g.err;
  }
  // The ids of the catalogue's instances, in its order.
  std::vector<std::string> InstanceIds() {
    std::vector<std::string> ids;
    const json c = Parse(Get("/api/desktop-instances"));
    if (c.is_object() && c["instances"].is_array()) {
      for (const json& e : c["instances"]) ids.push_back(e.value("id", ""));
    }
    return ids;
  }
  // Creates the pending desktop through the panel; gives its id.
  std::string CreatePendingFromThePage() {
    const json before = Eval("document.querySelectorAll('.desktops-instance').length");
    Eval("document.querySelector('.desktops-create .field-desktop_account').value = ''; "
         "document.querySelector('.desktops-create-button').click(); true");
    EXPECT_TRUE(Wait("document.querySelectorAll('.desktops-instance').length === " + before.dump() + " + 1"));
    // The pending desktop comes last.
    const json id = Eval("[...document.querySelectorAll('.desktops-instance')].pop().dataset.id");
    return id.is_string() ? id.get<std::string>() : "";
  }
  // Records every text and class the job line shows from now on.
  void RecordJobLine() {
    Eval(R"js((() => {
      window.__job = [];
      const line = document.querySelector('.desktops-job-message');
      const note = () => window.__job.push(line.className + '|' + line.textContent);
      new MutationObserver(note).observe(line, { attributes: true, childList: true, characterData: true, subtree: true });
      return true;
    })())js");
  }
};

// The catalogue in the panel: the default instance and Claude Desktop's
// state from the guest, an account's desktop on a network set up by hand
// (its label from the registry as text), a pending desktop created and renamed from the page
// (the new name shows at once, as text), a rename elsewhere reaching the
// page through the catalogue's revision, a delete of the default that asks
// once more before it runs in the guest, and its restore refused outside
// the desktop shell's window. The plugin's applications are listed with
// their state and actions, the markup of a title as text, also in the
// error of an open that finds no program.
TEST_F(DesktopsPageTest, TheCatalogueChangesFromThePageAndFollowsTheRevision) {
  ASSERT_NO_FATAL_FAILURE(PlacePlugin());
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  // The first application is installed (its record as an install writes
  // it), its program is not.
  const json app = Parse(Get("/api/desktop-apps/viewer-kit/viewer/status"));
  ASSERT_TRUE(app.is_object()) << app.dump();
  const std::string app_id = app.value("id", "");
  ASSERT_EQ(app_id.size(), 24u) << app.dump();
  e2e::GuestOutcome g = InGuest(
      "sudo install -d -m 0755 /usr/local/lib/desktop-apps/" + app_id +
          " && sudo install -m 0644 /dev/stdin /usr/local/lib/desktop-apps/" + app_id + "/app.json && echo ok",
      R"({"source":"deb","version":"1.3","command":["/usr/bin/viewer"],"schemes":["viewer"],"vendor_files":[],"package":"viewer"})");
  ASSERT_EQ(g.out, "ok\n") << g.err;
  // One Claude account, its desktop on a network set up by hand.
  ASSERT_NO_FATAL_FAILURE(
      WriteConfig("claude-accounts.json", {{"accounts",
                                            {{{"id", kDesktopsAccount},
                                              {"source", "managed"},
                                              {"number", 1},
                                              {"name", "alpha"},
                                              {"label", kAccountLabel},
                                              {"desktop_instance_id", kDesktopsAccount},
                                              {"desktop_dedicated_network", true}}}}}));
  ASSERT_NO_FATAL_FAILURE(OpenPage());

  ASSERT_TRUE(Wait("!!" + Row("default")));
  EXPECT_EQ(Eval(Row("default") + ".querySelector('.desktops-label').textContent"), "默认 Desktop");
  EXPECT_EQ(Eval(Row("default") + ".querySelector('.desktops-running').textContent"), "未运行");
  EXPECT_EQ(Eval(Row("default") + ".querySelector('.desktops-network')"), nullptr);
  // The account's desktop: its number, its label as text and its network.
  ASSERT_TRUE(Wait("!!" + Row(kDesktopsAccount)));
  EXPECT_EQ(Eval(Row(kDesktopsAccount) + ".querySelector('.desktops-number').textContent"), "#1");
  EXPECT_EQ(Eval(Row(kDesktopsAccount) + ".querySelector('.desktops-label').textContent"),
            kAccountLabel);
  EXPECT_EQ(Eval(Row(kDesktopsAccount) + ".querySelector('.desktops-network').textContent"),
            "已有手动网络");
  // New desktops are for the pending login or the account.
  EXPECT_EQ(Eval("[...document.querySelectorAll('.desktops-create option')].map((o) => [o.value, "
                 "o.textContent])"),
            json::array({json::array({"", "待登录 Desktop"}),
                         json::array({kDesktopsAccount, std::string("#1 ") + kAccountLabel})}));
  // Claude Desktop's state as the guest's probe gives it: not running,
  // with the install offered, or the update for an installed package.
  const json claude = Parse(Get("/api/claude-desktop"));
  ASSERT_TRUE(claude.is_object()) << claude.dump();
  const bool installed = claude.value("installed", false);
  const std::string state =
      installed ? "已安装 " + claude.value("version", "") + " · 未运行" : std::string("未安装");
  ASSERT_TRUE(Wait("document.querySelector('.desktops-claude-state').textContent === " + Js(state)));
  EXPECT_EQ(Eval(std::string("!!document.querySelector('.desktops-claude-") +
                 (installed ? "update" : "install") + "') && !!document.querySelector('.desktops-claude-start')"),
            true);

  // The plugin's three applications with their state, the first title's
  // markup as it was written.
  const std::string states = "[...document.querySelectorAll('.desktops-app-state')].map((s) => s.textContent)";
  ASSERT_TRUE(Wait("JSON.stringify(" + states + ") === " +
                   Js(json({"已安装 1.3 · 未运行", "未安装", "未安装"}).dump())));
  EXPECT_EQ(Eval("[...document.querySelectorAll('.desktops-app-title')].map((t) => t.textContent)"),
            json({kHostileTitle, "Notes", "Player"}));
  EXPECT_EQ(Eval("document.querySelectorAll('.desktops-app .desktops-app-install').length"), 2);
  const std::string viewer = "document.querySelector('.desktops-app[data-app=\"viewer\"]')";
  EXPECT_EQ(Eval("['start', 'update', 'remove'].every((a) => !!" + viewer +
                 ".querySelector('.desktops-app-' + a))"),
            true);
  EXPECT_EQ(Eval(viewer + ".querySelector('.desktops-app-update').textContent"), "更新 / 修复安装");
  // Opening it runs outside the job slot and ends with the guest's error,
  // which names the title as text.
  Eval(viewer + ".querySelector('.desktops-app-start').click(); true");
  const std::string missing = std::string(kHostileTitle) + " 的程序缺失，请点击“更新 / 修复安装”";
  EXPECT_TRUE(Wait("(() => { const n = document.querySelector('.desktops-app[data-app=\"viewer\"] .desktops-app-notice'); "
                   "return !!n && !n.hidden && n.textContent === " + Js(missing) + "; })()",
                   120s, viewer + ".innerText"));

  // A pending desktop from the page, renamed there to a label with markup:
  // the row shows the answer, as text. (The rename waits for the area's
  // turn, which a look into the guest may hold for a while on a busy
  // machine.)
  const std::string id = CreatePendingFromThePage();
  ASSERT_EQ(id.size(), 24u) << id;
  EXPECT_EQ(InstanceIds(), (std::vector<std::string>{"default", kDesktopsAccount, id}));
  EXPECT_EQ(Eval(Row(id) + ".querySelector('.desktops-label').textContent"), "待登录 Desktop");
  Eval(Row(id) + ".querySelector('.desktops-instance-rename').click(); true");
  ASSERT_TRUE(Wait("!!" + Row(id) + ".querySelector('.desktops-rename-form')"));
  Eval("(() => { const f = " + Row(id) + ".querySelector('.desktops-rename-form'); "
       "f.querySelector('.field-desktop_label').value = '  ' + " + Js(kHostileLabel) +
       " + '  '; f.requestSubmit(); return true; })()");
  ASSERT_TRUE(Wait(Row(id) + ".querySelector('.desktops-label').textContent === " + Js(kHostileLabel)));
  EXPECT_EQ(Eval("document.querySelectorAll('.desktops-panel img').length"), 0);
  EXPECT_EQ(Eval("window.__pwned === undefined"), true);
  const json stored = Parse(Get("/api/desktop-instances"));
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  EXPECT_EQ(stored["instances"][2].value("label", ""), kHostileLabel) << stored.dump();

  // A rename that does not come from the page raises the catalogue's
  // revision, and the page reads the list again.
  e2e::Reply r = Post("/api/desktop-instances/default/metadata", {{"label", "Work desk"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Wait(Row("default") + ".querySelector('.desktops-label').textContent === 'Work desk'"));

  // Deleting asks once more on the same button; then the guest cleans the
  // default instance up and its row goes.
  const std::string remove = Row("default") + ".querySelector('.desktops-instance-delete')";
  Eval(remove + ".click(); true");
  EXPECT_EQ(Eval(remove + ".textContent"), "确认删除");
  EXPECT_EQ(InstanceIds(), (std::vector<std::string>{"default", kDesktopsAccount, id}))
      << "nothing deleted unconfirmed";
  Eval(remove + ".click(); true");
  EXPECT_TRUE(Wait("!" + Row("default"), 120s));
  EXPECT_EQ(InstanceIds(), (std::vector<std::string>{kDesktopsAccount, id}));
  EXPECT_EQ(Parse(Get("/api/desktop-instances")).value("default_removed", false), true);
  EXPECT_EQ(Eval("document.querySelector('.desktops-instances-notice').hidden"), true);

  // The removed default can be restored only from the desktop shell's own
  // window: this page asks once more and shows the service's refusal.
  const std::string restore = "document.querySelector('.desktops-restore-button')";
  ASSERT_TRUE(Wait("!!" + restore));
  EXPECT_EQ(Eval(restore + ".textContent"), "恢复默认 Desktop");
  Eval(restore + ".click(); true");
  EXPECT_EQ(Eval(restore + ".textContent"), "确认恢复");
  Eval(restore + ".click(); true");
  EXPECT_TRUE(Wait("document.querySelector('.desktops-instances-notice').textContent === "
                   "'请从本机工作台恢复默认 Desktop'"));
  EXPECT_EQ(InstanceIds(), (std::vector<std::string>{kDesktopsAccount, id}));
  EXPECT_EQ(Eval("window.__pwned === undefined"), true);
}

// A job's progress in the panel: Claude Desktop's start, whose program
// the guest lacks, runs and ends with the job's error and its log.
// An account desktop started from the page ends "已完成", runs, and shows
// its display through the page's viewer with its own credentials; hiding
// it and closing the desktop take it away again.
TEST_F(DesktopsPageTest, AJobShowsItsProgressAndAStartedDesktopShowsItsDisplay) {
  for (const char* tool : {"/usr/bin/Xtigervnc", "/usr/bin/openbox"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
  }
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_NO_FATAL_FAILURE(OpenPage());
  ASSERT_TRUE(Wait("!!document.querySelector('.desktops-claude-start')"));

  ASSERT_NO_FATAL_FAILURE(RecordJobLine());
  Eval("document.querySelector('.desktops-claude-start').click(); true");
  ASSERT_TRUE(Wait("!document.querySelector('.desktops-job-error').hidden", 120s));
  // The line, the error and the log are the job's own.
  const json job = Parse(Get("/api/status"))["job"];
  ASSERT_EQ(job.value("kind", ""), "claude-desktop-start") << job.dump();
  ASSERT_FALSE(job.value("running", true)) << job.dump();
  EXPECT_NE(job.value("error", ""), "") << job.dump();
  EXPECT_EQ(Eval("document.querySelector('.desktops-job-error').textContent"), job.value("error", ""));
  EXPECT_EQ(Eval("document.querySelector('.desktops-job-message').textContent"), job.value("message", ""));
  EXPECT_EQ(Eval("document.querySelector('.desktops-job-message').className.includes('status-bad')"), true);
  ASSERT_NE(job.value("log", ""), "") << job.dump();
  EXPECT_EQ(Eval("document.querySelector('.desktops-job-details').hidden"), false);
  EXPECT_EQ(Eval("document.querySelector('.desktops-job-log').textContent"), job.value("log", ""));
  // While it ran, the line showed it as running.
  EXPECT_EQ(Eval("window.__job.some((s) => s.startsWith('desktops-job-message status-value status-busy|'))"),
            true)
      << Eval("JSON.stringify(window.__job)");

  ASSERT_NO_FATAL_FAILURE(InstallFakeClaudeDesktop());
  const std::string id = CreatePendingFromThePage();
  ASSERT_EQ(id.size(), 24u) << id;
  Eval(Row(id) + ".querySelector('.desktops-instance-start').click(); true");
  ASSERT_TRUE(Wait("document.querySelector('.desktops-job-message').textContent === '已完成' && "
                   "document.querySelector('.desktops-job-error').hidden",
                   180s, "document.querySelector('.desktops-job').innerText"));
  ASSERT_TRUE(Wait(Row(id) + ".querySelector('.desktops-running').textContent === '运行中' && !!" + Row(id) +
                   ".querySelector('.desktops-view-toggle')"));
  EXPECT_EQ(InGuest("systemctl is-active desktop-" + id + ".service").out, "active\n");

  // The display, through the viewer, with the instance's password.
  Eval(Row(id) + ".querySelector('.desktops-view-toggle').click(); true");
  ASSERT_TRUE(Wait("!!document.querySelector('.desktops-viewer .desktop-view canvas') && "
                   "document.querySelector('.desktops-viewer .desktop-view-status').hidden && "
                   "document.querySelector('.desktops-viewer .desktop-view canvas').width > 0",
                   60s, "document.querySelector('.desktops-viewer').innerText"));
  EXPECT_EQ(Eval("document.querySelector('.desktops-viewer').hidden"), false);
  EXPECT_EQ(Eval("document.querySelector('.desktops-viewer-title').textContent"), "待登录 Desktop");
  EXPECT_EQ(Eval(Row(id) + ".querySelector('.desktops-view-toggle').textContent"), "隐藏画面");
  Eval("document.querySelector('.desktops-viewer-hide').click(); true");
  EXPECT_TRUE(Wait("document.querySelectorAll('.desktop-view').length === 0 && "
                   "document.querySelector('.desktops-viewer').hidden"));

  // Inside the desktop shell the shared clipboard follows the shown
  // desktop: a panel with the page's clipboard slot (on a stub of the
  // shell's clipboard) moves the channel to the instance's own route while
  // it shows the desktop, and back to the default desktops' after.
  ASSERT_EQ(Eval(R"js((async () => {
    const m = await import('/assets/desktops.js');
    window.__sockets = [];
    window.WebSocket = new Proxy(window.WebSocket, {
      construct(target, args) {
        window.__sockets.push(new URL(args[0]).pathname);
        return Reflect.construct(target, args);
      },
    });
    const call = async (action) => (action === 'clipboardSyncRead' ? { revision: 1, text: '' } : { revision: 1 });
    window.__slot = m.clipboardSlot(window, call);
    const holder = document.createElement('div');
    holder.className = 'second-panel';
    document.body.append(holder);
    window.__second = m.mountDesktops(window, holder, (text) => text, { clipboard: window.__slot });
    await window.__second.ready;
    return true;
  })())js"),
            true);
  const std::string channel = "/api/desktop-instances/" + id + "/clipboard";
  EXPECT_EQ(Eval("__slot.path()"), "/api/clipboard");
  const std::string second = "document.querySelector('.second-panel .desktops-instance[data-id=" + Js(id) + "]')";
  ASSERT_TRUE(Wait("!!" + second + " && !!" + second + ".querySelector('.desktops-view-toggle')"));
  Eval(second + ".querySelector('.desktops-view-toggle').click(); true");
  EXPECT_TRUE(Wait("__slot.path() === " + Js(channel) + " && __sockets.includes(" + Js(channel) + ")", 60s,
                   "JSON.stringify(__sockets)"));
  Eval("document.querySelector('.second-panel .desktops-viewer-hide').click(); true");
  EXPECT_TRUE(Wait("__slot.path() === '/api/clipboard' && __sockets.lastIndexOf('/api/clipboard') > "
                   "__sockets.indexOf(" + Js(channel) + ")", 60s, "JSON.stringify(__sockets)"));
  Eval("__second.stop(); __slot.stop(); document.querySelector('.second-panel').remove(); true");

  // Closing it from the page.
  Eval(Row(id) + ".querySelector('.desktops-instance-stop').click(); true");
  EXPECT_TRUE(Wait(Row(id) + " && " + Row(id) + ".querySelector('.desktops-running').textContent === '未运行'",
                   180s));
  EXPECT_EQ(InGuest("systemctl is-active desktop-" + id + ".service; true").out, "inactive\n");
}

}  // namespace
}  // namespace tolv
