// The guest's one work user against the stand-in guest (its accounts in
// overlays of its own): the base image's account tolv becomes the profile's
// work user over the instance's ssh.config, with its home, group, sudo and
// SSH allowance, and the instance's ssh.config, login record and seed name
// it; a guest that an earlier setup gave a second account of the work
// user's name ends with one account whose home holds the files of both.
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/ssh/openssh.h"
#include "internal/foundation/base/text.h"
#include "internal/vm/instance/accounts.h"
#include "internal/vm/provision/runner.h"
#include "tests/fixtures/standin_suite.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;

const vm::instance::WorkAccounts kAccounts{"robin07", "sage12", "/home/robin07", "/home/sage12"};

class GuestAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    // The guest's SSH server configuration is checked as the guest checks
    // it, with this machine's sshd.
    proc::Command check;
    check.name = "/usr/sbin/sshd";
    check.args = {"-t"};
    if (!proc::Run(base::Context::Background(), std::move(check)))
      GTEST_SKIP() << "this machine's sshd -t fails (no host keys?)";
    guest_.Up(TOLV_STANDIN_GUEST_PATH, "tolv-accounts", R"({"login": "tolv", "work_sudo": true})");
    ASSERT_EQ(guest_.error(), "");
    layout_.dir = guest_.instance();
    layout_.name = "standin";
  }
  void TearDown() override { guest_.Down(); }

  // A command in the guest over the instance's ssh.config, as its login.
  e2e::GuestOutcome AsLogin(const std::string& command) {
    proc::Command cmd;
    cmd.name = ssh::SshExecutable();
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = ssh::SshEnvironment(cmd.name);
    cmd.args = {"-F", layout_.SSHConfig(), "vuvu-standin", "--", command};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto out = e2e::FinishGuestRun(proc::Run(ctx, std::move(cmd)));
    cancel();
    return out;
  }

  // A script in the guest as root, through the login's sudo.
  e2e::GuestOutcome Root(const std::string& script) {
    proc::Command cmd;
    cmd.name = ssh::SshExecutable();
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = ssh::SshEnvironment(cmd.name);
    cmd.args = {"-F", layout_.SSHConfig(), "vuvu-standin", "--", "sudo -n /bin/bash -s"};
    cmd.in = proc::Input::Data(script);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto out = e2e::FinishGuestRun(proc::Run(ctx, std::move(cmd)));
    cancel();
    return out;
  }
  std::string Log() { return Root("cat /run/workbench-accounts.log").out; }

  base::Error BringOver() {
    return vm::instance::BringOverWorkUser(base::Context::Background(), layout_, kAccounts,
                                           {.hostname = "dev-box", .limit = 120s, .out = {}});
  }

  // What every change leaves: one account of uid 1000, the work user's,
  // with its group; the base image's accounts gone; sudo and the SSH
  // server naming the work user; ssh.config, the record and the seed too.
  void ExpectOneWorkUser() {
    e2e::GuestOutcome who = AsLogin("id -un; id -gn; echo \"$HOME\"; sudo -n id -un");
    ASSERT_EQ(who.code, 0) << who.err;
    EXPECT_EQ(who.out, "robin07\nrobin07\n/home/robin07\nroot\n");
    EXPECT_EQ(Root("getent passwd | awk -F: '$3 == 1000 { print $1 \":\" $6 }'; "
                         "getent passwd tolv || echo none; "
                         "getent passwd sage12 | cut -d: -f1,6; getent group 1000 | cut -d: -f1")
                  .out,
              "robin07:/home/robin07\nnone\nsage12:/home/sage12\nrobin07\n");
    EXPECT_EQ(Root("cat /etc/sudoers.d/tolv").out, "robin07 ALL=(ALL) NOPASSWD:ALL\n");
    EXPECT_EQ(Root("grep AllowUsers /etc/ssh/sshd_config.d/*.conf; ls /etc/ssh/sshd_config.d").out,
              "AllowUsers robin07\n10-tolv.conf\n");
    EXPECT_EQ(platform::testing::ReadFile(layout_.Path("guest-login")), "robin07\n");
    const std::string config = platform::testing::ReadFile(layout_.SSHConfig());
    EXPECT_NE(config.find("User robin07\n"), std::string::npos) << config;
    EXPECT_EQ(config.find("User tolv"), std::string::npos) << config;
    EXPECT_NE(platform::testing::ReadFile(layout_.Seed()).find("robin07\n"), std::string::npos)
        << "the next boot's seed names the work user";
    EXPECT_EQ(vm::instance::RecordedLogin(layout_), "robin07");
  }

  e2e::SharedStandinGuest guest_;
  vm::instance::Layout layout_;
};

