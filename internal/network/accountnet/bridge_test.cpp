#include "internal/network/accountnet/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/socket.h"

namespace tolv::network::accountnet {
namespace {

constexpr std::string_view kOK = "HTTP/1.1 200 OK\r\n\r\n";

// A node socket that reads until the end of the stream, records what came,
// then answers 200 and `answer` and closes.
class FakeNode {
 public:
  FakeNode(std::string path, std::string answer) : answer_(std::move(answer)) {
    auto ln = web::Listener::ListenUnix(path);
    EXPECT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    thread_ = std::thread([this] {
      while (true) {
        auto s = ln_->Accept();
        if (!s) return;
        std::shared_ptr<web::Socket> sock(std::move(*s));
        std::thread([this, sock] { Serve(*sock); }).detach();
      }
    });
  }
  ~FakeNode() {
    ln_->Close();
    thread_.join();
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int connections() const { return connections_.load(); }

 private:
  void Serve(web::Socket& sock) {
    ++connections_;
    std::string got;
    char buf[65536];
    while (true) {
      auto n = sock.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    {
      std::lock_guard lock(mu_);
      received_.push_back(got);
    }
    (void)sock.Write(std::string(kOK) + answer_);
    sock.Shutdown();
  }

  std::string answer_;
  std::unique_ptr<web::Listener> ln_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> received_;
  std::atomic<int> connections_{0};
};

int Connect(const std::string& addr) {
  auto [host, port] = std::pair(addr.substr(0, addr.rfind(':')), addr.substr(addr.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the bridge sends until it closes (or 20 s pass).
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class BridgeTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    node_path_ = Path("n-node");
  }
  std::unique_ptr<AccountNetworkBridge> Start(const std::string& path) {
    auto b = AccountNetworkBridge::Start(path);
    EXPECT_TRUE(b) << b.error().message();
    return b ? std::move(*b) : nullptr;
  }
  // One exchange: the head (and more), then the end of the client's stream.
  std::string Exchange(AccountNetworkBridge& b, const std::string& bytes) {
    int fd = Connect(b.addr());
    SendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    std::string out = ReadAll(fd);
    ::close(fd);
    return out;
  }
  std::string node_path_;
};

TEST_F(BridgeTest, AddressAndToken) {
  auto b = Start(node_path_);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->addr().starts_with("127.0.0.1:")) << b->addr();
  EXPECT_TRUE(base::IsLowerHex(b->token(), 64));
  auto other = Start(node_path_);
  EXPECT_NE(other->token(), b->token());
}

TEST_F(BridgeTest, AuthorisationAndForwardedHead) {
  FakeNode node(node_path_, "answer");
  auto b = Start(node_path_);
  const std::string bearer = "Bearer " + b->token();
  struct Case {
    std::string head;
    bool accepted;
  } cases[] = {
      {"CONNECT 203.0.113.5:443 HTTP/1.1\r\nHost: 203.0.113.5:443\r\n\r\n", false},
      {"CONNECT 203.0.113.5:443 HTTP/1.1\r\nProxy-Authorization: Bearer " + std::string(64, 'a') +
           "\r\n\r\n",
       false},
      {"CONNECT 203.0.113.5:443 HTTP/1.1\r\nProxy-Authorization: " + bearer.substr(0, 20) + "\r\n\r\n",
       false},
      {"CONNECT 203.0.113.5:443 HTTP/1.1\r\nHost: 203.0.113.5:443\r\nproxy-authorization: " + bearer +
           "\r\n\r\n",
       true},
      {"CONNECT 203.0.113.5:443 HTTP/1.1\r\nProxy-Authorization: Bearer wrong\r\nX-A:  b \r\n"
       " PROXY-AUTHORIZATION :  " + bearer + "  \r\n\r\n",
       true},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    std::string answer = Exchange(*b, c.head + "tail-bytes");
    if (!c.accepted) {
      EXPECT_EQ(answer, kForbiddenAnswer) << c.head;
      continue;
    }
    ++accepted;
    EXPECT_EQ(answer, std::string(kOK) + "answer") << c.head;
  }
  std::vector<std::string> got = node.received();
  ASSERT_EQ(static_cast<int>(got.size()), accepted);
  EXPECT_EQ(got[0], "CONNECT 203.0.113.5:443 HTTP/1.1\r\nHost: 203.0.113.5:443\r\n\r\ntail-bytes");
  EXPECT_EQ(got[1], "CONNECT 203.0.113.5:443 HTTP/1.1\r\nX-A:  b \r\n\r\ntail-bytes");
  for (const std::string& g : got) EXPECT_EQ(base::AsciiLower(g).find("authorization"), std::string::npos);
}

TEST_F(BridgeTest, HeadSizeLimit) {
  FakeNode node(node_path_, "");
  auto b = Start(node_path_);
  std::string auth = "Proxy-Authorization: Bearer " + b->token() + "\r\n";
  std::string start = "POST /dns HTTP/1.1\r\n";
  auto head_of = [&](size_t total) {
    size_t filler = total - start.size() - auth.size() - std::string("X: \r\n\r\n").size();
    return start + auth + "X: " + std::string(filler, 'x') + "\r\n\r\n";
  };
  ASSERT_EQ(head_of(4096).size(), 4096u);
  EXPECT_EQ(Exchange(*b, head_of(4096)), kOK);
  EXPECT_EQ(Exchange(*b, head_of(4097)), "");
  // A header line of its own beyond the limit, never ended.
  EXPECT_EQ(Exchange(*b, start + std::string(9000, 'y')), "");
  EXPECT_EQ(node.connections(), 1);
}

TEST_F(BridgeTest, ASlowHeadIsDropped) {
  FakeNode node(node_path_, "");
  auto b = Start(node_path_);
  int fd = Connect(b->addr());
  SendAll(fd, "CONNECT 203.0.113.5:443 HTTP/1.1\r\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAll(fd), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  ::close(fd);
  EXPECT_EQ(node.connections(), 0);
}

TEST_F(BridgeTest, MissingNodeSocketGives502) {
  auto b = Start(Path("absent"));
  EXPECT_EQ(Exchange(*b, "CONNECT h:1 HTTP/1.1\r\nProxy-Authorization: Bearer " + b->token() + "\r\n\r\n"),
            kBadGatewayAnswer);
}

TEST_F(BridgeTest, HalfCloseStillGetsTheWholeAnswer) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  FakeNode node(node_path_, big);
  auto b = Start(node_path_);
  std::string request = "POST /dns HTTP/1.1\r\nHost: resolver\r\nProxy-Authorization: Bearer " +
                        b->token() + "\r\n\r\nquery";
  EXPECT_EQ(Exchange(*b, request), std::string(kOK) + big);
  ASSERT_EQ(node.received().size(), 1u);
  EXPECT_EQ(node.received()[0], "POST /dns HTTP/1.1\r\nHost: resolver\r\n\r\nquery");
}

TEST_F(BridgeTest, ClosingTheBridgeClosesItsConnections) {
  // A node that holds the connection open.
  auto ln = web::Listener::ListenUnix(node_path_);
  ASSERT_TRUE(ln);
  std::shared_ptr<web::Socket> held;
  std::thread accept([&] {
    auto s = (*ln)->Accept();
    if (s) held = std::move(*s);
  });
  auto b = Start(node_path_);
  int fd = Connect(b->addr());
  SendAll(fd, "CONNECT h:1 HTTP/1.1\r\nProxy-Authorization: Bearer " + b->token() + "\r\n\r\n");
  accept.join();
  ASSERT_TRUE(held);
  // The node side gets the head (the bridge writes it after it has dialled,
  // so it is read before the close), then the end of the stream.
  held->SetReadDeadline(base::Clock::now() + std::chrono::seconds(20));
  std::string seen;
  char buf[4096];
  while (seen.find("\r\n\r\n") == std::string::npos) {
    auto n = held->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_NE(*n, 0u) << seen;
    seen.append(buf, *n);
  }
  int idle = Connect(b->addr());  // a connection still in its head
  b->Close();
  EXPECT_EQ(ReadAll(fd), "");
  EXPECT_EQ(ReadAll(idle), "");
  while (true) {
    auto n = held->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    seen.append(buf, *n);
  }
  EXPECT_EQ(seen, "CONNECT h:1 HTTP/1.1\r\n\r\n");
  ::close(fd);
  ::close(idle);
  // No new connection is served.
  int late = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(b->addr().substr(10))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(late);
}

}  // namespace
}  // namespace tolv::network::accountnet
