/*
 * Checks error values through their public functions: empty errors, wrapping, sentinel identity,
 * joins, errno matching and Result. Text and identity are tested apart, since equal texts must not
 * make two errors equal. One test runs its body in a child process because it has to go through
 * process exit.
 */
#include "internal/foundation/base/error.h"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

#include <gtest/gtest.h>

namespace tolv::base {
namespace {

const Error& ErrSentinel() { return Sentinel<ErrSentinel>("sentinel"); }
// Another sentinel with the same text.
const Error& ErrTwin() { return Sentinel<ErrTwin>("sentinel"); }
// Made first in the exit test's child only.
const Error& ErrAtExit() { return Sentinel<ErrAtExit>("at exit"); }

// An error kind defined outside the library's own, with a public code so that a test can tell
// which node As found.
class CodeError : public ErrorNode {
 public:
  explicit CodeError(int c) : code(c) {}
  std::string message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(Wrap(e, "ctx"));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Error, WrapKeepsIdentityAndText) {
  Error wrapped = Wrap(Wrap(ErrSentinel(), "inner"), "outer");
  EXPECT_EQ(wrapped.message(), "outer: inner: sentinel");
  EXPECT_TRUE(Is(wrapped, ErrSentinel()));
  EXPECT_FALSE(Is(wrapped, Error::New("sentinel")));  // same text, other identity
  EXPECT_EQ(Unwrap(Unwrap(wrapped)), ErrSentinel());
}

TEST(Error, SentinelIsOneErrorPerAccessor) {
  EXPECT_TRUE(ErrSentinel());
  EXPECT_EQ(ErrSentinel(), ErrSentinel());  // the same node on every call
  EXPECT_EQ(&ErrSentinel(), &ErrSentinel());
  EXPECT_EQ(ErrSentinel().message(), "sentinel");
  EXPECT_EQ(ErrTwin().message(), "sentinel");
  EXPECT_FALSE(ErrSentinel() == ErrTwin());  // same text, identity of its own
  EXPECT_TRUE(Is(Wrap(ErrTwin(), "ctx"), ErrTwin()));
  EXPECT_FALSE(Is(Wrap(ErrTwin(), "ctx"), ErrSentinel()));
  EXPECT_FALSE(Is(ErrSentinel(), ErrTwin()));
}

// A handler registered before the sentinel is made runs after the
// program's statics are destroyed, as a thread still running at exit would.
TEST(Error, SentinelOutlivesTheExitHandlers) {
  // The death test runs the block in a child process, so std::exit does not end the test program
  // itself.
  EXPECT_EXIT(
      {
        std::atexit([] {
          const Error copy = ErrAtExit();
          // A failed check ends the child at once with status 3; otherwise the handler just
          // returns and the 0 given to std::exit stands.
          if (copy.message() != "at exit" || !Is(Wrap(copy, "late"), ErrAtExit())) _exit(3);
        });
        (void)ErrAtExit();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Error, WithCauseHidesCauseText) {
  Error e = WithCause("shown", ErrSentinel());
  EXPECT_EQ(e.message(), "shown");
  EXPECT_TRUE(Is(e, ErrSentinel()));
}

TEST(Error, JoinFindsEveryBranch) {
  Error a = Error(std::make_shared<CodeError>(7));
  // The empty entry is dropped, so the joined text has one newline and no blank line.
  Error j = Join({Error::New("first"), Error(), Wrap(a, "second")});
  EXPECT_EQ(j.message(), "first\nsecond: code 7");
  ASSERT_NE(As<CodeError>(j), nullptr);
  EXPECT_EQ(As<CodeError>(j)->code, 7);
  EXPECT_FALSE(Unwrap(j));  // several causes: no single unwrap
}

TEST(Error, SystemErrorsMatchSentinels) {
  Error e = PathErr("open", "/x/y", ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(Is(Wrap(e, "load"), ErrNotExist()));
  EXPECT_FALSE(Is(e, ErrExist()));
  EXPECT_TRUE(Is(SysErr("link", EEXIST), ErrExist()));
  EXPECT_TRUE(Is(Errno(EPERM), ErrPermission()));
  // The code sits three levels down: the wrapper, then the PathError, then the errno node that is
  // its cause.
  EXPECT_EQ(ErrnoOf(Wrap(e, "x")), ENOENT);
  EXPECT_TRUE(IsErrno(e, {EACCES, ENOENT}));
  EXPECT_FALSE(IsErrno(Error::New("plain"), {ENOENT}));
  ASSERT_NE(As<PathError>(Wrap(e, "x")), nullptr);
  EXPECT_EQ(As<PathError>(e)->path(), "/x/y");
}

TEST(Error, ResultCarriesError) {
  // The explicit return type lets both Fail's std::unexpected and a plain int convert to
  // Result<int>.
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("no");
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().message(), "no");
}

}  // namespace
}  // namespace tolv::base
