// Account desktops: the route's refusals, credentials and resize; the job
// body's binding rules; the change of an instance against a recording
// ssh (the argument check before anything runs, the quoted command, the
// key on standard input, the failure texts); and the account desktop
// program itself, run by bash with recording systemctl and sudo.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/desktop/claudedesktop/test_util.h"
#include "internal/guest/guestpayload/writer.h"
#include "internal/guest/guestpayload/payload.h"
#include "tests/support/paths.h"

namespace tolv::desktop::claudedesktop {
namespace {

namespace ca = accounts::claudeaccounts;
namespace fs = std::filesystem;

// The route test spells this same id in capitals, so that case differs from an accepted id in
// nothing but letter case.
const std::string kPending = "0123456789abcdef01234567";
// The account, instance and profile ids each repeat a letter of their own, so a command built with
// the wrong one of the three fails its check visibly.
const std::string kAccount = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kInstance = "bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kProfile = "cccccccccccccccccccccccc";
// This text answers both refused arguments and a program that failed with no text of its own.
// Tests that expect it therefore also check Runs() to tell whether anything was sent.
const std::string kGeneric = "Desktop 操作失败，请确认已安装 Claude Desktop 并检查客机服务";

// Starts each test with two known instances: kPending, which belongs to no account, and kInstance,
// which is bound to kAccount. A request for the first therefore works with an empty account, one
// for the second with a real one.
class AccountDesktopTest : public testing::DesktopsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopsFixture::SetUp());
    // Reads the member when it is called, not when it is set, so a test can change container_
    // between two requests after Make().
    core_.container_configured = [this] { return container_; };
    core_.watch_desktop_logins = [this] { ++watches_; };
    // A test that replaces core_.with_accounts calls this again to get the list-backed behaviour
    // back.
    UseAccountList();
    list_.pending_desktop = kPending;
    ca::ClaudeAccount bound;
    bound.id = kAccount;
    // When this is set, it is what the program receives as its second argument, not the account's
    // id; the start test expects kProfile there. browser_profile stays unset, which gives the
    // "legacy" profile argument.
    bound.profile_id = kProfile;
    bound.desktop_instance_id = kInstance;
    list_.accounts.push_back(bound);
  }
  // Calls the handler directly, with no router in between, so the path values are filled in by
  // hand and a wrong method is answered by the handler itself, with 404. The job's outcome can be
  // read as soon as this returns: tests look at kinds_, job_error_ and Runs() straight after it.
  web::ResponseRecorder Route(std::string method, const std::string& id, const std::string& action,
                              std::string body = "") {
    web::testing::RequestWithBody req(std::move(method), std::move(body));
    req.r.SetPathValue("id", id);
    req.r.SetPathValue("action", action);
    web::ResponseRecorder w;
    desktops_->AccountDesktop(w, req.r);
    return w;
  }
  // The command line the fake ssh got in run n (after "--").
  std::string Command(int n) {
    const std::string args = ReadFile(Path("run-" + std::to_string(n) + "/args"));
    // The recorded file holds one argument per line, so the separator is a line of its own. The "
    // -- " inside the command has spaces around it and cannot match this.
    const size_t mark = args.find("\n--\n");
    // An ASSERT needs a function that returns void, so the failure is recorded here and the empty
    // string is returned by hand.
    EXPECT_NE(mark, std::string::npos);
    if (mark == std::string::npos) return "";
    // Four is the length of "\n--\n", so the command begins right after the separator.
    std::string command = args.substr(mark + 4);
    // Drops one final newline only. The callers use ends_with on the last argument, which a
    // newline left behind would break.
    if (command.ends_with('\n')) command.pop_back();
    return command;
  }

  // An account whose desktop is not recorded yet.
  ca::ClaudeAccount AddAccountWithoutDesktop() {
    // desktop_instance_id stays empty, and the account's own id then serves as its instance id.
    // The list keeps a copy, so a binding made later shows in list_ and not in the returned value.
    ca::ClaudeAccount own;
    own.id = "eeeeeeeeeeeeeeeeeeeeeeee";
    list_.accounts.push_back(own);
    return own;
  }

  bool container_ = false;
  // Counts the requests to watch for a login: one after a good start, none after failures.
  int watches_ = 0;
};

