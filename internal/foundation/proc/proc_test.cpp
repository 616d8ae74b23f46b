/*
 * Runs real programs through the process library and checks what a caller can observe: streams,
 * environment, exit errors, and which processes survive. A typical test builds a Command, hands it
 * to Start or Run, and then reads pipes and calls Wait, or inspects the collected output. Results
 * convert to true on success while a base::Error converts to true on failure, so EXPECT_FALSE
 * around Wait or Close means that the call went well. Tests about grandchildren have the shell
 * print a pid first, then probe that pid with signal 0 and /proc. The binary can also run itself
 * as a helper, selected by an environment variable that is read before main starts.
 */
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/platform/test_temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace tolv::proc {
namespace {

using namespace std::chrono_literals;
using base::Context;

// Run as a helper process: start a child, print its pid and vanish without
// any clean-up, as a crash would.
const bool kOrphanHelper = [] {
  // This runs while globals are initialised, so in helper mode the process ends before main and no
  // test is run in it.
  const char* mode = getenv("TOLV_PROC_HELPER");
  if (mode && std::string(mode) == "orphan") {
    // The child handle is still in scope when _exit is called, so its destructor never runs. The
    // sleep can therefore only die by something that needs no cooperation from this process.
    auto child = Start(Context::Background(), Command{.name = "sleep", .args = {"100"}});
    printf("%d\n", child ? (*child)->pid() : -1);
    // _exit does not flush stdio, and stdout is fully buffered when it is a pipe, so without this
    // the pid would be lost.
    fflush(stdout);
    _exit(0);
  }
  return false;
}();

// Arguments added after the script become $0, $1 and so on in the shell, which
// ConcurrentStartsKeepTheirOwnCommands relies on.
Command Sh(std::string script) { return Command{.name = "sh", .args = {"-c", std::move(script)}}; }

// A child that is gone: no longer there, or a zombie waiting for init.
bool Gone(int pid) {
  // Signal 0 delivers nothing and only probes. A failure other than ESRCH, such as EPERM, means
  // that the process still exists.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  // The program name stands in parentheses and may itself contain some, so the last one is
  // searched for. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11. If the process
  // vanishes between the probe and the read, the line is empty and the answer is false; a polling
  // caller gets ESRCH on its next try.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Polls for at least ten seconds (1000 rounds of 10ms). Needed for grandchildren, since they die
// asynchronously and this process gets no notice of it.
bool EventuallyGone(int pid) {
  for (int i = 0; i < 1000; ++i) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. End of file
// and read errors both return what came so far, possibly an empty string, so a caller can't tell
// them from a short line.
std::string ReadLine(PipeEnd& p) {
  std::string line;
  char c;
  while (true) {
    auto n = p.Read(&c, 1);
    if (!n || *n == 0 || c == '\n') return line;
    line += c;
  }
}

using platform::testing::TempDir;

TEST(Start, PipesRoundTrip) {
  auto child = Start(Context::Background(),
                     Command{.name = "cat", .in = Input::Pipe(), .out = Sink::Pipe()});
  ASSERT_TRUE(child) << child.error().message();
  Child& c = **child;
  EXPECT_GT(c.pid(), 0);
  // The command asks for no stderr pipe, so there is no valid end to read from.
  EXPECT_FALSE(c.err().valid());
  ASSERT_FALSE(c.in().WriteAll("hello\nworld"));
  // cat copies until end of file, so without this close ReadAll would never return. Writing
  // everything before reading works here because the few bytes fit in the pipe.
  ASSERT_FALSE(c.in().Close());
  auto got = c.out().ReadAll();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello\nworld");
  EXPECT_FALSE(c.Wait());
  EXPECT_TRUE(c.exited());
  EXPECT_TRUE(c.status().success());
}

TEST(Start, InputDataIntoWriterWithoutDeadlock) {
  // More than a pipe holds in both directions at once.
  std::string data;
  for (int i = 0; data.size() < (3 << 20); ++i) data += std::to_string(i) + "\n";
  // Declared before the child because the writer holds a reference to it. It is compared only
  // after Wait, by which time all output must have been delivered.
  std::string got;
  auto child = Start(Context::Background(),
                     Command{.name = "cat",
                             .in = Input::Data(data),
                             .out = Sink::To([&](std::string_view s) { got.append(s); })});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE((*child)->Wait());
  EXPECT_EQ(got, data);
}

// The 1 MiB is more than a default Linux pipe holds (64 KiB), so the feeding side is left with
// unwritten data when the program exits. Wait must still report plain success.
TEST(Start, InputDataToAChildThatDoesNotReadIsHarmless) {
  auto child = Start(Context::Background(),
                     Command{.name = "true", .in = Input::Data(std::string(1 << 20, 'x'))});
  ASSERT_TRUE(child);
  EXPECT_FALSE((*child)->Wait());
}

TEST(Start, OneWriterForBothStreams) {
  std::string got;
  int calls_in_flight = 0;
  bool overlapped = false;
  // Detects concurrent calls: if a second call enters before the first has left, the counter
  // reaches 2. The sleep widens that window so that an overlap would be likely to show.
  Writer w = [&](std::string_view s) {
    if (++calls_in_flight > 1) overlapped = true;
    got.append(s);
    std::this_thread::sleep_for(1ms);
    --calls_in_flight;
  };
  Command cmd = Sh("for i in 1 2 3 4 5; do echo out$i; echo err$i >&2; done");
  cmd.out = Sink::To(w);
  cmd.err = Sink::To(w);
  auto child = Start(Context::Background(), std::move(cmd));
  ASSERT_TRUE(child);
  EXPECT_FALSE((*child)->Wait());
  EXPECT_FALSE(overlapped);
  // The two streams travel separately, so their interleaving is not fixed. A multiset compares the
  // lines regardless of order but still notices a lost or doubled one.
  std::multiset<std::string> lines;
  std::istringstream in(got);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines, (std::multiset<std::string>{"err1", "err2", "err3", "err4", "err5", "out1",
                                               "out2", "out3", "out4", "out5"}));
}

// Order can be checked here, unlike with two separate sinks, because both descriptors lead into
// the same pipe and the bytes arrive as they were written.
TEST(Start, StderrSameAsStdoutKeepsOrder) {
  Command cmd = Sh("echo a; echo b >&2; echo c");
  cmd.out = Sink::Pipe();
  cmd.err = Sink::SameAsStdout();
  auto child = Start(Context::Background(), std::move(cmd));
  ASSERT_TRUE(child);
  auto got = (*child)->out().ReadAll();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "a\nb\nc\n");
  EXPECT_FALSE((*child)->Wait());
}

TEST(Start, StderrIntoADescriptorSharesItsOffsetAndIsNotWaitedFor) {
  char tmpl[] = "/tmp/tolv-proc-sink-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // The name goes at once but the file lives as long as a descriptor refers to it, so no exit path
  // leaves it behind.
  unlink(tmpl);
  // The grandchild keeps the descriptor open long after the child exits.
  Command cmd = Sh("printf 'one ' >&2; printf two >&2; sleep 30 >/dev/null & echo $!");
  // The grandchild's stdout goes to /dev/null, so this pipe reaches end of file when the shell
  // exits. Only the stderr descriptor stays open in the grandchild, for 30 seconds, well beyond
  // the 10 second limit on the wait below.
  cmd.out = Sink::Pipe();
  cmd.err = Sink::File(fd);
  auto child = Start(Context::Background(), std::move(cmd));
  ASSERT_TRUE(child);
  auto out = (*child)->out().ReadAll();
  ASSERT_TRUE(out);
  EXPECT_FALSE((*child)->WaitFor(10s)) << "Wait followed the grandchild's copy";
  // Writes through the child's copy moved our offset too.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
  // "one " and "two" make 4 + 3 = 7 bytes. pread takes its own position and leaves the shared
  // offset alone, and the zeroed buffer terminates the string.
  char buf[16] = {};
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 7);
  EXPECT_EQ(std::string(buf), "one two");
  kill(std::stoi(*out), SIGKILL);
  close(fd);
}

TEST(Start, StdinFromADescriptorStartsAtItsOffsetAndSeeks) {
  char tmpl[] = "/tmp/tolv-proc-input-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  unlink(tmpl);
  ASSERT_EQ(write(fd, "skip:payload", 12), 12);
  // Offset 5 is just past "skip:", so cat yields "payload". Python then seeks to 0, reads the 4
  // bytes "skip", and print adds the newline, which gives "payloadskip\n".
  ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
  // The child reads from the shared offset, and the descriptor stays
  // seekable (a pipe would refuse the seek back to the start).
  Command cmd = Sh("cat; python3 -c 'import os; os.lseek(0, 0, 0); print(os.read(0, 4).decode())'");
  cmd.in = Input::File(fd);
  cmd.out = Sink::Pipe();
  auto child = Start(Context::Background(), std::move(cmd));
  ASSERT_TRUE(child);
  auto out = (*child)->out().ReadAll();
  ASSERT_TRUE(out);
  EXPECT_FALSE((*child)->Wait());
  EXPECT_EQ(*out, "payloadskip\n");
  // Our own descriptor is still open.
  EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, true);
  close(fd);
}

