#include "internal/tools/remoteplugins/session_services.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/hosts/remote/gateway.h"
#include "internal/hosts/remote/gateway_test_util.h"
#include "internal/tools/remoteplugins/test_util.h"

namespace tolv::tools::remoteplugins {
namespace {

using namespace testing;

constexpr char kOrigin[] = "http://127.0.0.1:7777";
const std::string kKey(32, 'k');

// A bridge that records what it was asked.
class RecordingBridge final : public ClientBridge {
 public:
  explicit RecordingBridge(std::atomic<int>* closed) : closed_(closed) {}
  json::Value Snapshot() override {
    json::Value v = json::Value::object();
    v["connected"] = shared_;
    return v;
  }
  base::Result<json::Value> SetShared(const base::Context&, const std::string& plugin, bool shared) override {
    if (plugin == "bad") return base::Fail(std::string("不能共享"));
    shared_ = shared;
    return Snapshot();
  }
  void Close() override { ++*closed_; }

 private:
  std::atomic<int>* closed_;
  bool shared_ = false;
};

class SessionServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connector_ = std::make_unique<hosts::remote::testing::StandInConnector>(remote_.Origin());
    connector_->SetCapabilities({{"remote_plugins", true}, {"remote_approvals", true}});
    hosts::remote::GatewayOptions options;
    options.config_dir = temp_.path();
    options.client_only = true;
    options.client_platform = "linux";
    options.connect = connector_->Func();
    gw_ = std::make_unique<hosts::remote::Gateway>(std::move(options));
    SessionServicesEnv env;
    env.client_dir = temp_.path();
    env.origin = [] { return std::string(kOrigin); };
    env.trusted_view = [this](const web::Request&) { return trusted_.load(); };
    env.bridge = [this](const ClientBridgeArgs&) { return std::make_unique<RecordingBridge>(&bridges_closed_); };
    env.approval_client = [this](const base::Context& ctx, const std::shared_ptr<hosts::remote::Session>&,
                                 const std::string& host, const approvals::NativePrompt&,
                                 const approvals::WebPrompt&) {
      ++approvals_started_;
      host_seen_ = host;
      ctx.wait();
    };
    env.pauses = {std::chrono::milliseconds(50), std::chrono::milliseconds(50)};
    services_ = std::make_shared<RemotePluginServices>(*gw_, std::move(env));
    gw_->SetPluginServices(services_);
  }
  void TearDown() override { gw_.reset(); }

  // Saves the loopback host and connects it; the connection id.
  std::string Connect() {
    auto saved = hosts::remote::testing::SendClientRoute(
        *gw_, "POST", "hosts", R"({"name":"Lab","host":"h.example","port":22,"user":"u","auth":{"kind":"agent"}})");
    EXPECT_EQ(saved.status(), 200) << saved.body();
    const std::string host = json::Value::parse(saved.body())["id"].get<std::string>();
    auto w = hosts::remote::testing::SendClientRoute(*gw_, "POST", "connect", R"({"host_id":")" + host + R"("})");
    EXPECT_EQ(w.status(), 202) << w.body();
    EXPECT_TRUE(WaitFor([&] { return gw_->manager().Snapshot().state == "connected"; }));
    return gw_->manager().Snapshot().connection_id;
  }
  web::ResponseRecorder Client(const std::string& method, const std::string& path, const std::string& connection,
                               bool trusted = false, const std::string& body = "") {
    trusted_ = trusted;
    return hosts::remote::testing::SendClientRoute(*gw_, method, path, body, connection);
  }
  web::ResponseRecorder Page(const std::string& target, const std::string& method = "GET", bool* handled = nullptr) {
    web::ResponseRecorder w;
    web::Request r;
    r.method = method;
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    const bool h = services_->RouteRemotePluginView(w, r);
    if (handled) *handled = h;
    return w;
  }

  platform::testing::TempDir temp_{"tolv-session-services"};
  StandInRemote remote_;
  std::unique_ptr<hosts::remote::testing::StandInConnector> connector_;
  std::unique_ptr<hosts::remote::Gateway> gw_;
  std::shared_ptr<RemotePluginServices> services_;
  std::atomic<bool> trusted_{false};  // whether the next client request is from the trusted window
  std::atomic<int> bridges_closed_{0};
  std::atomic<int> approvals_started_{0};
  std::string host_seen_;
};

