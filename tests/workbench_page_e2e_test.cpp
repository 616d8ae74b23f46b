// The workbench page's main road in a real browser: headless Chromium,
// driven over the DevTools protocol, opens the launch URL of the built
// `tolv-client serve`, and the test acts on the page as a person would:
// adds a host through the form (a refused save first), imports one from the
// SSH configuration of the service's home, connects to OpenSSH's sshd on
// loopback (which runs the stand-in remote workbench service), trusts the
// unknown host key, sees the remote workbench through the gateway, loses
// and regains it, disconnects, and meets a changed host key.
//
// A picture of each step is kept under test-artifacts/workbench-page/ in
// the build folder.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "tests/fixtures/devtools_browser.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/shell_page_helpers.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/fixtures/sshd_suite.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char* const kRemoteFixture = TOLV_REMOTE_FIXTURE_PATH;

// A text as a JavaScript string literal.
std::string Js(const std::string& text) { return json(text).dump(); }

class WorkbenchPageTest : public testing::SshdSuite<> {
 protected:
  void SetUp() override {
    if (::access(e2e::kChromiumPath, X_OK) != 0) {
      GTEST_SKIP() << e2e::kChromiumPath << " is not installed (scripts/install-deps installs it)";
    }
    ASSERT_NE(sshd_, nullptr);
    ASSERT_EQ(h_.Prepare(), "");
    keys_ = h_.root() + "/keys";
    ASSERT_EQ(::mkdir(keys_.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(CopyUserKey(keys_ + "/id_ed25519"));
    pin_ = testing::PublicKeyFingerprint(sshd_->host_key() + ".pub");
    ASSERT_TRUE(pin_.starts_with("SHA256:")) << pin_;
    ASSERT_EQ(h_.Start(), "");
    const std::string url = h_.LaunchURL();
    ASSERT_FALSE(url.empty());
    const std::string profile = h_.root() + "/chromium";
    ASSERT_EQ(browser_.Start(url, profile, profile + ".log",
                             e2e::BrowserEnv(h_.root(), profile)),
              "");
    page_ = browser_.AttachToPage();
    ASSERT_NE(page_, "") << browser_.error();
    ASSERT_TRUE(
        Wait("location.pathname === '/' && document.readyState === 'complete' && "
             "import('/assets/workbench.js').then((m) => m.ready).then(() => true)"));
    ASSERT_TRUE(Eval(std::string(testing::kShellPageHelpers) + "; true") == true);
    ASSERT_TRUE(Wait("!!document.querySelector('.host-list[data-loaded]')"));
  }

  void TearDown() override {
    browser_.Stop();
    e2e::KillLeftOver({e2e::RecordedServicePid(RemoteConfigDir())});
    h_.Stop();
  }

  // Loads the page again (its session cookie stays) and waits until it has
  // drawn everything.
  bool Reload() {
    Eval("window.beforeReload = true; location.reload(); true");
    return Wait("!window.beforeReload && document.readyState === 'complete'") &&
           Wait("import('/assets/workbench.js').then((m) => m.ready).then(() => true)") &&
           Eval(std::string(testing::kShellPageHelpers) + "; true") == true;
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
  bool Shows(const std::string& text) { return Eval("__t.shows(" + Js(text) + ")") == true; }
  bool WaitShows(const std::string& text) { return Wait("__t.shows(" + Js(text) + ")"); }
  void Click(const std::string& label) { EXPECT_EQ(Eval("__t.click(" + Js(label) + ")"), true); }
  // Clicks a button of the row of a saved host.
  void ClickInRow(const std::string& host_id, const std::string& button_class) {
    EXPECT_EQ(Eval("(() => { const r = [...document.querySelectorAll('.host-row')].find("
                   "(x) => x.dataset.hostId === " +
                   Js(host_id) + "); const b = r && r.querySelector('." + button_class +
                   "'); if (!b || b.disabled) return false; b.click(); return true; })()"),
              true)
        << button_class;
  }
  // Sets the fields of the visible form (by field name) as typing would.
  void Fill(const std::string& form, const json& values) {
    EXPECT_EQ(Eval("(() => { const f = document.querySelector(" + Js(form) +
                   "); if (!f) return false; for (const [k, v] of Object.entries(" + values.dump() +
                   ")) { const n = f.querySelector('.field-' + k); n.value = v;"
                   " n.dispatchEvent(new Event(n.tagName === 'SELECT' ? 'change' : 'input',"
                   " { bubbles: true })); } return true; })()"),
              true);
  }
  // Presses a key in the focused element, as the keyboard does.
  void Press(const std::string& key, int code) {
    for (const char* type : {"keyDown", "keyUp"}) {
      json p = {{"type", type}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", code}};
      if (std::string(type) == "keyDown" && key == "Enter") p["text"] = "\r";
      EXPECT_TRUE(browser_.Call("Input.dispatchKeyEvent", p, page_)) << browser_.error();
    }
  }
  std::string Focused() {
    json v = Eval(
        "document.activeElement ? (document.activeElement.name || "
        "document.activeElement.className) : ''");
    return v.is_string() ? v.get<std::string>() : "";
  }

  // Keeps a picture of the whole page under test-artifacts/workbench-page/.
  void Snapshot(const std::string& name) {
    const char* dir = std::getenv("TOLV_TEST_BINARY_DIR");
    if (dir == nullptr) return;
    // The picture shows the page after its last change has been painted.
    Eval("new Promise((done) => requestAnimationFrame(() => setTimeout(() => done(true))))");
    auto png = browser_.Screenshot(page_, /*full_page=*/true);
    ASSERT_TRUE(png) << browser_.error();
    const std::string out = std::string(dir) + "/test-artifacts/workbench-page";
    ::mkdir((std::string(dir) + "/test-artifacts").c_str(), 0755);
    ::mkdir(out.c_str(), 0755);
    std::ofstream(out + "/" + name + ".png", std::ios::binary) << *png;
  }

  std::string RemoteConfigDir() const { return h_.root() + "/remote"; }
  std::string HostsFile() const { return h_.config_dir() + "/remote-hosts.json"; }
  json SavedHosts() const {
    auto j = json::parse(testing::ReadText(HostsFile()), nullptr, false);
    return j.is_object() && j["hosts"].is_array() ? j["hosts"] : json::array();
  }
  json Context() {
    e2e::PageSession s(h_);
    return s.Open() ? s.ClientContext() : json();
  }
  std::string HostIdNamed(const std::string& name) const {
    for (const auto& h : SavedHosts()) {
      if (h.value("name", "") == name) return h.value("id", "");
    }
    return "";
  }
  void WriteSshConfig(const std::string& text) {
    const std::string dir = h_.root() + "/home/.ssh";
    ::mkdir(dir.c_str(), 0700);
    ASSERT_FALSE(testing::WriteTextFile(dir + "/config", text, 0600));
  }

  e2e::ServeHarness h_{TOLV_CLIENT_PATH};
  e2e::DevToolsBrowser browser_;
  std::string page_;
  std::string keys_;
  std::string pin_;
};

TEST_F(WorkbenchPageTest, TheMainRoadFromAnEmptyListToTheRemoteWorkbenchAndBack) {
  // A fresh service: no host yet, and the page says so.
  EXPECT_TRUE(Shows("远程主机"));
  EXPECT_TRUE(Shows("还没有保存的远程主机"));
  EXPECT_TRUE(Shows("服务状态"));
  Snapshot("01-empty-list");

  // The form opens with focus on its first field; a host name the service
  // refuses is sent with Enter, and its refusal is shown beside the form.
  // Nothing is written and the form keeps what was typed.
  Click("添加主机");
  ASSERT_TRUE(Wait("!!document.querySelector('.host-form')"));
  EXPECT_EQ(Focused(), "name");
  Fill(".host-form", {{"name", "回环主机"},
                      {"host", "bad..host"},
                      {"port", std::to_string(sshd_->port())},
                      {"user", sshd_->user()},
                      {"kind", "key_file"},
                      {"identity_file", keys_ + "/id_ed25519"}});
  EXPECT_EQ(Eval("document.querySelector('.host-form .field-cert_file').closest('label').hidden"),
            false);
  EXPECT_EQ(
      Eval("document.querySelector('.host-form .field-agent_socket').closest('label').hidden"),
      true);
  Eval("document.querySelector('.host-form summary').click(); true");
  Fill(".host-form",
       {{"executable", kRemoteFixture}, {"config_path", RemoteConfigDir() + "/config.json"}});
  Eval("document.querySelector('.host-form .field-user').focus(); true");
  Press("Enter", 13);
  ASSERT_TRUE(WaitShows("请填写主机名或 IP 地址"));
  EXPECT_EQ(Eval("document.querySelector('.host-form-notice').textContent"),
            "请填写主机名或 IP 地址");
  // Focus went to the field the refusal is about.
  EXPECT_EQ(Focused(), "host");
  EXPECT_EQ(Eval("document.querySelector('.host-form .field-host').getAttribute('aria-invalid')"),
            "true");
  EXPECT_EQ(Eval("document.querySelector('.host-form .field-name').value"), "回环主机");
  EXPECT_EQ(Eval("document.querySelector('.host-form .field-host').value"), "bad..host");
  EXPECT_EQ(Eval("document.querySelector('.host-form .field-executable').value"), kRemoteFixture);
  struct stat st {};
  EXPECT_NE(::stat(HostsFile().c_str(), &st), 0) << "a refused save wrote the hosts file";
  Snapshot("02-refused-save");

  // Corrected, the host is saved and listed.
  Fill(".host-form", {{"host", "127.0.0.1"}});
  Eval("document.querySelector('.host-form').requestSubmit(); true");
  ASSERT_TRUE(
      Wait("!document.querySelector('.host-form') && "
           "!!document.querySelector('.host-row')"));
  const std::string id = HostIdNamed("回环主机");
  ASSERT_EQ(id.size(), 36u) << testing::ReadText(HostsFile());
  json saved = SavedHosts()[0];
  EXPECT_EQ(saved["host"], "127.0.0.1");
  EXPECT_EQ(saved["port"], sshd_->port());
  EXPECT_EQ(saved["user"], sshd_->user());
  EXPECT_EQ(saved["auth"], json({{"kind", "key_file"}, {"identity_file", keys_ + "/id_ed25519"}}));
  EXPECT_EQ(saved["executable"], kRemoteFixture);
  EXPECT_EQ(saved["config_path"], RemoteConfigDir() + "/config.json");
  EXPECT_FALSE(saved.contains("host_key"));
  EXPECT_TRUE(Shows(sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port())));
  Snapshot("03-host-added");

  // Without an SSH configuration the import says so in the service's words.
  Click("从 SSH 配置导入");
  ASSERT_TRUE(WaitShows("无法读取本机 SSH 配置，请确认文件存在且可读"));
  Click("取消");
  ASSERT_TRUE(Wait("!document.querySelector('.ssh-import')"));
  EXPECT_EQ(Focused(), "hosts-import");

  // The SSH configuration import: the preview lists the usable alias and
  // the one it cannot keep, with its reason.
  const std::string first_config = "Host imported-box\n  HostName localhost\n  Port " +
                                   std::to_string(sshd_->port()) + "\n  User " + sshd_->user() +
                                   "\nHost jumpy\n  ProxyJump gateway.example\n";
  ASSERT_NO_FATAL_FAILURE(WriteSshConfig(first_config));
  Click("从 SSH 配置导入");
  ASSERT_TRUE(Wait("!!document.querySelector('.ssh-import .ssh-import-check')"));
  EXPECT_EQ(Eval("[...document.querySelectorAll('.ssh-import-check')].map((c) => c.value)"),
            json::array({"imported-box"}));
  EXPECT_TRUE(Shows("jumpy"));
  EXPECT_TRUE(Shows("依赖代理、跳板机或主机名规范化，请手动配置"));
  Snapshot("04-import-preview");

  // The file changes between the preview and the import: the service
  // refuses, the page shows why and opens the preview anew.
  ASSERT_NO_FATAL_FAILURE(WriteSshConfig(first_config +
                                         "Host second-box\n  HostName 127.0.0.2\n"
                                         "  User " +
                                         sshd_->user() + "\n"));
  Eval(
      "document.querySelector('.ssh-import-check').click(); "
      "document.querySelector('.ssh-import').requestSubmit(); true");
  ASSERT_TRUE(Wait("[...document.querySelectorAll('.ssh-import-check')].length === 2"));
  EXPECT_EQ(Eval("document.querySelector('.ssh-import-notice').textContent"),
            "SSH 配置已变化，请重新打开导入预览");
  EXPECT_EQ(SavedHosts().size(), 1u);
  Snapshot("05-import-conflict");

  Eval(
      "document.querySelector('.ssh-import-check').click(); "
      "document.querySelector('.ssh-import').requestSubmit(); true");
  ASSERT_TRUE(
      Wait("!document.querySelector('.ssh-import') && "
           "document.querySelectorAll('.host-row').length === 2"));
  EXPECT_TRUE(Shows("已导入的主机：1"));
  const std::string imported = HostIdNamed("imported-box");
  ASSERT_EQ(imported.size(), 36u) << testing::ReadText(HostsFile());
  EXPECT_EQ(SavedHosts()[1]["auth"], json({{"kind", "agent"}}));
  EXPECT_EQ(HostIdNamed("second-box"), "");
  Snapshot("06-imported");

  // Connect: the page follows the attempt ("正在连接" and its phases) to
  // the unknown host key, shown with its type and fingerprint.
  Eval(
      "window.__phases = []; new MutationObserver(() => { for (const n of "
      "document.querySelectorAll('.attempt-phase')) __phases.push(n.textContent); })"
      ".observe(document.body, { subtree: true, childList: true, characterData: true }); true");
  ClickInRow(id, "host-connect");
  ASSERT_TRUE(Wait("!!document.querySelector('.attempt-key-fingerprint')"));
  EXPECT_TRUE(Eval("__phases.includes('正在连接')") == true) << Eval("__phases");
  EXPECT_EQ(Eval("document.querySelector('.attempt-key-type').textContent"), "ssh-ed25519");
  EXPECT_EQ(Eval("document.querySelector('.attempt-key-fingerprint').textContent"), pin_);
  EXPECT_TRUE(Shows("请核对并确认 SSH 主机密钥指纹后重新连接"));
  EXPECT_TRUE(Shows("错误代码：host_key_unknown"));
  EXPECT_FALSE(Shows("警告：这台主机的 SSH 密钥已经变化"));
  EXPECT_EQ(Focused(), "attempt-trust");
  EXPECT_EQ(Context()["connection"]["state"], "failed");
  Snapshot("07-host-key-unknown");

  // Trusting pins the key in the profile and connects: the remote
  // workbench comes through the gateway.
  Click("信任此密钥并连接");
  ASSERT_TRUE(Wait("!!document.querySelector('.remote-workbench[data-loaded]')", 120s));
  json ctx = Context();
  ASSERT_EQ(ctx["connection"]["state"], "connected") << ctx.dump();
  EXPECT_EQ(SavedHosts()[0]["host_key"],
            json({{"algorithm", "ssh-ed25519"}, {"fingerprint", pin_}}));
  const std::string instance = ctx.value("instance_id", "");
  ASSERT_EQ(instance.size(), 64u) << ctx.dump();
  // The facts come from the remote service's own status, read through the
  // gateway on this connection.
  EXPECT_TRUE(Shows("远程工作台"));
  EXPECT_TRUE(Shows(instance));
  EXPECT_TRUE(Shows("0.0.0-fixture"));
  EXPECT_TRUE(Shows(pin_));
  EXPECT_EQ(Eval("document.querySelector('.remote-name').textContent"), "回环主机");
  EXPECT_EQ(Eval("performance.getEntriesByType('resource').some((e) => "
                 "new URL(e.name).pathname === '/api/status')"),
            true);
  EXPECT_TRUE(
      Wait("document.querySelectorAll('.status-value')[1].textContent === "
           "'回环主机 · 已连接'"));
  EXPECT_TRUE(Shows("返回主机列表"));
  EXPECT_TRUE(Shows("断开连接"));
  Snapshot("08-remote-workbench");

  // The remote service goes away under the connection: the page shows the
  // gateway's text and offers to reconnect, which brings it back.
  const pid_t remote_pid = e2e::RecordedServicePid(RemoteConfigDir());
  ASSERT_GT(remote_pid, 0);
  e2e::KillLeftOver({remote_pid});
  ASSERT_TRUE(WaitShows("远程连接已中断；已提交的操作请重连后核对"));
  EXPECT_EQ(Focused(), "remote-reconnect");
  Snapshot("09-connection-lost");
  Click("重新连接");
  ASSERT_TRUE(
      Wait("!!document.querySelector('.remote-workbench[data-loaded]') && "
           "!__t.shows('远程连接已中断')",
           120s));
  ctx = Context();
  EXPECT_EQ(ctx["connection"]["state"], "connected") << ctx.dump();
  EXPECT_NE(e2e::RecordedServicePid(RemoteConfigDir()), remote_pid);
  Snapshot("10-reconnected");

  // Back to the list and in again; then the disconnect returns to the list.
  Click("返回主机列表");
  ASSERT_TRUE(Wait("!!document.querySelector('.host-row .host-open')"));
  EXPECT_EQ(Context()["connection"]["state"], "connected");
  Click("打开工作台");
  ASSERT_TRUE(Wait("!!document.querySelector('.remote-workbench[data-loaded]')"));
  Click("断开连接");
  ASSERT_TRUE(
      Wait("!document.querySelector('.remote-workbench') && "
           "document.querySelectorAll('.host-row .host-connect').length === 2"));
  EXPECT_EQ(Context()["connection"]["state"], "disconnected");
  Snapshot("11-disconnected");

  // The host moves to another SSH server: edited through the form, the
  // profile keeps its pin, and the next connect meets a changed key. The
  // page says so plainly and does not connect.
  auto other = testing::SshdFixture::Start();
  ASSERT_TRUE(other) << other.error().message();
  const std::string other_fp = testing::PublicKeyFingerprint((*other)->host_key() + ".pub");
  ASSERT_NE(other_fp, pin_);
  ClickInRow(id, "host-edit");
  ASSERT_TRUE(Wait("!!document.querySelector('.host-form')"));
  EXPECT_EQ(Eval("document.querySelector('.host-form .field-port').value"),
            std::to_string(sshd_->port()));
  Fill(".host-form", {{"port", std::to_string((*other)->port())}});
  Eval("document.querySelector('.host-form').requestSubmit(); true");
  ASSERT_TRUE(Wait("!document.querySelector('.host-form')"));
  saved = SavedHosts()[0];
  EXPECT_EQ(saved["port"], (*other)->port());
  EXPECT_EQ(saved["host_key"]["fingerprint"], pin_);
  const std::string before = testing::ReadText(HostsFile());
  ClickInRow(id, "host-connect");
  ASSERT_TRUE(Wait("!!document.querySelector('.attempt-key-changed')"));
  EXPECT_TRUE(Shows("警告：这台主机的 SSH 密钥已经变化"));
  EXPECT_TRUE(Shows("SSH 主机密钥已变化，请核对主机身份后更新指纹"));
  EXPECT_EQ(Eval("document.querySelector('.attempt-key-fingerprint').textContent"), other_fp);
  EXPECT_EQ(Eval("document.querySelector('.attempt-key-saved').textContent"), pin_);
  EXPECT_TRUE(Shows("信任新密钥并连接"));
  // Focus is on the warning, not on the button that would trust the key.
  EXPECT_NE(Focused(), "attempt-trust");
  EXPECT_TRUE(Eval("document.activeElement === document.querySelector('.attempt-key-changed')") ==
              true);
  ctx = Context();
  EXPECT_EQ(ctx["connection"]["state"], "failed");
  EXPECT_EQ(ctx["connection"]["error_code"], "host_key_changed");
  EXPECT_EQ(testing::ReadText(HostsFile()), before);
  EXPECT_FALSE(Shows("远程工作台"));
  Snapshot("12-host-key-changed");

  // Deleting asks first.
  ClickInRow(imported, "host-delete");
  ASSERT_TRUE(WaitShows("确定删除这台主机的连接配置吗？"));
  EXPECT_EQ(Focused(), "host-confirm-cancel");
  Snapshot("13-delete-confirmation");
  Click("确认删除");
  ASSERT_TRUE(Wait("document.querySelectorAll('.host-row').length === 1"));
  EXPECT_EQ(HostIdNamed("imported-box"), "");

  // A damaged hosts file: the list shows the service's words, and the file
  // stays as it is.
  const std::string kept = testing::ReadText(HostsFile());
  ASSERT_FALSE(testing::WriteTextFile(HostsFile(), "{\"version\": 2, \"hosts\": []}\n", 0600));
  ASSERT_TRUE(Reload());
  ASSERT_TRUE(WaitShows("远程主机配置损坏，现有文件未修改"));
  EXPECT_FALSE(Shows("还没有保存的远程主机"));
  EXPECT_EQ(testing::ReadText(HostsFile()), "{\"version\": 2, \"hosts\": []}\n");
  ASSERT_FALSE(testing::WriteTextFile(HostsFile(), kept, 0600));
  ASSERT_TRUE(Reload());
  ASSERT_TRUE(Wait("document.querySelectorAll('.host-row').length === 1"));

  // The page's language choice reaches the new views.
  Eval(
      "const s = document.querySelector('.language-select'); s.value = 'ru';"
      "s.dispatchEvent(new Event('change')); true");
  ASSERT_TRUE(
      Wait("document.documentElement.lang === 'ru' && "
           "!!document.querySelector('.host-list[data-loaded]')"));
  EXPECT_FALSE(Shows("远程主机"));
  EXPECT_FALSE(Shows("添加主机"));
  EXPECT_EQ(Eval("document.querySelector('.hosts .section-title').textContent"), "Удалённые хосты");
  Snapshot("14-russian");
}

// A key file with a passphrase: the page asks for it when the service says
// so, sends it with that one connect, and keeps it nowhere: not in the
// page's storage, the field, the page, the hosts file or the event log.
TEST_F(WorkbenchPageTest, AKeyWithAPassphraseAsksForItAndKeepsItNowhere) {
  const std::string key = keys_ + "/locked";
  const std::string phrase = "correct horse staple 7431";
  ASSERT_NO_FATAL_FAILURE(CopyUserKey(key));
  auto changed = testing::SshKeygen({"-q", "-p", "-P", "", "-N", phrase, "-f", key});
  ASSERT_TRUE(changed) << changed.error().message();
  json profile = LoopbackHost(key, kRemoteFixture, RemoteConfigDir() + "/config.json");
  profile["host_key"] = {{"algorithm", "ssh-ed25519"}, {"fingerprint", pin_}};
  e2e::PageSession s(h_);
  ASSERT_TRUE(s.Open());
  auto saved = s.Post("/api/client/hosts", profile);
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "");
  const std::string id = json::parse(saved->body).value("id", "");
  // The page reads the list anew when it is opened again.
  ASSERT_TRUE(Reload());
  ASSERT_TRUE(Wait("!!document.querySelector('.host-row .host-connect')"));

  ClickInRow(id, "host-connect");
  ASSERT_TRUE(WaitShows("此 SSH 密钥需要口令"));
  EXPECT_TRUE(Shows("错误代码：passphrase_required"));
  EXPECT_EQ(Focused(), "passphrase");
  Snapshot("20-passphrase-asked");

  // A wrong one is refused with the service's text; the field is empty
  // again either way.
  Eval(
      "document.querySelector('.field-passphrase').value = 'wrong';"
      " document.querySelector('.attempt-passphrase').requestSubmit(); true");
  ASSERT_TRUE(WaitShows("SSH 密钥或口令无效"));
  EXPECT_EQ(Eval("document.querySelector('.field-passphrase').value"), "");
  // The right one, typed and sent with Enter, connects.
  EXPECT_TRUE(Eval("__t.type('.field-passphrase', " + Js(phrase) +
                   "); document.querySelector('.field-passphrase').focus(); true") == true);
  Press("Enter", 13);
  ASSERT_TRUE(Wait("!!document.querySelector('.remote-workbench[data-loaded]')", 120s));
  EXPECT_EQ(Context()["connection"]["state"], "connected");
  Snapshot("21-passphrase-connected");

  EXPECT_EQ(Eval("localStorage.length + sessionStorage.length"), 0);
  EXPECT_EQ(Eval("document.documentElement.outerHTML.includes(" + Js(phrase) + ")"), false);
  EXPECT_EQ(testing::ReadText(HostsFile()).find(phrase), std::string::npos);
  EXPECT_EQ(testing::ReadText(h_.log_dir() + "/events.jsonl").find(phrase), std::string::npos);
}

}  // namespace
}  // namespace tolv
