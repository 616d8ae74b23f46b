// The Claude Desktop routes and jobs against a recording core: the route
// refusals, the state reply, the credentials parser, the desktop script
// runner and the start through a fake ssh, and the install job's script;
// the guest programs run for real with stand-in system tools.
#include "internal/desktop/claudedesktop/claudedesktop.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/guest/guestpayload/payload.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/desktop/claudedesktop/test_util.h"
#include "internal/foundation/web/test_request.h"
#include "tests/support/paths.h"

namespace tolv::desktop::claudedesktop {
namespace {

using namespace std::chrono_literals;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

using testing::CountingScheduler;
using testing::kKey;
using testing::SSHRun;

// The tests share one pattern: they set the fixture's switches and core_ callbacks, call Make() to
// build desktops_ from them, then drive a route with Call() or a method directly. Results are read
// from what the fixture recorded, such as kinds_ for jobs, guest_calls_ for guest commands and
// Run(n) for the n-th ssh process. Changes to core_ must come before Make(), while guest_reply_
// and closing_ may change afterwards.
class DesktopsTest : public testing::DesktopsFixture {};

// The rows pin the order of the checks in Action. A bad name wins over a bad body ("Install" with
// "not json" is 404), a bad body wins over a stopped environment ({"x":1} is 400), and the
// environment is checked last (409). Swapping two checks would change one of these answers.
TEST_F(DesktopsTest, RoutesRefuseBeforeTheEnvironmentRuns) {
  Make();
  struct Case {
    const char* name;
    // A pointer to member lets one table drive three different handlers through the same Call().
    void (Desktops::*route)(web::ResponseWriter&, web::Request&);
    const char* method;
    const char* body;
    const char* action;
    int status;
    // Null means that the wording is not pinned and the status alone is compared.
    const char* text;
  };
  const Case cases[] = {
      {"state", &Desktops::Status, "GET", "", "", 409, "请先启动 Tolv 环境\n"},
      {"letter case", &Desktops::Action, "POST", "not json", "Install", 404, "404 page not found\n"},
      {"unknown action", &Desktops::Action, "POST", "{}", "frobnicate", 404, "404 page not found\n"},
      {"a member", &Desktops::Action, "POST", R"({"x":1})", "start", 400, nullptr},
      {"no environment", &Desktops::Action, "POST", "{}", "start", 409, "请先启动 Tolv 环境\n"},
      {"display", &Desktops::VNC, "GET", "", "", 409, "环境尚未启动\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web::ResponseRecorder w = Call(c.route, c.method, c.body, c.action);
    EXPECT_EQ(w.status(), c.status);
    if (c.text) EXPECT_EQ(w.body(), c.text);
  }
  // A refusal must leave no trace: no job was queued and no command reached the guest, even for
  // the action names that exist.
  EXPECT_TRUE(kinds_.empty());
  EXPECT_TRUE(guest_calls_.empty());
  // The credentials have no environment check: the probe's failure answers.
  guest_reply_ = base::Fail(std::string("environment is not running"));
  web::ResponseRecorder w = Call(&Desktops::Credentials, "GET");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "Claude Desktop 尚未启动\n");
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
}

// The guest's JSON is decoded into the state record and encoded again, so the reply has the
// record's fields and order, not the guest's. The test also covers the cache and the two ways in
// which a read can fail.
TEST_F(DesktopsTest, TheStateReplyKeepsTheRecordOrderAndItsOmitRules) {
  running_ = true;
  Make();
  guest_reply_ = std::string(
      R"({"installed":true,"version":"1.2.3","running":false,"any_running":false,)"
      R"("failed":true,"managed":false,"failure_reason":"oom-kill","extra":[1]})"
      "\n");
  web::ResponseRecorder w = Call(&Desktops::Status, "GET");
  EXPECT_EQ(w.status(), 200);
  // Two members of the guest's output are gone: "extra", which the record does not know, and
  // "any_running", which is left out when false. The other false members, "running" and "managed",
  // stay, so a reader of the reply can count on them.
  EXPECT_EQ(w.body(),
            R"({"installed":true,"version":"1.2.3","running":false,"failed":true,)"
            R"("managed":false,"failure_reason":"oom-kill"})"
            "\n");
  // Cached: the second read asks the guest nothing.
  (void)Call(&Desktops::Status, "GET");
  EXPECT_EQ(guest_calls_.size(), 1u);
  EXPECT_NE(guest_calls_[0].find("python3 - <<'TOLV_DESKTOP_STATE_PY'\n"), std::string::npos);

  // A failed probe is worded and logged; bad output has its own text.
  desktops_->DesktopStatus().Invalidate();
  // The cached state has to be dropped first, or the good reply from above would be served and
  // this failure never seen.
  guest_reply_ = base::Fail(std::string("ssh: connection refused"));
  w = Call(&Desktops::Status, "GET");
  EXPECT_EQ(w.status(), 502);
  EXPECT_NE(w.body().find("读取 Claude Desktop 状态"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("请确认环境仍在运行"), std::string::npos) << w.body();
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "warn/claude-desktop: read state: ssh: connection refused");
  // A string where a boolean belongs fails the decoding. There is no Invalidate() before this
  // read, so it also shows that the failed read above was not kept as the cached state.
  guest_reply_ = std::string(R"({"installed":"yes"})");
  w = Call(&Desktops::Status, "GET");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(),
            "读取 Claude Desktop 状态失败：环境返回的应用状态格式无效。请更新环境组件；仍失败时导出诊断包。\n");
}

// The position of a line gives it its meaning: password, scale, mode. The password must be exactly
// eight characters once surrounding space is gone, so seven and nine both fail. A scale of 1.5 or
// 2 is taken as it is, while 1.25 and a blank line fall back to 2 without failing the parse. The
// mode is dynamic for the word "dynamic" and not for "static" or a missing line.
TEST(Credentials, TheProbeOutputIsReadLineByLine) {
  struct Case {
    const char* output;
    bool ok;
    double scale;
    bool dynamic;
  };
  const Case cases[] = {
      {"abcdefgh\n1.5\ndynamic\n", true, 1.5, true},
      {"abcdefgh\n2\n", true, 2, false},
      {"abcdefgh\n1.25\n", true, 2, false},
      {"abcdefgh\n\n", true, 2, false},
      {"abcdefgh\n\ndynamic\n", true, 2, true},
      {"  abcdefgh\n1.5\nstatic\n", true, 1.5, false},
      {"abcdefghi\n1.5\n", false, 0, false},
      {"abcdefg\n", false, 0, false},
      {"", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = ParseCredentials(c.output);
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused output has no fields to compare, and reading through the empty result would be
    // undefined.
    if (!got) continue;
    EXPECT_EQ(got->password, "abcdefgh");
    EXPECT_EQ(got->display_scale, c.scale);
    EXPECT_EQ(got->dynamic_scale, c.dynamic);
  }
}

// The reply carries a password, so it is marked no-store to keep it out of the browser's cache.
// The scale is sent as a number and the mode as a boolean, not as the text lines that the guest
// printed.
TEST_F(DesktopsTest, TheCredentialsAnswerIsNeverCached) {
  Make();
  guest_reply_ = std::string("abcdefgh\n1.5\ndynamic\n");
  web::ResponseRecorder w = Call(&Desktops::Credentials, "GET");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"password":"abcdefgh","display_scale":1.5,"dynamic_scale":true})" "\n");
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
  ASSERT_EQ(guest_calls_.size(), 1u);
  // The route sends the probe script unchanged, the same text that the guest program tests run for
  // real.
  EXPECT_EQ(guest_calls_[0], CredentialsProbeScript());
}