// Each refusal must come before any job, guest call or ssh run. The cases share one Make(), and
// only running_ and container_ change between them.
TEST_F(AccountDesktopTest, TheRouteRefusesBeforeItTouchesTheGuest) {
  Make();
  struct Case {
    const char* name;
    const char* method;
    std::string id;
    const char* action;
    const char* body;
    bool running;
    bool container;
    int status;
    // When this is empty, only the status is compared.
    std::string reply;
  };
  // Each row is otherwise acceptable, so the status shows which check refused it. The container
  // row, for example, has a running environment; without that the 409 for a stopped one could hide
  // the 501.
  const std::vector<Case> cases = {
      {"default is no instance", "GET", "default", "vnc", "", true, false, 404, "404 page not found\n"},
      {"GET of a job action", "GET", kPending, "start", "", true, false, 404, "404 page not found\n"},
      {"POST of a stream", "POST", kPending, "vnc", "{}", true, false, 404, "404 page not found\n"},
      {"HEAD of a stream", "HEAD", kPending, "vnc", "", true, false, 404, "404 page not found\n"},
      {"upper-case id", "GET", "0123456789ABCDEF01234567", "vnc", "", true, false, 404,
       "404 page not found\n"},
      {"a member in the body", "POST", kPending, "start", R"({"x":1})", true, false, 400, ""},
      {"stopped environment", "POST", kPending, "start", "{}", false, false, 409, "请先启动环境\n"},
      {"container", "POST", kPending, "start", "{}", true, true, 501, "此环境尚未支持独立 Desktop\n"},
      {"unknown id", "GET", "dddddddddddddddddddddddd", "vnc-credentials", "", true, false, 404,
       "404 page not found\n"},
      {"bad size", "POST", kInstance, "resize", R"({"width":1,"height":1})", true, false, 400,
       "画面尺寸无效\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running_ = c.running;
    container_ = c.container;
    web::ResponseRecorder w = Route(c.method, c.id, c.action, c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (!c.reply.empty()) {
      EXPECT_EQ(w.body(), c.reply);
    }
  }
  // These come after the loop because the records add up over the cases: one job or call from any
  // row would show here.
  EXPECT_TRUE(kinds_.empty());
  EXPECT_TRUE(guest_calls_.empty());
  EXPECT_EQ(Runs(), 0);
}

// An account with no recorded desktop is reachable under its own id. The status tells how far a
// request got: 409 means the id was found but its unit is not active, 404 means the id names no
// desktop.
TEST_F(AccountDesktopTest, AnAccountsOwnIdIsKnownUntilItIsRedirected) {
  Make();
  running_ = true;
  const ca::ClaudeAccount own = AddAccountWithoutDesktop();
  // Empty guest output is how an inactive unit looks to the route.
  guest_reply_ = std::string();
  EXPECT_EQ(Route("GET", own.id, "vnc-credentials").status(), 409);  // known, not running
  // With the redirect in place the account's desktop is another instance, so its own id must stop
  // working as one.
  list_.desktop_redirects[own.id] = kInstance;
  EXPECT_EQ(Route("GET", own.id, "vnc-credentials").status(), 404);
}

TEST_F(AccountDesktopTest, CredentialsAreReadOnlyFromAnActiveUnitAndNeverCached) {
  Make();
  running_ = true;
  // Read from the left: the eight characters "a1b2c3d4" are the password, the ninth, "1", turns
  // native input on, and "1.5" after the space is the display scale. That a scale field is there
  // at all makes dynamic_scale true.
  guest_reply_ = std::string("a1b2c3d41 1.5\n");
  web::ResponseRecorder w = Route("GET", kInstance, "vnc-credentials");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(),
            R"({"password":"a1b2c3d4","native_input":true,"display_scale":1.5,"dynamic_scale":true})"
            "\n");
  // The answer carries a password, so no cache may keep it. The refusal further down must send the
  // same header.
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
  // One call does it all: the active check is part of the same script whose output gives the
  // credentials.
  ASSERT_EQ(guest_calls_.size(), 1u);
  EXPECT_NE(guest_calls_[0].find("systemctl is-active --quiet desktop-" + kInstance + ".service"),
            std::string::npos);

  guest_reply_ = std::string();  // the unit is not active: nothing printed
  w = Route("GET", kInstance, "vnc-credentials");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "此 Desktop 尚未启动\n");
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
}

// Covers the accepted output shapes and the near misses, with no guest involved.
TEST(AccountDesktopCredentials, TheParserTakesOnlyTheOutputsShapes) {
  struct Case {
    const char* output;
    bool ok;
    bool native;
    double scale;
    bool dynamic;
  };
  // Without a space after the flag the scale is 1 and not dynamic. Once there is a space the
  // output is dynamic, and an empty field or the unsupported "3" falls back to 2. The refused rows
  // lack the flag ("abcdef12"), have a flag other than 0 or 1 ("abcdef122"), put something else
  // where the space belongs, or are empty.
  const Case cases[] = {
      {"abcdef121", true, true, 1, false},
      {"abcdef120 1.5", true, false, 1.5, true},
      {"abcdef120 1.5\n", true, false, 1.5, true},
      {"abcdef121 ", true, true, 2, true},
      {"abcdef121 2\n", true, true, 2, true},
      {"abcdef120 3", true, false, 2, true},
      {"abcdef12", false, false, 0, false},
      {"abcdef122", false, false, 0, false},
      {"abcdef121x1.5", false, false, 0, false},
      {"", false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = ParseAccountDesktopCredentials(c.output);
    // This must be an ASSERT, since the lines below read through got. A row that is rightly
    // refused has nothing further to compare.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->password, "abcdef12");
    EXPECT_EQ(got->native_input, c.native);
    // Exact comparison works here because 1, 1.5 and 2 have exact binary forms.
    EXPECT_EQ(got->display_scale, c.scale);
    EXPECT_EQ(got->dynamic_scale, c.dynamic);
  }
}

TEST_F(AccountDesktopTest, ResizeRunsInsideTheUnitsNamespaces) {
  Make();
  running_ = true;
  // Empty output is enough for success: a resize is judged by whether the script ran through, not
  // by what it printed.
  guest_reply_ = std::string();
  web::ResponseRecorder w = Route("POST", kInstance, "resize", R"({"width":1280,"height":800})");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");
  ASSERT_EQ(guest_calls_.size(), 1u);
  const std::string& script = guest_calls_[0];
  // The script asks systemd for the unit's main process and enters the mount and network
  // namespaces of that process. It also needs the instance's own X authority file, whose path
  // contains the instance id.
  EXPECT_NE(script.find("systemctl show -p MainPID --value desktop-" + kInstance + ".service"),
            std::string::npos);
  EXPECT_NE(script.find("nsenter --target \"$pid\" --mount --net"), std::string::npos);
  EXPECT_NE(script.find("XAUTHORITY=/run/desktop-" + kInstance + "/Xauthority /bin/bash -se"),
            std::string::npos);

  // A failing script gives 502 with the route's own text; the guest's "exit status 1" does not
  // reach the reply.
  guest_reply_ = base::Fail(std::string("exit status 1"));
  w = Route("POST", kInstance, "resize", R"({"width":1280,"height":800})");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "Desktop 画面尺寸未能调整\n");
}