TEST_F(GuestAccountsTest, TheBaseImagesAccountBecomesTheProfilesWorkUserWithItsHome) {
  ASSERT_EQ(Root("echo kept >/home/tolv/notes.txt && chown tolv:tolv /home/tolv/notes.txt && "
                       "mkdir -p /etc/workbench && echo stamp >/etc/workbench/start-applied")
                .code,
            0);
  ASSERT_EQ(vm::instance::RecordedLogin(layout_), "tolv");
  base::Error err = BringOver();
  ASSERT_FALSE(err) << err.message() << "\n" << Log();
  ExpectOneWorkUser();
  EXPECT_EQ(Root("stat -c '%U:%G %n' /home/robin07/notes.txt; cat /home/robin07/notes.txt; "
                       "test -e /home/tolv || echo moved; test -e /etc/workbench/start-applied || echo applied-again")
                .out,
            "robin07:robin07 /home/robin07/notes.txt\nkept\nmoved\napplied-again\n");
  EXPECT_EQ(Root("getent passwd tolv-browser || echo none; stat -c %U /home/sage12").out, "none\nsage12\n");
  // Once the record names the work user nothing runs again.
  ASSERT_EQ(Root("echo again >/etc/workbench/start-applied").code, 0);
  ASSERT_FALSE(BringOver());
  EXPECT_EQ(Root("cat /etc/workbench/start-applied").out, "again\n");
}

TEST_F(GuestAccountsTest, ASecondAccountOfAnEarlierSetupGivesItsFilesToTheWorkUserAndGoes) {
  // As an earlier setup left the guest: the work user made beside the base
  // image's account (its own uid, sudo rule and SSH allowance), files in
  // both homes.
  auto profile = guest::guestprofile::New({.hostname = "dev-box", .username = "robin07", .browser_username = "sage12"});
  ASSERT_TRUE(profile) << profile.error().message();
  e2e::GuestOutcome made = AsLogin("exec /bin/bash -c " + base::ShellQuote(vm::provision::WorkAccountStep(&*profile)));
  ASSERT_EQ(made.code, 0) << made.err;
  ASSERT_EQ(Root("useradd -m -d /home/sage12 -s /bin/bash sage12").code, 0);
  ASSERT_NE(Root("id -u robin07").out, "1000\n");
  ASSERT_EQ(Root("set -e\n"
                       "echo terminal >/home/tolv/work.txt\n"
                       "mkdir -p /home/tolv/.config/a /home/robin07/.config/b\n"
                       "echo a >/home/tolv/.config/a/x; echo b >/home/robin07/.config/b/y\n"
                       "echo same >/home/tolv/same.txt; echo same >/home/robin07/same.txt\n"
                       "echo tolv >/home/tolv/differs.txt; echo robin >/home/robin07/differs.txt\n"
                       "echo upload >/home/robin07/upload.txt\n"
                       "chown -R tolv:tolv /home/tolv; chown -R robin07:robin07 /home/robin07\n")
                .code,
            0);
  base::Error err = BringOver();
  ASSERT_FALSE(err) << err.message() << "\n" << Log();
  ExpectOneWorkUser();
  EXPECT_EQ(Root("cd /home/robin07 && cat work.txt upload.txt .config/a/x .config/b/y same.txt differs.txt && "
                       "find . -path ./.previous-home-\\* -prune -o \\( ! -user robin07 -o ! -group robin07 \\) -print; "
                       "cat .previous-home-*/differs.txt; ls .previous-home-*; ls -a /home")
                .out,
            "terminal\nupload\na\nb\nsame\ntolv\nrobin\n"
            // Only what differs is kept aside.
            "differs.txt\n.\n..\nrobin07\nsage12\ntolv-browser\n")
      << Log();
  EXPECT_EQ(Root("test -e /etc/sudoers.d/workbench-user || echo gone").out, "gone\n");
}