// The flag picks the user: false runs as the work user in its home, true as tolv-ctl with its own
// home but with / as the working directory. --pipe carries the script in and the output back,
// --wait passes on the exit status, and --collect unloads a failed unit too, so that the fixed
// unit name can be used again. KillMode=control-group makes a stop reach the script's children as
// well.
TEST(DesktopScript, TheCommandCarriesTheLimitInWholeSeconds) {
  EXPECT_EQ(DesktopScriptCommand(false, 30s),
            "sudo systemd-run --quiet --pipe --wait --collect --unit=desktop-operation "
            "--property=User=tolv --property=RuntimeMaxSec=30 --property=KillMode=control-group "
            "--setenv=HOME=/home/tolv --working-directory=/home/tolv /bin/bash -se");
  // duration_cast truncates towards zero, so 20999 ms becomes 20 s and is not rounded up to 21.
  EXPECT_EQ(DesktopScriptCommand(true, std::chrono::duration_cast<std::chrono::seconds>(20999ms)),
            "sudo systemd-run --quiet --pipe --wait --collect --unit=desktop-operation "
            "--property=User=tolv-ctl --property=RuntimeMaxSec=20 "
            "--property=KillMode=control-group --setenv=HOME=/home/tolv-ctl "
            "--working-directory=/ /bin/bash -se");
}

// Follows one action from the route to the ssh process: the request creates a job, the job shows
// its message, and the script travels on standard input while the command line holds just the
// systemd-run wrapper.
TEST_F(DesktopsTest, TheStopJobRunsTheStopCommandUnderTheTransientUnit) {
  running_ = true;
  Make();
  web::ResponseRecorder w = Call(&Desktops::Action, "POST", "{}", "stop");
  EXPECT_EQ(w.status(), 200);
  ASSERT_EQ(kinds_, std::vector<std::string>{"claude-desktop-stop"});
  EXPECT_FALSE(job_error_) << job_error_.message();
  EXPECT_EQ(messages_, std::vector<std::string>{"正在关闭 Claude Desktop…"});
  ASSERT_EQ(Runs(), 1);
  SSHRun run = Run(1);
  // -T asks ssh for no terminal, which would otherwise alter the bytes of the piped script. The
  // remote command is a single argument, since ssh hands the guest's shell one string.
  EXPECT_EQ(run.args, (std::vector<std::string>{"-T", "tolv-guest", "--",
                                                DesktopScriptCommand(false, 30s)}));
  // This script is short enough for DesktopScriptInput to leave it alone, so the input equals the
  // constant with no added first line.
  EXPECT_EQ(run.input, kStopDefaultSession);
  // The fake ssh prints this line, which shows that the output of the remote script ends up in the
  // job's log.
  EXPECT_EQ(job_log_, "ran 1\n");
}

// Behaviour(n, ...) sets what the n-th ssh process does. The first hangs past a limit of one
// second, the second exits with a failure, and the two must lead to different errors and different
// clean-up.
TEST_F(DesktopsTest, AScriptPastItsLimitStopsTheUnitAndFailsWithTheDeadline) {
  Make();
  Behaviour(1, "sleep");
  auto start = std::chrono::steady_clock::now();
  base::Error err = desktops_->RunDesktopScript("sleep 60", 1s);
  // The bound is loose on purpose: well above the limit of 1 s for slow machines, yet far below
  // the 60 s that the script asks for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(err.message(), base::ErrDeadlineExceeded().message());
  // The transient unit belongs to the guest's systemd and not to the ssh session, so ending ssh
  // here does not end it. It is stopped by name, which also frees that name for the next script.
  EXPECT_EQ(guest_calls_, std::vector<std::string>{"sudo systemctl stop desktop-operation.service"});
  // Another failure is worded for the user with the output.
  Behaviour(2, "fail");
  err = desktops_->RunDesktopScript("true", 5s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("准备或关闭 Claude Desktop"), std::string::npos) << err.message();
  // The count is still one from the timeout above: a script that ended by itself leaves no unit to
  // stop.
  EXPECT_EQ(guest_calls_.size(), 1u);
}

// The account check comes before the first ssh process, hence no runs at all. The display is still
// dealt with on this early exit, which the counting scheduler shows as one scheduled task.
TEST_F(DesktopsTest, ALockedAccountFailsTheStartBeforeTheGuestAndStillHidesTheDisplay) {
  auto scheduler = std::make_shared<CountingScheduler>();
  core_.displays = std::make_shared<display::Displays>(display::Core{}, scheduler);
  locked_ = true;
  Make();
  base::Error err = desktops_->StartClaudeDesktop();
  EXPECT_EQ(err.message(), "请先登录 Tolv，再打开 Claude Desktop");
  EXPECT_EQ(Runs(), 0);
  EXPECT_EQ(scheduler->scheduled.load(), 1);
}

