// The workbench's half of the native bridge in a real browser. A parent page
// on another loopback origin, named in the managed record's embed_origins,
// frames the workbench of a running `tolv-client serve --managed-config`, as
// the desktop shell's page does; headless Chromium runs both, and the test
// plays the shell: it reads the requests the parent receives and answers
// them from the parent (or from windows and origins that must not be heard).
//
// The record points the managed connection at a closed port: the
// connection fails in the background, which leaves the workbench framed,
// managed and with a connection id, all the bridge needs.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/url/shell_origins.h"
#include "internal/foundation/web/test_server.h"
#include "tests/fixtures/devtools_browser.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

// The parent page: records every message it receives, and holds a second,
// same-origin frame that can post to the workbench from a window that is not
// the workbench's parent.
constexpr char kParentPage[] = R"(<!doctype html>
<meta charset="utf-8">
<title>parent</title>
<script>
window.received = [];
addEventListener('message', (e) => {
  const wb = document.getElementById('wb');
  received.push({ origin: e.origin, fromFrame: !!wb && e.source === wb.contentWindow, data: e.data });
});
window.frameWorkbench = (src) => {
  const f = document.createElement('iframe');
  f.id = 'wb';
  f.src = src;
  document.body.append(f);
  return true;
};
window.toWorkbench = (msg, target) => {
  document.getElementById('wb').contentWindow.postMessage(msg, target);
  return true;
};
</script>
<body><iframe id="rogue" src="/rogue.html"></iframe></body>
)";

// The second frame: its send posts from its own window.
constexpr char kRoguePage[] = R"(<!doctype html>
<meta charset="utf-8">
<script>
window.send = (msg) => {
  parent.document.getElementById('wb').contentWindow.postMessage(msg, '*');
  return true;
};
</script>
)";

// Script run in the workbench frame: the page's module once it has drawn.
constexpr char kModule[] = "import('/assets/workbench.js').then((m) => m.ready.then(() => m))";

class NativeBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(e2e::kChromiumPath, X_OK) != 0) {
      GTEST_SKIP() << e2e::kChromiumPath << " is not installed (scripts/install-deps installs it)";
    }
    parent_ =
        std::make_unique<web::testing::TestServer>([](web::ResponseWriter& w, web::Request& r) {
          const char* body = r.path == "/"             ? kParentPage
                             : r.path == "/rogue.html" ? kRoguePage
                                                       : nullptr;
          if (body == nullptr) return web::NotFound(w);
          w.header().Set("Content-Type", "text/html; charset=utf-8");
          w.header().Set("Cache-Control", "no-store");
          (void)w.Write(body);
        });
    parent_origin_ = "http://127.0.0.1:" + std::to_string(parent_->port());

    ASSERT_EQ(serve_.Prepare(), "");
    const json record = {{"name", "bridge e2e"},
                         {"host", "127.0.0.1"},
                         {"port", 1},
                         {"user", "tolv"},
                         {"identity_file", "/nonexistent/id_ed25519"},
                         {"embed_origins", {parent_origin_ + "/"}},
                         {"cloud_meta", {{"managed_cloud", true}}}};
    const std::string path = serve_.root() + "/managed-tunnel.json";
    std::ofstream(path) << record.dump(2);
    ASSERT_EQ(serve_.Start({"serve", "--json", "--managed-config", path}), "");
    auto ready = json::parse(serve_.OutputLines(1), nullptr, false);
    ASSERT_TRUE(ready.is_object()) << serve_.Output();
    launch_url_ = ready.value("url", "");
    connection_id_ = ready.value("connection_id", "");
    ASSERT_FALSE(launch_url_.empty());
    ASSERT_FALSE(connection_id_.empty());
  }

  // The browser's environment: a private home and profile folders.
  std::vector<std::string> BrowserEnv(const std::string& profile) const {
    return e2e::BrowserEnv(serve_.root(), profile);
  }

  // Starts the browser on url; the page's session id, or empty.
  std::string OpenBrowser(const std::string& url) {
    const std::string profile = serve_.root() + "/chromium-" + std::to_string(++runs_);
    std::string err = browser_.Start(url, profile, profile + ".log", BrowserEnv(profile));
    EXPECT_EQ(err, "");
    if (!err.empty()) return "";
    std::string page = browser_.AttachToPage();
    EXPECT_NE(page, "") << browser_.error();
    return page;
  }

  // Opens the parent page and frames the workbench in it; false when the
  // framed page never came up (the test has then failed).
  bool FrameInParent() {
    page_ = OpenBrowser(parent_origin_ + "/");
    if (page_.empty()) return false;
    if (!browser_.WaitFor(page_, "document.readyState === 'complete' && !!window.frameWorkbench")) {
      ADD_FAILURE() << browser_.error();
      return false;
    }
    InParent("frameWorkbench(" + json(launch_url_).dump() + ")");
    auto ctx = browser_.FrameContext(page_, serve_.control().origin + "/");
    if (!ctx) {
      ADD_FAILURE() << browser_.error();
      return false;
    }
    frame_ = *ctx;
    if (!browser_.WaitFor(page_, std::string(kModule) + ".then(() => !!window.tolvNativeBridge)",
                          frame_)) {
      ADD_FAILURE() << browser_.error();
      return false;
    }
    return true;
  }

  json InParent(const std::string& script) {
    auto v = browser_.Evaluate(page_, script);
    EXPECT_TRUE(v.has_value()) << browser_.error();
    return v ? *v : json();
  }
  json InFrame(const std::string& script) {
    auto v = browser_.Evaluate(page_, script, frame_);
    EXPECT_TRUE(v.has_value()) << browser_.error();
    return v ? *v : json();
  }

  // Starts a call in the frame under name: window.calls[name] becomes
  // {state: "pending"}, then {state: "ok", value} or {state: "failed",
  // message, code}.
  void StartCall(const std::string& name, const std::string& call_expression) {
    InFrame(
        "window.calls = window.calls || {}; window.calls['" + name + "'] = {state: 'pending'};" +
        kModule + ".then((m) => { const bridge = m.bridge; (" + call_expression +
        ").then((value) => { window.calls['" + name +
        "'] = {state: 'ok', value}; }, (e) => { window.calls['" + name +
        "'] = {state: 'failed', message: e.message, code: e.code || null}; }); return true; })");
  }
  json CallState(const std::string& name) { return InFrame("window.calls['" + name + "']"); }
  // Waits until the call has settled; its final state.
  json Settled(const std::string& name) {
    EXPECT_TRUE(browser_.WaitFor(page_, "window.calls['" + name + "'].state !== 'pending'", frame_))
        << browser_.error();
    return CallState(name);
  }

  // The requests the parent has received so far.
  json Received() { return InParent("window.received"); }
  // Waits until the parent has received count messages; the last one.
  json NthRequest(size_t count) {
    EXPECT_TRUE(browser_.WaitFor(page_, "window.received.length >= " + std::to_string(count)))
        << browser_.error();
    json all = Received();
    return all.size() >= count ? all[count - 1] : json();
  }

  // A workspace-meta from the parent; once the frame shows marker in its
  // cloud meta, every message posted before it has been handled too.
  void Barrier(const std::string& marker) {
    InParent(
        "toWorkbench({source: 'plumo-cloud-host', type: 'workspace-meta', payload: {sku_name: " +
        json(marker).dump() + "}}, '*')");
    EXPECT_TRUE(browser_.WaitFor(
        page_,
        std::string(kModule) +
            ".then((m) => m.bridge.cloudMeta().sku_name === " + json(marker).dump() + ")",
        frame_))
        << browser_.error();
  }

  static json Response(const std::string& id, bool ok, const json& value) {
    json r = {{"source", "plumo-cloud-host"}, {"type", "native-response"}, {"id", id}, {"ok", ok}};
    r[ok ? "result" : "error"] = value;
    return r;
  }

  std::unique_ptr<web::testing::TestServer> parent_;
  std::string parent_origin_;
  e2e::ServeHarness serve_{TOLV_CLIENT_PATH};
  std::string launch_url_;
  std::string connection_id_;
  e2e::DevToolsBrowser browser_;
  std::string page_;
  int frame_ = 0;
  int runs_ = 0;
};

