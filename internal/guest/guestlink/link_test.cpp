/*
 * Exercises Link's command lines, limits, error texts and fallbacks. The fixture writes a local
 * ssh program into the test folder, so scripts really run through the built command line, while
 * the argument tests only inspect commands and start nothing. The same folder serves as the
 * profile directory: profiles created there and events logged there are what the link reads and
 * writes.
 */
#include "internal/guest/guestlink/link.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/foundation/base/exit_error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/guest/guestlink/test_util.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/ssh/openssh.h"

namespace tolv::guest::guestlink {
namespace {

using platform::testing::TempDirTest;
using testing::FakePlace;
using testing::WriteLocalSSH;

TEST(ShellQuoteTest, ReachesTheShellUnchanged) {
  // The word mixes both quote kinds, a newline, a tab, a dollar sign, backquotes, a backslash and
  // non-ASCII text, and ends in a single quote. A real shell prints it back, so anything expanded
  // or split would show.
  const std::string word = "it's a \"test\"\n\t$x `y` \\ 中文 '";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  proc::Command cmd;
  cmd.name = "/bin/sh";
  cmd.args = {"-c", "printf %s " + ShellQuote(word)};
  auto out = proc::Run(ctx, cmd);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, word);
}

TEST(WrapWorkUserCommandTest, Text) {
  EXPECT_EQ(WrapWorkUserCommand("robin07", "true"),
            "exec sudo -n -u robin07 -H -- setpriv --no-new-privs /bin/sh -c "
            "'unset SUDO_COMMAND SUDO_USER SUDO_UID SUDO_GID\ntrue'");
  // A name with a space is quoted, while robin07 above stays bare. Each single quote within the
  // script becomes '"'"': close the quoted text, add a quote in double quotes, open again.
  EXPECT_EQ(WrapWorkUserCommand("a b", "echo 'x'"),
            "exec sudo -n -u 'a b' -H -- setpriv --no-new-privs /bin/sh -c "
            "'unset SUDO_COMMAND SUDO_USER SUDO_UID SUDO_GID\necho '\"'\"'x'\"'\"''");
}

class LinkTest : public TempDirTest {
 protected:
  void SetUp() override {
    // The base class goes first, since the lines below build paths from dir_.
    TempDirTest::SetUp();
    place_ = std::make_unique<FakePlace>(dir_ + "/instance");
    ssh_ = WriteLocalSSH(dir_);
  }
  // An empty profile is replaced by dir_, so logs and profiles stay inside the test folder. The
  // link refers to place_ and must not outlive the fixture.
  std::unique_ptr<Link> MakeLink(bool managed = false, std::string profile = "") {
    LinkOptions o;
    o.ssh_program = ssh_;
    o.managed_host = [managed] { return managed; };
    return std::make_unique<Link>(*place_, profile.empty() ? dir_ : profile, std::move(o));
  }
  base::Context Ctx() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    // The cancel function is kept until TearDown, so the context stays live for the whole test;
    // the 60 seconds bound a script that hangs.
    cancels_.push_back(cancel);
    return ctx;
  }
  void TearDown() override {
    for (auto& c : cancels_) c();
    TempDirTest::TearDown();
  }

  std::unique_ptr<FakePlace> place_;
  std::string ssh_;
  std::vector<base::CancelFunc> cancels_;
};