// A start takes two ssh processes. The first runs the preparation script in the transient unit,
// and the second runs the start helper, which gets the key on its standard input. The test checks
// the order of the steps inside the script and that the key shows up nowhere but in the helper's
// input.
TEST_F(DesktopsTest, TheStartPreparesThenHandsTheKeyToTheHelperOnItsInput) {
  bool watched = false, synced = false;
  core_.host_tools_serving = [] { return true; };
  core_.sync_host_tools_config_now = [&](const base::Context&) { synced = true; };
  core_.watch_desktop_logins = [&] { watched = true; };
  // An account bound to the default desktop scopes its session.
  accounts::claudeaccounts::ClaudeAccountList list;
  accounts::claudeaccounts::ClaudeAccount bound;
  bound.id = "acct1";
  bound.desktop_instance_id = "default";
  bound.email = "a@example.com";
  list.accounts.push_back(bound);
  // Lends the list to the callback and passes on its error, dropping the boolean. The list is
  // captured by reference, so it has to outlive the calls made through desktops_.
  core_.with_accounts = [&list](const std::function<base::Result<bool>(
                                    accounts::claudeaccounts::ClaudeAccountList&)>& f) -> base::Error {
    auto r = f(list);
    return r ? base::Error{} : r.error();
  };
  Make();
  base::Error err = desktops_->StartClaudeDesktop();
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(Runs(), 2);
  SSHRun prepare = Run(1);
  // The preparation gets 20 s here, where the stop job gets 30 s.
  EXPECT_EQ(prepare.args.back(), DesktopScriptCommand(false, 20s));
  const std::string& s = prepare.input;
  size_t check = s.find("请先安装 Claude Desktop。");
  size_t scope = s.find("/run/systemd/system/desktop-session.service.d/account-scope");
  // The scope line reads "acct1 shared acct1 <hash>", with the hash taken from the account's email
  // and an empty second argument. It is computed here with the production function, so the test
  // follows a change in the hashing but not one in the line's layout.
  EXPECT_NE(s.find("printf '%s\\n' 'acct1 shared acct1 " +
                   accounts::claudeaccounts::ClaudeIdentityHash("a@example.com", "") + "'"),
            std::string::npos)
      << s.substr(0, 600);
  size_t provision = s.find(guest::guestpayload::ClaudeDesktopProvisionScript());
  size_t claude_dir = s.find("mkdir -p \"$HOME/.config/Claude\"\n");
  // size_t npos is the largest value, so a missing part could pass an EXPECT_LT as the right-hand
  // side. Each position is therefore proved to exist before the order is compared.
  ASSERT_NE(check, std::string::npos);
  ASSERT_NE(scope, std::string::npos);
  ASSERT_NE(provision, std::string::npos);
  ASSERT_NE(claude_dir, std::string::npos);
  // The script runs under bash -e, so its order decides what has been changed when a step fails.
  // The package check comes first, then the account scope, then the provisioning, and the app's
  // configuration folder last.
  EXPECT_LT(check, scope);
  EXPECT_LT(scope, provision);
  EXPECT_LT(provision, claude_dir);
  // The script may be written to a file in the guest, so the key must not be part of it.
  EXPECT_EQ(s.find(kKey), std::string::npos);

  SSHRun helper = Run(2);
  // Process arguments can be read from the process list, so the helper's command line is just its
  // path.
  EXPECT_EQ(helper.args, (std::vector<std::string>{"-T", "tolv-guest", "--",
                                                   "/usr/local/libexec/claude-desktop-start"}));
  EXPECT_EQ(helper.input, kKey);  // no line break
  EXPECT_TRUE(synced);
  EXPECT_TRUE(watched);
  EXPECT_EQ(job_log_.find(kKey), std::string::npos);
}

// Both hosts must end up with the profile's user, here riley, but in different places. An ordinary
// host runs the unit itself as riley. A managed host keeps the unit under tolv-ctl, and the script
// switches to riley with sudo for the steps that need that user.
TEST_F(DesktopsTest, ThePreparationRunsAsTheProfilesWorkUserOnBothKindsOfHost) {
  // The command and the script are written for the built-in work user; the
  // guest profile's rewrite puts in its own, in both, before they run.
  core_.host_tools_serving = [] { return true; };
  core_.linux_template = [](std::string_view text) -> base::Result<std::string> {
    std::string out(text);
    // The patterns end in a space or a slash so that they match the whole name. "User=tolv " is
    // rewritten to "User=riley ", while "User=tolv-ctl " is left as it is.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"User=tolv ", "User=riley "},
                                   {"-u tolv ", "-u riley "}, {"/home/tolv ", "/home/riley "},
                                   {"/home/tolv/", "/home/riley/"}}) {
      // Replaces until no match is left. The loop ends because no replacement contains the pattern
      // it replaces.
      for (size_t at; (at = out.find(from)) != std::string::npos;) out.replace(at, from.size(), to);
    }
    return out;
  };
  for (bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "managed host" : "ordinary host");
    // Make() is called again in each round because desktops_ has to be built from the changed
    // core_.
    core_.is_managed_host = [managed] { return managed; };
    Make();
    base::Error err = desktops_->StartClaudeDesktop();
    ASSERT_FALSE(err) << err.message();
    ASSERT_GE(Runs(), 1);
    // A start runs the preparation and then the helper, so the preparation is the last run but
    // one.
    SSHRun prepare = Run(Runs() - 1);
    const std::string& command = prepare.args.back();
    EXPECT_EQ(command.find("/home/tolv "), std::string::npos) << command;
    EXPECT_EQ(command.find("User=tolv "), std::string::npos) << command;
    EXPECT_EQ(prepare.input.find("/home/tolv/"), std::string::npos);
    EXPECT_EQ(prepare.input.find("-u tolv "), std::string::npos);
    if (managed) {
      EXPECT_NE(command.find("--property=User=tolv-ctl "), std::string::npos) << command;
      // sudo -n fails at once where a password would be asked for, since nobody is there to type
      // one, and -H sets HOME to that of riley.
      EXPECT_NE(prepare.input.find("sudo -n -u riley -H mkdir -p /home/riley/.config/Claude\n"),
                std::string::npos);
    } else {
      EXPECT_NE(command.find("--property=User=riley "), std::string::npos) << command;
      EXPECT_NE(command.find("--working-directory=/home/riley "), std::string::npos) << command;
    }
  }
}

using DesktopScriptInputTest = platform::testing::TempDirTest;

