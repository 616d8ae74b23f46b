// The sign-in flows in the real quillbox window under Xvfb: the shell page
// in WebKitGTK calling the real commands over the native channel, the fake
// control plane over HTTPS, the real tolv-client started by the connect
// step with a loopback sshd as the workspace's SSH endpoint, and the real
// workbench in the page's frame. Every test keeps screenshots under
// test-artifacts/shell/.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/test_server.h"
#include "tests/fixtures/fake-control-plane/fake_control_plane.h"
#include "tests/fixtures/quillbox_window.h"
#include "tests/fixtures/shell_page_helpers.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/fixtures/xvfb_suite.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::Eventually;

constexpr char kRecoveryKey[] = "QBX-GUI-RECOVERY-5d21-a07e";
constexpr char kPlainEmail[] = "plain@example.com";
constexpr char kPlainPassword[] = "pw plain 1";
constexpr char kTwoFactorEmail[] = "guard@example.com";
constexpr char kTwoFactorPassword[] = "pw-guard";
constexpr char kTotp[] = "246810";

// The workspace's record with the given SSH endpoint. No traffic limit: the
// page's default stands in.
Json Record(int ssh_port, const std::string& ssh_user, int remaining_days = 12) {
  return {{"workspace",
           {{"id", "ws-gui"},
            {"slug", "gui-slug"},
            {"region", "ap-tokyo"},
            {"region_label", "静态家宽东京"},
            {"sku_name", "标准版"},
            {"spec_label", "2C4G"},
            {"status", "active"},
            {"expires_at", "2027-03-01T00:00:00Z"},
            {"remaining_days", remaining_days},
            {"traffic", {{"used_gib", 1.5}}},
            {"bound_account", nullptr}}},
          {"edge_endpoints",
           {{"web_url", "https://ws-gui.example.test"},
            {"ssh_host", "127.0.0.1"},
            {"ssh_port", ssh_port},
            {"tolv_port", 7788},
            {"ssh_user", ssh_user}}}};
}

bool Alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

