// The account-node sockets: a Claude account's traffic and DNS leave through
// its own node of the proxy store, and only while the gate is open.
#include <gtest/gtest.h>

#include "internal/foundation/dnswire/dnswire.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/store.h"
#include "internal/vm/gatecontrol/test_gate.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/test_certs.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv::vm::gatecontrol {
namespace {

using testing::TestGate;

constexpr char kNode[] = "0123456789abcdef01234567";

// One request on the node socket: what came back before the end of the
// stream, or the head alone when hold is set (a tunnel stays open).
std::string NodeRequest(const std::string& socket, const std::string& head, const std::string& after = "") {
  web::UnixDialer unix;
  auto c = unix.Dial(base::Context::Background(), "unix", socket);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  if (!c) return "";
  (void)(*c)->SetReadDeadline(base::Clock::now() + std::chrono::seconds(30));
  return netfakes::Exchange(**c, head + after);
}

class AccountNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = tolv::network::proxy::DefaultStore();
    tolv::network::proxy::Node n;
    n.id = kNode;
    n.name = "exit";
    n.type = "socks5";
    n.config = {{"name", kNode}, {"type", "socks5"}, {"server", "198.51.100.1"}, {"port", 1080}};
    tolv::network::proxy::Source src;
    src.id = "src";
    src.name = "source";
    src.nodes.push_back(n);
    store_.sources.push_back(src);
    netfakes::FakeProxy::Options po;
    po.kind = netfakes::FakeProxy::Kind::kSOCKS5;
    po.want_user = std::string("node-") + kNode;
    po.want_password = tolv::network::proxy::NodePassword(store_, kNode);
    node_proxy_ = std::make_unique<netfakes::FakeProxy>(po);
    store_.port = node_proxy_->port();

    gate_ = std::make_unique<TestGate>();
    gate_->controller->Close();
    gate_->WriteConfig(17896, doh_.URL());
    gate_->roots_pem = ca_.cert_pem;
    gate_->Start();
    ASSERT_FALSE(tolv::network::proxy::Save(store_, gate_->dir()));
    auto [path, err] = gate_->Client().PrepareAccountNode(base::Context::Background(), kNode);
    ASSERT_FALSE(err) << err.message();
    socket_ = path;
  }

  std::string Connect() {
    std::string target = "site.test:" + std::to_string(site_.port());
    return NodeRequest(socket_, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", "ping");
  }

  std::string DNS(const std::string& name) {
    auto q = dnswire::BuildQuery(9, name, dnswire::kTypeA);
    EXPECT_TRUE(q);
    return NodeRequest(socket_,
                       "POST /dns HTTP/1.1\r\nHost: resolver\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(q->size()) + "\r\n\r\n",
                       *q);
  }

  web::testing::ThrowAwayCert ca_ = *web::testing::MakeCA("doh CA");
  web::testing::ThrowAwayCert cert_ = *web::testing::MakeServerCert(ca_, "doh", "IP:127.0.0.1");
  netfakes::FakeDoH doh_{{cert_.cert_pem, cert_.key_pem}};
  netfakes::FakeServer site_{"127.0.0.1", [](const std::string& in) { return "site:" + in; }};
  tolv::network::proxy::Store store_;
  std::unique_ptr<netfakes::FakeProxy> node_proxy_;
  std::unique_ptr<TestGate> gate_;
  std::string socket_;
};

TEST_F(AccountNodeTest, ClosedRefusesTunnelsAndQueries) {
  EXPECT_TRUE(Connect().starts_with("HTTP/1.1 503")) << Connect();
  EXPECT_TRUE(DNS("name.test.").starts_with("HTTP/1.1 503"));
  EXPECT_EQ(node_proxy_->connections(), 0);
  EXPECT_TRUE(doh_.log().empty());
}

TEST_F(AccountNodeTest, OpenCarriesThemThroughTheNode) {
  doh_.Script("name.test", {.a = {"198.51.100.7"}});
  ASSERT_EQ(gate_->Open().mode, "open");
  std::string tunnel = Connect();
  EXPECT_EQ(tunnel, "HTTP/1.1 200 OK\r\n\r\nsite:ping");
  ASSERT_GE(node_proxy_->seen().size(), 1u);
  EXPECT_EQ(node_proxy_->seen()[0].user, std::string("node-") + kNode);
  EXPECT_EQ(node_proxy_->seen()[0].target, "site.test:" + std::to_string(site_.port()));

  std::string reply = DNS("name.test.");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  size_t body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  auto m = dnswire::Decode(reply.substr(body + 4));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, 9);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(doh_.log(), std::vector<std::string>{"name.test 1"});

  // Closed again: refused again.
  ASSERT_TRUE(gate_->Client().Close(base::Context::Background(), "x"));
  EXPECT_TRUE(Connect().starts_with("HTTP/1.1 503"));
}

}  // namespace
}  // namespace tolv::vm::gatecontrol
