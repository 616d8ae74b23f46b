/*
 * Checks the status reply for stores that have not been applied, by saving a store to a temporary
 * directory and parsing what ProxyStatus answers. The one test changes the same store step by
 * step, so each block builds on the fields set before it. No core or gate takes part: the states
 * covered are settled by the store and the configuration.
 */
#include "internal/network/proxy/api_status.h"

#include <gtest/gtest.h>

#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/test_util.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/web/http.h"

namespace tolv::network::proxy {
namespace {

using test_util::SocksNode;

class ProxyStatusTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // ProxyStatus loads this file first and answers with an error if that fails, so it must exist
    // before any call of Status.
    ASSERT_FALSE(records::WritePrivate(dir_ + "/config.json", netconfig::DefaultConfig()));
    // The host name and interface addresses are fixed so that which nodes count as this machine
    // does not depend on where the test runs. The old functions are kept because the replacements
    // outlast the fixture unless TearDown puts them back.
    old_host_ = SetHostNameFunc([] { return std::string("status-test-host"); });
    old_addrs_ = SetInterfaceAddrsFunc([]() -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1/8"};
    });
  }
  void TearDown() override {
    SetHostNameFunc(old_host_);
    SetInterfaceAddrsFunc(old_addrs_);
    TempDirTest::TearDown();
  }
  HostNameFunc old_host_;
  InterfaceAddrsFunc old_addrs_;
  // Saves the store before asking, since ProxyStatus reads it from disk; a change to s shows only
  // after another call. Each call has its own service and recorder.
  json::Value Status(const Store& s) {
    EXPECT_FALSE(Save(s, dir_));
    test_util::FakeService service(dir_);
    web::ResponseRecorder w;
    web::Request r;
    ProxyStatus(service, w, r);
    EXPECT_EQ(w.status(), 200) << w.body();
    return json::Value::parse(w.body());
  }
  // One source without a url and one with, each with a single node, so the two ways of displaying
  // a source can be compared in one reply.
  Store Pasted() {
    Store s = DefaultStore();
    s.auth = Token();
    Source pasted;
    pasted.id = "paste-1";
    pasted.name = "粘贴";
    pasted.nodes = {SocksNode("aaaaaaaaaaaaaaaaaaaaaaaa", "192.0.2.10", 1080)};
    Source sub;
    sub.id = "sub-1";
    sub.name = "订阅";
    sub.url = "https://sub.example.test:8443/path";
    sub.nodes = {SocksNode("bbbbbbbbbbbbbbbbbbbbbbbb", "198.51.100.9", 2080)};
    s.sources = {pasted, sub};
    return s;
  }
};

TEST_F(ProxyStatusTest, EdgeCasesOfTheSnapshot) {
  // Never applied with an automatic port: port 0 whatever the store holds.
  Store s = Pasted();
  s.port = 23456;
  json::Value v = Status(s);
  EXPECT_EQ(v["port"], 0);
  EXPECT_EQ(v["state"], "unconfigured");
  // Pasted nodes show their server; subscription nodes do not.
  EXPECT_EQ(v["sources"][0]["nodes"][0]["server"], "192.0.2.10");
  EXPECT_EQ(v["sources"][0]["nodes"][0]["port"], 1080);
  EXPECT_FALSE(v["sources"][1]["nodes"][0].contains("server"));
  EXPECT_FALSE(v["sources"][1]["nodes"][0].contains("port"));
  EXPECT_EQ(v["sources"][1]["host"], "sub.example.test");
  EXPECT_EQ(v["sources"][1]["remote"], true);

  // A selected node that vanished: unconfigured, no route error.
  s.selected = "cccccccccccccccccccccccc";
  // Any non-empty revision makes the stored port visible. It does not make the store applied,
  // since config.json was not written with this fresh token.
  s.revision = Token();
  v = Status(s);
  EXPECT_EQ(v["state"], "unconfigured");
  EXPECT_EQ(v["route_error"], "");
  EXPECT_EQ(v["port"], 23456);

  // An existing selection that is not applied.
  s.selected = "aaaaaaaaaaaaaaaaaaaaaaaa";
  v = Status(s);
  EXPECT_EQ(v["state"], "unapplied");
  EXPECT_EQ(v["state_label"], "尚未应用");

  // A route through this machine asks for a migration.
  s.sources[0].nodes.push_back(SocksNode("dddddddddddddddddddddddd", "127.0.0.1", 7890));
  s.selected = "dddddddddddddddddddddddd";
  v = Status(s);
  EXPECT_EQ(v["state"], "migration_required");
  EXPECT_EQ(v["state_label"], "需要迁移代理节点");
  // Looks for the message inside route_error, so text around it does not fail the test.
  EXPECT_NE(v["route_error"].get<std::string>().find(ErrLocalProxyNode().message()),
            std::string::npos)
      << v["route_error"];
  // Index 1 is the local node just appended; index 0 is still the pasted one.
  EXPECT_TRUE(v["sources"][0]["nodes"][1].contains("blocked_reason"));
}

}  // namespace
}  // namespace tolv::network::proxy