// Compares the script as the runner sends it with the same script piped straight into bash.
TEST_F(DesktopScriptInputTest, ALongScriptRunsFromAFileWithTheSameOutputAndStatus) {
  // The runner's bash reads its standard input from a pipe. A long script
  // is moved into a file by its first line and runs from there: what it
  // prints, its options and its exit status stay; the file goes.
  std::string script = "echo first\n";
  while (script.size() < 64 * 1024) script += ": 'a line of the provisioning that is not run twice'\n";
  // The tail checks three things that moving the script could break: a here-document still reads
  // its own text, $- still contains e, and "false" still ends the run before the last echo.
  script += "cat <<'END'\nfrom a here-document\nEND\necho \"$-\" | grep -q e && echo errexit\n"
            "false\necho not reached\n";
  const std::string input = DesktopScriptInput(script);
  ASSERT_TRUE(input.ends_with(script));
  const std::string lead = input.substr(0, input.size() - script.size());
  // The added lead is exactly one line. Bash reads and runs that line before it goes on to the
  // rest of its input, which the lead then takes over.
  EXPECT_EQ(std::count(lead.begin(), lead.end(), '\n'), 1) << lead;
  const std::string tmp = Path("tmp");
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  proc::Command cmd{"bash", {"-se"}};
  // mktemp honours TMPDIR, so the script's file lands in this empty folder, where the test can see
  // whether it was removed.
  cmd.env = {"TMPDIR=" + tmp};
  cmd.in = proc::Input::Data(input);
  auto ran = proc::Run(base::Context::Background(), cmd);
  ASSERT_FALSE(ran);  // the script's own failure
  proc::Command direct{"bash", {"-se"}};
  direct.in = proc::Input::Data(script);
  auto plain = proc::Run(base::Context::Background(), direct);
  ASSERT_FALSE(plain);
  // Both runs end at the same "false", and the error message, which describes the failure, must
  // not show which way the script was run.
  EXPECT_EQ(ran.error().message(), plain.error().message());
  // Its output, as the runner's job log gets it.
  proc::Command shown{"bash", {"-c", "bash -se; echo \"status $?\""}};
  shown.env = {"TMPDIR=" + tmp};
  shown.in = proc::Input::Data(input);
  auto out = proc::Run(base::Context::Background(), shown);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "first\nfrom a here-document\nerrexit\nstatus 1\n");
  // The script failed half-way, so this also shows that the file is removed when the run ends in
  // an error.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  // A short script goes as it is.
  EXPECT_EQ(DesktopScriptInput(std::string(kStopDefaultSession)), kStopDefaultSession);
}

// Checks that StartClaudeDesktop really passes its script through DesktopScriptInput, which the
// test above looks at in isolation.
TEST_F(DesktopsTest, ThePreparationIsReadFromAFileInTheGuest) {
  Make();
  base::Error err = desktops_->StartClaudeDesktop();
  ASSERT_FALSE(err) << err.message();
  SSHRun prepare = Run(1);
  EXPECT_GT(prepare.input.size(), guest::guestpayload::ClaudeDesktopProvisionScript().size());
  EXPECT_TRUE(prepare.input.starts_with("tolv_script=\"$(mktemp)\" && ")) << prepare.input.substr(0, 200);
  // The character after the first line break begins the package check: the lead takes one line,
  // and the preparation proper starts right behind it.
  EXPECT_EQ(prepare.input.find('\n') + 1, prepare.input.find("if [ \"$(dpkg-query "));
}

// The preparation is run 1 and succeeds, and the helper is run 2 and fails. The login watch must
// not start for a desktop that did not open, and the message shown to the user must not contain
// the key.
TEST_F(DesktopsTest, AFailedHelperIsWordedAndStartsNoWatch) {
  bool watched = false;
  core_.watch_desktop_logins = [&] { watched = true; };
  Make();
  Behaviour(2, "fail");
  base::Error err = desktops_->StartClaudeDesktop();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("打开 Claude Desktop"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find(kKey), std::string::npos);
  EXPECT_FALSE(watched);
  // Without host tools serving, no Claude folder is made; the default
  // scope's absent form clears the account scope.
  SSHRun prepare = Run(1);
  EXPECT_EQ(prepare.input.find("mkdir -p \"$HOME/.config/Claude\"\n"), std::string::npos);
  // Neither form of the folder step may appear: the plain one above is for an ordinary host, and
  // this sudo form is for a managed one.
  EXPECT_EQ(prepare.input.find("sudo -n -u tolv -H mkdir -p"), std::string::npos);
  EXPECT_NE(prepare.input.find("sudo rm -f -- /run/systemd/system/desktop-session.service.d/"
                               "40-account.conf"),
            std::string::npos);
}

// The script is captured instead of run, so the test can check its composition: the TLS prelude,
// the tool library, the two settings, the install text and the provisioning.
TEST_F(DesktopsTest, TheInstallJobComposesItsScriptAndHoldsTheNetwork) {
  running_ = true;
  int kept = 0, stopped = 0;
  std::string script;
  // Returns the function that ends the hold. Both counters must reach one: the hold is taken once
  // for the job and released once when the job is over.
  core_.keep_network_alive_during_install = [&](const base::Context&) {
    ++kept;
    return std::function<void()>([&] { ++stopped; });
  };
  core_.run_install_maintenance_script = [&](const base::Context&, const std::string& s,
                                             Writer out) -> base::Error {
    script = s;
    if (out) out("installed\n");
    return {};
  };
  // The port has to survive into the quoted assignment that the script reads.
  core_.settings.download_host = "https://vendor.test:8443";
  tls12_ = true;
  Make();
  (void)Call(&Desktops::Action, "POST", "{}", "install");
  EXPECT_FALSE(job_error_) << job_error_.message();
  EXPECT_EQ(kinds_, std::vector<std::string>{"claude-desktop-install"});
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(job_log_, "installed\n");
  size_t prelude = script.find(TLS12Prelude());
  size_t library = script.find(guest::guestpayload::ToolLibrary());
  size_t host = script.find("CLAUDE_DESKTOP_HOST='https://vendor.test:8443'\n");
  size_t fpr = script.find(
      "CLAUDE_DESKTOP_KEY_FINGERPRINT='31DDDE24DDFAB679F42D7BD2BAA929FF1A7ECACE'\n");
  size_t install = script.find(InstallScript());
  size_t provision = script.find(guest::guestpayload::ClaudeDesktopProvisionScript());
  // The prelude must be the very first text, so that it is in force before any later part can
  // download something.
  ASSERT_EQ(prelude, 0u);
  ASSERT_NE(library, std::string::npos);
  ASSERT_NE(host, std::string::npos);
  ASSERT_NE(fpr, std::string::npos);
  ASSERT_NE(install, std::string::npos);
  ASSERT_NE(provision, std::string::npos);
  EXPECT_LT(prelude, library);
  EXPECT_LT(library, host);
  // The install text reads the fingerprint as a shell variable, so the assignment has to stand
  // before it.
  EXPECT_LT(fpr, install);
  EXPECT_LT(install, provision);
  // Without the TLS flag the prelude is left out altogether.
  EXPECT_EQ(ClaudeDesktopInstallScript(Settings{}, false).find(TLS12Prelude()), std::string::npos);

  // While the service closes, nothing runs.
  closing_ = true;
  // Emptied first, because the script kept from the install above would otherwise look like a
  // second run.
  script.clear();
  (void)Call(&Desktops::Action, "POST", "{}", "install");
  EXPECT_EQ(job_error_.message(), "工作台正在退出，请稍后重试安装");
  EXPECT_TRUE(script.empty());
}

