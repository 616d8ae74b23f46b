// The remote gateway as the service wires it: behind the request guard, with
// the service's JSON rules, embedding origins and route table.
#include "internal/service/workbench/remote_gateway.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/service/workbench/routes_test_util.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {
namespace {

// Attempts that stay "connecting" until they are cancelled.
base::Result<std::shared_ptr<hosts::remote::Session>> Pending(const base::Context& ctx, bool,
                                                       std::span<const unsigned char>,
                                                       const hosts::remote::PhaseFunc&,
                                                       const hosts::remote::HostProfile&) {
  ctx.wait();
  return base::Fail(base::ErrCanceled());
}

class RemoteGatewayWiringTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    Wire(*server_);
  }
  void TearDown() override {
    if (server_->remote) server_->remote->Close();
    RouteTest::TearDown();
  }
  void Wire(Server& s) {
    s.origin = "http://127.0.0.1:4321";
    s.port = 4321;
    s.session = "sess";
    s.remote = NewRemoteGateway(s, Pending);
  }
  // One request through the guard, with the session cookie and the origin.
  web::ResponseRecorder Guarded(std::string method, std::string target, std::string body = "",
                                std::string content_type = "application/json",
                                std::string more_cookies = "") {
    web::Request r;
    r.method = std::move(method);
    r.target = target;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.host = "127.0.0.1:4321";
    r.header.Set("Host", r.host);
    r.header.Set("Origin", server_->origin);
    r.header.Set("Cookie", server_->CookieName() + "=" + server_->session + more_cookies);
    web::StringBody b(body);
    if (!body.empty()) {
      r.header.Set("Content-Type", content_type);
      r.content_length = static_cast<int64_t>(body.size());
      r.body = &b;
    }
    web::ResponseRecorder w;
    server_->Handler()(w, r);
    return w;
  }
};

