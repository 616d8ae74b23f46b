// The client routes through the gateway, with a connect function that either
// connects a stand-in service at once or stays "connecting".
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/foundation/platform/test_util.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/hosts/remote/gateway_test_util.h"

namespace tolv::hosts::remote {
namespace {

using namespace std::chrono_literals;
using testing::StandInConnector;
using testing::WaitState;

class ClientRoutesTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    connector_ = std::make_unique<StandInConnector>("http://127.0.0.1:9");
    Make(true);
  }
  void TearDown() override {
    // The gateway was given dir_ as its config directory, so it is destroyed before the base
    // fixture is torn down.
    gw_.reset();
    TempDirTest::TearDown();
  }
  void Make(bool client_only) {
    // The old gateway goes before the new one is built, so two of them never work on the same
    // config directory.
    gw_.reset();
    GatewayOptions options;
    options.config_dir = dir_;
    options.client_only = client_only;
    options.client_platform = "linux";
    options.connect = connector_->Func();
    gw_ = std::make_unique<Gateway>(std::move(options), std::make_shared<Host>(*this));
  }

  web::ResponseRecorder Send(std::string method, std::string path, std::string body = "",
                             std::string connection = "") {
    return testing::SendClientRoute(*gw_, method, path, body, connection);
  }

  // Saves a host and returns its id.
  std::string SaveHost(std::string name) {
    auto w = Send("POST", "hosts",
                  R"({"name":")" + name +
                      R"(","host":"h.example","port":22,"user":"u","auth":{"kind":"agent"}})");
    EXPECT_EQ(w.status(), 200) << w.body();
    // With exceptions off, a body that is not JSON gives a value that is no object, and the caller
    // gets an empty id instead of a throw.
    auto v = json::Value::parse(w.body(), nullptr, false);
    return v.is_object() ? v["id"].get<std::string>() : "";
  }

  json::Value Context() {
    auto w = Send("GET", "context");
    EXPECT_EQ(w.status(), 200);
    return json::Value::parse(w.body());
  }

  // The service's side: its embedding origins.
  class Host : public GatewayHost {
   public:
    explicit Host(ClientRoutesTest& t) : t_(t) {}
    void SetEmbedOrigins(std::vector<std::string> o) override { t_.service_origins_ = o; }
    // Reads the same vector that SetEmbedOrigins writes, so a test can preset origins and see
    // whether the gateway leaves them.
    bool HasEmbedOrigins() override { return !t_.service_origins_.empty(); }

   private:
    ClientRoutesTest& t_;
  };

  std::vector<std::string> service_origins_;
  std::unique_ptr<StandInConnector> connector_;
  // Declared last and so destroyed first, ahead of the connector and the origins that its host
  // refers to.
  std::unique_ptr<Gateway> gw_;
};

TEST_F(ClientRoutesTest, ContextOfAClientOnlyServiceWithoutAConnection) {
  auto w = Send("GET", "context", "", "stale-id");  // the connection id is never checked
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json; charset=utf-8");
  // The whole text is compared, so the order of the keys and the closing newline are part of the
  // expectation.
  EXPECT_EQ(
      w.body(),
      R"({"client_only":true,"mode":"local","client_platform":"linux","connection_id":"local",)"
      R"("connection":{"state":"disconnected"},"server_platform":"linux"})"
      "\n");
  EXPECT_EQ(Send("GET", "connection").body(), "{\"state\":\"disconnected\"}\n");
  EXPECT_EQ(Send("GET", "hosts").body(), "{\"hosts\":[]}\n");
  EXPECT_EQ(Send("GET", "nothing-here").status(), 404);
  // A known path with a method it does not serve also answers 404, not 405.
  EXPECT_EQ(Send("DELETE", "context").status(), 404);
}