// The whole list is compared, so an option that is dropped, added or moved fails the test. The
// caller's first option leads and its extra arguments come last.
TEST_F(LinkTest, SSHProgramArgumentsInOrder) {
  auto link = MakeLink();
  proc::Command cmd = link->SSHProgram("/opt/ssh/ssh", "-oLogLevel=INFO", false, {"-W", "h:1"});
  EXPECT_EQ(cmd.name, "/opt/ssh/ssh");
  const std::vector<std::string> expected = {"-oLogLevel=INFO",
                                             "-e",
                                             "none",
                                             "-F",
                                             dir_ + "/instance/ssh.config",
                                             "-o",
                                             "BatchMode=yes",
                                             "-o",
                                             "IdentitiesOnly=yes",
                                             "-o",
                                             "PermitLocalCommand=no",
                                             "-o",
                                             "PasswordAuthentication=no",
                                             "-o",
                                             "KbdInteractiveAuthentication=no",
                                             "-o",
                                             "ProxyCommand=none",
                                             "-o",
                                             "ProxyJump=none",
                                             "-o",
                                             "ConnectTimeout=8",
                                             "-o",
                                             "ServerAliveInterval=15",
                                             "-o",
                                             "ServerAliveCountMax=4",
                                             "-o",
                                             "ForwardAgent=no",
                                             "-o",
                                             "IdentityAgent=none",
                                             "-o",
                                             "ForwardX11=no",
                                             "-o",
                                             "ClearAllForwardings=yes",
                                             "-o",
                                             "ControlPath=none",
                                             "-W",
                                             "h:1"};
  EXPECT_EQ(cmd.args, expected);
  EXPECT_EQ(cmd.env_mode, proc::EnvMode::Replace);
  // The environment must belong to the program passed in, not to the one the link was made with.
  EXPECT_EQ(cmd.env, ssh::SshEnvironment("/opt/ssh/ssh"));

  proc::Command fwd = link->SSH(true, {"-L", "1:h:2"});
  EXPECT_EQ(fwd.args.front(), "-q");
  // Both values are looked for: the "no" must take the place of the "yes", because ssh would obey
  // whichever came first.
  EXPECT_NE(std::find(fwd.args.begin(), fwd.args.end(), "ClearAllForwardings=no"), fwd.args.end());
  EXPECT_EQ(std::find(fwd.args.begin(), fwd.args.end(), "ClearAllForwardings=yes"), fwd.args.end());
}

TEST_F(LinkTest, CommandAndInputCommand) {
  auto link = MakeLink();
  // The target changes after the link is made and still appears below, so it has to be asked for
  // on each call.
  place_->target = "tolv-container";
  proc::Command cmd = link->InputCommand("echo 'hi'");
  // Stops the test before n - 4 could wrap below zero.
  ASSERT_GE(cmd.args.size(), 4u);
  const size_t n = cmd.args.size();
  EXPECT_EQ(cmd.args[n - 4], "-T");
  EXPECT_EQ(cmd.args[n - 3], "tolv-container");
  EXPECT_EQ(cmd.args[n - 2], "--");
  EXPECT_EQ(cmd.args[n - 1], "exec /bin/bash --noprofile --norc -c 'echo '\"'\"'hi'\"'\"''");
  // An empty script still yields the word '', without which -c would have no argument.
  EXPECT_EQ(link->InputCommand("").args.back(), "exec /bin/bash --noprofile --norc -c ''");
  EXPECT_TRUE(link->SessionCommand().args.back().starts_with("exec /usr/bin/python3 -I -u -c '"));
}

TEST_F(LinkTest, RunGivesOutputAndScriptArrivesUnchanged) {
  auto link = MakeLink();
  // The quote, the newline and the non-ASCII text must survive both the quoting for the login
  // shell and the parsing by bash.
  const std::string script = "printf '%s' \"it's\n中文\"";
  auto out = link->Run(Ctx(), script);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "it's\n中文");
}

TEST_F(LinkTest, OutputLimit) {
  auto link = MakeLink();
  auto exact = link->Run(Ctx(), "head -c 65536 /dev/zero");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 65536u);
  // A script that would print without end is killed at the limit.
  auto over = link->Run(Ctx(), "head -c 65537 /dev/zero; sleep 30");
  // The sleep begins only after the byte that breaks the limit, so a link that waited without
  // killing would be held up for 30 seconds.
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "guest control response exceeded its limit");
}

TEST_F(LinkTest, FailureGivesExitErrorAndStderr) {
  auto link = MakeLink();
  ScriptOutput r = link->GuestControlWithStderr(Ctx(), "echo out; echo oops >&2; exit 3");
  // This path passes on the process's own error, without the "guest control script:" prefix that
  // the session path adds.
  EXPECT_EQ(r.error.message(), "exit status 3");
  EXPECT_EQ(r.err, "oops\n");
  // The script did print "out", but a failed run hands on only its error and standard error.
  EXPECT_TRUE(r.out.empty());
  ScriptOutput big =
      link->GuestControlWithStderr(Ctx(), "head -c 10000 /dev/zero | tr '\\0' x >&2");
  EXPECT_FALSE(big.error);
  // Of the 10000 bytes the first 4096 are kept. The rest are accepted and dropped, so the script
  // still ends with success.
  EXPECT_EQ(big.err, std::string(4096, 'x'));
}