TEST_F(RemoteGatewayWiringTest, ClientRoutesBehindTheGuard) {
  auto ctx = Guarded("GET", "/api/client/context");
  EXPECT_EQ(ctx.status(), 200);
  EXPECT_EQ(ctx.header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(ctx.body().find(R"("client_platform":"linux")"), std::string::npos) << ctx.body();
  // The guard's headers are on the gateway's replies too.
  EXPECT_EQ(ctx.header().Get("Cache-Control"), "no-store");
  // The service's JSON reader answers a bad body.
  auto bad = Guarded("POST", "/api/client/hosts", "x=1", "text/plain");
  EXPECT_EQ(bad.status(), 415);
  EXPECT_EQ(bad.body(), "需要 JSON 请求\n");
  auto unknown = Guarded("POST", "/api/client/connect", R"({"host_id":"a","other":1})");
  EXPECT_EQ(unknown.status(), 400);
  // Nothing selected yet: the rest of the API waits for a host.
  EXPECT_EQ(Guarded("GET", "/api/status").body(), "请先连接远程主机\n");
  // Routes the guard keeps local never reach the gateway.
  EXPECT_EQ(Guarded("GET", "/api/client/language").status(), 200);
}

// The extensions of this computer's browsers are answered here in both
// modes, never forwarded.
TEST_F(RemoteGatewayWiringTest, TheLocalBrowserExtensionsAreThisComputers) {
  const std::string config = Path("xdg");
  std::filesystem::create_directories(config + "/chromium/Default");
  std::filesystem::create_directories(config + "/chromium/Profile 2/Extensions");
  platform::testing::ScopedEnv xdg("XDG_CONFIG_HOME", config);
  for (bool client_only : {true, false}) {
    if (server_->remote) server_->remote->Close();
    server_->client_only = client_only;
    Wire(*server_);
    auto list = Guarded("GET", "/api/client/browser-extensions");
    ASSERT_EQ(list.status(), 200) << list.body();
    nlohmann::json profiles = nlohmann::json::parse(list.body(), nullptr, false)["profiles"];
    ASSERT_EQ(profiles.size(), 2u) << list.body();
    EXPECT_EQ(profiles[0]["name"], "Default");
    EXPECT_EQ(profiles[1]["name"], "Profile 2");
    auto gone = Guarded("POST", "/api/client/browser-extensions",
                        R"({"profile":"x","id":"y","version":"1"})");
    EXPECT_EQ(gone.status(), 404);
    EXPECT_EQ(gone.body(), "所选本机扩展已不可用，请刷新清单\n");
  }
}

TEST_F(RemoteGatewayWiringTest, ManagedConnectSetsTheFramingPolicy) {
  EXPECT_FALSE(server_->HasEmbedOrigins());
  auto w = Guarded("POST", "/api/client/managed-connect",
                   R"({"host":"h","port":0,"user":"u","embed_origins":["https://a.example/"]})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(server_->AllowedEmbedOrigins(), std::vector<std::string>{"https://a.example"});
  auto ctx = Guarded("GET", "/api/client/context");
  EXPECT_NE(ctx.body().find(R"("mode":"remote")"), std::string::npos) << ctx.body();
  EXPECT_NE(ctx.body().find(R"("state":"connecting")"), std::string::npos) << ctx.body();
  // The framing policy follows the new origins.
  EXPECT_NE(ctx.header()
                .Get("Content-Security-Policy")
                .find("frame-ancestors 'self' "
                      "https://a.example"),
            std::string::npos);
  // Connecting: requests naming no connection cannot be forwarded.
  EXPECT_EQ(Guarded("GET", "/api/status").body(), "连接不可用或已切换，请重新选择工作环境\n");
}

TEST_F(RemoteGatewayWiringTest, TheTrustedWindowIsRecognised) {
  server_->token = std::string(64, '7');
  auto w = Guarded("POST", "/api/client/managed-connect", R"({"host":"h","port":0,"user":"u"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Remote plugins are managed from the trusted window only; its request
  // passes that check and waits for the connection like any other.
  auto page = Guarded("POST", "/api/host-tools", "{}");
  EXPECT_EQ(page.status(), 403);
  EXPECT_EQ(page.body(), "请在本机 Tolv 窗口管理远程插件\n");
  auto window =
      Guarded("POST", "/api/host-tools", "{}", "application/json",
              "; " + server_->CookieName() + "-desktop=" + TrustedViewProof(server_->token));
  EXPECT_EQ(window.status(), 409);
  EXPECT_EQ(window.body(), "连接不可用或已切换，请重新选择工作环境\n");
}

TEST_F(RemoteGatewayWiringTest, RemoteManifestAndClientShareRoutes) {
  // A client-only service: the guard refuses the manifest.
  EXPECT_EQ(Guarded("GET", "/api/remote/manifest").status(), 404);
  // A full service with an instance id answers it from its route table.
  auto full = NewServer(false, false);
  full->origin = "http://localhost:7";
  full->instance_id = std::string(64, 'e');
  auto m = Send(*full, "GET", "/api/remote/manifest");
  EXPECT_EQ(m.status(), 200);
  EXPECT_EQ(m.body().rfind(R"({"api_protocol":1,"instance_id":")" + full->instance_id, 0), 0u)
      << m.body();
  EXPECT_NE(m.body().find(R"("origin":"http://localhost:7")"), std::string::npos);
  // The full service accepts a client's folder share: what is not one is
  // refused by its own checks, not left unrouted.
  for (const char* method : {"GET", "POST"}) {
    auto share = Send(*full, method, "/api/projects/client-share");
    EXPECT_EQ(share.status(), 400) << method;
    EXPECT_EQ(share.body(), "共享编号无效\n") << method;
  }
  web::Request upgrade;
  upgrade.method = "POST";
  upgrade.target = "/api/projects/client-share?id=" + std::string(32, 'a');
  upgrade.path = "/api/projects/client-share";
  upgrade.raw_query = "id=" + std::string(32, 'a');
  upgrade.header.Set("Connection", "Upgrade");
  upgrade.header.Set("Upgrade", "tolv-sftp-v1");
  upgrade.ctx = base::Context::Background();
  // Not ready: nothing to mount into yet.
  auto not_ready = SendRequest(*full, upgrade);
  EXPECT_EQ(not_ready.status(), 409);
  EXPECT_EQ(not_ready.body(), "环境尚未就绪，请启动环境后重新共享\n");
  // The client-only service (tolv-client serve) and a desktop entry never
  // serve the remote end of a folder share.
  for (bool entry : {false, true}) {
    auto other = NewServer(!entry, entry);
    for (const char* method : {"GET", "POST"}) {
      web::Request r = upgrade;
      r.method = method;
      auto share = SendRequest(*other, r);
      EXPECT_EQ(share.status(), 404) << method << " entry=" << entry;
      EXPECT_EQ(share.body(), "404 page not found\n") << method << " entry=" << entry;
    }
  }
}

TEST_F(RemoteGatewayWiringTest, AClientShareStreamNeedsASessionOfTheService) {
  auto full = NewServer(false, false);
  Wire(*full);
  web::Request r;
  r.method = "POST";
  r.target = "/api/projects/client-share?id=" + std::string(32, 'a');
  r.path = "/api/projects/client-share";
  r.raw_query = "id=" + std::string(32, 'a');
  r.host = "127.0.0.1:4321";
  r.header.Set("Host", r.host);
  r.header.Set("Origin", full->origin);
  r.header.Set("Connection", "Upgrade");
  r.header.Set("Upgrade", "tolv-sftp-v1");
  r.ctx = base::Context::Background();
  web::ResponseRecorder w;
  full->Handler()(w, r);
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), "请从 Tolv 应用重新打开工作台\n");
  // Another origin is refused before that.
  r.header.Set("Origin", "http://elsewhere.example");
  r.header.Set("Cookie", full->CookieName() + "=" + full->session);
  web::ResponseRecorder other;
  full->Handler()(other, r);
  EXPECT_EQ(other.status(), 403);
  full->remote->Close();
}

TEST_F(RemoteGatewayWiringTest, ADesktopEntrysSharesStayClearOfTheLocalEnvironment) {
  // dir_ is the local environment's configuration directory (not the
  // standard one under the home folder); a desktop entry runs in its folder
  // desktop-entry, and its folder shares are checked against dir_.
  const std::string local_data = dir_ + "/vm-state";
  ASSERT_EQ(::mkdir(local_data.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ + "/desktop-entry").c_str(), 0700), 0);
  platform::testing::TempDir project("tolv-project");
  ASSERT_TRUE(project);
  const std::string& elsewhere = project.path();

  auto entry = NewServer(false, true);
  entry->profile = dir_ + "/desktop-entry";
  entry->config_path = entry->profile + "/config.json";
  entry->remote = NewRemoteGateway(*entry, Pending);
  auto refused = entry->remote->client_shares().Root(local_data);
  ASSERT_FALSE(refused) << *refused;
  EXPECT_EQ(refused.error().message(), "Tolv 配置、环境存储、迁移备份及其上级目录不能共享给虚拟机");
  auto allowed = entry->remote->client_shares().Root(elsewhere);
  EXPECT_TRUE(allowed) << allowed.error().message();
  entry->remote->Close();
}

}  // namespace
}  // namespace tolv::service::workbench