TEST_F(NativeBridgeTest, TrustedParentGetsRequestsAndOnlyItsAnswersCount) {
  ASSERT_TRUE(FrameInParent());
  // The parent's origin is the one allowed, and the frame took it from its
  // referrer before any message came.
  EXPECT_EQ(InFrame(std::string(kModule) + ".then((m) => m.bridge.allowed())"),
            json::array({parent_origin_}));
  EXPECT_EQ(InFrame(std::string(kModule) + ".then((m) => m.bridge.parentOrigin())"),
            parent_origin_);

  // Answered in the page, nothing sent.
  EXPECT_EQ(InFrame("Promise.all([tolvNativeBridge.postMessage({action: 'workbenchReady'}),"
                    " tolvNativeBridge.postMessage({action: 'appearance', theme: 'dark'})])"),
            json::array({true, true}));
  // Refused in the page, nothing sent.
  EXPECT_EQ(InFrame("Promise.all([{action: ''}, {action: 5}, {}].map((c) => "
                    "tolvNativeBridge.postMessage(c).then(() => 'resolved', (e) => e.message)))"),
            json::array({"无效的原生调用", "无效的原生调用", "无效的原生调用"}));
  EXPECT_EQ(InFrame("tolvNativeBridge.postMessage({action: 'x', f: () => 1})"
                    ".then(() => 'resolved', (e) => e.message)"),
            "无法将请求发送至桌面宿主");
  EXPECT_EQ(Received(), json::array());

  // A request through the page's native call.
  StartCall("read", "bridge.call('clipboardRead', {hint: 'x'})");
  json got = NthRequest(1);
  EXPECT_EQ(got["origin"], serve_.control().origin);
  EXPECT_EQ(got["fromFrame"], true);
  const json& msg = got["data"];
  EXPECT_EQ(msg["source"], "plumo-cloud-workbench");
  EXPECT_EQ(msg["type"], "native-request");
  EXPECT_EQ(msg["action"], "clipboardRead");
  EXPECT_EQ(msg["payload"], json({{"hint", "x"}, {"connection_id", connection_id_}}));
  // The counter counts every request made, the one that could not be
  // sent too.
  const std::string id = msg.value("id", "");
  ASSERT_TRUE(id.starts_with("lm-2-")) << id;
  const long long ms = std::stoll(id.substr(5));
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  EXPECT_LE(ms, now);
  EXPECT_GT(ms, now - 600'000);

  // Answers that must not count: from another window of the allowed
  // origin, with another source, for an unknown id.
  InParent("document.getElementById('rogue').contentWindow.send(" +
           Response(id, true, "from rogue").dump() + ")");
  json wrong_source = Response(id, true, "wrong source");
  wrong_source["source"] = "plumo-cloud-workbench";
  InParent("toWorkbench(" + wrong_source.dump() + ", '*')");
  InParent("toWorkbench(" + Response("lm-99-1", true, "unknown").dump() + ", '*')");
  Barrier("after-bad-answers");
  EXPECT_EQ(CallState("read"), json({{"state", "pending"}}));

  InParent("toWorkbench(" + Response(id, true, json({{"text", "剪贴板"}})).dump() + ", " +
           json(serve_.control().origin).dump() + ")");
  EXPECT_EQ(Settled("read"), json({{"state", "ok"}, {"value", {{"text", "剪贴板"}}}}));

  // Error answers: the shell's text as it stands, else the generic one.
  StartCall("fail-text", "bridge.call('appReference')");
  const std::string id2 = NthRequest(2)["data"].value("id", "");
  EXPECT_TRUE(id2.starts_with("lm-3-")) << id2;
  InParent("toWorkbench(" + Response(id2, false, "无法调用系统浏览器打开外部链接。").dump() +
           ", '*')");
  EXPECT_EQ(Settled("fail-text"), json({{"state", "failed"},
                                        {"message", "无法调用系统浏览器打开外部链接。"},
                                        {"code", nullptr}}));
  StartCall("fail-empty", "bridge.call('appReference')");
  const std::string id3 = NthRequest(3)["data"].value("id", "");
  InParent("toWorkbench(" + Response(id3, false, "").dump() + ", '*')");
  EXPECT_EQ(Settled("fail-empty")["message"], "操作失败");

  // workspace-meta merges into the cloud meta with managed_cloud kept.
  Barrier("sku-1");
  EXPECT_EQ(InFrame(std::string(kModule) + ".then((m) => m.bridge.cloudMeta())"),
            json({{"managed_cloud", true}, {"sku_name", "sku-1"}}));
}

TEST_F(NativeBridgeTest, TimersEndUnansweredCallsAndLateAnswersAreDropped) {
  ASSERT_TRUE(FrameInParent());
  InFrame(std::string(kModule) +
          ".then((m) => { m.bridge.setTimeouts({short: 300, long: 5000}); "
          "window.t0 = performance.now(); return true; })");
  StartCall("short",
            "bridge.call('clipboardRevision').finally(() => { window.tShort = "
            "performance.now() - window.t0; })");
  StartCall("long",
            "bridge.call('chooseFolder', {purpose: 'p'}).finally(() => { window.tLong = "
            "performance.now() - window.t0; })");
  EXPECT_EQ(Settled("short"),
            json({{"state", "failed"}, {"message", "桌面宿主响应超时"}, {"code", nullptr}}));
  EXPECT_EQ(CallState("long"), json({{"state", "pending"}}));
  EXPECT_EQ(Settled("long"),
            json({{"state", "failed"}, {"message", "桌面宿主响应超时"}, {"code", nullptr}}));
  EXPECT_GE(InFrame("window.tShort").get<double>(), 300);
  EXPECT_GE(InFrame("window.tLong").get<double>(), 5000);

  // The answer that comes after the timer has no call to settle.
  json requests = Received();
  ASSERT_EQ(requests.size(), 2u);
  const std::string late = requests[0]["data"].value("id", "");
  InParent("toWorkbench(" + Response(late, true, 1).dump() + ", '*')");
  Barrier("after-late");
  EXPECT_EQ(InFrame(std::string(kModule) + ".then((m) => m.bridge.pendingCount())"), 0);
  EXPECT_EQ(CallState("short")["state"], "failed");
}

TEST_F(NativeBridgeTest, AnswerAfterTheConnectionChangedIsRefused) {
  ASSERT_TRUE(FrameInParent());
  StartCall("before", "bridge.call('clipboardRead')");
  const std::string id = NthRequest(1)["data"].value("id", "");
  EXPECT_EQ(NthRequest(1)["data"]["payload"]["connection_id"], connection_id_);

  // The managed connection is made anew: a new connection id.
  const std::string cookie = serve_.SessionCookie();
  ASSERT_FALSE(cookie.empty());
  auto r = serve_.PostJSON("/api/client/managed-reconnect", "{}", cookie);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string next = json::parse(r->body, nullptr, false).value("connection_id", "");
  ASSERT_FALSE(next.empty());
  ASSERT_NE(next, connection_id_);

  InParent("toWorkbench(" + Response(id, true, "stale").dump() + ", '*')");
  EXPECT_EQ(Settled("before"), json({{"state", "failed"},
                                     {"message", "工作环境已切换，请在当前环境重新操作。"},
                                     {"code", "connection_changed"}}));

  // A call made now carries the new id and its answer is taken.
  StartCall("after", "bridge.call('clipboardRead')");
  json second = NthRequest(2)["data"];
  EXPECT_EQ(second["payload"]["connection_id"], next);
  InParent("toWorkbench(" + Response(second.value("id", ""), true, "fresh").dump() + ", '*')");
  EXPECT_EQ(Settled("after"), json({{"state", "ok"}, {"value", "fresh"}}));
}

// The framed workbench's session: /api/session sets one cookie form, and
// Chromium keeps exactly that one cookie (SameSite=Lax, HttpOnly, not
// Secure) and sends it with the frame's API calls.
TEST_F(NativeBridgeTest, TheFramedSessionIsOneLaxCookieThatChromiumKeeps) {
  ASSERT_TRUE(FrameInParent());
  EXPECT_EQ(InFrame("fetch('/api/client/context').then((r) => r.status)"), 200);
  auto all = browser_.Call("Storage.getCookies");
  ASSERT_TRUE(all) << browser_.error();
  json sessions = json::array();
  for (const json& c : (*all)["cookies"]) {
    if (c.value("name", "").starts_with("tolv_session_")) sessions.push_back(c);
  }
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  const json& cookie = sessions[0];
  EXPECT_EQ(cookie["name"], "tolv_session_" + std::to_string(serve_.control().port));
  EXPECT_EQ(cookie["domain"], "127.0.0.1");
  EXPECT_EQ(cookie["sameSite"], "Lax") << cookie.dump();
  EXPECT_EQ(cookie["secure"], false) << cookie.dump();
  EXPECT_EQ(cookie["httpOnly"], true) << cookie.dump();
}

TEST_F(NativeBridgeTest, UnframedPageHasNoBridge) {
  page_ = OpenBrowser(launch_url_);
  ASSERT_NE(page_, "");
  ASSERT_TRUE(browser_.WaitFor(page_, std::string(kModule) + ".then(() => true)"))
      << browser_.error();
  EXPECT_EQ(InParent("window.tolvNativeBridge === undefined"), true);
  EXPECT_EQ(InParent(std::string(kModule) +
                     ".then((m) => m.bridge.call('clipboardRead').then(() => 'resolved', "
                     "(e) => e.message))"),
            "未配置可信桌面宿主来源");
}

TEST_F(NativeBridgeTest, ParentThatLostTrustNeitherHearsNorIsHeard) {
  ASSERT_TRUE(FrameInParent());
  InFrame(std::string(kModule) +
          ".then((m) => { m.bridge.setTimeouts({short: 500}); return true; })");
  EXPECT_EQ(InFrame(std::string(kModule) + ".then((m) => m.bridge.parentOrigin())"),
            parent_origin_);

  // The service is given another managed record whose embed origins leave
  // the parent out; the frame learns of it with the next answer.
  const std::string cookie = serve_.SessionCookie();
  ASSERT_FALSE(cookie.empty());
  const json record = {{"host", "127.0.0.1"},
                       {"port", 1},
                       {"user", "tolv"},
                       {"identity_file", "/nonexistent/id_ed25519"},
                       {"embed_origins", {"https://other.example"}},
                       {"cloud_meta", {{"managed_cloud", true}}},
                       {"reconnect", true}};
  StartCall("first", "bridge.call('clipboardRead')");
  const std::string id = NthRequest(1)["data"].value("id", "");
  auto r = serve_.PostJSON("/api/client/managed-connect", record.dump(), cookie);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  InParent("toWorkbench(" + Response(id, true, "ok").dump() + ", '*')");
  EXPECT_EQ(Settled("first")["code"], "connection_changed");
  EXPECT_EQ(InFrame(std::string(kModule) + ".then((m) => m.bridge.allowed())"),
            json::array({"https://other.example"}));
  EXPECT_EQ(InFrame(std::string(kModule) + ".then((m) => m.bridge.parentOrigin())"), "");

  // A request now goes to the allowed origin only: the parent never sees
  // it, so it cannot answer, and the timer ends the call.
  StartCall("second", "bridge.call('clipboardRead')");
  EXPECT_EQ(Settled("second"),
            json({{"state", "failed"}, {"message", "桌面宿主响应超时"}, {"code", nullptr}}));
  EXPECT_EQ(Received().size(), 1u);

  // What the parent posts is not heard: a workspace-meta changes nothing.
  // The frame's message to itself, posted after the parent's, marks the
  // point by which the parent's message was handled.
  InParent(
      "toWorkbench({source: 'plumo-cloud-host', type: 'workspace-meta', payload: "
      "{sku_name: 'from-untrusted'}}, '*')");
  InFrame(
      "window.marked = false; addEventListener('message', (e) => { if (e.data === 'mark') "
      "window.marked = true; }); postMessage('mark', location.origin); true");
  ASSERT_TRUE(browser_.WaitFor(page_, "window.marked === true", frame_)) << browser_.error();
  EXPECT_EQ(InFrame(std::string(kModule) + ".then((m) => m.bridge.cloudMeta().sku_name || null)"),
            nullptr);
  EXPECT_EQ(InFrame(std::string(kModule) + ".then((m) => m.bridge.parentOrigin())"), "");
}

TEST_F(NativeBridgeTest, ShellOriginsAgreeWithThePrograms) {
  ASSERT_TRUE(FrameInParent());
  const json expected = {std::string(url::kShellAssetHttpOrigin),
                         std::string(url::kShellAssetHttpsOrigin),
                         std::string(url::kShellPageOrigin), std::string(url::kClientDevOrigin),
                         std::string(url::kShellDevOrigin)};
  const json listed =
      InFrame("import('/assets/native-bridge.js').then((m) => [...m.SHELL_ORIGINS])");
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(InFrame("import('/assets/native-bridge.js').then((m) => m.SHELL_SCHEME)"),
            std::string(url::kShellScheme));
  // Each is already in the form the bridge compares origins in.
  EXPECT_EQ(InFrame("import('/assets/native-bridge.js').then((m) => "
                    "m.SHELL_ORIGINS.map(m.normalizeOrigin))"),
            expected);
}

}  // namespace
}  // namespace tolv