// Counts the probes to see when the cache was dropped. The first read makes 1. The stop job drops
// the state at its start, so the read made from its message makes 2. The job drops it again at its
// end, so the last read makes 3. Without the drop at the end, the page would keep showing the
// state from the middle of the job.
TEST_F(DesktopsTest, EveryActionJobInvalidatesTheStateAtItsStartAndEnd) {
  running_ = true;
  std::atomic<int> probes{0};
  core_.guest = [&](const base::Context&, const std::string& script) -> base::Result<std::string> {
    // The marker of the state probe tells it apart from other guest commands, which get an empty
    // success and are not counted.
    if (script.find("TOLV_DESKTOP_STATE_PY") != std::string::npos) {
      ++probes;
      return std::string(R"({"installed":false})");
    }
    return std::string();
  };
  core_.set_message = [&](std::string_view) {
    // Inside the job, after its start threw the cached state away.
    (void)Call(&Desktops::Status, "GET");
  };
  Make();
  (void)Call(&Desktops::Status, "GET");
  EXPECT_EQ(probes.load(), 1);
  (void)Call(&Desktops::Action, "POST", "{}", "stop");
  EXPECT_EQ(probes.load(), 2);
  (void)Call(&Desktops::Status, "GET");  // and its end did too
  EXPECT_EQ(probes.load(), 3);
}

// The guest programs with stand-in system tools on PATH.
class GuestProgramsTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // A failure in the base SetUp would leave no usable folder, so the setup stops here.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    ASSERT_EQ(::mkdir(Path("bin").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Path("home").c_str(), 0700), 0);
    // systemctl: the state of a unit is in $FAKE_DIR/unit-<name>; show
    // prints $FAKE_DIR/result.
    WriteFile(Path("bin/systemctl"),
              "#!/bin/bash\n"
              "echo \"$*\" >>\"$FAKE_DIR/systemctl.log\"\n"
              "case \"$1\" in\n"
              "  is-active) quiet=\"\"; if [ \"$2\" = --quiet ]; then quiet=1; shift; fi\n"
              "    s=$(cat \"$FAKE_DIR/unit-$2\" 2>/dev/null || echo inactive)\n"
              "    [ -n \"$quiet\" ] || echo \"$s\"; [ \"$s\" = active ] ;;\n"
              "  show) cat \"$FAKE_DIR/result\" 2>/dev/null ;;\n"
              "esac\n",
              0755);
    // With no dpkg file this acts like dpkg-query for an unknown package, with a message on stderr
    // and status 1. Otherwise it prints the file whatever the arguments are, so the file must
    // already have the layout that the caller's format would give.
    WriteFile(Path("bin/dpkg-query"),
              "#!/bin/bash\n"
              "[ -f \"$FAKE_DIR/dpkg\" ] || { echo 'no packages found' >&2; exit 1; }\n"
              "cat \"$FAKE_DIR/dpkg\"\n",
              0755);
  }
  // One bash run: whether it succeeded, and both outputs.
  struct BashRun {
    bool ok = false;
    std::string out;
    std::string err;
    explicit operator bool() const { return ok; }
    // Returning the object itself lets a test write out->out as it would for a result type, and
    // still read out.err after a failure, when a real result would have no value.
    const BashRun* operator->() const { return this; }
  };
  // The fake tools come first on PATH and shadow the system's, while bash, python3, gpg and the
  // like are still found behind them. HOME and FAKE_DIR point into the test's own folder.
  BashRun Bash(const std::string& script) {
    proc::Command c{"/bin/bash", {"-c", script}};
    c.env = {"PATH=" + Path("bin") + ":/usr/bin:/bin", "FAKE_DIR=" + dir_, "HOME=" + Path("home")};
    // The sinks share ownership of the strings, so a late write cannot hit a variable that has
    // gone out of scope.
    auto out = std::make_shared<std::string>();
    auto err = std::make_shared<std::string>();
    c.out = proc::Sink::To([out](std::string_view d) { *out += d; });
    c.err = proc::Sink::To([err](std::string_view d) { *err += d; });
    BashRun run;
    auto child = proc::Start(base::Context::Background(), std::move(c));
    if (!child) {
      // A process that could not be started is reported like a failed script, with the reason in
      // err, so callers have one case to handle.
      run.err = child.error().message();
      return run;
    }
    // Wait() returns an error that is empty on success, hence the negation. The outputs are copied
    // after it, once the process has ended.
    run.ok = !(*child)->Wait();
    run.out = *out;
    run.err = *err;
    return run;
  }
};