TEST(Start, Environment) {
  ASSERT_EQ(setenv("TOLV_PROC_TEST_OLD", "old", 1), 0);
  struct Case {
    EnvMode mode;
    std::vector<std::string> env;
    std::map<std::string, std::string> want;  // "" value: must be absent
    bool has_path;
  };
  // The cases cover adding to and overriding inherited variables, and replacing the whole
  // environment. With duplicates the later entry wins: a then b leaves only b.
  const Case cases[] = {
      {EnvMode::Inherit, {}, {{"TOLV_PROC_TEST_OLD", "old"}, {"TOLV_PROC_TEST_NEW", ""}}, true},
      {EnvMode::Inherit,
       {"TOLV_PROC_TEST_NEW=new", "TOLV_PROC_TEST_OLD=over"},
       {{"TOLV_PROC_TEST_OLD", "over"}, {"TOLV_PROC_TEST_NEW", "new"}},
       true},
      {EnvMode::Replace,
       {"TOLV_PROC_TEST_NEW=a", "TOLV_PROC_TEST_NEW=b"},
       {{"TOLV_PROC_TEST_OLD", ""}, {"TOLV_PROC_TEST_NEW", "b"}},
       false},
      {EnvMode::Replace, {}, {{"TOLV_PROC_TEST_OLD", ""}}, false},
  };
  for (const Case& c : cases) {
    // In the Replace cases the child has no PATH, yet "env" must still be found, so finding the
    // program can't depend on the environment given to the child.
    auto out =
        proc::Run(Context::Background(), Command{.name = "env", .env_mode = c.mode, .env = c.env});
    ASSERT_TRUE(out) << out.error().message();
    std::map<std::string, std::string> seen;
    std::istringstream in(out->out);
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      // A map would hide a variable passed twice, so repeats are checked before storing. An
      // override has to replace the old entry, not stand beside it.
      EXPECT_FALSE(seen.count(line.substr(0, eq))) << "repeated: " << line;
      seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const auto& [name, value] : c.want) {
      if (value.empty()) {
        EXPECT_FALSE(seen.count(name)) << name;
      } else {
        EXPECT_EQ(seen[name], value) << name;
      }
    }
    EXPECT_EQ(seen.count("PATH") == 1, c.has_path);
    if (c.mode == EnvMode::Replace) {
      // Replace must add nothing of its own. The two entries for one name collapse into one, hence
      // a size of 1 and not 2.
      EXPECT_EQ(seen.size(), c.env.empty() ? 0u : 1u);
    }
  }
  unsetenv("TOLV_PROC_TEST_OLD");
}