TEST_F(AccountDesktopTest, AStartWritesTheHelpersThenRunsTheProgramWithTheKey) {
  Make();
  running_ = true;
  web::ResponseRecorder w = Route("POST", kInstance, "start", "{}");
  // The job kind is "desktop-instance-" followed by the action from the path.
  ASSERT_EQ(kinds_, std::vector<std::string>{"desktop-instance-start"});
  EXPECT_FALSE(job_error_) << job_error_.message() << job_log_;
  // The order of the two runs matters: the program sources /usr/local/lib/desktop-start.sh, which
  // the first run writes.
  ASSERT_EQ(Runs(), 2);
  // The helpers go through the desktop script runner.
  EXPECT_NE(Command(1).find("--unit=desktop-operation"), std::string::npos);
  EXPECT_NE(Run(1).input.find("/usr/local/lib/desktop-start.sh"), std::string::npos);
  // The helpers have no use for the key, so it must not travel with them either.
  EXPECT_EQ(Run(1).input.find(std::string(testing::kKey)), std::string::npos);
  // The program, its arguments, and the key only on standard input.
  const std::string command = Command(2);
  // The whole program is sent as one single-quoted argument of bash -c, so the remote login shell
  // does not expand anything in it.
  EXPECT_TRUE(command.starts_with("exec env /bin/bash -c '")) << command.substr(0, 80);
  // The five arguments are positional: instance, code, network scope, profile kind, action. The
  // program tests below pass theirs in this same order.
  EXPECT_TRUE(command.ends_with(" -- " + kInstance + " " + kProfile + " shared legacy start"))
      << command.substr(command.size() - 100);
  // Compared whole, so even an added newline would fail.
  EXPECT_EQ(Run(2).input, testing::kKey);
  // Command lines can be read in a process listing, which is why the key must not be part of one.
  EXPECT_EQ(command.find(std::string(testing::kKey)), std::string::npos);
  EXPECT_EQ(watches_, 1);
}

// Calls ChangeAccountDesktop directly, so its own argument check has to hold without the checks
// the route makes first.
TEST_F(AccountDesktopTest, AnUnsafeProfileNameRunsNothing) {
  Make();
  running_ = true;
  ca::ClaudeAccount a;
  a.id = kAccount;
  // profile_id becomes the program's code argument, and this value would end one shell command and
  // begin another.
  a.profile_id = "x;touch /tmp/p";
  for (const char* action : {"start", "stop", "delete"}) {
    SCOPED_TRACE(action);
    base::Error err = desktops_->ChangeAccountDesktop(base::Context::Background(), kInstance, action, a);
    EXPECT_EQ(err.message(), kGeneric);
  }
  // Nor a bad id or action, even for the empty account.
  EXPECT_EQ(desktops_->ChangeAccountDesktop(base::Context::Background(), "../x", "stop", {}).message(),
            kGeneric);
  EXPECT_EQ(
      desktops_->ChangeAccountDesktop(base::Context::Background(), kInstance, "stop;id", {}).message(),
      kGeneric);
  // The error text alone would not prove this, because a program that fails can give the same one.
  EXPECT_EQ(Runs(), 0);
}