TEST_F(GuestAccountsTest, ALoginLetInJustBeforeTheHoldIsEndedAndTheRenameGoesThrough) {
  // As the SSH server leaves a login it let in a moment before logins were
  // held: its monitor runs as root under the server's title, and its
  // session starts a process of the account again whenever there is none
  // (the user manager, as the login's session starts it).
  ASSERT_EQ(Root("set -e\n"
                 "mkdir -p /run/early-login && cp /bin/bash /run/early-login/sshd\n"
                 "cat >/run/early-login/session <<'EOF'\n"
                 "echo $$ >/run/early-login/pid.new && mv /run/early-login/pid.new /run/early-login/pid\n"
                 "while :; do setpriv --reuid=1000 --regid=1000 --clear-groups sleep 600; done\n"
                 "EOF\n"
                 "setsid /bin/bash -c 'exec -a \"sshd: tolv [priv]\" /run/early-login/sshd /run/early-login/session' "
                 ">/dev/null 2>&1 </dev/null &\n"
                 "until [ -s /run/early-login/pid ]; do sleep 0.05; done\n"
                 "p=$(cat /run/early-login/pid)\n"
                 "until pgrep -u 1000 -P \"$p\" >/dev/null; do sleep 0.05; done\n"
                 "tr '\\0' ' ' </proc/$p/cmdline; echo; cat /proc/$p/comm\n")
                .out,
            "sshd: tolv [priv] /run/early-login/session \nsshd\n");
  base::Error err = BringOver();
  ASSERT_FALSE(err) << err.message() << "\n" << Log();
  ExpectOneWorkUser();
  const std::string late(base::TrimSpace(Root("cat /run/early-login/pid").out));
  EXPECT_EQ(Root("kill -0 " + late + " 2>/dev/null && echo still-there || echo ended").out, "ended\n");
  const std::string log = Log();
  const size_t said = log.find("ending logins of tolv that came in before logins were held: ");
  ASSERT_NE(said, std::string::npos) << log;
  const std::string line = log.substr(said, log.find('\n', said) - said) + " ";
  EXPECT_NE(line.find(" " + late + " "), std::string::npos) << line;
}

TEST_F(GuestAccountsTest, AProcessOfTheAccountThatDoesNotEndIsNamedAndNothingIsRenamed) {
  // A process of the base image's account that no signal ends: a child
  // that exited under a parent that does not reap it.
  e2e::GuestOutcome made = Root(
      "setsid /usr/bin/python3 -c '\n"
      "import os, time\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    os.setgid(1000); os.setuid(1000); os._exit(0)\n"
      "os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)\n"
      "open(\"/run/unreaped.new\", \"w\").write(str(pid))\n"
      "os.rename(\"/run/unreaped.new\", \"/run/unreaped\")\n"
      "time.sleep(3600)\n"
      "' >/dev/null 2>&1 </dev/null &\n"
      "until [ -s /run/unreaped ]; do sleep 0.05; done\n"
      "cat /run/unreaped\n");
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string pid(base::TrimSpace(made.out));
  ASSERT_FALSE(pid.empty());
  base::Error err = BringOver();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("无法把 Linux 环境的工作账户改为 robin07"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("the processes of user 1000 did not end: " + pid + " Z python3;"),
            std::string::npos)
      << err.message();
  EXPECT_EQ(Log().find("usermod"), std::string::npos) << "no rename was tried\n" << Log();
  EXPECT_EQ(vm::instance::RecordedLogin(layout_), "tolv");
  e2e::GuestOutcome who = AsLogin("id -un; id -u");
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(who.out, "tolv\n1000\n");
  EXPECT_EQ(Root("getent passwd robin07 || echo none").out, "none\n");
}

TEST_F(GuestAccountsTest, AProcessOfTheAccountThatStartsLateIsEndedAndTheRenameTriedAgain) {
  // A login accepted just before the SSH server stopped taking logins
  // starts a process of the account after the run ended its processes: here
  // the first usermod finds such a process and refuses.
  ASSERT_EQ(Root("cat >/usr/local/sbin/usermod <<'EOF'\n"
                 "#!/bin/sh\n"
                 "if [ ! -e /run/late-login ]; then\n"
                 "  : >/run/late-login\n"
                 "  setsid setpriv --reuid 1000 --regid 1000 --clear-groups sleep 300 </dev/null >/dev/null 2>&1 &\n"
                 "  until pgrep -u 1000 -x sleep >/dev/null; do sleep 0.05; done\n"
                 "fi\n"
                 "exec /usr/sbin/usermod \"$@\"\n"
                 "EOF\n"
                 "chmod 0755 /usr/local/sbin/usermod")
                .code,
            0);
  base::Error err = BringOver();
  ASSERT_FALSE(err) << err.message() << "\n" << Log();
  ExpectOneWorkUser();
  EXPECT_NE(Log().find("tolv is still in use"), std::string::npos) << Log();
  EXPECT_EQ(Root("pgrep -u 1000 -x sleep || echo none").out, "none\n");
}

TEST_F(GuestAccountsTest, AFailedChangeSaysWhyAndLeavesTheLoginAsItWas) {
  // The work user's home cannot be taken: something is mounted there.
  ASSERT_EQ(Root("mkdir /home/robin07 && mount -t tmpfs none /home/robin07").code, 0);
  base::Error err = BringOver();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("无法把 Linux 环境的工作账户改为 robin07"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("/home/robin07"), std::string::npos) << err.message();
  EXPECT_EQ(vm::instance::RecordedLogin(layout_), "tolv");
  e2e::GuestOutcome who = AsLogin("id -un; id -u; sudo -n true && echo sudo");
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(who.out, "tolv\n1000\nsudo\n");
  EXPECT_EQ(Root("grep -h AllowUsers /etc/ssh/sshd_config.d/*.conf; getent passwd robin07 || echo none").out,
            "AllowUsers tolv\nnone\n");
}