TEST(Start, WorkingDirectory) {
  TempDir dir;
  Command cmd{.name = "pwd", .args = {"-P"}, .dir = dir.path()};
  auto out = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().message();
  // pwd -P prints the path with symbolic links resolved, so the expected path has to be resolved
  // as well.
  EXPECT_EQ(out->out, std::filesystem::canonical(dir.path()).string() + "\n");

  cmd.dir = dir.path() + "/missing";
  auto bad = Start(Context::Background(), cmd);
  // A bad directory must make Start itself fail. It must not look like a child that started and
  // then exited with an error, and the error names the path just as the caller gave it.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), base::ErrNotExist()));
  auto* pe = base::As<base::PathError>(bad.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op(), "chdir");
  EXPECT_EQ(pe->path(), cmd.dir);
}

// The limit counts for each stream separately: of 20 bytes on stdout the last 10 remain and are
// marked truncated, while the 3 bytes on stderr fit.
TEST(Run, KeepsTheLastBytes) {
  auto out =
      proc::Run(Context::Background(), Sh("printf 0123456789abcdefghij; printf XYZ >&2"), 10);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "abcdefghij");
  EXPECT_TRUE(out->out_truncated);
  EXPECT_EQ(out->err, "XYZ");
  EXPECT_FALSE(out->err_truncated);

  // About 1.3 MB pass through a 14 byte limit, exactly two lines of 7 bytes. The program must be
  // read to its end, not stopped when the limit is reached.
  auto many = proc::Run(Context::Background(), Command{.name = "seq", .args = {"1", "200000"}}, 14);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->out, "199999\n200000\n");
}