// Shows how the fields of an account become the program's code, scope and profile arguments.
TEST(AccountDesktopArguments, EachActionGetsItsScopeAndProfile) {
  ca::ClaudeAccount node;
  node.id = kAccount;
  // A proxy node gives the scope "node-" plus the account's id, and browser_profile turns "legacy"
  // into "persistent". With no profile_id set, the code falls back to the account's id.
  node.proxy_node_id = "n1";
  node.browser_profile = true;
  ca::ClaudeAccount dedicated;
  dedicated.id = kAccount;
  // This source makes the code "default" although the account has an id.
  dedicated.source = "default";
  dedicated.desktop_dedicated_network = true;
  struct Case {
    const ca::ClaudeAccount* account;
    const char* action;
    const char* code;
    std::string scope;
    const char* profile;
  };
  // The empty account stands for an instance without an owner and gets the defaults: code
  // "default", scope "shared", profile "legacy".
  const ca::ClaudeAccount none;
  const Case cases[] = {
      {&none, "start", "default", "shared", "legacy"},
      {&node, "start", kAccount.c_str(), "node-" + kAccount, "persistent"},
      {&node, "browser", kAccount.c_str(), "node-" + kAccount, "persistent"},
      // A stop never carries a network scope, which the program would take
      // for a start.
      {&node, "stop", kAccount.c_str(), "stop", "persistent"},
      {&dedicated, "start", "default", "dedicated", "legacy"},
      {&dedicated, "delete", "default", "delete", "legacy"},
      {&none, "restore-default", "default", "stop", "legacy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    AccountDesktopArgs a = AccountDesktopArguments(kInstance, c.action, *c.account);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.scope, c.scope);
    EXPECT_EQ(a.profile, c.profile);
    // The validator must accept whatever the builder makes from good input; otherwise a legitimate
    // action would be refused before it runs.
    EXPECT_TRUE(ValidAccountDesktopArgs(a));
  }
  // Starts from accepted arguments and spoils only the scope, so nothing else can cause the
  // refusal. One character beyond the id is enough to fail a node scope.
  AccountDesktopArgs bad = AccountDesktopArguments(kInstance, "start", none);
  bad.scope = "node-" + kAccount + "x";
  EXPECT_FALSE(ValidAccountDesktopArgs(bad));
  bad.scope = "other";
  EXPECT_FALSE(ValidAccountDesktopArgs(bad));
}

// The two region values are environment assignments in front of bash and take no place among the
// positional arguments. In the start test above, where none apply, the command has "env" directly
// followed by "/bin/bash".
TEST(AccountDesktopArguments, RegionValuesAreQuoted) {
  AccountDesktopArgs a = AccountDesktopArguments(kInstance, "start", {});
  const std::string cmd = AccountDesktopCommand(a, "Asia/Tokyo", "ja-JP");
  EXPECT_TRUE(cmd.starts_with("exec env TOLV_ACCOUNT_TZ='Asia/Tokyo' TOLV_ACCOUNT_LANGUAGE='ja-JP' "
                              "/bin/bash -c '"));
  EXPECT_TRUE(cmd.ends_with(" -- " + kInstance + " default shared legacy start"));
}

// The same failure reads differently by action, and the action is looked at first: a delete that
// ends in "notready" gets the delete text, not the one about the network.
TEST_F(AccountDesktopTest, FailuresMapToTheirTextsInOrder) {
  Make();
  running_ = true;
  ca::ClaudeAccount browser;
  browser.id = kAccount;
  browser.browser_profile = true;
  struct Case {
    const char* action;
    const char* behaviour;
    std::string want;
  };
  // For the browser, "notready" is told apart from other failures. A stop has no text of its own
  // and falls back to the generic one.
  const Case cases[] = {
      {"delete", "notready", "无法清理客机内的 Desktop 实例数据，暂未删除记录，请重试"},
      {"browser", "notready", "此账号的专属网络尚未就绪"},
      {"browser", "fail", "账号浏览器未能打开，请检查 Chromium 和账号出口。"},
      {"stop", "fail", kGeneric},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.behaviour);
    // The number of the ssh run that will carry the program. Opening a browser writes the helpers
    // first and so takes two runs; stop and delete take one. Runs add up over the loop, so the
    // rows use numbers 1, 3, 5 and 6.
    const int program = Runs() + (std::string(c.action) == "browser" ? 2 : 1);
    // Set before the call, and only for the program's run, so the helpers' run before it still
    // succeeds.
    Behaviour(program, c.behaviour);
    base::Error err =
        desktops_->ChangeAccountDesktop(base::Context::Background(), kInstance, c.action, browser);
    EXPECT_EQ(err.message(), c.want);
    // Also proves that a failure is not retried and that stop and delete do not write the helpers.
    EXPECT_EQ(Runs(), program);
  }
  EXPECT_EQ(watches_, 0);
}

// Both conditions must end a start before its first ssh run, so not even the helpers are written.
TEST_F(AccountDesktopTest, LockedOrWithoutItsNetworkAStartRunsNothing) {
  Make();
  running_ = true;
  locked_ = true;
  base::Error err = desktops_->ChangeAccountDesktop(base::Context::Background(), kInstance, "start", {});
  EXPECT_EQ(err.message(), "请先登录 Tolv，再打开 Claude Desktop");
  locked_ = false;
  ca::ClaudeAccount node;
  node.id = kAccount;
  // The account names a proxy node, but the test sets up no network for it.
  node.proxy_node_id = "n1";
  err = desktops_->ChangeAccountDesktop(base::Context::Background(), kInstance, "start", node);
  // Matches the kind of error and not its text, so wrapping it with more detail does not break
  // this.
  EXPECT_TRUE(base::Is(err, ca::ErrAccountNetworkFailed())) << err.message();
  EXPECT_EQ(Runs(), 0);
}

// The job looks up the binding again in the account list instead of relying on what the route saw,
// because the list can change between the request and the job.
TEST_F(AccountDesktopTest, TheJobBindsAnAccountsOwnIdAndRefusesAChangedBinding) {
  Make();
  running_ = true;
  const ca::ClaudeAccount own = AddAccountWithoutDesktop();
  Route("POST", own.id, "start", "{}");
  EXPECT_FALSE(job_error_) << job_error_.message() << job_log_;
  // Starting an account under its own id records that id as its instance, with a single save.
  EXPECT_EQ(list_.Find(own.id)->desktop_instance_id, own.id);
  EXPECT_EQ(saves_, 1);

  // The page listed an instance that has since been rebound.
  ca::ClaudeAccount other;
  other.id = "ffffffffffffffffffffffff";
  list_.accounts.push_back(other);
  // Stands in for a list that changes between two reads. The route's lookup comes before the job
  // is recorded and still sees the account; once "desktop-instance-stop" is the latest kind, the
  // job's own lookup gets a list without it.
  core_.with_accounts = [this](const std::function<base::Result<bool>(ca::ClaudeAccountList&)>& f)
      -> base::Error {
    // Works on a copy, so the removal does not touch list_ and whatever the callback changes is
    // dropped.
    ca::ClaudeAccountList copy = list_;
    if (!kinds_.empty() && kinds_.back() == "desktop-instance-stop") copy.accounts.pop_back();
    auto changed = f(copy);
    return changed ? base::Error{} : changed.error();
  };
  // The start above already made ssh runs, so the refusals are compared with this count and not
  // with zero.
  const int runs = Runs();
  Route("POST", other.id, "stop", "{}");
  EXPECT_EQ(job_error_.message(), "Desktop 归属已变化，请刷新列表");
  EXPECT_EQ(Runs(), runs);

  UseAccountList();
  // kPending has no account and therefore no browser profile, so the job ends before it runs
  // anything.
  Route("POST", kPending, "browser-ip", "{}");
  EXPECT_EQ(job_error_.message(), "此账号没有独立浏览器配置");
  EXPECT_EQ(Runs(), runs);
}