TEST_F(ClientRoutesTest, ConnectDisconnectAndLocal) {
  // Holding the connector keeps the attempt in "connecting", which gives the checks below a steady
  // state to look at.
  connector_->Hold(true);
  const std::string host = SaveHost("box");
  auto w = Send("POST", "connect", R"({"host_id":")" + host + R"(","passphrase":"pw"})");
  ASSERT_EQ(w.status(), 202) << w.body();
  auto state = json::Value::parse(w.body());
  EXPECT_EQ(state["state"], "connecting");
  EXPECT_EQ(state["host_id"], host);
  const std::string id = state["connection_id"];

  // While it connects: the context is remote, the host cannot change and a
  // second connection is refused.
  auto ctx = Context();
  EXPECT_EQ(ctx["mode"], "remote");
  EXPECT_EQ(ctx["connection_id"], id);
  EXPECT_EQ(ctx["name"], "box");
  EXPECT_EQ(Send("PUT", "hosts/" + host,
                 R"({"name":"x","host":"h","port":22,"user":"u","auth":{"kind":"agent"}})")
                .body(),
            "请先断开这台主机，再修改连接配置\n");
  EXPECT_EQ(Send("DELETE", "hosts/" + host).status(), 409);
  auto again = Send("POST", "connect", R"({"host_id":")" + host + R"(","passphrase":""})");
  EXPECT_EQ(again.status(), 400);
  EXPECT_EQ(again.body(), "请先断开当前连接，再连接其他主机\n");
  EXPECT_EQ(Send("POST", "connect", R"({"host_id":"x","passphrase":"","extra":1})").status(), 400);

  // A client-only service never goes back to a local environment.
  auto local = Send("POST", "local", R"({"connection_id":")" + id + R"("})");
  EXPECT_EQ(local.status(), 409);
  EXPECT_EQ(local.body(), "轻量客户端仅连接远程环境\n");
  // The refused switch to local must leave the current connection in place.
  EXPECT_TRUE(gw_->IsRemote());

  // A disconnect names the connection it means, so a page with an old id cannot end a newer
  // connection.
  auto wrong = Send("POST", "disconnect", R"({"connection_id":"other"})");
  EXPECT_EQ(wrong.status(), 400);
  EXPECT_EQ(wrong.body(), "连接已切换，未断开其他连接\n");
  auto done = Send("POST", "disconnect", R"({"connection_id":")" + id + R"("})");
  ASSERT_EQ(done.status(), 200) << done.body();
  auto after = json::Value::parse(done.body());
  // The mode stays "remote" after the disconnect, whereas a client-only service that has not
  // connected yet reports "local".
  EXPECT_EQ(after["mode"], "remote");
  EXPECT_EQ(after["connection"]["state"], "disconnected");
  // Nothing connected: disconnecting succeeds with nothing to do.
  EXPECT_EQ(Send("POST", "disconnect", R"({"connection_id":""})").status(), 200);
  // The attempt runs apart from the request, so the passphrase may arrive after the reply; 2500
  // rounds of 2 ms wait about 5 seconds at most.
  for (int i = 0; i < 2500 && connector_->passphrases().empty(); ++i)
    std::this_thread::sleep_for(2ms);
  // One entry is expected: the refused second connect must not have reached the connector.
  EXPECT_EQ(connector_->passphrases(), std::vector<std::string>{"pw"});
}

TEST_F(ClientRoutesTest, LocalSwitchesAFullServiceBack) {
  // Replaces the client-only gateway from SetUp, which would answer the switch to local with 409.
  Make(false);
  const std::string host = SaveHost("box");
  auto w = Send("POST", "connect", R"({"host_id":")" + host + R"(","passphrase":""})");
  ASSERT_EQ(w.status(), 202);
  // The connector is not held here, so the attempt completes; the returned state supplies the
  // connection id for the switch back.
  auto state = WaitState(*gw_, [](const ConnectionState& s) { return s.state == "connected"; });
  EXPECT_EQ(Context()["instance_id"], std::string(64, 'a'));
  auto local = Send("POST", "local", R"({"connection_id":")" + state.connection_id + R"("})");
  ASSERT_EQ(local.status(), 200) << local.body();
  auto ctx = json::Value::parse(local.body());
  EXPECT_EQ(ctx["mode"], "local");
  EXPECT_EQ(ctx["connection_id"], "local");
  EXPECT_FALSE(gw_->IsRemote());
}