class SignInWindowTest : public tolv::testing::XvfbSuite {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(fake_.Start(), "");
    // The workspace's SSH endpoint trusts only the control plane's user
    // authority and shows a certificate of its host authority.
    testing::SshdFixture::Options o;
    o.agent = false;
    o.host_ca_key = fake_.host_ca_key_file();
    o.trusted_user_ca_key = fake_.user_ca_public_key();
    auto sshd = testing::SshdFixture::Start(o);
    ASSERT_TRUE(sshd) << sshd.error().message();
    sshd_ = std::move(*sshd);
    UseScenario(Record(sshd_->port(), sshd_->user()));
  }

  void UseScenario(const Json& record) {
    ASSERT_FALSE(fake_.SetScenario(
        {{"accounts",
          {{{"email", kPlainEmail}, {"password", kPlainPassword}, {"id", "u-plain"}},
           {{"email", kTwoFactorEmail},
            {"password", kTwoFactorPassword},
            {"totp_code", kTotp},
            {"id", "u-guard"}}}},
         {"workspaces", {{{"recovery_key", kRecoveryKey}, {"record", record}}}}}));
  }

  // Starts quillbox on the same home folder each time, against the fake.
  void Start() {
    q_ = std::make_unique<testing::QuillboxWindow>(dir_ + "/shell");
    ASSERT_EQ(
        q_->Start({QUILLBOX_PATH,
                   tolv::testing::XvfbSuite::Display().env(),
                   LSAN_SUPPRESSIONS,
                   {"SSL_CERT_FILE=" + fake_.ca_file(), "QUILLBOX_CONTROL_PLANE_URL=" + fake_.url(),
                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus"}}),
        "");
    q_->Eval(std::string(testing::kShellPageHelpers) + "return true;");
  }

  void Shot(const std::string& step) { q_->Screenshot(Name() + "-" + step); }

  bool WaitText(const std::string& text) {
    bool ok = q_->WaitFor("return __t.shows(" + Json(text).dump() + ")");
    EXPECT_TRUE(ok) << text << "\npage text:\n" << q_->Eval("return __t.text()");
    return ok;
  }
  bool Shows(const std::string& text) {
    return q_->Eval("return __t.shows(" + Json(text).dump() + ")") == true;
  }
  void Click(const std::string& label) {
    EXPECT_EQ(q_->Eval("return __t.click(" + Json(label).dump() + ")"), true) << label;
  }
  void Type(const std::string& selector, const std::string& value) {
    EXPECT_EQ(
        q_->Eval("return __t.type(" + Json(selector).dump() + ", " + Json(value).dump() + ")"),
        true)
        << selector;
  }
  bool Visible(const std::string& selector) {
    return q_->Eval("return __t.visible(document.querySelector(" + Json(selector).dump() + "))") ==
           true;
  }

  // The shell's status as the page's own call gets it.
  Json Status() {
    return q_->Eval(
        "const r = await fetch('ipc://localhost/cloud_workspace_get_status',"
        " {method: 'POST', body: '{}'}); return await r.json();");
  }

  // How many times the page called command so far.
  size_t Calls(const std::string& command) {
    size_t n = 0;
    for (const Json& e : q_->Ok({{"op", "ipcLog"}})) n += e["command"] == command ? 1 : 0;
    return n;
  }

  // Counts the shell's state events in the page from now on.
  void CountEvents() {
    q_->Eval(
        "window.__events = 0; addEventListener('cloud-workspace-state', () => { window.__events++; "
        "});"
        " return true;");
  }
  int Events() { return q_->Eval("return window.__events").get<int>(); }

  // Signs in with the recovery key from the sign-in card.
  void RecoverySignIn() {
    Click("恢复密钥");
    Type("input[name=recoveryKey]", std::string("  ") + kRecoveryKey + " ");
    Click("使用恢复密钥找回QuillBox");
  }

  // Waits for the workbench frame; its address.
  std::string WaitForFrame() {
    EXPECT_TRUE(q_->WaitFor(
        "const f = document.querySelector('iframe.tolv-frame'); return !!f && !!f.src", 90s))
        << q_->Eval("return __t.text()") << q_->Stderr();
    return q_->Eval("return document.querySelector('iframe.tolv-frame')?.src ?? ''")
        .get<std::string>();
  }

  testing::FakeControlPlane fake_;
  std::unique_ptr<testing::SshdFixture> sshd_;
  std::unique_ptr<testing::QuillboxWindow> q_;
};

TEST_F(SignInWindowTest, TheSignInCardAfterTheBootAndTheBootErrorOfAFailedFirstStatus) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(q_->WaitFor("return !__t.visible(document.querySelector('.boot-overlay'))"));
  EXPECT_EQ(q_->Eval("return document.querySelector('main.card').getAttribute('aria-label')"),
            "QuillBox引导");
  EXPECT_TRUE(Shows("账号登录"));
  EXPECT_FALSE(Visible(".intro > .alert"));
  Shot("card");
  q_->Stop();

  // Credentials that do not open: the first status fails and its text stays
  // in the card's alert.
  const std::string root = dir_ + "/shell/home/.quillbox";
  {
    std::ofstream f(root + "/secrets.dpapi", std::ios::binary | std::ios::trunc);
    f << "QBX1 not a sealed credential file";
  }
  ASSERT_EQ(::chmod((root + "/secrets.dpapi").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(q_->WaitFor("return __t.visible(document.querySelector('.intro > .alert'))"))
      << q_->Eval("return __t.text()");
  const std::string alert =
      q_->Eval("return document.querySelector('.intro > .alert').textContent").get<std::string>();
  EXPECT_FALSE(alert.empty());
  EXPECT_NE(alert, "操作失败，请稍后重试。");
  EXPECT_FALSE(Visible(".boot-overlay"));
  EXPECT_TRUE(Shows("账号登录"));
  Shot("boot-error");
}

TEST_F(SignInWindowTest, AccountSignInWithoutAndWithASecondFactorAndSwitchingAccounts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitText("账号登录"));
  Type("input[type=email]", std::string(" ") + kPlainEmail + " ");
  Type("input[type=password]", kPlainPassword);
  Click("登录");
  ASSERT_TRUE(WaitText("已登录LanternMoth账号"));
  EXPECT_TRUE(Shows(kPlainEmail));
  Shot("signed-in");
  {
    auto log = fake_.Log();
    ASSERT_TRUE(log);
    Json logins = Json::array();
    for (const Json& e : *log)
      if (e["path"] == "/api/v1/auth/lm-login")
        logins.push_back(Json::parse(e["body"].get<std::string>()));
    ASSERT_EQ(logins.size(), 1u) << log->dump();
    EXPECT_EQ(logins[0]["email"], kPlainEmail);
    EXPECT_EQ(logins[0]["password"], kPlainPassword);
  }

  Click("切换账号");
  ASSERT_TRUE(WaitText("账号登录"));
  EXPECT_FALSE(Shows(kPlainEmail));
  EXPECT_EQ(Status()["loggedIn"], false);

  // The second factor: a wrong code is asked again, the right one signs in.
  Type("input[type=email]", kTwoFactorEmail);
  Type("input[type=password]", kTwoFactorPassword);
  Click("登录");
  ASSERT_TRUE(WaitText("两步验证"));
  EXPECT_TRUE(Shows("请输入 g***@example.com 的动态验证码。"));
  Shot("second-factor");
  Type("input[name=totpCode]", "000000");
  Click("验证并登录");
  ASSERT_TRUE(WaitText("验证码未被接受，请确认后重试。"));
  EXPECT_TRUE(Shows("两步验证"));
  Shot("code-rejected");
  Type("input[name=totpCode]", std::string(" ") + kTotp + " ");
  Click("验证并登录");
  ASSERT_TRUE(WaitText("已登录LanternMoth账号"));
  EXPECT_TRUE(Shows(kTwoFactorEmail));
  EXPECT_FALSE(Shows("验证码未被接受"));
  Json status = Status();
  EXPECT_EQ(status["loggedIn"], true);
  EXPECT_EQ(status["account"]["email"], kTwoFactorEmail);
  Shot("second-factor-signed-in");
}

TEST_F(SignInWindowTest, RecoverySignInFramesTheWorkbenchWhoseRequestsThePageRelays) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitText("账号登录"));
  CountEvents();
  RecoverySignIn();
  const std::string frame = WaitForFrame();
  ASSERT_FALSE(frame.empty());
  const std::string origin = frame.substr(0, frame.find('/', std::string("http://").size()));
  EXPECT_TRUE(frame.starts_with("http://127.0.0.1:")) << frame;
  EXPECT_EQ(q_->Eval("return [__t.visible(document.querySelector('main.card')),"
                     " document.querySelectorAll('iframe').length]"),
            Json::array({false, 1}));
  // One change of the shell's state, one event in the page.
  ASSERT_TRUE(Eventually([&] { return Events() >= 1; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Events(), 1);

  // The workbench has come up in the frame (the automation reaches it).
  ASSERT_TRUE(Eventually(
      [&] {
        Json r = q_->Request({{"op", "eval"},
                              {"view", "main"},
                              {"frame", origin + "/"},
                              {"js", "return document.readyState"}});
        return r.value("ok", false) && r["result"] == "complete";
      },
      60s));
  Shot("workbench-frame");

  // The relay, from the frame's window: requests with an answer, and ones
  // that get none (an empty action, another window, another origin).
  const std::string ask = R"(
    window.__ask = (id, action, payload) => new Promise((resolve) => {
      const on = (e) => {
        if (e.source === parent && e.data && e.data.id === id && e.data.type === 'native-response') {
          removeEventListener('message', on);
          resolve({origin: e.origin, data: e.data});
        }
      };
      addEventListener('message', on);
      parent.postMessage({source: 'plumo-cloud-workbench', type: 'native-request', id, action,
                          payload}, '*');
      setTimeout(() => { removeEventListener('message', on); resolve(null); }, 3000);
    });
    window.__metas = [];
    addEventListener('message', (e) => {
      if (e.source === parent && e.data && e.data.type === 'workspace-meta')
        window.__metas.push({origin: e.origin, data: e.data});
    });
    return true;)";
  ASSERT_EQ(q_->EvalInFrame(origin + "/", ask), true);
  auto relay = [&](const std::string& in, const std::string& id, const std::string& action) {
    return q_->EvalInFrame(
        in, "return await __ask(" + Json(id).dump() + ", " + Json(action).dump() + ", {})");
  };
  Json update = relay(origin + "/", "u1", "appUpdate");
  ASSERT_TRUE(update.is_object()) << update.dump();
  EXPECT_EQ(update["origin"], "quillbox://localhost");
  EXPECT_EQ(update["data"]["ok"], true) << update.dump();
  EXPECT_EQ(update["data"]["result"]["phase"], "manual") << update.dump();

  // The workbench's own bridge module (a second instance, in the
  // automation's script world of the frame): its postMessage resolves with
  // the shell's reply.
  Json bridged = q_->EvalInFrame(origin + "/", R"(
    const m = await import(new URL('/assets/native-bridge.js', location.href).href);
    const b = m.createNativeBridge(window);
    b.updateContext({embed_origins: ['quillbox://localhost'], cloud_meta: {managed_cloud: true}});
    if (typeof window.tolvNativeBridge?.postMessage !== 'function') return 'no bridge';
    return await window.tolvNativeBridge.postMessage({action: 'appUpdate'});)");
  EXPECT_EQ(bridged["phase"], "manual") << bridged.dump();
  EXPECT_EQ(bridged["message"],
            "QuillBox使用独立安装包更新；更新客户端不会影响云端环境与项目文件。");

  const size_t connects = Calls("cloud_workspace_refresh_and_connect");
  Json refresh = relay(origin + "/", "r1", "refreshSession");
  ASSERT_TRUE(refresh.is_object());
  EXPECT_EQ(refresh["data"]["ok"], true) << refresh.dump();
  EXPECT_TRUE(refresh["data"]["result"]["url"].get<std::string>().starts_with(origin + "/"))
      << refresh.dump();
  Json reconnect = relay(origin + "/", "c1", "reconnect");
  ASSERT_TRUE(reconnect.is_object());
  EXPECT_EQ(reconnect["data"], (Json{{"source", "plumo-cloud-host"},
                                     {"type", "native-response"},
                                     {"id", "c1"},
                                     {"ok", true},
                                     {"result", true}}));
  EXPECT_EQ(Calls("cloud_workspace_refresh_and_connect"), connects + 2);
  EXPECT_EQ(WaitForFrame(), frame) << "the running client stays";

  const size_t native = Calls("cloud_workspace_native_action");
  EXPECT_EQ(relay(origin + "/", "e1", ""), Json());
  // Another window of the workbench's origin, and a page of another origin,
  // framed in the shell page.
  web::testing::TestServer other([](web::ResponseWriter& w, web::Request&) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write("<!doctype html><title>other</title>");
  });
  for (const std::string& src : {origin + "/rogue-window", other.URL("/other")}) {
    SCOPED_TRACE(src);
    q_->Eval("const f = document.createElement('iframe'); f.src = " + Json(src).dump() +
             "; document.body.append(f); await new Promise((r) => f.onload = r); return true;");
    ASSERT_EQ(q_->EvalInFrame(src, ask), true);
    EXPECT_EQ(relay(src, "x1", "appUpdate"), Json());
  }
  EXPECT_EQ(Calls("cloud_workspace_native_action"), native);

  // A change of the workspace reaches the workbench as its facts, with the
  // defaults for what the record leaves out.
  UseScenario(Record(sshd_->port(), sshd_->user(), 11));
  q_->Eval("dispatchEvent(new CustomEvent('cloud-workspace-state')); return true;");
  ASSERT_TRUE(Eventually([&] {
    Json metas = q_->EvalInFrame(origin + "/", "return __metas");
    return metas.is_array() && !metas.empty() &&
           metas.back()["data"]["payload"]["validity_days"] == 11;
  }));
  Json meta = q_->EvalInFrame(origin + "/", "return __metas").back();
  EXPECT_EQ(meta["origin"], "quillbox://localhost");
  EXPECT_EQ(meta["data"]["source"], "plumo-cloud-host");
  EXPECT_EQ(meta["data"]["payload"], (Json{{"validity_days", 11},
                                           {"expires_at", "2027-03-01T00:00:00Z"},
                                           {"traffic_used_gib", 1.5},
                                           {"traffic_limit_gib", 100},
                                           {"isp_region", "专属工作区东京"},
                                           {"account_email", ""},
                                           {"sku_name", "标准版"},
                                           {"bound", false}}));

  // quitNow closes the window; the client is stopped before quillbox ends.
  const Json sidecar = Status()["sidecar"];
  ASSERT_TRUE(sidecar["pid"].is_number_integer()) << sidecar.dump();
  const int client = sidecar["pid"].get<int>();
  ASSERT_TRUE(Alive(client));
  q_->EvalInFrame(origin + "/",
                  "parent.postMessage({source: 'plumo-cloud-workbench', type: 'native-request',"
                  " id: 'q1', action: 'quitNow', payload: {}}, '*'); return true;");
  EXPECT_EQ(q_->Wait(30s), 0) << q_->Stderr();
  EXPECT_FALSE(Alive(client));
}