TEST(AccountDesktopHelpers, TheScriptWritesEachHelperAsTheProvisioningDoes) {
  auto script = AccountDesktopHelpersScript();
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_TRUE(script->starts_with("set -euo pipefail\n"));
  // The checker is given a lookup from a path to the content known for it, or nullopt where there
  // is none, so the script is held to the same text as the rest of the guest payload.
  base::Error checked = guest::guestpayload::CheckScript(*script, [](std::string_view path) {
    auto c = guest::guestpayload::ContentWrittenAt(path);
    return c ? std::optional<std::string>(std::string(*c)) : std::nullopt;
  });
  EXPECT_FALSE(checked) << checked.message();
  for (const char* path : {"/usr/local/libexec/desktop-files", "/usr/local/lib/desktop-downloads.py",
                           "/usr/local/libexec/save-download", "/usr/local/lib/desktop-start.sh",
                           "/usr/local/lib/desktop-finish.sh", "/usr/local/lib/desktop-auth-browser.py"}) {
    EXPECT_NE(script->find(std::string("sudo tee ") + path + " >/dev/null"), std::string::npos) << path;
  }
  // With -n bash only parses the script, so this finds syntax errors without writing any helper on
  // the test machine.
  auto n = proc::Run(base::Context::Background(),
                     proc::Command{"bash", {"-n", "-c", *script}});
  EXPECT_TRUE(n) << (n ? "" : n.error().message());
}

TEST(AccountDesktopHelpers, TheHelpersAreWrittenInOneRootShellOnlyWhenChanged) {
  // Within the start's bound on a slow guest: one privileged shell writes
  // every helper, and a stamp check of shell built-ins skips it while the
  // text, the work user and the helpers are as the last run left them.
  auto script = AccountDesktopHelpersScript();
  ASSERT_TRUE(script) << script.error().message();
  // The quoted marker keeps the outer shell from expanding anything in the text it passes to the
  // root shell.
  const std::string root_shell = "sudo /bin/bash -se <<'TOLV_PROVISION_AS_ROOT'\n";
  const size_t shell = script->find(root_shell);
  ASSERT_NE(shell, std::string::npos) << script->substr(0, 400);
  // Searches again from just after the first match: a second root shell would mean a second
  // privileged start.
  EXPECT_EQ(script->find(root_shell, shell + 1), std::string::npos);
  const size_t end = script->find("\nTOLV_PROVISION_AS_ROOT\n", shell);
  ASSERT_NE(end, std::string::npos);
  const size_t check = script->find("/var/lib/workbench/account-desktop-helpers.stamp");
  ASSERT_NE(check, std::string::npos);
  // The stamp is looked at before sudo is reached, so an unchanged guest skips the root shell
  // altogether.
  EXPECT_LT(check, shell);
  for (const char* path : {"/usr/local/libexec/desktop-files", "/usr/local/lib/desktop-downloads.py",
                           "/usr/local/libexec/save-download", "/usr/local/lib/desktop-start.sh",
                           "/usr/local/lib/desktop-finish.sh", "/usr/local/lib/desktop-auth-browser.py"}) {
    const size_t tee = script->find(std::string("sudo tee ") + path + " >/dev/null");
    // These two checks also catch a missing helper: find then returns npos, the largest value,
    // which passes the first and fails the second.
    EXPECT_GT(tee, shell) << path;
    EXPECT_LT(tee, end) << path;
    // Each helper's presence is tested before the root shell, so deleting one file brings the
    // rewrite back even when the stamp still fits.
    EXPECT_NE(script->substr(0, shell).find(std::string("[ -f ") + path + " ]"), std::string::npos) << path;
  }
  // The download settings are derived again when older than their source.
  EXPECT_NE(script->substr(0, shell).find("/etc/workbench/desktop-downloads.json -nt "
                                          "/etc/workbench/browser-control.json"),
            std::string::npos);
}

using AccountDesktopProgramStatic = platform::testing::TempDirTest;

TEST_F(AccountDesktopProgramStatic, TheProgramAndItsSessionPassTheirChecks) {
  const std::string dir = TOLV_DESKTOPS_GUEST_FILES;
  // The program built into the binary must equal the source file byte for byte.
  EXPECT_EQ(AccountDesktopProgram(), platform::testing::ReadFile(dir + "/account_desktop.sh"));
  // The session script sits in the program as a here-document, which a shell checker treats as
  // plain data. It is taken out so that it can be checked as a script itself.
  const std::string session =
      testing::HereDocument(WithSessionLibrary(AccountDesktopProgram()), "TOLV_ACCOUNT_SESSION");
  // An empty file would pass the checks below without proving anything.
  ASSERT_FALSE(session.empty());
  // The shared steps are composed in, once.
  EXPECT_EQ(session.find("@DESKTOP_SESSION_LIB@"), std::string::npos);
  EXPECT_NE(session.find("session_display() {"), std::string::npos);
  // The function is absent from the bare program, so the copy found above can only have come from
  // the composed library.
  EXPECT_EQ(AccountDesktopProgram().find("session_display() {"), std::string::npos);
  const std::string session_path = Path("session.sh");
  platform::testing::WriteFile(session_path, session, 0644);
  // The program as it is sent, with the shared steps composed in.
  const std::string program_path = Path("program.sh");
  platform::testing::WriteFile(program_path, WithSessionLibrary(AccountDesktopProgram()), 0644);
  for (const std::string& path : {program_path, session_path}) testing::ExpectShellChecks(path);
}