TEST(TailBuffer, KeepsTheEnd) {
  struct Case {
    size_t limit;
    std::vector<std::string> chunks;
    std::string want;
    bool truncated;
  };
  // Filling the buffer exactly is not truncation; one byte more is. The chunks ab, cd, ef, gh with
  // limit 5 make 8 bytes, of which "defgh" stays. A limit of 0 keeps nothing but still reports
  // truncation.
  const Case cases[] = {
      {5, {}, "", false},
      {5, {"abc"}, "abc", false},
      {5, {"abcde"}, "abcde", false},
      {5, {"abcdef"}, "bcdef", true},
      {5, {"ab", "cd", "ef", "gh"}, "defgh", true},
      {3, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "hij", true},
      {4, {"xy", "0123456789"}, "6789", true},
      {0, {"abc"}, "", true},
  };
  for (const Case& c : cases) {
    TailBuffer b(c.limit);
    size_t total = 0;
    for (const std::string& s : c.chunks) {
      b.Append(s);
      total += s.size();
    }
    EXPECT_EQ(b.str(), c.want) << c.limit;
    EXPECT_EQ(b.truncated(), c.truncated) << c.limit;
    // The total counts dropped bytes too, so it can exceed the limit.
    EXPECT_EQ(b.total(), total);
  }
}

TEST(Run, ExitStatusErrors) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  };
  // Exit and signal exclude each other: a normal exit has signal 0, and a death by signal has exit
  // code -1. $$ is the shell's own pid, so those scripts kill themselves.
  const Case cases[] = {
      {"echo boom >&2; exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const Case& c : cases) {
    auto out = proc::Run(Context::Background(), Sh(c.script));
    ASSERT_FALSE(out) << c.script;
    EXPECT_EQ(out.error().message(), c.text);
    auto* x = base::As<ExitError>(out.error());
    ASSERT_NE(x, nullptr) << c.script;
    EXPECT_EQ(x->exit_code(), c.code);
    EXPECT_EQ(x->signal(), c.signal);
    // The same error must also be found as the general type from base, so that code which knows
    // nothing of this library can read the exit code.
    auto* generic = base::As<base::ExitStatusError>(out.error());
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(generic->exit_code(), c.code);
    EXPECT_FALSE(base::Is(out.error(), base::ErrCanceled()));
    if (c.code == 3) {
      EXPECT_EQ(x->stderr_tail(), "boom\n");
    }
  }
}

TEST(ExitStatus, Text) {
  struct Case {
    ExitStatus status;
    std::string text;
  };
  // The fields are exit code, signal and core dump flag. Signal 40 is a real-time signal on Linux
  // without a name of its own, so the text falls back to the number.
  const Case cases[] = {
      {{0, 0, false}, "exit status 0"},
      {{1, 0, false}, "exit status 1"},
      {{-1, SIGINT, false}, "signal: interrupt"},
      {{-1, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{-1, 40, false}, "signal: signal 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.String(), c.text);
}

TEST(Start, MissingProgramIsNotExist) {
  auto by_name = Start(Context::Background(), Command{.name = "tolv-no-such-program"});
  ASSERT_FALSE(by_name);
  EXPECT_TRUE(base::Is(by_name.error(), base::ErrNotExist()));
  // A failed PATH search matches both the general "not exist" error and the more specific one of
  // this library.
  EXPECT_TRUE(base::Is(by_name.error(), ErrNotFound()));
  EXPECT_EQ(by_name.error().message(),
            "exec: \"tolv-no-such-program\": executable file not found in $PATH");

  TempDir dir;
  // A name with a slash is not searched for in PATH, so the failure carries the operation and path
  // of the exec instead.
  auto by_path = Start(Context::Background(), Command{.name = dir.path() + "/nothing"});
  ASSERT_FALSE(by_path);
  EXPECT_TRUE(base::Is(by_path.error(), base::ErrNotExist()));
  auto* pe = base::As<base::PathError>(by_path.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op(), "fork/exec");

  // A file that exists but cannot be executed fails in exec, reported back.
  std::string plain = dir.path() + "/plain";
  // ofstream creates files without execute permission, and exec refuses such a file even for root.
  // The temporary stream closes the file at the end of this statement.
  std::ofstream(plain) << "#!/bin/sh\n";
  auto not_exec = Start(Context::Background(), Command{.name = plain});
  ASSERT_FALSE(not_exec);
  EXPECT_TRUE(base::Is(not_exec.error(), base::ErrPermission())) << not_exec.error().message();
}

TEST(LookPath, Cases) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(access(sh->c_str(), X_OK), 0);
  EXPECT_EQ(sh->substr(sh->size() - 3), "/sh");

  auto absolute = LookPath(*sh);
  ASSERT_TRUE(absolute);
  EXPECT_EQ(*absolute, *sh);

  // Covers a bare name, a relative path and the empty name; all three must give the same kind of
  // error.
  for (std::string_view missing : {"tolv-no-such-program", "./tolv-no-such-program", ""}) {
    auto r = LookPath(missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist())) << missing;
  }
  // A directory usually has its execute bits set, so testing those alone would accept it. It must
  // be refused, and as a permission error since it does exist.
  auto dir = LookPath("/tmp");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(base::Is(dir.error(), base::ErrPermission()));
}

TEST(Start, ContextCancelKillsTheWholeGroup) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The shell waits for its background job, so both processes are alive at the moment of the
  // cancel.
  Command cmd = Sh("sleep 100 & echo $!; wait");
  cmd.out = Sink::Pipe();
  auto child = Start(ctx, std::move(cmd));
  ASSERT_TRUE(child);
  int grandchild = std::stoi(ReadLine((*child)->out()));
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(Gone(grandchild));

  cancel();
  base::Error err = (*child)->Wait();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.message();
  // One error carries both facts: it matches ErrCanceled, while its text and ExitError tell how
  // the process really ended.
  EXPECT_EQ(err.message(), "signal: killed");
  auto* x = base::As<ExitError>(err);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->signal(), SIGKILL);
  EXPECT_TRUE(EventuallyGone(grandchild));
}

