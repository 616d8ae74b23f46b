#include "internal/foundation/platform/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "internal/foundation/platform/random.h"

namespace tolv::platform {
namespace {

// A child that waits until its pipe closes; Stop ends and reaps it.
class Child {
 public:
  // Runs setup in the child before it waits.
  template <class F>
  explicit Child(F setup) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[1]);
      setup();
      char c;
      while (::read(p[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(p[0]);
    write_end_ = p[1];
  }
  Child() : Child([] {}) {}
  ~Child() { Stop(); }

  int pid() const { return pid_; }
  // Lets the child exit and leaves it unreaped (a zombie).
  void Release() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }
  // Waits until the child has become a zombie without reaping it.
  void WaitExited() {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void Stop() {
    Release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int pid_ = -1;
  int write_end_ = -1;
};

std::string ReadFileForTest(const char* path) {
  std::string out;
  if (FILE* f = std::fopen(path, "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

TEST(ProcessTest, StartTokenOfSelfIsStable) {
  auto a = ProcessStartToken(::getpid());
  ASSERT_TRUE(a) << a.error().message();
  auto b = ProcessStartToken(::getpid());
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_GT(*a, 0u);
}

TEST(ProcessTest, StartTokenWithAwkwardCommandName) {
  // A name with spaces and parentheses must not shift the fields.
  Child child([] { ::prctl(PR_SET_NAME, "x) (y z) 1 2", 0, 0, 0); });
  ASSERT_GT(child.pid(), 0);
  auto self = ProcessStartToken(::getpid());
  auto token = ProcessStartToken(child.pid());
  ASSERT_TRUE(self && token) << (token ? "" : token.error().message());
  EXPECT_GE(*token, *self) << "a child starts no earlier than its parent";
  EXPECT_EQ(*ProcessStartToken(child.pid()), *token);
}

TEST(ProcessTest, StartTokenOfDeadProcessFails) {
  Child child;
  int pid = child.pid();
  child.Stop();
  auto token = ProcessStartToken(pid);
  ASSERT_FALSE(token);
  EXPECT_TRUE(base::Is(token.error(), base::ErrNotExist())) << token.error().message();
  EXPECT_FALSE(ProcessStartToken(0));
  EXPECT_FALSE(ProcessStartToken(-5));
}

TEST(ProcessTest, ParseStatStartTime) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654321 20 21 22\n";
  struct Case {
    std::string line;
    bool ok;
    uint64_t want;
  };
  const Case cases[] = {
      {"42 (cat)" + tail, true, 987654321},
      {"42 (a) b) c)" + tail, true, 987654321},
      {"42 ((()" + tail, true, 987654321},
      {"42 (sp ace)  S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 5", true, 5},
      {"42 (cat) S 1 2 3", false, 0},
      {"42 cat S 1 2", false, 0},
      {"42 (cat) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -1 20", false, 0},
      {"42 (cat) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12x 20", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    auto got = ParseStatStartTime(c.line);
    ASSERT_EQ(got.has_value(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.line;
    }
  }
}

TEST(ProcessTest, StartedOfChildIsItsWallClockCreationTime) {
  auto now_ns = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  };
  const uint64_t before = now_ns();
  Child child;
  const uint64_t after = now_ns();
  ASSERT_GT(child.pid(), 0);
  auto started = ProcessStarted(child.pid());
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_FALSE(started->empty());
  EXPECT_EQ(started->find_first_not_of("0123456789"), std::string::npos) << *started;
  const uint64_t ns = std::stoull(*started);
  // The boot time is whole seconds (rounded down) and the start time whole
  // clock ticks (rounded down), so the value may lie up to a second early,
  // never after the fork returned.
  EXPECT_LE(ns, after);
  EXPECT_GE(ns + 1'100'000'000u, before);

  // The same process always gives the same text; a later child no earlier.
  auto again = ProcessStarted(child.pid());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *started);
  Child later;
  auto later_started = ProcessStarted(later.pid());
  ASSERT_TRUE(later_started);
  EXPECT_GE(std::stoull(*later_started), ns);

  // Once reaped, the process has no creation time. (The later child holds
  // a copy of the first one's pipe, so it goes first.)
  later.Stop();
  const int pid = child.pid();
  child.Stop();
  auto gone = ProcessStarted(pid);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNotExist())) << gone.error().message();
}

TEST(ProcessTest, StartedArithmetic) {
  struct Case {
    uint64_t boot, ticks, hz, want;
  };
  const Case cases[] = {
      {0, 0, 100, 0},
      {1'700'000'000, 0, 100, 1'700'000'000'000'000'000u},
      {1'700'000'000, 1, 100, 1'700'000'000'010'000'000u},
      {1'700'000'000, 12'345, 100, 1'700'000'123'450'000'000u},
      // A rate that does not divide 10^9: the remainder is truncated.
      {10, 1, 3, 10'333'333'333u},
      {10, 5, 3, 11'666'666'666u},
      // Ten years of uptime at 1000 Hz: ticks * 10^9 alone would overflow.
      {1'000'000'000, 315'360'000'000u, 1000, 1'315'360'000'000'000'000u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartedNanoseconds(c.boot, c.ticks, c.hz), c.want)
        << c.boot << " " << c.ticks << " " << c.hz;
  }
}

TEST(ProcessTest, ParseBootTime) {
  auto ok = ParseBootTime("cpu  1 2 3\nintr 5 6\nbtime 1700000123\nprocesses 9\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, 1'700'000'123u);
  auto last = ParseBootTime("cpu 1\nbtime 42");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, 42u);
  for (const char* bad :
       {"", "cpu 1\n", "btime\n", "btime x12\n", "btime 12x\n", "btime -1\n", "xbtime 12\n"}) {
    EXPECT_FALSE(ParseBootTime(bad)) << bad;
  }
  auto real = ReadFileForTest("/proc/stat");
  EXPECT_TRUE(ParseBootTime(real)) << "the kernel's own /proc/stat";
}

TEST(ProcessTest, ProcessAlive) {
  EXPECT_TRUE(ProcessAlive(::getpid()));
  EXPECT_TRUE(ProcessAlive(1));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));

  Child child;
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(ProcessAlive(child.pid()));
  child.Release();
  child.WaitExited();
  EXPECT_FALSE(ProcessAlive(child.pid())) << "a zombie has ended";
  int pid = child.pid();
  child.Stop();
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST(ProcessTest, LoginSession) {
  auto self = LoginSessionID(::getpid());
  ASSERT_TRUE(self) << self.error().message();
  Child child;
  auto inherited = LoginSessionID(child.pid());
  ASSERT_TRUE(inherited) << inherited.error().message();
  EXPECT_EQ(*inherited, *self);

  Child dead;
  int pid = dead.pid();
  dead.Stop();
  EXPECT_FALSE(LoginSessionID(pid));
  EXPECT_FALSE(LoginSessionID(0));
}

TEST(RandomTest, FillsAndVaries) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_FALSE(RandomBytes(a, sizeof a));
  ASSERT_FALSE(RandomBytes(b, sizeof b));
  // 256 random bits repeating would mean the source is broken.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32),
            std::string(reinterpret_cast<char*>(b), 32));
  EXPECT_FALSE(RandomBytes(nullptr, 0));
}

TEST(RandomTest, UUIDsAreVersionFourInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = RandomUUID();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 36u) << *id;
    for (size_t j = 0; j < id->size(); ++j) {
      char c = (*id)[j];
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(c, '-') << *id;
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
      }
    }
    EXPECT_EQ((*id)[14], '4') << *id;                                          // version
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;  // variant
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tolv::platform