// The program run by bash as the guest runs it, with systemctl and sudo
// that record their calls and a home of its own.
class AccountProgramTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    fs::create_directories(Path("bin"));
    fs::create_directories(Path("home"));
    // The state file is the whole model of the unit. If it is missing, "cat" fails as for an
    // unknown unit and "show" says inactive; "stop" writes inactive to it. Other verbs are logged
    // and succeed.
    platform::testing::WriteFile(Path("bin/systemctl"),
                                 "#!/bin/sh\n"
                                 "echo \"systemctl $*\" >>\"$FAKE_LOG\"\n"
                                 "case $1 in\n"
                                 "  show) cat \"$FAKE_STATE\" 2>/dev/null || echo inactive ;;\n"
                                 "  is-active) [ \"$(cat \"$FAKE_STATE\" 2>/dev/null)\" = active ] ;;\n"
                                 "  cat) [ -e \"$FAKE_STATE\" ] ;;\n"
                                 "  stop) echo inactive >\"$FAKE_STATE\" ;;\n"
                                 "esac\n",
                                 0755);
    // Only systemctl is really run, and PATH leads that to the fake one, so a stop leaves both a
    // "sudo systemctl" line and a "systemctl" line. Any other command is logged and reported as
    // successful without being run.
    platform::testing::WriteFile(Path("bin/sudo"),
                                 "#!/bin/sh\n"
                                 "echo \"sudo $*\" >>\"$FAKE_LOG\"\n"
                                 "case $1 in systemctl) exec \"$@\" ;; esac\n",
                                 0755);
  }
  // Runs the program with these arguments; its exit status (its standard
  // output in last_out_).
  int Status(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The outer shell gets the program as $0 and hands it to an inner bash, where "--" becomes $0
    // and the instance id $1. The echo makes the outer shell end with 0, so a failing program's
    // status travels in the output and not as a failed run.
    proc::Command c{"bash",
                    {"-c", "bash -c \"$0\" -- \"$@\" </dev/null; echo \"status=$?\"",
                     WithSessionLibrary(AccountDesktopProgram())}};
    for (std::string& a : args) c.args.push_back(std::move(a));
    // The folder of fakes comes first in PATH so that they hide the real tools, and HOME keeps
    // every profile path inside the test's own folder.
    c.env = {"PATH=" + Path("bin") + ":/usr/bin:/bin", "HOME=" + Path("home"),
             "FAKE_LOG=" + Path("log"), "FAKE_STATE=" + Path("state")};
    for (std::string& e : env) c.env.push_back(std::move(e));
    auto out = proc::Run(base::Context::Background(), std::move(c));
    // No exit status is negative, so -1 cannot be mistaken for one the program gave.
    if (!out) return -1;
    // Searches from the end because the program's own output may contain the same word.
    const size_t mark = out->out.rfind("status=");
    if (mark == std::string::npos) return -1;
    last_out_ = out->out.substr(0, mark);
    // Seven is the length of "status="; atoi stops at the newline after the number.
    return std::atoi(out->out.c_str() + mark + 7);
  }
  std::string Base(const std::string& id) { return Path("home/.local/share/desktop-profiles/" + id); }
  std::string last_out_;
};