// A managed host: the work user is the profile's as on an ordinary host,
// but the login becomes the control account tolv-ctl, which alone keeps
// sudo; a second start finds it so and changes nothing that matters.
TEST_F(GuestAccountsTest, OnAManagedHostTheLoginIsTheControlAccountAndTheWorkUserHasNoPrivilege) {
  ASSERT_EQ(Root("usermod -aG adm tolv").code, 0);
  std::string said;
  auto start = [&] {
    return vm::instance::SetUpGuestAccounts(base::Context::Background(), layout_, kAccounts, true,
                                            {.hostname = "dev-box", .limit = 120s,
                                             .out = [&](std::string_view s) { said += s; }});
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the first start" : "a second start");
    base::Error err = start();
    ASSERT_FALSE(err) << err.message() << "\n" << Log();
    EXPECT_NE(said.find("Linux 环境的控制账户：tolv-ctl（工作账户 robin07）"), std::string::npos) << said;
    e2e::GuestOutcome who = AsLogin("id -un; id -u; id -g; echo \"$HOME\"; sudo -n id -un");
    ASSERT_EQ(who.code, 0) << who.err;
    EXPECT_EQ(who.out, "tolv-ctl\n1099\n1099\n/home/tolv-ctl\nroot\n");
    EXPECT_EQ(Root("getent passwd tolv-ctl | cut -d: -f3,4,6,7; stat -c '%a %u:%g' /home/tolv-ctl "
                   "/home/tolv-ctl/.ssh/authorized_keys; stat -c %a /root")
                  .out,
              "1099:1099:/home/tolv-ctl:/bin/sh\n700 1099:1099\n600 1099:1099\n700\n");
    EXPECT_EQ(Root("cat /etc/sudoers.d/tolv-ctl; stat -c %a /etc/sudoers.d/tolv-ctl; "
                   "test -e /etc/sudoers.d/tolv || echo no-work-grant; "
                   "grep -h AllowUsers /etc/ssh/sshd_config.d/*.conf")
                  .out,
              "tolv-ctl ALL=(ALL:ALL) NOPASSWD: ALL\n440\nno-work-grant\nAllowUsers tolv-ctl\n");
    // The work user: the profile's, with its home, out of adm, locked.
    EXPECT_EQ(Root("id -u robin07; id -nG robin07 | tr ' ' '\\n' | grep -x -e sudo -e wheel -e adm || echo none; "
                   "passwd -S robin07 | cut -d' ' -f2; passwd -S root | cut -d' ' -f2; "
                   "sudo -n -u robin07 -H -- sh -c 'echo \"$HOME\"; sudo -n true 2>/dev/null && echo admin || echo plain'")
                  .out,
              "1000\nnone\nL\nL\n/home/robin07\nplain\n");
    EXPECT_EQ(platform::testing::ReadFile(layout_.Path("guest-login")), "tolv-ctl\n");
    const std::string config = platform::testing::ReadFile(layout_.SSHConfig());
    EXPECT_NE(config.find("User tolv-ctl\n"), std::string::npos) << config;
    EXPECT_NE(platform::testing::ReadFile(layout_.Seed()).find("tolv-ctl\n"), std::string::npos)
        << "the next boot's seed gives tolv-ctl the key";
  }
}

TEST_F(GuestAccountsTest, AManagedHostWithoutAProfileHandsTheBaseImagesAccountDown) {
  // The base image's grant, as the image has it.
  ASSERT_EQ(Root("mv /etc/sudoers.d/standin-work /etc/sudoers.d/tolv").code, 0);
  base::Error err = vm::instance::SetUpGuestAccounts(base::Context::Background(), layout_, std::nullopt, true,
                                                     {.hostname = "dev-box", .limit = 120s, .out = {}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(AsLogin("id -un").out, "tolv-ctl\n");
  EXPECT_EQ(Root("id -u tolv; passwd -S tolv | cut -d' ' -f2; test -e /etc/sudoers.d/tolv || echo no-work-grant; "
                 "sudo -n -u tolv -H -- sh -c 'sudo -n true 2>/dev/null && echo admin || echo plain'")
                .out,
            "1000\nL\nno-work-grant\nplain\n");
}

}  // namespace
}  // namespace tolv