TEST_F(SessionServicesTest, TheClientPluginRoutes) {
  // No connection yet.
  for (const char* path : {"plugins/sync", "plugins/bridge"}) {
    auto w = Client("GET", path, "");
    EXPECT_EQ(w.status(), 409) << path;
    EXPECT_EQ(w.body(), "工作环境已切换，请重新选择远程主机\n");
  }
  EXPECT_EQ(services_->Current(), nullptr);

  const std::string id = Connect();
  WritePlugin(temp_.Path("plugins"), "echo-kit", "1.0.0");
  EXPECT_EQ(Client("GET", "plugins/sync", "other-id").status(), 409) << "another connection";
  auto w = Client("GET", "plugins/sync", id);
  EXPECT_EQ(w.status(), 200);
  std::shared_ptr<RemotePluginSessionServices> set = services_->Current();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->host_name(), "Lab");
  ASSERT_TRUE(WaitFor([&] { return set->syncer().Snapshot().state == "done"; }));
  EXPECT_TRUE(WaitFor([&] { return approvals_started_ == 1; }));
  EXPECT_EQ(host_seen_, "Lab");

  // Plain sessions read; only the trusted window changes.
  struct Case {
    const char* method;
    const char* path;
    bool trusted;
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"POST", "plugins/sync", false, "{}", 403, "请在本机 Tolv 窗口同步插件\n"},
      {"POST", "plugins/bridge", false, R"({"plugin":"echo-kit","shared":true})", 403,
       "请在本机 Tolv 窗口共享本机插件\n"},
      {"GET", "plugins/bridge", false, "", 200, "{\"connected\":false}\n"},
      {"POST", "plugins/bridge", true, R"({"plugin":"bad","shared":true})", 400, "不能共享\n"},
      {"POST", "plugins/bridge", true, R"({"plugin":"echo-kit","shared":true})", 200, "{\"connected\":true}\n"},
      {"DELETE", "plugins/sync", true, "", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = Client(c.method, c.path, id, c.trusted, c.body);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body(), c.reply);
  }
  // A trusted POST asks for a run and answers the status as it stands.
  const int lists = remote_.lists();
  auto run = Client("POST", "plugins/sync", id, true, "{}");
  EXPECT_EQ(run.status(), 200);
  EXPECT_TRUE(run.body().starts_with(R"({"state":")")) << run.body();
  EXPECT_TRUE(WaitFor([&] { return remote_.lists() == lists + 1; }));
  EXPECT_EQ(services_->Current(), set) << "one set per live session";

  // A reconnect makes a new session and a new set; the old one closes in
  // the background, its sync loop and approval client ended.
  auto gone = hosts::remote::testing::SendClientRoute(*gw_, "POST", "disconnect", R"({"connection_id":")" + id + R"("})");
  EXPECT_EQ(gone.status(), 200) << gone.body();
  EXPECT_EQ(services_->Current(), nullptr) << "drained after the disconnect";
  EXPECT_TRUE(set->syncer().Done().notified());
  EXPECT_EQ(bridges_closed_, 1);
  const std::string again = Connect();
  EXPECT_EQ(Client("GET", "plugins/sync", again).status(), 200);
  ASSERT_NE(services_->Current(), nullptr);
  EXPECT_NE(services_->Current(), set);
  EXPECT_TRUE(WaitFor([&] { return approvals_started_ == 2; }));
  gw_->Close();
  EXPECT_EQ(services_->Current(), nullptr);
  EXPECT_EQ(bridges_closed_, 2);
}

TEST_F(SessionServicesTest, ForwardedRequestsShareOneSetAndWithoutApprovalsNoneRuns) {
  connector_->SetCapabilities({{"remote_plugins", false}});
  const std::string id = Connect();
  remote_.OnOther([](web::ResponseWriter& w, web::Request&) { w.Write("ok"); });
  for (int i = 0; i < 2; ++i) {
    web::ResponseRecorder w;
    web::Request r;
    r.method = "GET";
    r.path = r.target = "/api/status";
    r.header.Set("X-Tolv-Connection", id);
    EXPECT_TRUE(gw_->Route(w, r));
    EXPECT_EQ(w.status(), 200) << w.body();
  }
  std::shared_ptr<RemotePluginSessionServices> set = services_->Current();
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(set->approvals_running());
  EXPECT_EQ(set->syncer().Snapshot().state, "unsupported");
  services_->DrainClosed();
  EXPECT_EQ(services_->Current(), set) << "its session is alive";
  services_->Close();
  EXPECT_EQ(approvals_started_, 0);
}