TEST_F(AccountProgramTest, ChecksEndTheProgramWithTheirStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // Each row spoils one argument or combination. An unknown scope ends with 2, the others with 1.
  const std::vector<Case> cases = {
      {"bad id", {"ABC", "default", "shared", "persistent", "browser"}, 1},
      {"bad code", {kInstance, "x;y", "shared", "persistent", "browser"}, 1},
      {"browser with the legacy profile", {kInstance, "default", "shared", "legacy", "browser"}, 1},
      {"bad node route", {kInstance, "default", "node-xyz", "persistent", "browser"}, 1},
      {"unknown scope", {kInstance, "default", "other", "persistent", "browser"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Status(c.args), c.status);
  }
  // These arguments are well formed, but the dedicated network does not exist here. The reason is
  // printed on standard output, which is why Status keeps it.
  EXPECT_EQ(Status({kInstance, "default", "dedicated", "persistent", "browser"}), 1);
  EXPECT_NE(last_out_.find("专属网络尚未就绪"), std::string::npos);
  // The fakes append to a single log, so this one search covers all the runs above.
  EXPECT_EQ(ReadFile(Path("log")).find("systemd-run"), std::string::npos);
}

// A start up to the unit's launch: the shared start file (sourced from its
// guest path) is a stand-in here that records the command that would
// start the unit.
TEST_F(AccountProgramTest, TheStartedUnitGrantsNoNewPrivileges) {
  const std::string start_file = Path("desktop-start.sh");
  platform::testing::WriteFile(start_file,
                               "desktop_start() { shift 2; printf '%s\\n' \"$@\" >\"$FAKE_LAUNCH\"; }\n", 0644);
  std::string program = WithSessionLibrary(AccountDesktopProgram());
  const std::string sourced = ". /usr/local/lib/desktop-start.sh";
  // If the text were not found, the loop below would replace nothing and the program would look
  // for the guest's real file.
  ASSERT_NE(program.find(sourced), std::string::npos);
  // Replaces every occurrence. The loop ends because the new path does not contain the text
  // searched for.
  for (size_t at; (at = program.find(sourced)) != std::string::npos;) {
    program.replace(at, sourced.size(), ". " + start_file);
  }
  proc::Command c{"bash",
                  {"-c", "bash -c \"$0\" -- \"$@\" </dev/null", program, kInstance, "default", "shared",
                   "persistent", "browser"}};
  c.env = {"PATH=" + Path("bin") + ":/usr/bin:/bin", "HOME=" + Path("home"), "FAKE_LOG=" + Path("log"),
           "FAKE_STATE=" + Path("state"), "FAKE_LAUNCH=" + Path("launch")};
  auto out = proc::Run(base::Context::Background(), std::move(c));
  ASSERT_TRUE(out) << out.error().message();
  const std::string launch = ReadFile(Path("launch"));
  ASSERT_NE(launch.find("systemd-run\n"), std::string::npos) << launch;
  EXPECT_NE(launch.find("\n--unit=desktop-" + kInstance + "\n"), std::string::npos) << launch;
  // With this property no process of the unit can gain rights by running a setuid program.
  EXPECT_NE(launch.find("\n--property=NoNewPrivileges=yes\n"), std::string::npos) << launch;
}

// The profile's files that need nothing of the unit (the link handlers,
// the link opener, the folders) are in place before the unit starts: its
// start, bounded by its readiness limit, does only what needs the unit.
TEST_F(AccountProgramTest, TheProfileIsPreparedBeforeTheUnitStarts) {
  const std::string start_file = Path("desktop-start.sh");
  // Lists the profile folder at the moment the unit would be launched, so a file made later is
  // missing from the list. The session.* entries are left out.
  platform::testing::WriteFile(start_file,
                               "desktop_start() { (cd \"$FAKE_BASE\" && find . -path ./session.\\* -prune -o "
                               "-print | sort) >\"$FAKE_SEEN\"; }\n",
                               0644);
  std::string program = WithSessionLibrary(AccountDesktopProgram());
  const std::string sourced = ". /usr/local/lib/desktop-start.sh";
  for (size_t at; (at = program.find(sourced)) != std::string::npos;) {
    program.replace(at, sourced.size(), ". " + start_file);
  }
  const std::string code = "0123456789abcdef01234567";
  proc::Command c{"bash",
                  {"-c", "bash -c \"$0\" -- \"$@\" </dev/null", program, kInstance, code, "shared",
                   "persistent", "browser"}};
  c.env = {"PATH=" + Path("bin") + ":/usr/bin:/bin", "HOME=" + Path("home"), "FAKE_LOG=" + Path("log"),
           "FAKE_STATE=" + Path("state"), "FAKE_BASE=" + Base(kInstance), "FAKE_SEEN=" + Path("seen")};
  auto out = proc::Run(base::Context::Background(), std::move(c));
  ASSERT_TRUE(out) << out.error().message();
  const std::string seen = ReadFile(Path("seen"));
  // The newline ends each expected path, so "./data" is not satisfied by a longer name that begins
  // the same way.
  for (const char* file : {"./home/.local/share/applications/com.anthropic.Claude.desktop\n",
                           "./home/.local/share/applications/web.desktop\n",
                           "./home/.local/share/applications/mimeinfo.cache\n", "./home/.config/mimeapps.list\n",
                           "./bin/xdg-open\n", "./data\n"}) {
    EXPECT_NE(seen.find(file), std::string::npos) << file << " in\n" << seen << out->err;
  }
  // An account code other than "default" has its configuration in a folder named after that code,
  // outside the instance's profile.
  EXPECT_TRUE(fs::is_directory(Path("home/.local/share/workbench/claude-accounts/" + code + "/config")));
  // The mask keeps the nine permission bits: the owner may do everything, group and others
  // nothing.
  EXPECT_EQ(fs::status(Base(kInstance) + "/bin/xdg-open").permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string mimeapps = ReadFile(Base(kInstance) + "/home/.config/mimeapps.list");
  EXPECT_NE(mimeapps.find("x-scheme-handler/claude=com.anthropic.Claude.desktop;"), std::string::npos) << mimeapps;
  EXPECT_NE(mimeapps.find("x-scheme-handler/https=web.desktop;"), std::string::npos) << mimeapps;
  // The handler names this instance's own data folder, so a claude link opens in this profile and
  // not in the default one.
  EXPECT_NE(ReadFile(Base(kInstance) + "/home/.local/share/applications/com.anthropic.Claude.desktop")
                .find("Exec=/usr/bin/claude-desktop --user-data-dir=" + Base(kInstance) + "/data %u\n"),
            std::string::npos);
}

// The session's keyring check asks the session bus without starting
// Python (seconds per check on a busy emulated guest): with a keyring
// unlocked on a bus of its own, the check says so, and no program it runs
// is python3 (every program start traced).
TEST_F(AccountProgramTest, TheKeyringCheckStartsNoPython) {
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "gdbus", "strace"}) {
    if (!proc::LookPath(program)) GTEST_SKIP() << program << " is not installed here";
  }
  platform::testing::WriteFile(Path("lib.sh"), std::string(SessionLibrary()), 0644);
  // The service answers with the value of its Locked property, so "(<false>,)" as the whole line
  // means that the keyring is open.
  const std::string unlocked =
      "gdbus call --session --timeout 2 --dest org.freedesktop.secrets "
      "--object-path /org/freedesktop/secrets/aliases/default --method org.freedesktop.DBus.Properties.Get "
      "org.freedesktop.Secret.Collection Locked 2>/dev/null | grep -qx '(<false>,)'";
  // Runs on a private bus, so the user's own keyring is not involved. The loop polls until the
  // keyring is open, at most 100 times with a tenth of a second between tries, and only then is
  // the check itself traced. With -f strace follows child processes too.
  proc::Command c{"dbus-run-session",
                  {"--", "bash", "-c",
                   "printf k3y | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                   "for _ in $(seq 100); do " + unlocked + " && break; sleep 0.1; done; "
                   "strace -f -qq -e trace=execve -o \"$2\" bash -c '. \"$1\"; session_keyring_unlocked && echo unlocked' "
                   "bash \"$1\" || echo \"strace failed: $?\"",
                   "bash", Path("lib.sh"), Path("trace")}};
  // The folder of fakes is left out of PATH, as this test needs the real tools.
  c.env = {"PATH=/usr/bin:/bin", "HOME=" + Path("home")};
  auto out = proc::Run(base::Context::Background(), std::move(c));
  ASSERT_TRUE(out) << out.error().message();
  if (out->out.starts_with("strace failed")) GTEST_SKIP() << "programs cannot be traced here: " << out->err;
  // (The keyring daemon that the bus starts may say where it listens.)
  EXPECT_TRUE(out->out == "unlocked\n" || out->out.ends_with("\nunlocked\n")) << out->out << out->err;
  const std::string trace = ReadFile(Path("trace"));
  // An empty trace would also contain no "python3", so this shows first that program starts were
  // recorded.
  EXPECT_NE(trace.find("execve("), std::string::npos) << trace;
  EXPECT_EQ(trace.find("python3"), std::string::npos) << trace;
}