// A child that starts a grandchild in its group, says its pid and exits.
struct LeftBehind {
  std::unique_ptr<Child> child;
  int grandchild = 0;
};
// Returns an empty child and pid 0 if the start fails, so callers check the pid before they use
// the child.
LeftBehind StartAndLeave(const Context& ctx) {
  Command cmd = Sh("sleep 100 & echo $!");
  cmd.out = Sink::Pipe();
  auto child = Start(ctx, std::move(cmd));
  if (!child) return {};
  LeftBehind l{std::move(*child), 0};
  // The leading "0" keeps stoi from throwing on an empty line, and "0123" still parses as decimal
  // 123. ReadLine stops at the newline; waiting for end of file would take as long as the sleep,
  // which holds the pipe too.
  l.grandchild = std::stoi("0" + ReadLine(l.child->out()));
  return l;
}

TEST(Start, ContextEndAfterTheChildExitedKillsWhatItLeft) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  LeftBehind l = StartAndLeave(ctx);
  ASSERT_GT(l.grandchild, 0);
  // The leader is reaped; its grandchild still holds the group.
  EXPECT_FALSE(l.child->Wait());
  EXPECT_FALSE(Gone(l.grandchild));

  cancel();
  EXPECT_TRUE(EventuallyGone(l.grandchild));
  // Clean-up in case the expectation above failed, since EXPECT lets the test go on.
  kill(l.grandchild, SIGKILL);
}

