// An account link's loopback bridge from outside, through tolv-netlab bridge
// in front of a Unix socket server of the test: the printed address and
// token, an authorised CONNECT relayed to the node socket, a refusal, and
// the end of the bridge with its standard input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/socket.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

// Runs the bridge tool as a child process while a thread of the test plays the node behind a Unix
// socket. ConnectPort and Exchange act as the client on IPv4 loopback. The tool's first output
// line gives the port and token, so it is read before any exchange. The node thread accepts one
// connection and is joined before its record is compared. Closing the child's input ends the
// bridge, and a last connection attempt must then fail.
int ConnectPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Exchange(int port, const std::string& bytes) {
  int fd = ConnectPort(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  // MSG_NOSIGNAL turns a connection already closed by the peer into an error return; a SIGPIPE
  // would end the whole test program.
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::shutdown(fd, SHUT_WR);
  // Bounds each recv at 20 seconds: on a silent peer it returns -1, and the loop ends with the
  // bytes received so far.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class AccountBridgeToolTest : public platform::testing::TempDirTest {};

TEST_F(AccountBridgeToolTest, ServesUntilItsInputEnds) {
  std::string node_path = Path("n-node");
  auto ln = web::Listener::ListenUnix(node_path);
  ASSERT_TRUE(ln);
  std::string seen;
  std::thread node([&] {
    auto s = (*ln)->Accept();
    if (!s) return;
    char buf[4096];
    // A stream may split the header and the payload over several reads, so it reads on until both
    // are there.
    while (seen.find("\r\n\r\nping") == std::string::npos) {
      auto n = (*s)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      seen.append(buf, *n);
    }
    (void)(*s)->Write("HTTP/1.1 200 OK\r\n\r\npong");
    (*s)->Shutdown();
  });

  proc::Command cmd;
  cmd.name = NETLAB_PATH;
  cmd.args = {"bridge", node_path};
  cmd.in = proc::Input::Pipe();
  cmd.out = proc::Sink::Pipe();
  auto child = proc::Start(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(child) << child.error().message();
  std::string line;
  char c;
  // The expected line has at most 9 + 1 + 5 + 1 + 64 = 80 characters; the cap ends the loop on
  // endless output without a newline.
  while (line.size() < 200) {
    auto n = (*child)->out().Read(&c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line.push_back(c);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("127\\.0\\.0\\.1:(\\d+) ([0-9a-f]{64})"))) << line;
  int port = std::stoi(m[1]);
  std::string token = m[2];

  // Without a token the request must stop at the bridge. Relayed, it would use up the node's
  // single Accept.
  EXPECT_EQ(Exchange(port, "CONNECT 203.0.113.5:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Exchange(port, "CONNECT 203.0.113.5:443 HTTP/1.1\r\nproxy-authorization: Bearer " + token +
                               "\r\n\r\nping"),
            "HTTP/1.1 200 OK\r\n\r\npong");
  node.join();
  // The authorization line is gone: the node sees the CONNECT and the payload, not the token.
  EXPECT_EQ(seen, "CONNECT 203.0.113.5:443 HTTP/1.1\r\n\r\nping");

  ASSERT_FALSE((*child)->in().Close());
  EXPECT_FALSE((*child)->WaitFor(std::chrono::seconds(30)));
  int late = ConnectPort(port);
  EXPECT_LT(late, 0);
  if (late >= 0) ::close(late);
}

}  // namespace
}  // namespace tolv