TEST_F(LinkTest, GuestControlLogsStderrOnlyWithSource) {
  auto link = MakeLink();
  // The store is opened again for each look and asked for everything since the epoch under this
  // one source. A failed read counts as no events.
  auto events = [&] {
    auto store = eventlog::Store::New(dir_ + "/logs");
    auto list = store.EventsSince(std::chrono::system_clock::time_point{}, "guest-test");
    return list ? *list : std::vector<eventlog::Event>{};
  };
  ASSERT_TRUE(link->GuestControl(Ctx(), "echo quiet >&2", ""));
  // A source alone logs nothing when standard error is empty.
  ASSERT_TRUE(link->GuestControl(Ctx(), "echo nothing", "guest-test"));
  EXPECT_TRUE(events().empty());
  // The script exits with 0, so it is the text on standard error that causes the event, not a
  // failure.
  ASSERT_TRUE(link->GuestControl(Ctx(), "echo warned >&2", "guest-test"));
  auto list = events();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].level, "warn");
  EXPECT_EQ(list[0].message, "guest control stderr: warned\n");
}

TEST_F(LinkTest, WorkIdentity) {
  auto link = MakeLink();
  // No profile exists in the folder yet, so the built-in name and home are given.
  EXPECT_EQ(link->GuestWorkIdentity(),
            std::make_pair(std::string("tolv"), std::string("/home/tolv")));
  guestprofile::Options o;
  o.username = "robin07";
  auto p = guestprofile::Create(dir_, o);
  ASSERT_TRUE(p);
  // The same link sees the profile just created, which shows that nothing is cached. With no
  // work_home set, the home follows from the user name.
  EXPECT_EQ(link->GuestWorkIdentity(),
            std::make_pair(std::string("robin07"), std::string("/home/robin07")));
}

TEST_F(LinkTest, ManagedHostWrapsAndReadsWorkUserFiles) {
  guestprofile::Options o;
  o.username = "robin07";
  // The home deliberately differs from /home/robin07, so a script that built the path from the
  // user name would fail the comparison below.
  o.work_home = "/home/robin";
  ASSERT_TRUE(guestprofile::Create(dir_, o));
  auto plain = MakeLink(false);
  auto managed = MakeLink(true);
  EXPECT_EQ(plain->WrapAsWorkUser("true"), "true");
  const std::string wrapped = managed->WrapAsWorkUser("true");
  EXPECT_TRUE(wrapped.starts_with("exec sudo -n -u robin07 "));
  EXPECT_TRUE(wrapped.ends_with("'unset SUDO_COMMAND SUDO_USER SUDO_UID SUDO_GID\ntrue'"));
  EXPECT_EQ(plain->HostToolsOwnerExpr(), "\"$(id -u)\"");
  EXPECT_EQ(managed->HostToolsOwnerExpr(), "\"$(id -u robin07)\"");

  const std::string ordinary = plain->GuestConnectionSnapshotScript();
  const std::string home = managed->GuestConnectionSnapshotScript();
  const std::string step3 =
      "{ cat \"$HOME/.config/workbench/browser-password\" 2>/dev/null || "
      "cat \"$HOME/.config/tolv/browser-password\"; }";
  // Checked before the replace, which would throw if the step were not found.
  ASSERT_NE(ordinary.find(step3), std::string::npos);
  // The managed script is derived from the ordinary one by swapping the password step alone, so
  // equality also proves that the other steps are the same on both kinds of host.
  std::string expected = ordinary;
  expected.replace(expected.find(step3), step3.size(),
                   "{ sudo -n cat /home/robin/.config/workbench/browser-password 2>/dev/null || "
                   "sudo -n cat /home/robin/.config/tolv/browser-password; }");
  EXPECT_EQ(home, expected);
}