TEST(Child, SignalsReachTheGroupAfterTheChildWasReaped) {
  LeftBehind l = StartAndLeave(Context::Background());
  ASSERT_GT(l.grandchild, 0);
  EXPECT_FALSE(l.child->Wait());
  EXPECT_FALSE(Gone(l.grandchild));
  // Group and leader share one number. The shared pointer keeps the handle usable after the child
  // object is gone, which the end of this test checks.
  std::shared_ptr<ProcessGroup> group = l.child->group();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->id(), l.child->pid());

  // Signal 0 succeeds as long as the group has a member, although its leader has already been
  // reaped.
  EXPECT_FALSE(l.child->SendSignal(0));
  EXPECT_FALSE(l.child->Kill());
  EXPECT_TRUE(EventuallyGone(l.grandchild));
  // Once nobody is left (the grandchild's new parent has reaped it), the
  // group is done and never signalled again, through either handle.
  base::Error last;
  for (int i = 0; i < 1000 && last != ErrProcessDone(); ++i) {
    last = group->Signal(0);
    if (last != ErrProcessDone()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(last, ErrProcessDone());
  EXPECT_EQ(l.child->Kill(), ErrProcessDone());
  // The done state has to live in the group, not in the child, for the remaining handle to give
  // the same answer after this.
  l.child.reset();
  EXPECT_EQ(group->Kill(), ErrProcessDone());
}

TEST(Start, GracePeriodLetsTheChildFinish) {
  struct Case {
    std::string script;
    bool killed;  // false: it exits cleanly on SIGTERM
  };
  // The first script handles SIGTERM and exits with 0. The second ignores it, and since ignored
  // signals stay ignored across exec, sleep ignores it as well and only SIGKILL ends it.
  const Case cases[] = {
      {"trap 'exit 0' TERM; echo ready; while :; do sleep 0.05; done", false},
      {"trap '' TERM; echo ready; exec sleep 100", true},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    Command cmd = Sh(c.script);
    cmd.out = Sink::Pipe();
    // The patient case gets 60s so that SIGKILL can't plausibly come before its handler has run;
    // the stubborn one needs only a short grace.
    cmd.kill_grace = c.killed ? 100ms : 60s;
    auto child = Start(ctx, std::move(cmd));
    ASSERT_TRUE(child);
    // "ready" is printed after the trap is set. Cancelling earlier could let SIGTERM strike with
    // its default action and end the shell.
    ASSERT_EQ(ReadLine((*child)->out()), "ready");
    cancel();
    base::Error err = (*child)->Wait();
    EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.message();
    auto* x = base::As<ExitError>(err);
    if (c.killed) {
      ASSERT_NE(x, nullptr);
      EXPECT_EQ(x->signal(), SIGKILL);
    } else {
      // After a clean exit there is no ExitError to report, but Wait still returns the
      // cancellation itself and not success.
      EXPECT_EQ(x, nullptr) << err.message();
      EXPECT_EQ(err, base::ErrCanceled());
    }
  }
}

TEST(Start, EndedContextStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  TempDir dir;
  std::string marker = dir.path() + "/ran";
  auto child = Start(ctx, Sh("touch " + marker));
  ASSERT_FALSE(child);
  EXPECT_TRUE(base::Is(child.error(), base::ErrCanceled()));
  // The missing marker shows that the script never ran; the error alone would not prove that.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Child, WaitForGivesUpWithoutKilling) {
  auto child = Start(Context::Background(), Command{.name = "sleep", .args = {"100"}});
  ASSERT_TRUE(child);
  Child& c = **child;
  base::Error err = c.WaitFor(20ms);
  // Running out of time says something about the wait, not about the child, which must still be
  // running and usable afterwards.
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded())) << err.message();
  EXPECT_FALSE(c.exited());
  EXPECT_EQ(kill(c.pid(), 0), 0);

  ASSERT_FALSE(c.Kill());
  err = c.WaitFor(60s);
  auto* x = base::As<ExitError>(err);
  ASSERT_NE(x, nullptr) << err.message();
  EXPECT_EQ(x->signal(), SIGKILL);
  // A kill by the caller is not a cancellation, even though the process dies of the same signal.
  EXPECT_FALSE(base::Is(err, base::ErrCanceled()));
  EXPECT_EQ(c.Kill(), ErrProcessDone());
  // Waiting again gives the same answer.
  EXPECT_EQ(c.Wait().message(), "signal: killed");
}

TEST(Child, DestroyingKillsARunningChild) {
  int pid = 0;
  {
    auto child = Start(Context::Background(), Command{.name = "sleep", .args = {"100"}});
    ASSERT_TRUE(child);
    pid = (*child)->pid();
  }
  // Checked once without polling: SIGKILL takes effect asynchronously, so the destructor has to
  // wait for the death before it returns.
  EXPECT_TRUE(Gone(pid));
}

TEST(Child, WritingToAChildThatLeftIsAnError) {
  auto child = Start(Context::Background(), Command{.name = "true", .in = Input::Pipe()});
  ASSERT_TRUE(child);
  // Waiting first makes sure that the pipe has no reader left when the write comes.
  EXPECT_FALSE((*child)->Wait());
  base::Error err = (*child)->in().WriteAll("more");
  // The write must return EPIPE. A SIGPIPE with its default action would end the whole test
  // program instead.
  EXPECT_TRUE(base::IsErrno(err, {EPIPE})) << err.message();
}