// The workbench's session, set from its launch ticket inside the frame, is
// what authorises its API calls there although the top-level document is the
// shell page's (quillbox://localhost). WebKitGTK refuses any Secure cookie
// from http://127.0.0.1; it keeps the session's one SameSite=Lax cookie and
// sends it with the frame's requests.
TEST_F(SignInWindowTest, TheWorkbenchSessionCookieAuthorisesItsCallsInsideTheFrame) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitText("账号登录"));
  RecoverySignIn();
  const std::string frame = WaitForFrame();
  ASSERT_FALSE(frame.empty());
  const std::string origin = frame.substr(0, frame.find('/', std::string("http://").size()));
  Json last;
  EXPECT_TRUE(Eventually(
      [&] {
        last = q_->Request({{"op", "eval"},
                            {"view", "main"},
                            {"frame", origin + "/"},
                            {"js",
                             "const r = await fetch('/api/client/context');"
                             " return {status: r.status, body: r.ok ? await r.json() : null};"}});
        return last.value("ok", false) && last["result"]["status"] == 200 &&
               last["result"]["body"].is_object();
      },
      30s))
      << last.dump();
  Shot("workbench-frame");
}

TEST_F(SignInWindowTest, ASlowFirstStatusShowsTheBootOverlayThenConnectsTheStoredSession) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitText("账号登录"));
  RecoverySignIn();
  ASSERT_FALSE(WaitForFrame().empty());
  q_->Ok({{"op", "close"}});
  ASSERT_EQ(q_->Wait(30s), 0) << q_->Stderr();

  // The control plane is slow: the overlay stays until the first status.
  ASSERT_FALSE(fake_.QueueAnswer(
      {{"method", "GET"}, {"path", "/api/v1/workspaces/me"}, {"delay_ms", 6000}, {"pass", true}}));
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(Visible(".boot-overlay"));
  EXPECT_TRUE(Shows("正在连接QuillBox…"));
  Shot("boot-overlay");
  EXPECT_FALSE(WaitForFrame().empty());
  EXPECT_FALSE(Visible(".boot-overlay"));
  Shot("reconnected");
}