// Runs the real probe and then the route's own decoding and encoding, so a case covers the whole
// way from the package database to the reply.
TEST_F(GuestProgramsTest, TheStateProbeReportsThePackageAndTheSession) {
  struct Case {
    const char* name;
    const char* dpkg;
    const char* unit;
    const char* result;
    const char* want;
  };
  // A null leaves the file out, which the fake tools report as an unknown package, an inactive
  // unit or an empty result. The removed package still has a version line, but its status is not
  // installed, so the version is blank. Of the two failed units, the one with oom-kill gets a
  // failure_reason, while exit-code is left out.
  const Case cases[] = {
      {"no package", nullptr, nullptr, nullptr,
       R"({"installed":false,"version":"","running":false,"failed":false,"managed":false})"},
      {"installed", "install ok installed\n1.3.4\n", "active", nullptr,
       R"({"installed":true,"version":"1.3.4","running":true,"any_running":true,"failed":false,"managed":false})"},
      {"removed", "deinstall ok config-files\n1.3.4\n", "inactive", nullptr,
       R"({"installed":false,"version":"","running":false,"failed":false,"managed":false})"},
      {"out of memory", "install ok installed\n2.0\n", "failed", "oom-kill\n",
       R"({"installed":true,"version":"2.0","running":false,"failed":true,"managed":false,"failure_reason":"oom-kill"})"},
      {"failed otherwise", "install ok installed\n2.0\n", "failed", "exit-code\n",
       R"({"installed":true,"version":"2.0","running":false,"failed":true,"managed":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Path("dpkg").c_str());
    ::unlink(Path("unit-desktop-session.service").c_str());
    ::unlink(Path("result").c_str());
    // The files of the previous case were unlinked first, or a case with a null would inherit
    // them.
    if (c.dpkg) WriteFile(Path("dpkg"), c.dpkg, 0644);
    if (c.unit) WriteFile(Path("unit-desktop-session.service"), c.unit, 0644);
    if (c.result) WriteFile(Path("result"), c.result, 0644);
    auto out = Bash(StateProbeCommand());
    ASSERT_TRUE(out) << out.err;
    // The route's decoding and reply, as the page sees it.
    ClaudeDesktopState state;
    // DecodeLenient returns an error that is empty on success, so false is the good outcome here.
    ASSERT_FALSE(json::DecodeLenient(out->out, state)) << out->out;
    auto reply = json::Encode(state);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.want);
  }
  // Only a failed unit's result is asked for: two of the five cases.
  std::string log = ReadFile(Path("systemctl.log"));
  size_t shows = 0;
  // Stepping one character past a hit keeps the search from finding the same one again.
  for (size_t at = 0; (at = log.find("show ", at)) != std::string::npos; ++at) ++shows;
  EXPECT_EQ(shows, 2u);
  EXPECT_NE(log.find("show --property=Result --value desktop-session.service"), std::string::npos);
}

// The same script is run against a changing home folder. A running session is needed first, then
// the file under workbench wins over the one under tolv, which is used when the first is missing.
TEST_F(GuestProgramsTest, TheCredentialsProbeReadsThePasswordFilesInOrder) {
  ASSERT_EQ(::mkdir(Path("home/.config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("home/.config/workbench").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("home/.config/tolv").c_str(), 0700), 0);
  const std::string script(CredentialsProbeScript());
  // A stopped session fails.
  WriteFile(Path("home/.config/tolv/desktop-password"), "oldpass1\n", 0600);
  // The password file is already there, so the failure comes from the unit, which has no state
  // file and counts as inactive.
  EXPECT_FALSE(Bash(script));
  WriteFile(Path("unit-desktop-session.service"), "active", 0644);
  auto out = Bash(script);
  ASSERT_TRUE(out) << out.err;
  auto c = ParseCredentials(out->out);
  ASSERT_TRUE(c) << out->out;
  EXPECT_EQ(c->password, "oldpass1");
  // The older file stays in place, so the new answer proves the order and not merely that the file
  // is found.
  WriteFile(Path("home/.config/workbench/desktop-password"), "newpass2\n", 0600);
  out = Bash(script);
  ASSERT_TRUE(out);
  c = ParseCredentials(out->out);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->password, "newpass2");
  // Nine characters are refused by the route.
  WriteFile(Path("home/.config/workbench/desktop-password"), "ninechars\n", 0600);
  out = Bash(script);
  // The probe itself passes nine characters on and succeeds. The length is checked in
  // ParseCredentials, so both halves are needed to refuse the password.
  ASSERT_TRUE(out);
  EXPECT_FALSE(ParseCredentials(out->out));
}

// Three sources meet in the result: the unit listing, the profile folders on disk, and the default
// desktop. The program's output is read back with the production parser.
TEST_F(GuestProgramsTest, TheInspectionListsTheDefaultAndProfilesWithALaunchLock) {
  const std::string a = "0123456789abcdef01234567", b = "fedcba9876543210fedcba98";
  // The unit listing of systemctl show, the legacy default unit included.
  WriteFile(Path("show"),
            "Id=tolv-claude-desktop.service\nActiveState=active\nMainPID=4242\n\n"
            "Id=desktop-" + a + ".service\nActiveState=active\nMainPID=77\n\n"
            "Id=desktop-" + b + ".service\nActiveState=inactive\nMainPID=0\n",
            0644);
  // Replaces the systemctl from SetUp, since this program needs a listing of several units with
  // blank lines between them.
  WriteFile(Path("bin/systemctl"), "#!/bin/bash\n[ \"$1\" = show ] && cat \"$FAKE_DIR/show\"\n", 0755);
  const std::string profiles = Path("home/.local/share/desktop-profiles");
  // The third folder has a launch lock as well but its name is not an id of 24 hex digits, so it
  // must be left out of the listing.
  auto made = Bash("mkdir -p '" + profiles + "/" + a + "' '" + profiles + "/" + b + "' '" + profiles +
                   "/not-an-id' && touch '" + profiles + "/" + a + "/launch.lock' '" + profiles + "/" +
                   b + "/launch.lock' '" + profiles + "/not-an-id/launch.lock'");
  ASSERT_TRUE(made) << made.err;
  // The program with the work user's home at HOME.
  const std::string program = Path("inspect.py");
  WriteFile(program, std::string(InspectionProgram()), 0644);
  // The program is executed inside a small wrapper that first replaces pwd.getpwuid. A home looked
  // up in the user database is then the test's folder and not that of the user running the tests.
  auto out = Bash("PROGRAM='" + program + "' python3 -c \"import os, pwd, types; "
             "pwd.getpwuid = lambda uid: types.SimpleNamespace(pw_dir=os.environ['HOME']); "
             "exec(open(os.environ['PROGRAM']).read())\"");
  ASSERT_TRUE(out) << out.err;
  auto seen = ParseObservations(out->out);
  ASSERT_TRUE(seen) << out->out;
  // The default desktop, a and b. The stopped profile b is listed too, so a lock file is enough
  // and a running unit is not required.
  ASSERT_EQ(seen->size(), 3u) << out->out;
  EXPECT_TRUE(seen->at("default").running);  // the legacy unit counts as the default
  // The generation is the unit's MainPID, so it changes when the session is started anew and is 0
  // for a stopped one, as for b below.
  EXPECT_EQ(seen->at("default").generation, 4242);
  EXPECT_TRUE(seen->at(a).running);
  EXPECT_EQ(seen->at(a).generation, 77);
  EXPECT_FALSE(seen->at(a).identity);  // no account.json: listed without one
  EXPECT_FALSE(seen->at(b).running);
  EXPECT_EQ(seen->at(b).generation, 0);
}

// The install script up to its signing-key check, with stand-ins for
// sudo, apt, flock's lock holder and the download.
class InstallScriptTest : public GuestProgramsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GuestProgramsTest::SetUp());
    // A tee reads what is piped to it, as the real one would: a stand-in
    // that left the pipe unread could end before the writer and fail the
    // script's pipeline.
    // An install keeps a copy of the file it installs as installed-<name>.
    WriteFile(Path("bin/sudo"),
              "#!/bin/bash\necho \"$*\" >>\"$FAKE_DIR/sudo.log\"\n"
              "if [ \"$1\" = tee ]; then cat >/dev/null; fi\n"
              "if [ \"$1\" = install ]; then cp \"${@: -2:1}\" \"$FAKE_DIR/installed-$(basename \"${*: -1}\")\"; fi\n",
              0755);
    // Prints amd64 unless the environment names another architecture.
    WriteFile(Path("bin/dpkg"), "#!/bin/bash\necho \"${FAKE_ARCH:-amd64}\"\n", 0755);
  }
  // The script after a download function that, as curl would, copies
  // $FAKE_DIR/key.asc to the file of its -o and prints the status only for
  // a --write-out.
  BashRun Install(const std::string& fingerprint, const std::string& env = "") {
    // The given shell text comes first, then the two functions, the two settings and the real
    // script. Shell functions win over programs on PATH, and they must be defined before the
    // script calls them.
    std::string s = env;
    s += "tolv_desktop_apt() { echo \"apt $*\" >>\"$FAKE_DIR/apt.log\"; }\n";
    // The loop starts at the second argument and remembers the previous one, so "-o FILE" sets out
    // to FILE, and --write-out followed by a format sets the status to 200. Without -o the key
    // goes to standard output, and without --write-out the last printf prints nothing.
    s += "tolv_curl_download() { local prev= out= status=; for a in \"${@:2}\"; do\n"
         "  [ \"$prev\" = -o ] && out=$a; [ \"$prev\" = --write-out ] && status=200; prev=$a; done\n"
         "  if [ -n \"$out\" ]; then cp \"$FAKE_DIR/key.asc\" \"$out\"; else cat \"$FAKE_DIR/key.asc\"; fi\n"
         "  printf %s \"$status\"; }\n";
    s += "CLAUDE_DESKTOP_HOST=https://vendor.test\n";
    s += "CLAUDE_DESKTOP_KEY_FINGERPRINT=" + fingerprint + "\n";
    s += InstallScript();
    return Bash(s);
  }
  // A fresh OpenPGP key in a private key ring; its fingerprint.
  std::string MakeKey() {
    // The private GNUPGHOME keeps the user's own key ring out of the test. The awk program prints
    // the first fingerprint and stops. The agent that gpg started is ended at the close, since it
    // would otherwise outlive the script.
    auto out = Bash(
        "export GNUPGHOME=\"$FAKE_DIR/gnupg\"; mkdir -m 0700 \"$GNUPGHOME\"\n"
        "gpg --batch --passphrase '' --quick-gen-key 'Test Vendor <vendor@test>' ed25519 sign never"
        " 2>/dev/null\n"
        "gpg --batch --armor --export vendor@test >\"$FAKE_DIR/key.asc\"\n"
        "gpg --batch --with-colons --fingerprint vendor@test | awk -F: '$1==\"fpr\"{print $10; exit}'\n"
        "gpgconf --kill all\n");
    // An empty string stands for failure, which the caller catches by requiring 40 characters.
    if (!out) return {};
    std::string f = out->out;
    while (!f.empty() && f.back() == '\n') f.pop_back();
    return f;
  }
};