TEST(Child, WaitDelayBoundsOutputOfGrandchildren) {
  std::string got;
  // The background sleep inherits the output pipe, so end of file would come only after 100
  // seconds. wait_delay limits how long Wait goes on reading once the shell has exited, and giving
  // up there is no error.
  Command cmd = Sh("echo start; sleep 100 & echo $!");
  cmd.out = Sink::To([&](std::string_view s) { got.append(s); });
  cmd.wait_delay = 50ms;
  auto child = Start(Context::Background(), std::move(cmd));
  ASSERT_TRUE(child);
  EXPECT_FALSE((*child)->Wait());
  ASSERT_EQ(got.substr(0, 6), "start\n");
  // "start\n" is 6 bytes long, so the pid begins at index 6.
  int grandchild = std::stoi(got.substr(6));
  // The kill must succeed, which shows that Wait stopped reading but left the grandchild alive.
  EXPECT_EQ(kill(grandchild, SIGKILL), 0);
}

TEST(StartDetached, OwnSessionAndNotOurChild) {
  Command cmd = Sh("echo $$; exec sleep 100");
  cmd.out = Sink::Pipe();
  auto d = StartDetached(std::move(cmd));
  ASSERT_TRUE(d) << d.error().message();
  // exec keeps the pid, so the number printed by the shell is also that of the sleep which
  // replaces it.
  EXPECT_EQ(std::stoi(ReadLine(d->out)), d->pid);
  // A process whose session id equals its own pid leads that session.
  EXPECT_EQ(getsid(d->pid), d->pid);
  EXPECT_NE(getsid(d->pid), getsid(0));
  EXPECT_EQ(kill(d->pid, 0), 0);
  int status;
  // ECHILD means that this process has no such child, so there is nothing here to reap. errno is
  // read straight after, before another call can change it.
  EXPECT_EQ(waitpid(d->pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  kill(d->pid, SIGKILL);

  // A callback sink needs someone in this process to read the pipe and call it, so it is refused
  // for a process meant to run without us.
  Command with_writer{.name = "true", .out = Sink::To([](std::string_view) {})};
  EXPECT_FALSE(StartDetached(with_writer));
}

// Its own session like a detached child, but ours to reap through waitpid,
// with a pidfd.
TEST(StartOutliving, OwnSessionAndOurChild) {
  Command cmd = Sh("echo $$; exec sleep 100");
  cmd.out = Sink::Pipe();
  auto o = StartOutliving(std::move(cmd));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(std::stoi(ReadLine(o->out)), o->pid);
  EXPECT_EQ(getsid(o->pid), o->pid);
  EXPECT_GE(o->pidfd, 0);
  std::string status;
  {
    std::ifstream in("/proc/" + std::to_string(o->pid) + "/status");
    std::stringstream ss;
    ss << in.rdbuf();
    status = ss.str();
  }
  EXPECT_NE(status.find("PPid:\t" + std::to_string(getpid())), std::string::npos);
  EXPECT_EQ(kill(o->pid, SIGKILL), 0);
  int st;
  // Getting the pid back shows that the library has not reaped the process itself; that is left to
  // the caller, as is closing the pidfd.
  EXPECT_EQ(waitpid(o->pid, &st, 0), o->pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  close(o->pidfd);
  Command with_writer{.name = "true", .out = Sink::To([](std::string_view) {})};
  EXPECT_FALSE(StartOutliving(with_writer));
}

TEST(Start, NoDescriptorLeaksIntoTheChild) {
  // Descriptors opened elsewhere without close-on-exec must not reach it,
  // whatever pipes the child itself is given.
  int leaky = open("/dev/null", O_RDONLY);
  int leaky_pipe[2];
  // Plain pipe, unlike pipe2 with O_CLOEXEC, leaves both ends inheritable, which is the point
  // here.
  ASSERT_EQ(pipe(leaky_pipe), 0);
  struct Case {
    Input in;
    Sink err;
  };
  const Case cases[] = {
      {Input::Pipe(), Sink::Pipe()},
      {Input::Null(), Sink::SameAsStdout()},
      {Input::Data("x"), Sink::To([](std::string_view) {})},
  };
  for (const Case& c : cases) {
    std::string got;
    Command cmd = Sh("ls /proc/$$/fd");
    cmd.in = c.in;
    cmd.out = Sink::To([&](std::string_view s) { got.append(s); });
    cmd.err = c.err;
    auto child = Start(Context::Background(), std::move(cmd));
    ASSERT_TRUE(child) << child.error().message();
    (*child)->in().Close();
    EXPECT_FALSE((*child)->Wait());
    // Only the three standard streams may be open, whichever mix of pipes, null input and
    // callbacks was used to set them up.
    EXPECT_EQ(got, "0\n1\n2\n");
  }
  close(leaky);
  close(leaky_pipe[0]);
  close(leaky_pipe[1]);
}

// The child's program starts with the signals of a fresh process: nothing
// blocked, handlers of ours gone, SIGPIPE back to its default; other ignored
// signals stay ignored, as across any exec.
TEST(Start, ChildSignalsAreThoseOfAFreshProgram) {
  struct sigaction handler {};
  handler.sa_handler = [](int) {};
  sigemptyset(&handler.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_usr1, old_usr2, old_pipe;
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &old_usr1), 0);
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_usr2), 0);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  // Changes the mask of this thread only. A new process inherits the mask of the thread that
  // creates it, and exec keeps it, so without a reset the child would start with SIGTERM blocked.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  auto out = proc::Run(Context::Background(), Command{.name = "cat", .args = {"/proc/self/status"}});
  // Everything is put back before the first ASSERT on the result, because a failed ASSERT returns
  // at once and would leave the changes to later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(out) << out.error().message();

  auto mask = [&](const std::string& key) -> unsigned long long {
    // The newline in front makes the key match only at the start of a line. The offset then skips
    // newline, key and colon; stoull passes over the tab and reads the hexadecimal mask up to the
    // line's end.
    size_t at = out->out.find("\n" + key + ":");
    EXPECT_NE(at, std::string::npos) << key;
    // EXPECT only records the failure and goes on, so a missing key needs its own way out.
    if (at == std::string::npos) return ~0ull;
    return std::stoull(out->out.substr(at + key.size() + 2), nullptr, 16);
  };
  // Signal n is bit n - 1 of the mask: signal 10 gives 0x200.
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_EQ(mask("SigBlk"), 0u);
  const unsigned long long ignored = mask("SigIgn");
  EXPECT_NE(ignored & bit(SIGUSR2), 0u);
  EXPECT_EQ(ignored & bit(SIGPIPE), 0u);
  EXPECT_EQ(ignored & bit(SIGUSR1), 0u);
  EXPECT_EQ(mask("SigCgt") & bit(SIGUSR1), 0u);
}