TEST_F(ClientRoutesTest, ManagedConnectAndReconnect) {
  // No managed record has been posted yet, so there is nothing to reconnect.
  EXPECT_EQ(Send("POST", "managed-reconnect").body(), "当前没有可重连的托管云端隧道配置\n");
  // The record file may hold keys of its own; a posted record may not.
  EXPECT_EQ(
      Send("POST", "managed-connect", R"({"host":"h","port":0,"user":"u","tolv_port":1})").status(),
      400);
  EXPECT_EQ(
      Send("POST", "managed-connect", R"({"host":"h","port":0,"user":"u","embed_origins":["x"]})")
          .body(),
      "无效的嵌入源站: \"x\"\n");

  connector_->Hold(true);
  auto w = Send("POST", "managed-connect",
                R"({"host":"h","port":0,"user":"u","passphrase":"pw",)"
                R"("cloud_meta":{"managed_cloud":true,"validity_days":0}})");
  // A managed connect answers 200 while still connecting, where the plain connect route answers
  // 202.
  ASSERT_EQ(w.status(), 200) << w.body();
  auto state = json::Value::parse(w.body());
  EXPECT_EQ(state["state"], "connecting");
  EXPECT_EQ(state["host_id"], kManagedDefaultHostID);
  // The record named no origins, so the service is given the defaults.
  EXPECT_EQ(service_origins_, DefaultEmbedOrigins());

  auto ctx = Context();
  EXPECT_EQ(ctx["mode"], "remote");
  EXPECT_EQ(ctx["connection_id"], state["connection_id"]);
  EXPECT_EQ(ctx["name"], kManagedDefaultName);
  EXPECT_EQ(ctx["server_platform"], "linux");
  // The zero must survive the round trip: validity_days is reported as 0 and not left out as an
  // empty value.
  EXPECT_EQ(ctx["cloud_meta"].dump(), R"({"managed_cloud":true,"validity_days":0})");
  EXPECT_EQ(ctx["embed_origins"].size(), 4u);

  // A reconnect ends the attempt and starts another under a new id, without
  // the passphrase, which was never kept.
  auto again = Send("POST", "managed-reconnect");
  ASSERT_EQ(again.status(), 200) << again.body();
  auto second = json::Value::parse(again.body());
  EXPECT_EQ(second["state"], "connecting");
  EXPECT_NE(second["connection_id"], state["connection_id"]);
  // Both attempts hand over a passphrase in their own time, so the loop waits for two entries.
  for (int i = 0; i < 2500 && connector_->passphrases().size() < 2; ++i)
    std::this_thread::sleep_for(2ms);
  auto given = connector_->passphrases();
  std::sort(given.begin(), given.end());  // the two attempts may reach it in either order
  EXPECT_EQ(given, (std::vector<std::string>{"", "pw"}));
}

TEST_F(ClientRoutesTest, ManagedConnectWipesThePassphraseOnEveryPath) {
  connector_->Hold(true);
  // The invalid record comes first, so the check on the connector after the loop also shows that
  // it started no attempt.
  for (bool valid : {false, true}) {
    ManagedTunnelConfig cfg;
    cfg.host = "h";
    cfg.user = "u";
    // A short string may be stored inside the string object itself; this length puts the text in a
    // separate buffer that can be inspected.
    cfg.passphrase = "a passphrase long enough to live on the heap";
    if (!valid) cfg.embed_origins = {"ftp://x"};
    // Address and length are taken before the call, because afterwards the string is empty and no
    // longer tells where the text lay.
    const char* bytes = cfg.passphrase.data();
    const size_t n = cfg.passphrase.size();
    auto started = gw_->ConnectManaged(cfg);
    EXPECT_EQ(static_cast<bool>(started), valid);
    EXPECT_TRUE(cfg.passphrase.empty());
    // An empty string alone would not prove the wipe, since clearing leaves the old bytes in the
    // buffer; each of the n bytes must be zero.
    EXPECT_EQ(std::string(bytes, n), std::string(n, '\0'));
  }
  for (int i = 0; i < 2500 && connector_->passphrases().empty(); ++i)
    std::this_thread::sleep_for(2ms);
  // The connector received the full text although the caller's copy was wiped, and just once, from
  // the valid round.
  EXPECT_EQ(connector_->passphrases(),
            std::vector<std::string>{"a passphrase long enough to live on the heap"});
}