TEST_F(SignInWindowTest, ConnectDisconnectWithoutReconnectingAndLeave) {
  // The first connect fails: the workspace panel with the client's error.
  ASSERT_FALSE(fake_.QueueAnswer({{"method", "POST"},
                                  {"path", "/api/v1/workspaces/me/ssh-cert"},
                                  {"status", 503},
                                  {"json", {{"error", {{"code", "BUSY"}, {"message", "稍后"}}}}}}));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitText("账号登录"));
  RecoverySignIn();
  ASSERT_TRUE(WaitText("QuillBox尚未连接")) << q_->Stderr();
  EXPECT_TRUE(Shows("gui-slug · 专属工作区东京 · 剩余 12 天")) << q_->Eval("return __t.text()");
  EXPECT_TRUE(Visible(".workspace-panel div.alert"));
  Shot("connect-failed");

  // Disconnect: a state event within the pause that follows it does not
  // make the page ask for the status (which would connect again).
  const size_t statuses = Calls("cloud_workspace_get_status");
  Click("断开连接");
  ASSERT_TRUE(Eventually([&] { return Calls("cloud_workspace_disconnect") == 1; }, 1s));
  q_->Eval("dispatchEvent(new CustomEvent('cloud-workspace-state')); return true;");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Calls("cloud_workspace_get_status"), statuses);
  EXPECT_EQ(q_->Eval("return document.querySelectorAll('iframe').length"), 0);
  EXPECT_TRUE(Shows("QuillBox尚未连接"));
  EXPECT_EQ(Status()["sidecar"]["status"], "stopped");
  Shot("disconnected");

  // Connect: the client starts and the window becomes its frame.
  Click("重新连接");
  ASSERT_FALSE(WaitForFrame().empty());
  EXPECT_EQ(Status()["sidecar"]["status"], "ready");
  Shot("connected");
  q_->Ok({{"op", "close"}});
  ASSERT_EQ(q_->Wait(30s), 0) << q_->Stderr();

  // Leave, from the panel of a workspace that is no longer active at the
  // next start.
  Json inactive = Record(sshd_->port(), sshd_->user());
  inactive["workspace"]["status"] = "suspended";
  UseScenario(inactive);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitText("QuillBox尚未连接"));
  Click("退出此工作区");
  ASSERT_TRUE(WaitText("账号登录"));
  EXPECT_FALSE(Shows("QuillBox尚未连接"));
  Json status = Status();
  EXPECT_TRUE(status["workspace"].is_null()) << status.dump();
  Shot("left");
}

}  // namespace
}  // namespace tolv