// The same key file is served twice, first against a foreign fingerprint and then against its own.
// What differs between the runs is how far the script gets, read from the sudo and apt logs.
TEST_F(InstallScriptTest, ItStopsBeforeAnySourceWithTheWrongKey) {
  const std::string fingerprint = MakeKey();
  ASSERT_EQ(fingerprint.size(), 40u);
  // A freshly made key cannot have this fingerprint, so the check has to fail.
  auto out = Install("31DDDE24DDFAB679F42D7BD2BAA929FF1A7ECACE");
  ASSERT_FALSE(out);
  EXPECT_NE(out.err.find("Anthropic signing key did not match; installation stopped."),
            std::string::npos)
      << out.err;
  // Only the dependencies were installed; nothing was written as root.
  EXPECT_EQ(ReadFile(Path("sudo.log")), "");
  EXPECT_NE(ReadFile(Path("apt.log")).find("apt install -y --no-install-recommends ca-certificates"),
            std::string::npos);

  // With the key's own fingerprint it writes the keyring and the source.
  out = Install(fingerprint, "FAKE_ARCH=arm64\n");
  EXPECT_FALSE(out);  // the stand-in dpkg-query knows no package
  std::string sudo = ReadFile(Path("sudo.log"));
  // The log holds the arguments of sudo and not what was piped in, so this proves which files are
  // written and not their content.
  EXPECT_NE(sudo.find("install -m 0644"), std::string::npos) << sudo;
  EXPECT_NE(sudo.find("/usr/share/keyrings/claude-desktop-archive-keyring.asc"), std::string::npos);
  EXPECT_NE(sudo.find("tee /etc/apt/sources.list.d/claude-desktop.list"), std::string::npos);
  EXPECT_NE(ReadFile(Path("apt.log")).find("apt install -y --no-install-recommends claude-desktop"),
            std::string::npos);
}