// Starts from many threads at once each get their own program, arguments
// and output.
TEST(Start, ConcurrentStartsKeepTheirOwnCommands) {
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<std::string>> got(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got] {
      for (int i = 0; i < kEach; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        // The word arrives as $0 through the arguments and as $T through the environment. For t =
        // 2 and i = 3 the output is "2-3/2-3"; a mix-up of either with another start would show.
        Command cmd = Sh("printf '%s' \"$0$T\"");
        cmd.args.push_back(word);
        cmd.env = {"T=/" + word};
        auto out = proc::Run(Context::Background(), std::move(cmd));
        // A failure is stored as its text, so it shows up in the comparison after the join instead
        // of being checked inside the thread.
        got[t].push_back(out ? out->out : out.error().message());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      const std::string word = std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(got[t][i], word + "/" + word);
    }
  }
}

TEST(Start, ChildrenDieWithTheProcess) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink does not terminate the string; the buffer size passed above leaves one byte free for
  // this.
  self[n] = 0;
  auto out =
      proc::Run(Context::Background(), Command{.name = self, .env = {"TOLV_PROC_HELPER=orphan"}});
  ASSERT_TRUE(out) << out.error().message();
  int orphan = std::atoi(out->out.c_str());
  // The helper prints -1 if it could not start its child, and atoi gives 0 for text that is no
  // number; both stop the test here.
  ASSERT_GT(orphan, 0) << out->out;
  EXPECT_TRUE(EventuallyGone(orphan));
}

TEST(Start, ExtraFilesBecomeDescriptorsThreeAndUp) {
  int a[2], b[2];
  // With close-on-exec set on the originals, the child can see these pipes only because they were
  // passed on explicitly.
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(::write(a[1], "first\n", 6), 6);
  ASSERT_EQ(::write(b[1], "second\n", 7), 7);
  ::close(a[1]);
  ::close(b[1]);
  Command cmd;
  cmd.name = "sh";
  // Passed in the other order: b becomes 3 and a becomes 4.
  cmd.extra_files = {b[0], a[0]};
  // Each cat ends because the write ends were closed above. Descriptor 5 would be the first one
  // after the two that were passed.
  cmd.args = {"-c", "cat <&3; cat <&4; if test -e /dev/fd/5; then echo leaked; fi"};
  auto r = proc::Run(base::Context::Background(), cmd);
  ::close(a[0]);
  ::close(b[0]);
  // The read ends were still ours to close after Run: passing them in extra_files does not give
  // them away.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "second\nfirst\n");
}


}  // namespace
}  // namespace tolv::proc
