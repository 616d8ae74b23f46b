// The guest script runner against the stand-in guest: a script runs as the
// guest's work user over SSH as a transient unit, its output reaches the
// caller line by line while it runs, its exit status and failure markers
// come back, a cancelled run ends in the guest, and the install proxy is
// reachable from the guest for the allow-listed sources only.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/guest/components/components.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/provision/runner.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/server.h"
#include "tests/fixtures/standin_suite.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;

// What a run passed to its output, and a wait for a line.
class RunOutput {
 public:
  // May be called on one thread while another sits in WaitFor, hence the lock. The text is copied,
  // so the view need not outlive the call. Calls are stored apart because a test checks where one
  // ends and the next begins.
  void Add(std::string_view text) {
    std::lock_guard lock(mu_);
    calls_.emplace_back(text);
    cv_.notify_all();
  }
  // Waits (bounded) until a call holds what.
  bool WaitFor(const std::string& what, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so a line that came earlier still counts. It
    // returns false once the limit passes. The text must lie within a single call: "first " and
    // "line\n" in two calls would not match "first line\n".
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& c : calls_) {
        if (c.find(what) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Joins the calls with nothing between them, so a search here can match text that spans two
  // calls.
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& c : calls_) out += c;
    return out;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Guards calls_, and is the mutex that cv_ waits with.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class ProvisionGuestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The login name is what the scripts report as their user, with /home/tolv as its home. The
    // work account test also relies on sudo -n working for this login.
    guest_.Up(TOLV_STANDIN_GUEST_PATH, "tolv-provision", R"({"login": "tolv", "work_sudo": true})");
  }
  static void TearDownTestSuite() { guest_.Down(); }
  void SetUp() override {
    // The suite's set-up has already run by now, with or without root. Skipping before looking at
    // the guest's error makes a run without root count as skipped and not as failed.
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_EQ(guest_.error(), "");
  }

  vm::provision::Guest Target() const {
    return {.ssh_config = guest_.instance() + "/ssh.config", .alias = "vuvu-standin"};
  }

  // Runs one script to its end and returns the error, which tests as false on success. The output
  // callback holds a reference to out, so out must live until the run is over.
  base::Error RunIn(const base::Context& ctx, const std::string& script, RunOutput& out,
                    const std::string& workdir = "", const vm::provision::Seams& seams = {},
                    const std::string& login = "") {
    vm::provision::Options opts{
        .config_path = "", .workdir = workdir, .out = [&](std::string_view t) { out.Add(t); }};
    // The caller's seams are const, so a copy is filled in. A dial function given by the caller is
    // kept; otherwise each dial fails.
    vm::provision::Seams s = seams;
    if (!s.dial) {
      // Nothing in these scripts leaves through the proxy unless a test
      // says where to.
      s.dial = [](const base::Context&, std::string_view, std::string_view) {
        return base::Result<std::unique_ptr<web::Conn>>(base::Fail("no software source here"));
      };
    }
    network::netconfig::Config config;
    // The Chinese label names the step; the failure test looks for it in the error message.
    return vm::provision::RunScript(ctx, Target(), opts, config, script, "启动环境", s, login);
  }

  static e2e::SharedStandinGuest guest_;
};

e2e::SharedStandinGuest ProvisionGuestTest::guest_;

// The script and the test wait for each other. If output were held back until the end, the file
// would never appear in time, and the script would give up after 1200 waits of 0.1 s, about 120 s,
// and exit with 9.
TEST_F(ProvisionGuestTest, OutputArrivesLineByLineWhileTheScriptRuns) {
  platform::testing::TempDir shared("tolv-provision-lines");
  // The test runs as root but the script as tolv, who must be able to enter this folder.
  std::filesystem::permissions(shared.path(), std::filesystem::perms::all);
  const std::string go = shared.path() + "/go";
  RunOutput out;
  std::thread release([&] {
    // The script waits for this file, which appears only once its first
    // line has arrived here.
    if (out.WaitFor("first line\n")) std::ofstream(go) << "go";
  });
  base::Error err = RunIn(base::Context::Background(),
                          "echo 'first line'\n"
                          "for i in $(seq 1200); do [ -e " + go + " ] && break; sleep 0.1; done\n"
                          "[ -e " + go + " ] || exit 9\n"
                          "printf 'second\\nthird'\n"
                          "echo ' as user' \"$(id -un)\"\n",
                          out);
  // Joined before any assertion can leave the test, since destroying a thread that is still
  // joinable ends the program.
  release.join();
  ASSERT_FALSE(err) << err.message() << "\n" << out.Text();
  const std::vector<std::string> calls = out.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "first line\n"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "second\n"), calls.end());
  // The printf leaves "third" without a newline and the next echo completes it. The search
  // compares whole calls, so an unfinished line must be held until its end arrives and then passed
  // on as one call.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "third as user tolv\n"), calls.end())
      << out.Text();
}