TEST_F(SessionServicesTest, RemotePluginPages) {
  bool handled = true;
  Page("/plugin-views/echo-kit/" + kKey + "/panel/", "GET", &handled);
  EXPECT_FALSE(handled) << "no remote host selected: the local pages answer";

  const std::string id = Connect();
  std::string big(20u << 20, 'x');
  remote_.OnOther([&](web::ResponseWriter& w, web::Request& r) {
    if (r.path.ends_with("/forbidden.js")) return web::Error(w, "no", 403);
    if (r.path.ends_with("/big.bin")) return (void)w.Write(big);
    if (r.path.ends_with("/bigger.bin")) return (void)w.Write(big + "y");
    w.header().Set("Content-Type", "text/plain");
    w.header().Set("X-Remote", "1");
    (void)w.Write("page " + r.target);
  });
  const std::string base = "/plugin-views/echo-kit/" + kKey + "/panel/";
  struct Case {
    std::string target;
    std::string method;
    int status;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {base, "GET", 200, "text/html; charset=utf-8", "page " + base},
      {base + "style.css?x=1", "GET", 200, "text/css; charset=utf-8", "page " + base + "style.css"},
      {base + "view/app.js", "HEAD", 200, "text/javascript; charset=utf-8", ""},
      {base + "forbidden.js", "GET", 404, "", "404 page not found\n"},
      {base + "big.bin", "GET", 200, "application/octet-stream", big},
      {base + "bigger.bin", "GET", 502, "", "远程插件页面资源无效或过大\n"},
      {"/plugin-views/echo-kit/" + std::string(31, 'k') + "/panel/", "GET", 404, "", "404 page not found\n"},
      {"/plugin-views/Bad/" + kKey + "/panel/", "GET", 404, "", "404 page not found\n"},
      {base + "a/../b.js", "GET", 404, "", "404 page not found\n"},
      {base + "./b.js", "GET", 404, "", "404 page not found\n"},
      {base + "a//b.js", "GET", 404, "", "404 page not found\n"},
      {base + "/b.js", "GET", 404, "", "404 page not found\n"},
      {base + "..", "GET", 404, "", "404 page not found\n"},
      {base + "a\\b.js", "GET", 404, "", "404 page not found\n"},
      {"/plugin-views/echo-kit/" + kKey + "//x.js", "GET", 404, "", "404 page not found\n"},
      {"/plugin-views/echo-kit/" + kKey, "GET", 404, "", "404 page not found\n"},
      {base, "POST", 404, "", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 120));
    const size_t before = remote_.targets().size();
    auto w = Page(c.target, c.method, &handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_TRUE(w.body() == c.body) << w.body().substr(0, 200);
    const bool asked = remote_.targets().size() > before;
    if (c.status == 200) {
      EXPECT_EQ(w.header().Get("Content-Type"), c.type);
      EXPECT_EQ(w.header().Get("X-Remote"), "") << "no remote header passes";
      EXPECT_EQ(w.header().Get("Content-Security-Policy"),
                std::string("default-src 'none'; script-src ") + kOrigin + "/plugin-views/echo-kit/; style-src " +
                    kOrigin + "/plugin-views/echo-kit/ 'unsafe-inline'; img-src " + kOrigin +
                    "/plugin-views/echo-kit/ data:; font-src " + kOrigin +
                    "/plugin-views/echo-kit/; connect-src 'none'; frame-src 'none'; worker-src 'none'; "
                    "form-action 'none'; base-uri 'none'; frame-ancestors " + kOrigin + "; sandbox allow-scripts");
      EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(w.header().Get("Cache-Control"), "no-store");
      ASSERT_TRUE(asked);
      EXPECT_EQ(remote_.targets().back().find('?'), std::string::npos) << "no query forwarded";
      if (c.method == "GET") {
        EXPECT_EQ(w.header().Get("Content-Length"), std::to_string(c.body.size()));
      }
    } else if (c.status == 404 && c.target.find("forbidden") == std::string::npos) {
      EXPECT_FALSE(asked) << "refused before any remote request";
    }
  }

  // The session gone while the remote host stays selected: handled, 404.
  auto gone = hosts::remote::testing::SendClientRoute(*gw_, "POST", "disconnect", R"({"connection_id":")" + id + R"("})");
  ASSERT_EQ(gone.status(), 200);
  const size_t before = remote_.targets().size();
  auto w = Page(base, "GET", &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(remote_.targets().size(), before);
  // Back to this computer: the local pages answer.
  gw_->SetRemote(false);
  Page(base, "GET", &handled);
  EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace tolv::tools::remoteplugins