// A key file that carries the pinned key first and another key after it:
// the keyring holds the pinned key alone, so the other key's signatures
// are never trusted.
TEST_F(InstallScriptTest, OnlyTheMatchedKeyBecomesTrusted) {
  // Both keys are exported in binary form, so the two files can simply be joined into one stream
  // with the vendor's key first.
  auto made = Bash(
      "export GNUPGHOME=\"$FAKE_DIR/gnupg\"; mkdir -m 0700 \"$GNUPGHOME\"\n"
      "for who in vendor other; do\n"
      "  gpg --batch --passphrase '' --quick-gen-key \"Test $who <$who@test>\" ed25519 sign never 2>/dev/null\n"
      "  gpg --batch --export \"$who@test\" >\"$FAKE_DIR/$who.key\"\n"
      "  gpg --batch --with-colons --fingerprint \"$who@test\" | awk -F: '$1==\"fpr\"{print $10; exit}'\n"
      "done\n"
      "cat \"$FAKE_DIR/vendor.key\" \"$FAKE_DIR/other.key\" >\"$FAKE_DIR/key.asc\"\n"
      "gpgconf --kill all\n");
  ASSERT_TRUE(made) << made.err;
  // The output is two lines of 40 characters with a line break each, 82 in total. The second
  // fingerprint therefore starts at 41, past the break at 40.
  const std::string vendor = made.out.substr(0, 40), other = made.out.substr(41, 40);
  ASSERT_EQ(made.out.size(), 82u) << made.out;
  // The file as served shows both keys.
  const std::string list =
      "gpg --batch --show-keys --with-colons \"$1\" 2>/dev/null | "
      "awk -F: '$1==\"pub\"{p=1;next} $1==\"fpr\"&&p{print $10;p=0}'";
  // set -- puts the file into $1 for the listing. Its awk part raises a flag at a primary key and
  // clears it at the next fingerprint, so the fingerprint of a subkey would not be listed.
  auto served = Bash("set -- \"$FAKE_DIR/key.asc\"; " + list);
  ASSERT_TRUE(served) << served.err;
  EXPECT_EQ(served.out, vendor + "\n" + other + "\n");

  auto out = Install(vendor);
  EXPECT_FALSE(out);  // the stand-in dpkg-query knows no package
  EXPECT_NE(ReadFile(Path("apt.log")).find("apt install -y --no-install-recommends claude-desktop"),
            std::string::npos)
      << out.err;
  // This is the copy that the fake sudo kept of the installed keyring, so it shows what apt would
  // really be given.
  auto trusted = Bash("set -- \"$FAKE_DIR/installed-claude-desktop-archive-keyring.asc\"; " + list);
  ASSERT_TRUE(trusted) << trusted.err;
  EXPECT_EQ(trusted.out, vendor + "\n");

  // The other key pinned instead: it is not the file's first key, so
  // nothing is installed.
  ::unlink(Path("installed-claude-desktop-archive-keyring.asc").c_str());
  ::unlink(Path("sudo.log").c_str());
  // The results of the first install were removed before this, so an empty sudo log can only come
  // from this run. The pinned key is present in the file but in second place, which is not enough.
  out = Install(other);
  ASSERT_FALSE(out);
  EXPECT_NE(out.err.find("Anthropic signing key did not match; installation stopped."), std::string::npos);
  EXPECT_EQ(ReadFile(Path("sudo.log")), "");
}

// Each refusal is provoked alone, and the fingerprint "x" could never match, so the expected
// messages show that these checks come before the key check.
TEST_F(InstallScriptTest, ItRefusesASecondInstallARunningSessionAndOtherArchitectures) {
  // An account desktop that only runs a browser does not count; the
  // refusal below comes from the default session.
  WriteFile(Path("unit-desktop-session.service"), "active", 0644);
  auto out = Install("x");
  ASSERT_FALSE(out);
  EXPECT_NE(out.err.find("请先保存工作并关闭 Claude Desktop，再更新或修复安装。"),
            std::string::npos)
      << out.err;
  ::unlink(Path("unit-desktop-session.service").c_str());

  // The export matters: the fake dpkg is a process of its own and sees exported variables only.
  out = Install("x", "FAKE_ARCH=i386\nexport FAKE_ARCH\n");
  ASSERT_FALSE(out);
  EXPECT_NE(out.err.find("Unsupported desktop architecture."), std::string::npos);

  // The lock, held by another process.
  auto holder = proc::Start(base::Context::Background(),
                            proc::Command{"flock", {Path("home/.config/workbench/desktop-install.lock"),
                                                    "sleep", "30"}});
  ASSERT_TRUE(holder);
  // Waits until the other process really holds the lock, up to 200 rounds with 10 ms between them.
  // flock -n fails while the lock is taken, so the negated command succeeds at that moment and
  // ends the loop. Without the wait, the install could win the race and run on.
  for (int i = 0; i < 200 && !Bash("! flock -n \"$HOME/.config/workbench/desktop-install.lock\" true"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  out = Install("x");
  (void)(*holder)->Kill();
  (void)(*holder)->Wait();
  ASSERT_FALSE(out);
  EXPECT_NE(out.err.find("Claude Desktop installation is already running."),
            std::string::npos)
      << out.err;
  // Covers the three runs together: none of them got as far as the first apt call.
  EXPECT_EQ(ReadFile(Path("apt.log")), "");
}

// Checks the guest files without running them, so a syntax error is found here even in a path that
// no other test takes.
TEST(GuestProgramsStatic, EveryProgramPassesItsChecks) {
  const std::string dir = TOLV_DESKTOPS_GUEST_FILES;
  for (const char* shell : {"claude_desktop_install.sh", "credentials_probe.sh", "tls12_prelude.sh"}) {
    testing::ExpectShellChecks(dir + "/" + shell);
  }
  // Compiled as py_compile does, without writing a cache beside them.
  for (const char* program : {"state_probe.py", "inspect_desktops.py", "login_watcher.py"}) {
    SCOPED_TRACE(program);
    // With -c the path arrives as sys.argv[1], and it is also given to compile() so that an error
    // names the file.
    auto py = proc::Run(base::Context::Background(),
                        proc::Command{"python3", {"-c", "import sys; compile(open(sys.argv[1]).read(), sys.argv[1], 'exec')",
                                                  dir + "/" + program}});
    EXPECT_TRUE(py) << (py ? "" : py.error().message());
  }
  // The embedded texts are the files byte for byte.
  EXPECT_EQ(StateProbeProgram(), platform::testing::ReadFile(dir + "/state_probe.py"));
  EXPECT_EQ(InstallScript(), platform::testing::ReadFile(dir + "/claude_desktop_install.sh"));
  // The production text pins the vendor's fingerprint.
  EXPECT_NE(ClaudeDesktopInstallScript(Settings{}, false)
                .find("CLAUDE_DESKTOP_KEY_FINGERPRINT='31DDDE24DDFAB679F42D7BD2BAA929FF1A7ECACE'"),
            std::string::npos);
}

}  // namespace
}  // namespace tolv::desktop::claudedesktop