TEST_F(ProvisionGuestTest, AFailedScriptReturnsItsExitStatusAndKeepsTheMarkers) {
  RunOutput out;
  base::Error err = RunIn(base::Context::Background(),
                          "echo 'Reading package lists...'\n"
                          "echo 'E: Unable to locate package no-such-package' >&2\n"
                          "echo 'APT_FAILED exit=100 command=apt-get install -y no-such-package' >&2\n"
                          "exit 100\n",
                          out);
  ASSERT_TRUE(err);
  // Finds the exit error inside the returned one. The 100 checked here comes from the script's
  // exit command, not from the exit=100 in the marker, which is only text.
  const auto* exit = base::As<proc::ExitError>(err);
  ASSERT_NE(exit, nullptr) << err.message();
  EXPECT_EQ(exit->exit_code(), 100);
  // The marker was written to stderr and is looked for in the same output as the stdout lines.
  EXPECT_NE(out.Text().find("APT_FAILED exit=100 command=apt-get install -y no-such-package\n"),
            std::string::npos)
      << out.Text();
  EXPECT_NE(err.message().find("启动环境"), std::string::npos) << err.message();
}

TEST_F(ProvisionGuestTest, TheScriptWorksInTheEnvironmentDirectoryOrTheHome) {
  platform::testing::TempDir shared("tolv-provision-dir");
  std::filesystem::permissions(shared.path(), std::filesystem::perms::all);
  // An existing folder is expected to be used as it is, and a missing one to fall back to the
  // login's home. The branch below tells the cases apart by whether dir equals want.
  for (const auto& [dir, want] : std::vector<std::pair<std::string, std::string>>{
           {shared.path(), shared.path()}, {"/nonexistent/env", "/home/tolv"}}) {
    RunOutput out;
    // The assembled head enters the directory; the start script itself is
    // left out here.
    network::netconfig::Config config;
    std::string script =
        vm::provision::AssembleScript(vm::provision::Kind::kStart, config, nullptr, dir);
    // Keeps what stands before the marker line. The marker's text must match the assembled script
    // exactly: if find came back empty, substr would keep everything and the start itself would
    // run.
    script = script.substr(0, script.find("tolv_start_quick=1\n"));
    // No working directory is passed in the options, so the directory that pwd shows comes from
    // the script's own head.
    base::Error err = RunIn(base::Context::Background(), script + "echo \"pwd=$(pwd)\"\n", out);
    ASSERT_FALSE(err) << err.message() << out.Text();
    EXPECT_NE(out.Text().find("pwd=" + want + "\n"), std::string::npos) << out.Text();
    if (dir == want) {
      EXPECT_NE(out.Text().find("Working directory: " + dir + "\n"), std::string::npos);
    } else {
      EXPECT_NE(out.Text().find("The environment directory " + dir +
                                " is not in the guest; working in /home/tolv.\n"),
                std::string::npos)
          << out.Text();
    }
  }
}

TEST_F(ProvisionGuestTest, ACancelledRunEndsInTheGuest) {
  RunOutput out;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only after the script's first line has arrived, so the run is known to be under way in
  // the guest. The lambda holds its own copy of the cancel function.
  std::thread canceller([&, c = cancel] {
    if (out.WaitFor("started\n")) c();
  });
  // "finished" is printed only if the sleep ends normally, so its absence shows that the script
  // did not get past the sleep.
  base::Error err = RunIn(ctx, "echo started\nsleep 3600 && echo finished\n", out);
  canceller.join();
  ASSERT_TRUE(err);
  // Looks for the cancellation itself, so an ordinary failure of the script would not pass here.
  EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.message();
  EXPECT_EQ(out.Text().find("finished"), std::string::npos);
  // The unit's processes are gone with it.
  auto left = guest_.Run("pgrep -f 'sleep 3600' || echo none");
  EXPECT_EQ(left.out, "none\n") << left.err;
}

