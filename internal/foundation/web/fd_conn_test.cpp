#include "internal/foundation/web/fd_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "internal/foundation/base/net_error.h"

namespace tolv::web {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
};

std::string ReadConnN(Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(out.data() + got, n - got);
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

TEST(FdConnTest, CarriesBytesBothWaysOverPipesAndReportsTheEnd) {
  Pipe to_child, from_child;
  auto ours = NewFdConn(from_child.r, to_child.w);
  auto theirs = NewFdConn(to_child.r, from_child.w);
  ASSERT_TRUE(ours && theirs);
  std::string big(1 << 20, 'q');
  // More than a pipe holds: the writer waits for the reader.
  auto writer = std::async(std::launch::async, [&] { return (*ours)->Write(big); });
  EXPECT_EQ(ReadConnN(**theirs, big.size()), big);
  ASSERT_TRUE(writer.get());
  ASSERT_TRUE((*theirs)->Write("back"));
  EXPECT_EQ(ReadConnN(**ours, 4), "back");
  EXPECT_FALSE((*theirs)->CloseWrite());
  char c;
  auto end = (*ours)->Read(&c, 1);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  // The other direction still works after one side's CloseWrite.
  ASSERT_TRUE((*ours)->Write("x"));
  EXPECT_EQ(ReadConnN(**theirs, 1), "x");
}

TEST(FdConnTest, GatheredWritesArriveInOrderOverPipesAndSockets) {
  // Parts larger than a pipe or socket buffer, many small ones (more than
  // one writev takes) and empty ones: every byte arrives once, in order.
  std::vector<std::string> parts = {std::string(300000, 'a'), "", "b", std::string(70000, 'c')};
  for (int i = 0; i < 1500; ++i) parts.push_back(std::to_string(i));
  std::vector<std::string_view> views(parts.begin(), parts.end());
  std::string joined;
  for (const std::string& p : parts) joined += p;

  Pipe pipe;
  auto pw = NewFdConn(::dup(pipe.r), pipe.w);
  auto pr = NewFdConn(pipe.r, ::dup(pipe.w));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto sw = NewFdConn(sv[0], sv[0]);
  auto sr = NewFdConn(sv[1], sv[1]);
  ASSERT_TRUE(pw && pr && sw && sr);
  for (auto [w, r] : {std::pair{pw->get(), pr->get()}, std::pair{sw->get(), sr->get()}}) {
    auto writer = std::async(std::launch::async, [&, w = w] { return w->WriteV(views); });
    EXPECT_EQ(ReadConnN(*r, joined.size()), joined);
    auto n = writer.get();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, joined.size());
  }
  // A closed connection refuses at once.
  ASSERT_FALSE((*sw)->Close());
  auto after = (*sw)->WriteV(views);
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), base::ErrClosed()));
}

TEST(FdConnTest, CloseFromAnotherThreadEndsABlockedReadAndAWriteOnPipes) {
  Pipe in, out;
  auto conn = NewFdConn(in.r, out.w);
  ASSERT_TRUE(conn);
  auto reader = std::async(std::launch::async, [&] {
    char buf[8];
    return (*conn)->Read(buf, sizeof buf);
  });
  // Nobody reads `out`: fill it until the write blocks.
  auto writer =
      std::async(std::launch::async, [&] { return (*conn)->Write(std::string(4 << 20, 'w')); });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(writer.wait_for(10ms), std::future_status::timeout);
  EXPECT_FALSE((*conn)->Close());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  auto r = reader.get();
  auto w = writer.get();
  ASSERT_FALSE(r);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed()));
  EXPECT_TRUE(base::Is(w.error(), base::ErrClosed()));
  // Our ends are closed: the peer sees the end of the stream.
  std::string drained;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(out.r, buf, sizeof buf)) > 0) drained.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  pollfd writer_end{in.w, POLLOUT, 0};
  ASSERT_EQ(::poll(&writer_end, 1, 0), 1);
  EXPECT_TRUE(writer_end.revents & POLLERR) << "the read end is still open";
  EXPECT_FALSE((*conn)->Close());  // a second close is harmless
  ASSERT_FALSE((*conn)->Write("late"));
  ::close(out.r);
  ::close(in.w);
}

TEST(FdConnTest, WritingToAClosedPipeFailsWithoutSignallingTheProcess) {
  Pipe p;
  ::close(p.r);
  int unused[2];
  ASSERT_EQ(::pipe2(unused, O_CLOEXEC), 0);
  auto conn = NewFdConn(unused[0], p.w);
  ASSERT_TRUE(conn);
  auto w = (*conn)->Write("data");
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::IsErrno(w.error(), {EPIPE})) << w.error().message();
  ::close(unused[1]);
}

TEST(FdConnTest, OneSocketServesBothDirectionsAndDeadlinesTimeOut) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto a = NewFdConn(fds[0], fds[0]);
  auto b = NewFdConn(fds[1], fds[1]);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Write("ping"));
  EXPECT_EQ(ReadConnN(**b, 4), "ping");
  (*b)->SetReadDeadline(base::Clock::now() + 20ms);
  char c;
  auto late = (*b)->Read(&c, 1);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::IsNetTimeout(late.error())) << late.error().message();
  (*b)->SetReadDeadline({});
  EXPECT_FALSE((*a)->CloseWrite());
  auto end = (*b)->Read(&c, 1);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  ASSERT_TRUE((*b)->Write("pong"));
  EXPECT_EQ(ReadConnN(**a, 4), "pong");
}

// A Read right after InputReady found nothing waits for input first; the
// bytes, the end of input, a deadline and a Close still come out as from any
// other Read.
TEST(FdConnTest, ReadAfterAnEmptyInputReadyWaitsAndStillSeesEverything) {
  Pipe in, out;
  auto conn = NewFdConn(in.r, out.w);
  ASSERT_TRUE(conn);
  Conn& c = **conn;
  char buf[16];

  // Bytes written while the Read waits.
  EXPECT_FALSE(c.InputReady());
  auto late = std::async(std::launch::async, [&] { return c.Read(buf, sizeof buf); });
  EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(::write(in.w, "abc", 3), 3);
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  auto got = late.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "abc");

  // Bytes that arrived between the check and the Read.
  EXPECT_FALSE(c.InputReady());
  ASSERT_EQ(::write(in.w, "de", 2), 2);
  EXPECT_EQ(ReadConnN(c, 2), "de");

  // Bytes already there win over a deadline that has passed.
  EXPECT_FALSE(c.InputReady());
  ASSERT_EQ(::write(in.w, "f", 1), 1);
  c.SetReadDeadline(base::Clock::now() - 1ms);
  auto past = c.Read(buf, sizeof buf);
  ASSERT_TRUE(past) << past.error().message();
  EXPECT_EQ(std::string(buf, *past), "f");
  // With nothing there, the passed deadline times the Read out.
  EXPECT_FALSE(c.InputReady());
  auto timed = c.Read(buf, sizeof buf);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(base::IsNetTimeout(timed.error())) << timed.error().message();
  c.SetReadDeadline({});

  // A Close from another thread ends the waiting Read.
  EXPECT_FALSE(c.InputReady());
  auto closed = std::async(std::launch::async, [&] { return c.Read(buf, sizeof buf); });
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(c.Close());
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  auto r = closed.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed())) << r.error().message();
  ::close(in.w);
  ::close(out.r);
}

TEST(FdConnTest, BadDescriptorsAreRefused) {
  auto c = NewFdConn(-1, -1);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::IsErrno(c.error(), {EBADF}));
}

}  // namespace
}  // namespace tolv::web