TEST_F(AccountProgramTest, StopAndDeleteOfAnInstanceThatNeverRan) {
  // Stopping an instance that never ran is a success. It still takes the launch lock, which
  // creates the profile folder with that one file in it.
  EXPECT_EQ(Status({kInstance, "default", "stop", "legacy", "stop"}), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Base(kInstance))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"launch.lock"});
  // Without a state file the unit counts as inactive, so there is nothing to ask systemd to stop.
  EXPECT_EQ(ReadFile(Path("log")).find("systemctl stop"), std::string::npos);

  EXPECT_EQ(Status({kInstance, "default", "delete", "legacy", "delete"}), 0);
  // The lock file lies inside the folder and goes with it.
  EXPECT_FALSE(fs::exists(Base(kInstance)));
  // A delete without a profile folder takes no lock and makes none.
  EXPECT_EQ(Status({kPending, "default", "delete", "legacy", "delete"}), 0);
  EXPECT_FALSE(fs::exists(Base(kPending)));
}

TEST_F(AccountProgramTest, ARunningInstanceIsStoppedBeforeItIsDeleted) {
  fs::create_directories(Base(kInstance) + "/data");
  // The fake reports the unit as active until its "stop" changes this file.
  platform::testing::WriteFile(Path("state"), "active\n", 0644);
  EXPECT_EQ(Status({kInstance, "default", "delete", "legacy", "delete"}), 0);
  const std::string log = ReadFile(Path("log"));
  EXPECT_NE(log.find("sudo systemctl stop desktop-" + kInstance + ".service"), std::string::npos);
  // The unit has to be stopped before its failed state is cleared, and both come before the folder
  // is gone.
  EXPECT_LT(log.find("systemctl stop"), log.find("reset-failed"));
  EXPECT_FALSE(fs::exists(Base(kInstance)));
}

TEST_F(AccountProgramTest, RestoreDefaultArchivesTheProfileAndDeleteRemovesIt) {
  // Nothing to archive: only the stop of the known session.
  platform::testing::WriteFile(Path("state"), "active\n", 0644);
  // The id "default" stands for the original desktop: its unit is desktop-session.service, and its
  // profile lies in the usual folders under home.
  EXPECT_EQ(Status({"default", "default", "stop", "legacy", "restore-default"}), 0);
  EXPECT_NE(ReadFile(Path("log")).find("sudo systemctl stop desktop-session.service"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Path("home/.local/share/workbench/desktop-archives")));

  fs::create_directories(Path("home/.config/Claude"));
  platform::testing::WriteFile(Path("home/.config/Claude/config.json"), "{}", 0600);
  fs::create_directories(Path("home/.cache/Claude"));
  EXPECT_EQ(Status({"default", "default", "stop", "legacy", "restore-default"}), 0);
  // The profile is moved and not copied, so the next start finds none and begins afresh.
  EXPECT_FALSE(fs::exists(Path("home/.config/Claude")));
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(Path("home/.local/share/workbench/desktop-archives"))) {
    archives.push_back(e.path());
  }
  // Must be an ASSERT, since the lines below index the first entry.
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(archives[0].filename().string().starts_with("default-"));
  // The archive keeps the paths relative to home, so .config/Claude and .cache/Claude stay apart
  // although both end in the same name.
  EXPECT_EQ(ReadFile(archives[0].string() + "/.config/Claude/config.json"), "{}");
  EXPECT_TRUE(fs::is_directory(archives[0].string() + "/.cache/Claude"));

  // A linked destination moves nothing.
  fs::create_directories(Path("home/.config/Claude"));
  fs::create_directories(Path("elsewhere"));
  // The real folder has to go first, because a link cannot be created where something already
  // exists.
  fs::remove_all(Path("home/.local/share/workbench"));
  fs::create_directory_symlink(Path("elsewhere"), Path("home/.local/share/workbench"));
  // The program refuses before it moves anything, so the profile does not end up wherever the link
  // points.
  EXPECT_EQ(Status({"default", "default", "stop", "legacy", "restore-default"}), 1);
  EXPECT_TRUE(fs::exists(Path("home/.config/Claude")));

  fs::create_directories(Path("home/.local/share/keyrings"));
  // Deleting the default instance removes the profile for good and takes the keyrings with it. The
  // link is still in place, but it stops only the archiving.
  EXPECT_EQ(Status({"default", "default", "delete", "legacy", "delete"}), 0);
  EXPECT_FALSE(fs::exists(Path("home/.config/Claude")));
  EXPECT_FALSE(fs::exists(Path("home/.local/share/keyrings")));
}

}  // namespace
}  // namespace tolv::desktop::claudedesktop