TEST_F(ProvisionGuestTest, TheInstallProxyLetsOnlyTheAllowedSourcesThrough) {
  // A software source on this machine, out of the guest's own reach.
  web::ServerOptions so;
  so.handler = [](web::ResponseWriter& w, web::Request& r) {
    (void)w.Write("source answered " + r.target + "\n");
  };
  // Port 0 lets the system choose a free port; the real one is read from the server afterwards.
  auto source = web::Server::Listen("127.0.0.1:0", std::move(so));
  ASSERT_TRUE(source);
  ASSERT_FALSE((*source)->Start());
  const std::string source_addr = "127.0.0.1:" + std::to_string((*source)->port());
  std::mutex mu;
  std::vector<std::string> dialled;
  vm::provision::Seams seams;
  // This table makes packages.example the only allowed host for the run, with none limited to
  // tunnels.
  seams.tables = guest::maintenance::HostTables{.allowed = {"packages.example"}, .tunnel_only = {}};
  // Notes the address the proxy asked for, then connects to the local source whatever that address
  // was, so packages.example need not resolve. The lock is released before connecting, so a slow
  // connection does not hold it.
  seams.dial = [&](const base::Context& c, std::string_view, std::string_view address) {
    {
      std::lock_guard lock(mu);
      dialled.emplace_back(address);
    }
    return web::DialTCP(c, source_addr, 5s);
  };
  RunOutput out;
  // Each probe prints a labelled line. Most curl calls sit inside a printf argument, so their
  // failing exit status does not become that of the command. The last grep counts the variable in
  // the environment of child processes: 0 means the shell has it but does not export it.
  base::Error err = RunIn(base::Context::Background(),
                          "curl -sS -x \"$TOLV_INSTALL_PROXY\" http://packages.example/dists/x\n"
                          "printf 'other=%s\\n' \"$(curl -s -o /dev/null -w '%{http_code}' "
                          "-x \"$TOLV_INSTALL_PROXY\" http://elsewhere.example/)\"\n"
                          "printf 'tunnel=%s\\n' \"$(curl -s -o /dev/null -w '%{http_code}' "
                          "-x \"$TOLV_INSTALL_PROXY\" https://elsewhere.example/ 2>&1)\"\n"
                          "printf 'direct=%s\\n' \"$(curl -s -o /dev/null -w '%{http_code}' "
                          "--noproxy '*' --max-time 5 http://" + source_addr + "/)\"\n"
                          "printf 'bare=%s\\n' \"$(curl -s -o /dev/null -w '%{http_code}' "
                          "-x http://127.0.0.1:18961 http://packages.example/)\"\n"
                          "printf 'exported=%s\\n' \"$(env | grep -c '^TOLV_INSTALL_PROXY=')\"\n"
                          "case \"$http_proxy\" in http://install:*@127.0.0.1:18961) "
                          "echo http_proxy=scoped ;; esac\n",
                          out, "", seams);
  (void)(*source)->Close();
  ASSERT_FALSE(err) << err.message() << "\n" << out.Text();
  const std::string text = out.Text();
  EXPECT_NE(text.find("source answered /dists/x\n"), std::string::npos) << text;
  EXPECT_NE(text.find("other=403\n"), std::string::npos) << text;
  EXPECT_NE(text.find("安装代理已拒绝未放行的下载源：elsewhere.example:80\n"), std::string::npos)
      << text;
  // The port follows from the scheme: the plain request is reported with 80, the https one with
  // 443. The code printed after tunnel= is not checked; this message is what shows the refusal.
  EXPECT_NE(text.find("安装代理已拒绝未放行的下载源：elsewhere.example:443\n"), std::string::npos)
      << text;
  // curl prints 000 when it got no HTTP response at all, here with the proxy bypassed.
  EXPECT_NE(text.find("direct=000\n"), std::string::npos)
      << "the guest reaches the source only through the proxy: " << text;
  EXPECT_NE(text.find("bare=407\n"), std::string::npos) << "the proxy wants its token: " << text;
  EXPECT_NE(text.find("exported=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("http_proxy=scoped\n"), std::string::npos) << text;
  std::lock_guard lock(mu);
  // Exactly one dial is expected. The refused hosts and the request without a token must be turned
  // away before anything is dialled.
  EXPECT_EQ(dialled, std::vector<std::string>{"packages.example:80"});
}

TEST_F(ProvisionGuestTest, SetupMakesTheProfilesBrowserAccount) {
  auto profile = guest::guestprofile::New(
      {.hostname = "dev-box", .username = "robin07", .browser_username = "sage12"});
  ASSERT_TRUE(profile) << profile.error().message();
  // The account part of the setup's base packages, rewritten for the
  // profile (the package installs before it are left out here).
  const std::string base = guest::guestprofile::Linux(&*profile, guest::components::BasePackageScript());
  const size_t installs = base.find("tolv_apt_get install");
  ASSERT_NE(installs, std::string::npos) << base;
  // The match begins at the newline before the first "if" after the install. Keeping that newline
  // puts the set line, added in front below, on a line of its own.
  const size_t from = base.find("\nif ", installs);
  ASSERT_NE(from, std::string::npos) << base;
  RunOutput out;
  // The browser check reads the SSH login's name as its argument.
  base::Error err = RunIn(base::Context::Background(), "set -euo pipefail" + base.substr(from), out);
  ASSERT_FALSE(err) << err.message() << "\n" << out.Text();
  auto account = guest_.Run("getent passwd sage12 | cut -d: -f3,6,7");
  ASSERT_EQ(account.code, 0) << account.err;
  const std::string fields = account.out;
  // The fields are user id, home and shell, such as 1001:/home/sage12:/bin/bash, and atoi stops at
  // the first colon. A missing account leaves an empty string, which reads as 0 and fails here.
  EXPECT_GE(std::atoi(fields.c_str()), 1000) << fields;
  EXPECT_NE(fields.find(":/home/sage12:/bin/bash"), std::string::npos) << fields;
  EXPECT_EQ(guest_.Run("test -d /home/sage12 && echo home").out, "home\n");
}

TEST_F(ProvisionGuestTest, TheProfilesWorkAccountIsMadeFromTheLogin) {
  auto profile = guest::guestprofile::New(
      {.hostname = "dev-box", .username = "robin07", .browser_username = "sage12"});
  ASSERT_TRUE(profile) << profile.error().message();
  // The login's keys, as the seed gives them to the base image's account.
  ASSERT_EQ(guest_.Run("mkdir -p -m 0700 ~/.ssh && echo 'ssh-ed25519 AAAA test' >~/.ssh/authorized_keys").code, 0);
  RunOutput made;
  base::Error err =
      RunIn(base::Context::Background(), vm::provision::WorkAccountStep(&*profile), made);
  ASSERT_FALSE(err) << err.message() << "\n" << made.Text();
  EXPECT_NE(made.Text().find("Work account: robin07 (/home/robin07)\n"), std::string::npos)
      << made.Text();
  // The lines follow the order of the commands: modes and owners of the key folder, key file and
  // sudoers file, then the sshd setting, then the copied key. The -n makes sudo fail instead of
  // asking for a password.
  EXPECT_EQ(guest_.Run("sudo -n stat -c '%a %U' /home/robin07/.ssh /home/robin07/.ssh/authorized_keys "
                       "/etc/sudoers.d/workbench-user; cat /etc/ssh/sshd_config.d/20-workbench-user.conf; "
                       "sudo -n cat /home/robin07/.ssh/authorized_keys")
                .out,
            "700 robin07\n600 robin07\n440 root\nAllowUsers robin07\nssh-ed25519 AAAA test\n");
  // A second run changes nothing and still succeeds.
  RunOutput again;
  ASSERT_FALSE(RunIn(base::Context::Background(), vm::provision::WorkAccountStep(&*profile), again));

  // Logging in as it needs the guest's own sshd, which reads the copied
  // keys: the real guest's test does that.
}

TEST_F(ProvisionGuestTest, AStartTakesTheQuickWayOnlyWhileWhatItAppliedIsInPlace) {
  platform::testing::TempDir dir("tolv-provision-start");
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string d = dir.path();
  // The quick start's message shows 12 of these 64 characters.
  const std::string revision(64, 'a');
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  const std::string manifest = "{\"protocol\":1,\"revision\":\"" + revision + "\",\"app_version\":\"0.1\"}";
  write(d + "/components.json", manifest);
  write(d + "/tool", "#!/bin/sh\n");
  std::filesystem::permissions(d + "/tool", std::filesystem::perms::all);
  write(d + "/lib-1.so", "");
  // One path or pattern per kind of check, all in the shared folder except bash, which is given by
  // name. The file entry is a pattern: lib-1.so satisfies it at first, and later lib-2.so does
  // just as well.
  vm::provision::StartChecks checks{.stamp = d + "/start-applied",
                                    .manifest = d + "/components.json",
                                    .markers = {d + "/components.updating"},
                                    .programs = {"bash", d + "/tool"},
                                    .files = {d + "/lib-*.so"}};
  const std::string head = "echo \"head as $(id -un)\"\n";
  const std::string quick = "echo quick-ran\n";
  struct Step {
    std::string name;
    std::function<void()> before;
    std::string full;
    std::string want;  // "full", "quick", or "fails"
  };
  // The two texts stand for different settings. The stamp is computed from the head and the full
  // script, so a changed text alone calls for a full start.
  const std::string v1 = "echo full-ran v1\n", v2 = "echo full-ran v2\n";
  // The steps build on each other through the folder and the stamp, so their order matters. Each
  // full start that succeeds stamps its own text, which lets the next unchanged one be quick.
  // After exit 7 the same script must run in full again, as no stamp was left. The corrected text
  // then runs in full once and is quick after that.
  const std::vector<Step> steps = {
      {"first start", [] {}, v1, "full"},
      {"nothing changed", [] {}, v1, "quick"},
      {"another full start (settings, profile or revision)", [] {}, v2, "full"},
      {"unchanged again", [] {}, v2, "quick"},
      {"an update marker left", [&] { write(d + "/components.updating", ""); }, v2, "full"},
      {"the marker gone", [&] { std::filesystem::remove(d + "/components.updating"); }, v2, "quick"},
      {"a manifest of another revision",
       [&] { write(d + "/components.json", "{\"protocol\":1,\"revision\":\"" + std::string(64, 'b') + "\"}"); },
       v2, "full"},
      {"the manifest back", [&] { write(d + "/components.json", manifest); }, v2, "quick"},
      {"a program gone", [&] { std::filesystem::remove(d + "/tool"); }, v2, "full"},
      {"a file gone", [&] {
         // The tool from the step before is put back, executable again, so that the missing
         // library is the only thing out of place.
         write(d + "/tool", "#!/bin/sh\n");
         std::filesystem::permissions(d + "/tool", std::filesystem::perms::all);
         std::filesystem::remove(d + "/lib-1.so");
       }, v2, "full"},
      {"the file back", [&] { write(d + "/lib-2.so", ""); }, v2, "quick"},
      {"a full start that fails", [] {}, "echo full-ran v3\nexit 7\n", "fails"},
      {"after the failure", [] {}, "echo full-ran v3\nexit 7\n", "fails"},
      {"the fixed start", [] {}, "echo full-ran v3\n", "full"},
      {"and then", [] {}, "echo full-ran v3\n", "quick"},
  };
  for (const Step& step : steps) {
    step.before();
    RunOutput out;
    const std::string script = vm::provision::StartRun(head, step.full, quick, revision, checks);
    base::Error err = RunIn(base::Context::Background(), script, out);
    const std::string text = out.Text();
    // The head must run in every kind of start: full, quick and failing.
    EXPECT_NE(text.find("head as tolv\n"), std::string::npos) << step.name << ": " << text;
    std::ifstream stamp_in(checks.stamp);
    std::string stamp;
    // If the file doesn't exist, the read fails and the string stays empty, which is how a missing
    // stamp is recognised below.
    std::getline(stamp_in, stamp);
    if (step.want == "fails") {
      ASSERT_TRUE(err) << step.name;
      const auto* exit = base::As<proc::ExitError>(err);
      ASSERT_NE(exit, nullptr) << step.name << ": " << err.message();
      EXPECT_EQ(exit->exit_code(), 7) << step.name;
      EXPECT_NE(text.find("full-ran v3"), std::string::npos) << step.name << ": " << text;
      EXPECT_EQ(stamp, "") << step.name << ": a failed full start leaves no stamp";
      continue;
    }
    ASSERT_FALSE(err) << step.name << ": " << err.message() << "\n" << text;
    if (step.want == "full") {
      // Dropping the first 5 characters removes "echo ", which turns the command "echo full-ran
      // v1" into the text it prints.
      EXPECT_NE(text.find(step.full.substr(5)), std::string::npos) << step.name << ": " << text;
      EXPECT_EQ(text.find("quick-ran"), std::string::npos) << step.name << ": " << text;
    } else {
      EXPECT_NE(text.find("quick-ran\n"), std::string::npos) << step.name << ": " << text;
      EXPECT_EQ(text.find("full-ran"), std::string::npos) << step.name << ": " << text;
      EXPECT_NE(text.find("The components are in place (revision aaaaaaaaaaaa, same settings)"),
                std::string::npos)
          << step.name << ": " << text;
    }
    // Holds after a quick start too, which must leave the stamp of the last full start as it was.
    EXPECT_EQ(stamp, vm::provision::StartStamp(head, step.full)) << step.name;
  }
}

}  // namespace
}  // namespace tolv
