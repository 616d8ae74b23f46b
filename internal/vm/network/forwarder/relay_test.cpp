/*
 * Runs Relay between two socket pairs: it holds one end of each, and the test plays both far peers
 * with plain reads and writes. Relay blocks, so it gets a thread, and joining that thread proves
 * that it returned.
 */
#include "internal/vm/network/forwarder/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/foundation/web/fd_conn.h"

namespace tolv::vm::network::forwarder {
namespace {

struct Pair {
  std::unique_ptr<web::Conn> relay_side;
  int peer;
};

Pair MakePair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {std::move(*web::NewFdConn(fds[0], fds[0])), fds[1]};
}

// Returns only at the end of the stream or on an error, so a half-close that is not passed on
// would hang the test here.
std::string ReadRelayedToEnd(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Relay, CarriesBothWaysAndPassesHalfCloseOn) {
  Pair a = MakePair(), b = MakePair();
  std::thread relay([&] { Relay(*a.relay_side, *b.relay_side); });
  // a sends a megabyte and ends its half; b reads to the end, answers, ends.
  std::string big(1 << 20, 'x');
  // A megabyte can exceed what the sockets buffer, so writing it on the reading thread could block
  // for good.
  std::thread sender([&] {
    size_t off = 0;
    while (off < big.size()) {
      ssize_t n = write(a.peer, big.data() + off, big.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
    shutdown(a.peer, SHUT_WR);
  });
  std::string got = ReadRelayedToEnd(b.peer);
  sender.join();
  EXPECT_EQ(got.size(), big.size());
  std::string answer = std::to_string(got.size());
  ASSERT_EQ(write(b.peer, answer.data(), answer.size()), ssize_t(answer.size()));
  shutdown(b.peer, SHUT_WR);
  EXPECT_EQ(ReadRelayedToEnd(a.peer), "1048576");
  relay.join();
  close(a.peer);
  close(b.peer);
}

TEST(Relay, APeerThatGoesAwayEndsTheRelay) {
  Pair a = MakePair(), b = MakePair();
  std::thread relay([&] { Relay(*a.relay_side, *b.relay_side); });
  // The relay reads an end from b and passes it on to a, where the read below sees it.
  close(b.peer);
  shutdown(a.peer, SHUT_WR);
  EXPECT_EQ(ReadRelayedToEnd(a.peer), "");
  relay.join();
  close(a.peer);
}

}  // namespace
}  // namespace tolv::vm::network::forwarder
