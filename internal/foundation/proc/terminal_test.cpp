// Children in a pseudo terminal (Command::terminal).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "internal/foundation/proc/proc.h"

namespace tolv::proc {
namespace {

// Reads the terminal until its output holds want, or until it ends (EIO);
// gives what was read. The poll bound is a safety net, not a measure.
std::string ReadUntil(PipeEnd& t, std::string_view want) {
  std::string out;
  for (;;) {
    if (!want.empty() && out.find(want) != std::string::npos) return out;
    pollfd p{t.fd(), POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return out;
    char buf[4096];
    const ssize_t n = read(t.fd(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      continue;
    } else {
      return out;  // EIO: nothing holds the other side any more
    }
  }
}

Command Shell(std::string script, platform::TerminalSize size) {
  Command cmd;
  cmd.name = "/bin/sh";
  cmd.args = {"-c", std::move(script)};
  cmd.terminal = size;
  return cmd;
}

TEST(Terminal, TheChildRunsInATerminalOfItsSizeThatIsItsControllingTerminal) {
  auto child = Start(base::Context::Background(),
                     Shell("tty; stty size; echo via-ctty > /dev/tty; [ -t 0 ] && [ -t 2 ] && echo all-tty",
                           {123, 45}));
  ASSERT_TRUE(child) << child.error().message();
  PipeEnd& t = (*child)->terminal();
  ASSERT_TRUE(t.valid());
  const std::string out = ReadUntil(t, "");
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find("45 123"), std::string::npos) << out;
  EXPECT_NE(out.find("via-ctty"), std::string::npos) << out;
  EXPECT_NE(out.find("all-tty"), std::string::npos) << out;
  EXPECT_FALSE((*child)->Wait());
}

TEST(Terminal, ResizeReachesTheProgramAndInputIsRaw) {
  // The program waits for one byte, so the resize happens before it asks.
  auto child = Start(base::Context::Background(),
                     Shell("echo ready; head -c 4 | od -An -c; stty size", {80, 24}));
  ASSERT_TRUE(child) << child.error().message();
  PipeEnd& t = (*child)->terminal();
  ReadUntil(t, "ready");
  ASSERT_FALSE(platform::SetTerminalSize(t.fd(), {100, 30}));
  // A control character and "~." pass as data; nothing is echoed.
  ASSERT_FALSE(t.WriteAll(std::string("\x03~.x", 4)));
  const std::string out = ReadUntil(t, "30 100");
  EXPECT_NE(out.find("003   ~   .   x"), std::string::npos) << out;
  EXPECT_EQ(out.find("~.x"), std::string::npos) << out;
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_FALSE((*child)->Wait());
}

TEST(Terminal, AHangUpOfTheGroupEndsTheProgram) {
  auto child = Start(base::Context::Background(), Shell("echo up; exec sleep 1000", {80, 24}));
  ASSERT_TRUE(child) << child.error().message();
  ReadUntil((*child)->terminal(), "up");
  ASSERT_FALSE((*child)->SendSignal(SIGHUP));
  base::Error err = (*child)->Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ((*child)->status().signal, SIGHUP);
}

TEST(Terminal, OtherInputOrOutputIsRefused) {
  Command cmd = Shell("true", {80, 24});
  cmd.out = Sink::Pipe();
  EXPECT_FALSE(Start(base::Context::Background(), std::move(cmd)));
  Command zero = Shell("true", {0, 24});
  EXPECT_FALSE(Start(base::Context::Background(), std::move(zero)));
}

}  // namespace
}  // namespace tolv::proc
