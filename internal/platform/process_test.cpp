/*
 * Tests the process queries and the random helpers against the running system. The process tests
 * fork real children through Child and look at them while running, as zombies and after reaping. A
 * pipe controls each child's life: it blocks in read until the parent closes the write end, so no
 * test depends on sleeping.
 */
#include "internal/platform/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/random.h"

namespace tolv::platform {
namespace {

// A child that waits until its pipe closes; Stop ends and reaps it.
class Child {
 public:
  // Runs setup in the child before it waits.
  template <class F>
  explicit Child(F setup) {
    // If pipe or fork fails, pid_ stays negative and Stop has nothing to reap.
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    // The child must drop its own copy of the write end, or its read would never see the end of
    // the pipe.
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
    // Call Release first, or this blocks for good. WNOWAIT leaves the zombie in place for a later
    // Stop.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void Stop() {
    // The pipe has to close before waitpid, since the child exits only at end of input. Resetting
    // pid_ afterwards makes the destructor's second Stop harmless.
    Release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int pid_ = -1;
  int write_end_ = -1;
};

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
  // Equality is allowed because both processes can start within the same clock tick.
  EXPECT_GE(*token, *self) << "a child starts no earlier than its parent";
  EXPECT_EQ(*ProcessStartToken(child.pid()), *token);
}

TEST(ProcessTest, StartTokenOfDeadProcessFails) {
  Child child;
  // Read before Stop, which resets pid_ to -1.
  int pid = child.pid();
  child.Stop();
  auto token = ProcessStartToken(pid);
  ASSERT_FALSE(token);
  EXPECT_TRUE(base::Is(token.error(), base::ErrNotExist())) << token.error().message();
  EXPECT_FALSE(ProcessStartToken(0));
  EXPECT_FALSE(ProcessStartToken(-5));
}

TEST(ProcessTest, ParseStatStartTime) {
  // The state letter is field 3 of the stat line, so 1 to 18 fill fields 4 to 21 and 987654321
  // lands in field 22, the start time.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654321 20 21 22\n";
  struct Case {
    std::string line;
    bool ok;
    uint64_t want;
  };
  // The command ends at the last closing parenthesis: "(a) b) c)" is one name. Repeated spaces and
  // a line that stops right after the start time are accepted; too few fields, no parentheses, a
  // negative number or trailing letters are not.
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

TEST(ProcessTest, ProcessAlive) {
  EXPECT_TRUE(ProcessAlive(::getpid()));
  EXPECT_TRUE(ProcessAlive(1));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));

  Child child;
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(ProcessAlive(child.pid()));
  child.Release();
  // Release only lets the child go; without this wait the check could still find it running.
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

  // This later fork also inherits the write end held for the first child, so it must be stopped
  // before that one, or the first would never see its pipe close.
  Child dead;
  int pid = dead.pid();
  dead.Stop();
  EXPECT_FALSE(LoginSessionID(pid));
  EXPECT_FALSE(LoginSessionID(0));
}

TEST(RandomTest, FillsAndVaries) {
  unsigned char a[32] = {}, b[32] = {};
  // RandomBytes returns an error that tests true on failure, so false here means success.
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
    // Index 14 opens the third group of the 8-4-4-4-12 layout, and index 19 the fourth, whose top
    // two bits are 10, giving 8, 9, a or b.
    EXPECT_EQ((*id)[14], '4') << *id;                                          // version
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;  // variant
    seen.insert(*id);
  }
  // The set drops duplicates, so a full count shows that no identifier repeated.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tolv::platform