TEST_F(ClientRoutesTest, ManagedMetaWrappedOrBare) {
  for (std::string body : {R"({"managed_cloud":true,"validity_days":0})",
                           R"({"cloud_meta":{"managed_cloud":true,"validity_days":0}})"}) {
    // The first round leaves the defaults behind; without clearing them the second could pass
    // without the gateway setting anything.
    service_origins_.clear();
    auto w = Send("POST", "managed-meta", body);
    ASSERT_EQ(w.status(), 200) << w.body();
    auto ctx = json::Value::parse(w.body());
    EXPECT_EQ(ctx["cloud_meta"].dump(), R"({"managed_cloud":true,"validity_days":0})") << body;
    EXPECT_EQ(service_origins_, DefaultEmbedOrigins());
  }
  // Origins already set are left alone.
  service_origins_ = {"https://kept.example"};
  Send("POST", "managed-meta", R"({"managed_cloud":true})");
  EXPECT_EQ(service_origins_, std::vector<std::string>{"https://kept.example"});
  // An array is valid JSON but not a metadata object, so it is refused with 400.
  auto bad = Send("POST", "managed-meta", "[1]");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), "无效的云工作区元数据\n");
}

TEST_F(ClientRoutesTest, ProjectSharesWithoutAnyShare) {
  // Sent without a connection id and with nothing connected, the request is answered as if the
  // environment had been switched.
  EXPECT_EQ(Send("GET", "project-shares").body(), "工作环境已切换，请重新选择项目\n");
  const std::string host = SaveHost("box");
  ASSERT_EQ(Send("POST", "connect", R"({"host_id":")" + host + R"(","passphrase":""})").status(),
            202);
  auto state = WaitState(*gw_, [](const ConnectionState& s) { return s.state == "connected"; });
  // The connection is up and its id is right, so the 409 comes from the missing capability.
  auto no_cap = Send("GET", "project-shares", "", state.connection_id);
  EXPECT_EQ(no_cap.status(), 409);
  EXPECT_EQ(no_cap.body(), "此云端 Tolv 尚不支持共享本机项目\n");

  // The capability is added between two connections, and the same request then goes from 409 to an
  // empty list.
  connector_->SetCapabilities({{"client_project_share", true}});
  ASSERT_EQ(
      Send("POST", "disconnect", R"({"connection_id":")" + state.connection_id + R"("})").status(),
      200);
  ASSERT_EQ(Send("POST", "connect", R"({"host_id":")" + host + R"(","passphrase":""})").status(),
            202);
  // The second connection has its own id, so the state is read again before the requests that
  // carry it.
  state = WaitState(*gw_, [](const ConnectionState& s) { return s.state == "connected"; });
  EXPECT_EQ(Send("GET", "project-shares", "", state.connection_id).body(), "{\"shares\":[]}\n");
  // An unknown share id gives 404, while a connection id that is not the current one gives 409.
  EXPECT_EQ(Send("DELETE", "project-shares/abc", "", state.connection_id).status(), 404);
  EXPECT_EQ(Send("GET", "project-shares", "", "stale").status(), 409);
}

}  // namespace
}  // namespace tolv::hosts::remote