TEST_F(LinkTest, SnapshotScriptOutput) {
  // The local stand-in has no /etc/workbench: the script still gives its
  // three parts, the components state "null".
  auto link = MakeLink();
  // HOME points the password step at the test folder. The added redirection follows "fi" and so
  // silences only the last part. Reads that fail earlier do not matter, since the exit status is
  // that of the final if.
  auto out = link->Run(
      Ctx(), "HOME=" + dir_ + "; " + link->GuestConnectionSnapshotScript() + " 2>/dev/null");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->ends_with("\nnull")) << *out;
}

TEST_F(LinkTest, QuickOverSharedSessionAndFallback) {
  auto link = MakeLink();
  auto out = link->Quick(Ctx(), "echo shared");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "shared\n");
  // Quick hides which path it took, so Shared is called directly to see that the session itself
  // carried the script.
  SharedReply r = link->Shared(Ctx(), "echo again", std::nullopt, 0);
  EXPECT_TRUE(r.used);
  EXPECT_EQ(r.out, "again\n");
  // An empty script is never sent over the session.
  SharedReply empty = link->Shared(Ctx(), "", std::nullopt, 0);
  // Not used and no error together are the signal to fall back; an error here would look like a
  // failed request.
  EXPECT_FALSE(empty.used);
  EXPECT_FALSE(empty.error);
  auto quick_empty = link->Quick(Ctx(), "");
  // Quick gets that signal and runs the empty script in a bash of its own, which succeeds and
  // prints nothing.
  ASSERT_TRUE(quick_empty) << quick_empty.error().message();
  EXPECT_EQ(*quick_empty, "");
  // The session survives it.
  EXPECT_TRUE(link->Shared(Ctx(), "true", std::nullopt, 0).used);

  auto failed = link->Quick(Ctx(), "echo x; exit 4");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "guest control script: exit status 4");
  // The status can be taken from the error by type, with no need to parse its text.
  const auto* status = base::As<base::ExitStatusError>(failed.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->exit_code(), 4);
  auto big = link->Quick(Ctx(), "head -c 70000 /dev/zero");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "guest control response exceeded its limit");
}

TEST_F(LinkTest, QuickInput) {
  auto link = MakeLink();
  ScriptOutput r = link->QuickInput(Ctx(), "cat; echo e >&2", "input bytes", 100);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.out, "input bytes");
  EXPECT_EQ(r.err, "e\n");
  // One byte too many is still within the 356 that the session is asked for, so it is the link's
  // own check that is tried here.
  ScriptOutput over = link->QuickInput(Ctx(), "cat", std::string(101, 'a'), 100);
  EXPECT_EQ(over.error.message(), "guest control response exceeded its limit");
  ScriptOutput failed = link->QuickInput(Ctx(), "cat; exit 2", "x", 100);
  // Unlike Quick, a failed QuickInput keeps the output printed before the exit.
  EXPECT_EQ(failed.out, "x");
  EXPECT_EQ(failed.error.message(), "guest control script: exit status 2");
  // Input beyond the session's limit runs as a one-shot process.
  const std::string large(1048577, 'b');
  ScriptOutput oneshot = link->QuickInput(Ctx(), "wc -c", large, 100);
  EXPECT_FALSE(oneshot.error) << oneshot.error.message();
  // Some versions of wc pad the count with spaces, hence the trim. The full count shows that all
  // 1048577 bytes, one more than 1 MiB, arrived.
  EXPECT_EQ(base::TrimSpace(oneshot.out), "1048577");
  ScriptOutput oneshot_over = link->QuickInput(Ctx(), "cat", large, 100);
  EXPECT_EQ(oneshot_over.error.message(), "guest control response exceeded its limit");
  ScriptOutput oneshot_failed = link->QuickInput(Ctx(), "wc -c; exit 5", large, 100);
  EXPECT_EQ(base::TrimSpace(oneshot_failed.out), "1048577");
  // The one-shot path must give the same wording as the session path above, and keep the output as
  // well.
  EXPECT_EQ(oneshot_failed.error.message(), "guest control script: exit status 5");
}

}  // namespace
}  // namespace tolv::guest::guestlink
