// The creation route in-process, with a service whose account selection
// can be held: the creation slot is tried, never waited for.
#include "internal/agents/terminals/routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "internal/foundation/web/http.h"

namespace tolv::agents::terminals {
namespace {

using namespace std::chrono_literals;

// Calls Create directly with a hand-built request, so no socket or router takes part. The request
// holds only a raw pointer to the local body object, which is enough because Create returns before
// this function does; the recorder is then handed back by value for the test to read status and
// text.
web::ResponseRecorder Post(Routes& routes, const std::string& body) {
  web::Request r;
  r.method = "POST";
  r.target = r.path = "/api/terminals";
  web::StringBody b(body);
  r.header.Set("Content-Type", "application/json");
  r.content_length = static_cast<int64_t>(body.size());
  r.body = &b;
  web::ResponseRecorder w;
  routes.Create(w, r);
  return w;
}

// A service whose terminals run a local shell and whose account selection
// waits for `release` and then fails with "选择已结束".
Core HeldCore(std::shared_future<void> release, std::promise<void>& entered) {
  // This is the base every route test starts from; a test replaces the members it cares about
  // before giving the Core to Routes. The members that may be absent (the account router, the
  // draft node, the conversation and link hooks, the operation lock) stay unset here, so a test
  // that wants them has to add them.
  Core c;
  c.origin = "http://127.0.0.1:1";
  c.authorized = [](const web::Request&) { return true; };
  c.ready = [] { return true; };
  c.workspaces = [] { return std::vector<std::string>{}; };
  c.guest_path = [](const std::string& p) { return p; };
  c.quote = [](std::string_view w) { return "'" + std::string(w) + "'"; };
  c.wrap_as_work_user = [](const std::string& line) { return line; };
  c.ssh_target = []() -> base::Result<std::string> { return std::string("guest"); };
  // The guest is replaced by a local shell whatever arguments arrive. It prints "started", which a
  // test can wait for, and then blocks on reading one byte, so the session stays alive until it
  // gets input or is closed.
  c.ssh_command = [](const std::vector<std::string>&) -> base::Result<proc::Command> {
    proc::Command cmd;
    cmd.name = "/bin/sh";
    cmd.args = {"-c", "echo started; head -c 1 >/dev/null"};
    return cmd;
  };
  c.claude_command = [] { return std::string("claude"); };
  // The shared future is captured by value, since the Core and its functions are copied. The
  // promise is captured by reference and so must outlive every copy of this Core.
  c.select = [release, &entered](const std::string&, bool,
                                 const std::string&) -> base::Result<Selection> {
    // A promise can be fulfilled once; a second call of this selection on the same promise would
    // throw std::future_error. A test that selects more than once therefore replaces select, or
    // gives each Core a fresh promise.
    entered.set_value();
    release.wait();
    return base::Fail(std::string("选择已结束"));
  };
  c.note_selection = [](const std::string&, const std::string&) {};
  c.confirm_login = [](const std::string&) { return std::string(); };
  c.begin_activity = []() -> base::Result<std::function<void()>> {
    return std::function<void()>([] {});
  };
  c.wake = [] {};
  c.shell_started = [] {};
  // The background context has no owner that cancels it, so a test's terminals don't end with a
  // request. That is why the tests that open one finish with CloseAll.
  c.lifetime = [] { return base::Context::Background(); };
  return c;
}

// The order matters: the first creation is parked inside the account selection, the others are
// tried against the taken slot, and only then is the first released. No sleeps are needed, because
// the two promises mark both points.
TEST(CreateRoute, ASecondCreationWhileOneSelectsIsBusyAndTheSlotFreesAfterwards) {
  std::promise<void> release;
  std::promise<void> entered;
  auto manager = std::make_shared<Manager>();
  Routes routes(HeldCore(release.get_future().share(), entered), manager);

  web::ResponseRecorder first;
  // The thread writes its reply into `first`, which the test thread must not read before the join
  // below.
  std::thread t([&] { first = Post(routes, R"({"kind":"claude"})"); });
  // Once `entered` is fulfilled the first creation is inside select and therefore holds the slot.
  // Without this wait a later request could reach the slot first, and the busy replies would
  // depend on timing.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  // While the first creation holds the slot, every other one is busy, even
  // one whose kind would be refused: the slot comes first.
  for (const char* body : {R"({"kind":"shell"})", R"({"kind":"bogus"})", "{}"}) {
    // These requests run on the test's own thread, the same one that later releases the first
    // creation. If Create waited for the slot instead of trying it, this call would never return.
    web::ResponseRecorder w = Post(routes, body);
    EXPECT_EQ(w.status(), 409) << body;
    EXPECT_EQ(w.body(), "正在创建其他终端，请稍后重试\n") << body;
  }
  // A body that does not decode is refused before the slot is tried.
  EXPECT_EQ(Post(routes, R"({"kind":"shell","other":1})").status(), 400);

  // Releasing lets the held selection fail, and the join makes the reply complete before it is
  // read. The failure's own text becomes the 409 body with a newline added.
  release.set_value();
  t.join();
  EXPECT_EQ(first.status(), 409);
  EXPECT_EQ(first.body(), "选择已结束\n");
  // A creation whose selection failed must leave no session in the manager, not even a
  // half-started one.
  EXPECT_TRUE(manager->Sessions().empty());

  // The slot is free again.
  web::ResponseRecorder bogus = Post(routes, R"({"kind":"bogus"})");
  // The status tells the two outcomes apart: 409 would mean the slot was still taken, while 400
  // shows that the request got as far as the kind check. So the slot is released on the failure
  // path of the selection too.
  EXPECT_EQ(bogus.status(), 400);
  EXPECT_EQ(bogus.body(), "未知的终端类型\n");
  web::ResponseRecorder shell = Post(routes, R"({"kind":"shell"})");
  ASSERT_EQ(shell.status(), 200) << shell.body();
  ASSERT_EQ(manager->Sessions().size(), 1u);
  EXPECT_NE(shell.body().find(manager->Sessions()[0]->id()), std::string::npos) << shell.body();
  // The shell opened above is still blocked on its one byte, so it has to be closed here rather
  // than left to end by itself.
  manager->CloseAll(true);
}

// A terminal of an account bound to its own node: its line goes through
// the account router, whose failure refuses the terminal; without a router
// the terminal is refused too. The environment's exit is never used.
TEST(CreateRoute, AnAccountWithANodeRunsOnlyThroughItsNetwork) {
  std::promise<void> release;
  release.set_value();
  std::promise<void> entered;
  Core c = HeldCore(release.get_future().share(), entered);
  c.select = [](const std::string&, bool, const std::string&) -> base::Result<Selection> {
    // The fields are positional: id, guest_id, subject, source, has_node. The final true marks the
    // account as bound to its own node, and the id is what the router is expected to receive.
    return Selection{"0123456789abcdef01234567", "p1", "s1", "managed", true};
  };
  // Filled only when the ssh command is asked for, so an empty vector after a refusal proves that
  // the request stopped before the guest was contacted. All the Core copies below share it by
  // reference, so the routed case has to come last.
  std::vector<std::string> ssh_args;
  c.ssh_command = [&ssh_args](const std::vector<std::string>& args) -> base::Result<proc::Command> {
    ssh_args = args;
    proc::Command cmd;
    cmd.name = "/bin/sh";
    cmd.args = {"-c", "head -c 1 >/dev/null"};
    return cmd;
  };
  // A visible prefix makes it possible to see whether a line went through the work-user wrapping
  // before or after it reached the router.
  c.wrap_as_work_user = [](const std::string& line) { return "WORK-USER " + line; };

  {
    auto manager = std::make_shared<Manager>();
    Routes routes(c, manager);
    web::ResponseRecorder w = Post(routes, R"({"kind":"claude"})");
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(w.body(), "账号专属网络启动失败，已阻止回落到环境出口\n");
    EXPECT_TRUE(ssh_args.empty());
  }
  {
    // Works on a copy so that the router set here doesn't leak into the next block, which installs
    // its own.
    Core failing = c;
    failing.route_account_command = [](const base::Context&, const std::string&,
                                       const std::string&) -> base::Result<std::string> {
      return base::Fail(std::string("账号专属网络启动失败，已阻止回落到环境出口（SSH 通道退出码 7）"));
    };
    auto manager = std::make_shared<Manager>();
    Routes routes(failing, manager);
    web::ResponseRecorder w = Post(routes, R"({"kind":"claude"})");
    EXPECT_EQ(w.status(), 409);
    // The router's failure text is answered unchanged, including the detail in brackets, which the
    // fixed text of the case without a router lacks.
    EXPECT_EQ(w.body(), "账号专属网络启动失败，已阻止回落到环境出口（SSH 通道退出码 7）\n");
    EXPECT_TRUE(ssh_args.empty());
    EXPECT_TRUE(manager->Sessions().empty());
  }
  {
    Core routed = c;
    std::string seen_account, seen_line;
    routed.route_account_command = [&](const base::Context&, const std::string& account,
                                       const std::string& line) -> base::Result<std::string> {
      seen_account = account;
      seen_line = line;
      return "ROUTED " + line;
    };
    auto manager = std::make_shared<Manager>();
    Routes routes(routed, manager);
    web::ResponseRecorder w = Post(routes, R"({"kind":"claude"})");
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(seen_account, "0123456789abcdef01234567");
    ASSERT_EQ(ssh_args.size(), 4u);
    // The remote command is the last of the four ssh arguments and must be exactly what the router
    // returned. With "WORK-USER " added in front, this comparison would fail.
    EXPECT_EQ(ssh_args[3], "ROUTED " + seen_line);
    // The router must receive the plain line as well. Together with the check above, this shows
    // that the routed path applies wrap_as_work_user neither before nor after the router.
    EXPECT_EQ(seen_line.find("WORK-USER"), std::string::npos);
    manager->CloseAll(true);
  }
}

// A login terminal that names a node sets the draft's node first and then
// runs only through the account router.
TEST(CreateRoute, ALoginTerminalTakesItsDraftNode) {
  std::promise<void> release;
  release.set_value();
  std::promise<void> entered;
  Core c = HeldCore(release.get_future().share(), entered);
  c.select = [](const std::string&, bool login, const std::string&) -> base::Result<Selection> {
    EXPECT_TRUE(login);
    // has_node is false here on purpose: the selection knows of no node, so only the
    // login_proxy_node of the request can send this terminal through the account router.
    return Selection{"0123456789abcdef01234567", "0123456789abcdef01234567", "", "", false};
  };
  const std::string body = R"({"kind":"claude-login","login_proxy_node":"aaaaaaaaaaaaaaaaaaaaaaaa"})";
  {
    // At this point neither the draft setter nor the router is set, so a login that names a node
    // must be refused instead of starting without that node.
    auto manager = std::make_shared<Manager>();
    Routes routes(c, manager);
    web::ResponseRecorder w = Post(routes, body);
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(w.body(), "账号专属网络启动失败，已阻止回落到环境出口\n");
  }
  std::vector<std::pair<std::string, std::string>> drafts;
  // Each call is recorded before the node is examined, so a refused draft counts too. An empty
  // base::Error means success; the node made of b's stands for a draft that can't be changed at
  // the moment.
  c.set_login_draft_node = [&drafts](const std::string& id, const std::string& node) {
    drafts.emplace_back(id, node);
    if (node == "bbbbbbbbbbbbbbbbbbbbbbbb") return base::Error::New("已有授权正在进行，请先完成或取消");
    return base::Error();
  };
  int routed = 0;
  c.route_account_command = [&routed](const base::Context&, const std::string&,
                                      const std::string& line) -> base::Result<std::string> {
    ++routed;
    return "ROUTED " + line;
  };
  auto manager = std::make_shared<Manager>();
  Routes routes(c, manager);
  web::ResponseRecorder busy =
      Post(routes, R"({"kind":"claude-login","login_proxy_node":"bbbbbbbbbbbbbbbbbbbbbbbb"})");
  EXPECT_EQ(busy.status(), 409);
  EXPECT_EQ(busy.body(), "已有授权正在进行，请先完成或取消\n");
  web::ResponseRecorder ok = Post(routes, body);
  ASSERT_EQ(ok.status(), 200) << ok.body();
  // Two requests were made but the router ran once: the refused draft stopped the first request
  // before routing. This is what proves that the node is set before the line is routed.
  EXPECT_EQ(routed, 1);
  ASSERT_EQ(drafts.size(), 2u);
  // The setter gets the id from the selection, not from the request, which names no account,
  // paired with the node exactly as requested. Index 1 is the accepted request; index 0 is the
  // refused one.
  EXPECT_EQ(drafts[1], std::make_pair(std::string("0123456789abcdef01234567"),
                                      std::string("aaaaaaaaaaaaaaaaaaaaaaaa")));
  manager->CloseAll(true);
}

// A conversation opens in a terminal only while the Claude terminal command
// is the one it was started with, word for word; the refusal comes before
// the account is chosen or anything is started.
TEST(CreateRoute, AConversationStartedWithAnotherClaudeCommandIsRefused) {
  std::promise<void> release;
  release.set_value();
  std::promise<void> entered;
  Core c = HeldCore(release.get_future().share(), entered);
  // The double space is deliberate. The comparison goes by words, so this command equals \"claude
  // --verbose\" in the table below, while a comparison of the raw strings would refuse that case.
  c.claude_command = [] { return std::string("claude  --verbose"); };
  int selected = 0;
  c.select = [&selected](const std::string&, bool, const std::string&) -> base::Result<Selection> {
    ++selected;
    return Selection{};
  };
  struct Case {
    const char* name;
    std::string record;
    std::string launcher;
    bool opens;
  };
  // Two cases open for lack of anything to compare: an empty launcher means that the conversation
  // was never started, and an empty record id means that there is no conversation, so its launcher
  // \"claude\" is ignored although it differs from the current command.
  const std::vector<Case> cases = {
      {"another command", "rec-1", "claude", false},
      {"another argument", "rec-1", "claude --verbose --debug", false},
      {"the same words", "rec-1", "claude --verbose", true},
      {"a conversation never started", "rec-1", "", true},
      {"no conversation", "", "claude", true},
  };
  for (const Case& k : cases) {
    auto manager = std::make_shared<Manager>();
    Routes routes(c, manager);
    TerminalRequest in;
    in.kind = "claude";
    selected = 0;
    // Calls Open directly, because a request body can't carry a conversation. The braces fill
    // record_id, claude_args and launcher in that order.
    auto opened = routes.Open(in, {k.record, {}, k.launcher}, [] { return true; });
    if (k.opens) {
      // The text after << is evaluated only when the expectation fails, so error() is never read
      // on a result that holds a session.
      EXPECT_TRUE(opened) << k.name << ": " << opened.error().error.message();
      EXPECT_EQ(selected, 1) << k.name;
    } else {
      ASSERT_FALSE(opened) << k.name;
      EXPECT_EQ(opened.error().error.message(), "主机启动命令与原会话不一致，请恢复原配置后重试")
          << k.name;
      EXPECT_EQ(opened.error().status, 409) << k.name;
      // A count of zero shows that the launcher is compared before an account is chosen, so a
      // refused conversation has no effect on the selection.
      EXPECT_EQ(selected, 0) << k.name;
      EXPECT_TRUE(manager->Sessions().empty()) << k.name;
    }
    manager->CloseAll(true);
  }
}

// A Claude terminal that starts a conversation opens through it once the
// checks before the account choice passed; its reply is the summary of the
// terminal the conversation opened, and its refusals keep their status.
TEST(CreateRoute, AClaudeTerminalThatStartsAConversationOpensThroughIt) {
  std::promise<void> release;
  release.set_value();
  std::promise<void> entered;
  Core c = HeldCore(release.get_future().share(), entered);
  // \"/w\" is the one project folder this service knows. A request for it passes the workspace
  // check, while \"/elsewhere\" in the table below is refused with 400 before the conversation
  // hook is asked.
  c.workspaces = [] { return std::vector<std::string>{"/w"}; };
  c.select = [](const std::string&, bool, const std::string&) -> base::Result<Selection> {
    return Selection{};
  };
  bool authorized = true;
  c.authorized = [&authorized](const web::Request&) { return authorized; };
  auto manager = std::make_shared<Manager>();
  // The hook has to call the Routes that will own it, which can't exist before its Core does. It
  // captures this pointer by reference, and the pointer must be set before the first request that
  // starts a conversation.
  Routes* self = nullptr;
  std::vector<TerminalRequest> asked;
  // The conversation opens its terminal through the routes, as the
  // conversations do; "/w" starts one, the home folder does not; a named
  // account "gone" cannot be chosen.
  c.open_conversation = [&](const base::Context&, const TerminalRequest& in)
      -> std::optional<base::Result<std::string>> {
    // Recorded before any decision, so the count covers each call of the hook, including those
    // that decline with nullopt or fail.
    asked.push_back(in);
    if (in.workspace.empty()) return std::nullopt;
    if (in.claude_account_id == "gone") return base::Result<std::string>(base::Fail(std::string("所选 Claude 账号需要重新登录")));
    // The lock is known by its identity, however it is wrapped; a failure
    // that only reads the same is not the lock.
    if (in.claude_account_id == "locked") return base::Result<std::string>(base::Fail(ErrLocked()));
    if (in.claude_account_id == "wrapped")
      return base::Result<std::string>(base::Fail(base::Wrap(ErrLocked(), "会话未能打开")));
    if (in.claude_account_id == "same-text")
      return base::Result<std::string>(
          base::Fail(base::Error::New("Tolv 已锁定，请重新解锁后操作")));
    // For \"inner-locked\" the outer request is authorized but the nested Open is told that its
    // sender may not act. The lock error then comes out of Open itself and has to keep its
    // identity on the way back for Create to answer 423.
    const bool inner = in.claude_account_id != "inner-locked";
    // This enters Open again while Create is still running on the same thread. A creation slot
    // held across the hook and tried again inside Open would break this nesting, since a
    // std::mutex may not be tried by the thread that already owns it.
    auto opened = self->Open(in, {"rec-1", {"--session-id", "x"}, ""}, [inner] { return inner; });
    if (!opened) return base::Result<std::string>(base::Fail(opened.error().error));
    return base::Result<std::string>((*opened)->id());
  };
  Routes routes(c, manager);
  // Set before the first Post below; until then the hook would call through a null pointer.
  self = &routes;

  web::ResponseRecorder w = Post(routes, R"({"kind":"claude","workspace":"/w","auto_handoff":false})");
  ASSERT_EQ(w.status(), 200) << w.body();
  ASSERT_EQ(manager->Sessions().size(), 1u);
  auto summary = json::Parse(w.body());
  ASSERT_TRUE(summary) << w.body();
  // The record id given to Open as part of the conversation comes back in the summary as
  // cli_session_id. A plain terminal has an empty one, which the last case of the table checks.
  EXPECT_EQ((*summary)["cli_session_id"], "rec-1");
  EXPECT_EQ((*summary)["id"], manager->Sessions()[0]->id());
  ASSERT_EQ(asked.size(), 1u);
  // An explicit false must stay distinct from a missing member, because a missing one leaves the
  // choice to the accounts' scheduling policy. A plain bool would merge the two.
  EXPECT_EQ(asked[0].auto_handoff, std::optional<bool>(false));
  // Without the member the choice is absent.
  (void)Post(routes, R"({"kind":"claude","workspace":"/w","claude_account_id":"gone"})");
  EXPECT_EQ(asked.back().auto_handoff, std::nullopt);

  // The pairs to compare are \"wrapped\" and \"same-text\". The first reads differently from the
  // bare lock but contains it, so it is 423; the second reads the same but is another error, so it
  // is 409. Matching on the message would get both wrong.
  struct Case {
    const char* body;
    bool open_authorized;
    int status;
    const char* text;  // "" for a plain terminal
  } cases[] = {
      {R"({"kind":"claude","workspace":"/w","claude_account_id":"gone"})", true, 409,
       "所选 Claude 账号需要重新登录\n"},
      {R"({"kind":"claude","workspace":"/w","claude_account_id":"locked"})", true, 423,
       "Tolv 已锁定，请重新解锁后操作\n"},
      {R"({"kind":"claude","workspace":"/w","claude_account_id":"wrapped"})", true, 423,
       "会话未能打开: Tolv 已锁定，请重新解锁后操作\n"},
      {R"({"kind":"claude","workspace":"/w","claude_account_id":"inner-locked"})", true, 423,
       "Tolv 已锁定，请重新解锁后操作\n"},
      {R"({"kind":"claude","workspace":"/w","claude_account_id":"same-text"})", true, 409,
       "Tolv 已锁定，请重新解锁后操作\n"},
      {R"({"kind":"claude","workspace":"/w"})", false, 423, "Tolv 已锁定，请重新解锁后操作\n"},
      {R"({"kind":"claude","workspace":"/elsewhere"})", true, 400, "项目未授权或已不可用\n"},
      {R"({"kind":"claude"})", true, 200, ""},
  };
  for (const Case& k : cases) {
    authorized = k.open_authorized;
    // One manager and one record serve all the cases, so both grow from case to case and only the
    // differences count. The last case, without a workspace, asks the hook once, gets nullopt and
    // adds one plain session; the \"/elsewhere\" case adds nothing to either.
    const size_t asked_before = asked.size();
    const size_t sessions_before = manager->Sessions().size();
    web::ResponseRecorder r = Post(routes, k.body);
    EXPECT_EQ(r.status(), k.status) << k.body << ": " << r.body();
    if (k.status != 200) {
      EXPECT_EQ(r.body(), k.text) << k.body;
      EXPECT_EQ(manager->Sessions().size(), sessions_before) << k.body;
    } else {
      EXPECT_EQ(manager->Sessions().size(), sessions_before + 1) << k.body;
      EXPECT_NE(r.body().find("\"cli_session_id\":\"\""), std::string::npos) << r.body();
    }
    // Refusals before the account choice never reach the conversation.
    EXPECT_EQ(asked.size() - asked_before, k.status == 400 || !k.open_authorized ? 0u : 1u)
        << k.body;
  }
  // Shell and login terminals never start one.
  authorized = true;
  const size_t asked_before = asked.size();
  EXPECT_EQ(Post(routes, R"({"kind":"shell","workspace":"/w"})").status(), 200);
  EXPECT_EQ(asked.size(), asked_before);
  manager->CloseAll(true);
}

// A login terminal whose program ends at once, with a service whose
// activities the test counts.
TEST(LoginTerminalEnd, TheConfirmationIsAnActivityBegunBeforeTheEndIsSignalled) {
  // Runs the same ending twice: once with the activity granted, and once with the service already
  // closing, where begin_activity refuses and the confirmation must not run at all.
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closing" : "open");
    std::promise<void> release;
    release.set_value();
    std::promise<void> entered;
    Core c = HeldCore(release.get_future().share(), entered);
    c.select = [](const std::string& id, bool, const std::string&) -> base::Result<Selection> {
      // Echoes the requested account id, so the notice made from it can be checked as \"notice for
      // acct-1\".
      return Selection{id, id, "", "managed", false};
    };
    c.ssh_command = [](const std::vector<std::string>&) -> base::Result<proc::Command> {
      proc::Command cmd;
      cmd.name = "/bin/sh";
      // The program exits at once, so the end of the terminal may come before Open has even
      // returned. The confirmation must be arranged correctly in that case as well.
      cmd.args = {"-c", "exit 0"};
      return cmd;
    };
    // Shared with the confirmation's thread, which may still be leaving
    // when the test goes on.
    struct State {
      std::mutex mu;
      int begun = 0, ended = 0, confirmed = 0;
      // Stays at -1 unless the confirmation runs, so the later comparison with 0 can't pass by
      // accident.
      int ended_when_confirmed = -1;
      base::Signal may_confirm, confirmed_signal, ended_signal;
    };
    auto st = std::make_shared<State>();
    c.begin_activity = [st, closing]() -> base::Result<std::function<void()>> {
      std::lock_guard lock(st->mu);
      if (closing) return base::Fail(std::string("closing"));
      ++st->begun;
      // The count is raised under the lock but the signal is sent after the lock is released, so a
      // woken test thread finds the new value and can take the mutex straight away.
      return std::function<void()>([st] {
        {
          std::lock_guard lock(st->mu);
          ++st->ended;
        }
        st->ended_signal.notify();
      });
    };
    c.confirm_login = [st](const std::string& id) {
      // Holds the confirmation back until the test has looked at the counts. The wait happens
      // before the mutex is taken; waiting with it held would deadlock, because the test needs the
      // same mutex before it sends this signal.
      st->may_confirm.wait();
      {
        std::lock_guard lock(st->mu);
        ++st->confirmed;
        // Takes a snapshot of how many activities have ended while the confirmation is still at
        // work. Zero means that its own activity is still open, so a closing service would go on
        // waiting for it.
        st->ended_when_confirmed = st->ended;
      }
      st->confirmed_signal.notify();
      return "notice for " + id;
    };
    auto manager = std::make_shared<Manager>();
    Routes routes(c, manager);
    TerminalRequest in;
    in.kind = "claude-login";
    in.claude_account_id = "acct-1";
    auto opened = routes.Open(in, {}, [] { return true; });
    ASSERT_TRUE(opened) << opened.error().error.message();
    std::shared_ptr<Session> s = *opened;
    // Returns once the end of the session is signalled. Anyone who sees that signal and then
    // closes the service must find the confirmation already counted, so begin_activity has to run
    // before the signal and not on the confirmation's thread.
    s->done().wait();
    int begun_at_end = 0;
    {
      // By the time the end is signalled the confirmation is counted (or,
      // while closing, refused), and it has not ended.
      std::lock_guard lock(st->mu);
      // Kept for the wait further down: if no activity had begun by now, the expectation fails,
      // but the test doesn't then block on an end signal that might never come.
      begun_at_end = st->begun;
      EXPECT_EQ(st->begun, closing ? 0 : 1);
      EXPECT_EQ(st->ended, 0);
    }
    // Sent in both rounds, so that a confirmation started by mistake while closing isn't left
    // waiting for good.
    st->may_confirm.notify();
    if (!closing) {
      st->confirmed_signal.wait();
      if (begun_at_end == 1) st->ended_signal.wait();
      std::lock_guard lock(st->mu);
      EXPECT_EQ(st->confirmed, 1);
      EXPECT_EQ(st->ended_when_confirmed, 0);  // the activity outlives the work
      EXPECT_EQ(st->ended, begun_at_end);
      // Read only after the activity has ended, which means that the notice must be stored in the
      // session between the return of confirm_login and the end of the activity.
      if (begun_at_end == 1) EXPECT_EQ(s->Summary()["login_notice"], "notice for acct-1");
    } else {
      // Nothing was started that could still confirm.
      std::lock_guard lock(st->mu);
      EXPECT_EQ(st->confirmed, 0);
      EXPECT_EQ(s->Summary()["login_notice"], "");
    }
    // The exit is counted once in both rounds; a refused confirmation doesn't keep the ended
    // terminal from being recorded.
    EXPECT_EQ(manager->exits(), 1u);
    manager->CloseAll(true);
  }
}

// ---- Login links ------------------------------------------------------------------

TEST(LoginLink, TheLastSignInLinkPastColoursAndHyperlinks) {
  const std::string kAuth = "https://claude.ai/oauth/authorize?code=true&client_id=9d1c&state=x_Y-1";
  struct Case {
    std::string output;
    std::optional<std::string> want;
  };
  // The two hyperlink cases end their sequences differently, with ESC backslash and with BEL, and
  // both must be understood. Among the refused ones, claude.ai.example.com shows that a known name
  // has to stand at the end of the host, not merely somewhere in it.
  const std::vector<Case> cases = {
      {"Browser didn't open? Use the url below to sign in:\r\n\r\n\x1b[2m" + kAuth +
           "\x1b[22m\r\n\r\nPaste code here if prompted > ",
       kAuth},
      // A hyperlink's target, whatever its visible text.
      {"\x1b]8;;" + kAuth + "\x1b\\sign in\x1b]8;;\x1b\\\r\n", kAuth},
      {"\x1b]8;id=1;" + kAuth + "\x07here\x1b]8;;\x07", kAuth},
      // The last one printed counts; a sentence's full stop is not the link's.
      {"https://console.anthropic.com/login first, then https://claude.com/cai/oauth/x.\r\n",
       "https://claude.com/cai/oauth/x"},
      // Other hosts, credentials and ports are no sign-in links.
      {"see https://example.com/login and https://claude.ai.example.com/a", std::nullopt},
      {"https://user@claude.ai/oauth", std::nullopt},
      {"https://claude.ai:8443/oauth", std::nullopt},
      {"http://claude.ai/oauth", std::nullopt},
      {"no link yet", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(LoginLinkIn(c.output), c.want);
  }
}

web::ResponseRecorder PostLink(Routes& routes, const std::string& id) {
  web::Request r;
  r.method = "POST";
  r.target = r.path = "/api/terminals/" + id + "/login-link";
  // No router parses the path here, so the id the handler looks up has to be set by hand.
  r.SetPathValue("id", id);
  web::StringBody b("{}");
  r.header.Set("Content-Type", "application/json");
  r.content_length = 2;
  r.body = &b;
  r.ctx = base::Context::Background();
  web::ResponseRecorder w;
  routes.LoginLink(w, r);
  return w;
}

// Output arrives from a real shell in its own time, so the history is polled every 10 ms until the
// text shows up. False means that 20 seconds passed without it; the steady clock keeps a change of
// the system time from altering that limit.
bool HistoryHas(const Session& s, std::string_view text) {
  // A generous bound on a local shell's first output.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (s.HistoryText().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(LoginLink, ALoginTerminalsLinkOpensInTheGuestBrowserAndOtherTerminalsHaveNone) {
  std::promise<void> release;
  release.set_value();
  std::promise<void> entered;
  Core c = HeldCore(release.get_future().share(), entered);
  c.select = [](const std::string&, bool, const std::string&) -> base::Result<Selection> {
    return Selection{"0123456789abcdef01234567", "0123456789abcdef01234567", "", "", false};
  };
  // The terminal prints the sign-in link the way Claude Code does, then
  // waits for a key.
  c.ssh_command = [](const std::vector<std::string>&) -> base::Result<proc::Command> {
    // \"ready\" is printed after the link, so once it is in the history the whole link is there
    // too. The dim colour codes around the link check that they don't end up in the URL.
    proc::Command cmd;
    cmd.name = "/bin/sh";
    cmd.args = {"-c",
                "printf 'Use the url below to sign in:\\r\\n\\033[2mhttps://claude.ai/oauth/"
                "authorize?state=abc\\033[22m\\r\\nready\\r\\n'; head -c 1 >/dev/null"};
    return cmd;
  };
  bool authorized = true;
  c.authorized = [&authorized](const web::Request&) { return authorized; };
  std::vector<std::vector<std::string>> opened;
  base::Error open_error;
  // Records the call before returning the current open_error, so attempts that fail are counted as
  // well. The error is captured by reference, which lets the test switch from success to failure
  // without new routes.
  c.open_login_link = [&](const base::Context&, const std::string& link, const std::string& login,
                          const std::string& route, const std::string& account) {
    opened.push_back({link, login, route, account});
    return open_error;
  };
  auto manager = std::make_shared<Manager>();
  Routes routes(c, manager);
  // An id that belongs to no session is answered 404, before there is a terminal whose kind could
  // matter.
  EXPECT_EQ(PostLink(routes, "00000000000000000000000000000000").status(), 404);

  web::ResponseRecorder login = Post(routes, R"({"kind":"claude-login"})");
  ASSERT_EQ(login.status(), 200) << login.body();
  web::ResponseRecorder shell = Post(routes, R"({"kind":"shell"})");
  ASSERT_EQ(shell.status(), 200) << shell.body();
  ASSERT_EQ(manager->Sessions().size(), 2u);
  // Relies on the manager giving its sessions in creation order: the login terminal was made
  // first, the shell second.
  std::shared_ptr<Session> t = manager->Sessions()[0];
  std::shared_ptr<Session> sh = manager->Sessions()[1];
  ASSERT_TRUE(HistoryHas(*t, "ready"));
  ASSERT_TRUE(HistoryHas(*sh, "ready"));

  // The shell terminal printed the very same link, since both run the same command. Its refusal
  // therefore depends on the kind of terminal and not on what its output contains.
  web::ResponseRecorder w = PostLink(routes, sh->id());
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "只有登录终端有登录链接\n");

  w = PostLink(routes, t->id());
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"url\":\"https://claude.ai/oauth/authorize?state=abc\",\"opened\":true}\n");
  ASSERT_EQ(opened.size(), 1u);
  // Without a node of its own the login runs on the environment's exit: no
  // route.
  EXPECT_EQ(opened[0], (std::vector<std::string>{"https://claude.ai/oauth/authorize?state=abc",
                                                 "0123456789abcdef01234567", "",
                                                 "0123456789abcdef01234567"}));
  // A browser that cannot open it: the link is still answered, with why.
  open_error = base::Error::New("浏览器仍在启动。请等待启动完成后再操作。");
  // Failing to open the browser is not a failure of the request: the status stays 200 and the link
  // is still given, so the user can open it by hand.
  w = PostLink(routes, t->id());
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(),
            "{\"url\":\"https://claude.ai/oauth/authorize?state=abc\",\"opened\":false,"
            "\"error\":\"浏览器仍在启动。请等待启动完成后再操作。\"}\n");

  authorized = false;
  w = PostLink(routes, t->id());
  EXPECT_EQ(w.status(), 423);
  EXPECT_EQ(w.body(), "Tolv 已锁定，请重新解锁后操作\n");
  authorized = true;

  // An ended login terminal has no link to open.
  ASSERT_FALSE(t->Write("x"));
  // The byte just written is the one the shell's head waits for, so the program ends. Waiting for
  // done makes sure that the next request meets an ended terminal and not one still closing.
  ASSERT_TRUE(t->done().wait_for(20s));
  w = PostLink(routes, t->id());
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "登录终端已结束，请重新开始登录\n");
  // Two is the number of attempts made before the lock. Neither the locked request nor the one for
  // the ended terminal reached the browser.
  EXPECT_EQ(opened.size(), 2u);
  manager->CloseAll(true);
}

// A login that runs inside its account's own network (a stored account
// bound to a node, or a new account's draft given one) opens its link in
// the browser through that network's route, which is named by the account.
TEST(LoginLink, ALoginInsideItsAccountsOwnNetworkOpensItsLinkThroughThatRoute) {
  const std::string stored = "0123456789abcdef01234567";
  const std::string draft = "89abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::string body;
    Selection selection;
    std::string route;
  };
  // The guest_id differs from the account id in each case, so a swapped login, route or account
  // would show. The draft case has has_node false and is still routed because its request names a
  // node, whereas the stored account without a node expects an empty route.
  const std::vector<Case> cases = {
      {"stored account with a node", R"({"kind":"claude-login","claude_account_id":")" + stored + "\"}",
       Selection{stored, "a1a1a1a1a1a1a1a1a1a1a1a1", "", "managed", true}, stored},
      {"new account's draft with a node",
       R"({"kind":"claude-login","login_proxy_node":"aaaaaaaaaaaaaaaaaaaaaaaa"})",
       Selection{draft, "b2b2b2b2b2b2b2b2b2b2b2b2", "", "", false}, draft},
      {"stored account without a node",
       R"({"kind":"claude-login","claude_account_id":")" + stored + "\"}",
       Selection{stored, "a1a1a1a1a1a1a1a1a1a1a1a1", "", "managed", false}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::promise<void> release;
    release.set_value();
    std::promise<void> entered;
    Core c = HeldCore(release.get_future().share(), entered);
    c.select = [&k](const std::string&, bool, const std::string&) -> base::Result<Selection> {
      return k.selection;
    };
    c.set_login_draft_node = [](const std::string&, const std::string&) { return base::Error(); };
    std::vector<std::string> routed;
    c.route_account_command = [&routed](const base::Context&, const std::string& account,
                                        const std::string& line) -> base::Result<std::string> {
      routed.push_back(account);
      return "ROUTED " + line;
    };
    c.ssh_command = [](const std::vector<std::string>&) -> base::Result<proc::Command> {
      proc::Command cmd;
      cmd.name = "/bin/sh";
      cmd.args = {"-c",
                  "printf 'https://claude.ai/oauth/authorize?state=r\\r\\nready\\r\\n'; "
                  "head -c 1 >/dev/null"};
      return cmd;
    };
    std::vector<std::vector<std::string>> opened;
    c.open_login_link = [&opened](const base::Context&, const std::string& link,
                                  const std::string& login, const std::string& route,
                                  const std::string& account) {
      opened.push_back({link, login, route, account});
      return base::Error();
    };
    auto manager = std::make_shared<Manager>();
    Routes routes(c, manager);
    web::ResponseRecorder made = Post(routes, k.body);
    ASSERT_EQ(made.status(), 200) << made.body();
    // An empty route means that the router must not have run at all; otherwise it ran exactly
    // once, for the account whose id is later given as the link's route.
    EXPECT_EQ(routed, k.route.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{k.route});
    std::shared_ptr<Session> t = manager->Sessions()[0];
    ASSERT_TRUE(HistoryHas(*t, "ready"));
    web::ResponseRecorder w = PostLink(routes, t->id());
    ASSERT_EQ(w.status(), 200) << w.body();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::vector<std::string>{"https://claude.ai/oauth/authorize?state=r",
                                                   k.selection.guest_id, k.route,
                                                   k.selection.id}));
    manager->CloseAll(true);
  }
}

TEST(LoginLink, ALoginTerminalThatPrintedNoLinkYetSaysSo) {
  std::promise<void> release;
  release.set_value();
  std::promise<void> entered;
  Core c = HeldCore(release.get_future().share(), entered);
  c.select = [](const std::string&, bool, const std::string&) -> base::Result<Selection> {
    // An empty selection stands for the guest's default login; no account is needed to ask for a
    // link.
    return Selection{};
  };
  int opens = 0;
  c.open_login_link = [&opens](const base::Context&, const std::string&, const std::string&,
                               const std::string&, const std::string&) {
    ++opens;
    return base::Error();
  };
  auto manager = std::make_shared<Manager>();
  Routes routes(c, manager);
  ASSERT_EQ(Post(routes, R"({"kind":"claude-login"})").status(), 200);
  std::shared_ptr<Session> t = manager->Sessions()[0];
  // Waits for the shell's first output, so the refusal below is about output that contains no link
  // and not about a terminal that has printed nothing yet.
  ASSERT_TRUE(HistoryHas(*t, "started"));
  web::ResponseRecorder w = PostLink(routes, t->id());
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "登录链接尚未出现，请稍候再试\n");
  EXPECT_EQ(opens, 0);
  manager->CloseAll(true);
}

// ---- The host command line -------------------------------------------------------------

web::ResponseRecorder GetHostCLI(Routes& routes, const std::string& query) {
  web::Request r;
  r.method = "GET";
  r.path = "/api/host-cli";
  // The query is passed still percent-encoded, as it would arrive in a request, so the handler has
  // to decode it: workspace=%2Fwork%2Fa must match the folder /work/a.
  r.raw_query = query;
  r.target = r.path + (query.empty() ? "" : "?" + query);
  r.ctx = base::Context::Background();
  web::ResponseRecorder w;
  routes.HostCLI(w, r);
  return w;
}

// Its refusals come before anything starts, each with the lock released
// and no use left behind.
TEST(HostCLI, RefusalsInTheirOrder) {
  std::promise<void> release;
  release.set_value();
  const std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  Core c = HeldCore(released, entered);
  // The only known project folder. The request for /etc is refused because it isn't in this list,
  // whatever exists on the machine running the test.
  c.workspaces = [] { return std::vector<std::string>{"/work/a"}; };
  int ssh = 0;
  c.ssh_command = [&ssh](const std::vector<std::string>&) -> base::Result<proc::Command> {
    ++ssh;
    return base::Fail(std::string("no guest here"));
  };
  bool ready = false;
  c.ready = [&ready] { return ready; };
  int holds = 0;
  int releases = 0;
  std::string lock_error;
  // A failed lock counts as no hold, since it hands out no release function. Every successful hold
  // must be matched by one call of the function returned here, which is what the two counters
  // compare.
  c.lock_operation = [&](const base::Context&) -> base::Result<std::function<void()>> {
    if (!lock_error.empty()) return base::Fail(lock_error);
    ++holds;
    return std::function<void()>([&releases] { ++releases; });
  };
  c.host_cli_uses = std::make_shared<HostCLIUses>();
  auto manager = std::make_shared<Manager>();
  Routes routes(c, manager);

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> before_lock = {
      {"kind=bash", 400, "未知的终端类型\n"},
      {"workspace=%2Fetc", 400, "项目未授权或已不可用\n"},
  };
  for (const Case& k : before_lock) {
    web::ResponseRecorder w = GetHostCLI(routes, k.query);
    EXPECT_EQ(w.status(), k.status) << k.query;
    EXPECT_EQ(w.body(), k.body) << k.query;
  }
  // A wrong kind or folder is refused before the operation lock is asked for, so a bad request
  // never waits behind a running operation.
  EXPECT_EQ(holds, 0);
  lock_error = "后台检查仍在进行，尚未进入工作台，请稍后重试；持续出现时请导出诊断包";
  web::ResponseRecorder w = GetHostCLI(routes, "");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), lock_error + "\n");
  lock_error.clear();
  w = GetHostCLI(routes, "workspace=%2Fwork%2Fa");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "环境尚未就绪\n");
  EXPECT_EQ(holds, 1);
  // Readiness is checked with the lock held, so this refusal has to give the lock back.
  EXPECT_EQ(releases, 1);
  ready = true;
  // Uses the selection of HeldCore, which fails at once because the release is already set. This
  // is the only call of it in this test, as its promise allows no second one.
  w = GetHostCLI(routes, "kind=claude");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "选择已结束\n");
  // An empty query means a shell in no particular folder. It needs no account and gets as far as
  // the ssh command, whose failure is answered with the not-ready text rather than its own.
  w = GetHostCLI(routes, "");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "环境尚未就绪\n");
  // Only the last request asked for the ssh command; the one for \"claude\" stopped at the account
  // selection.
  EXPECT_EQ(ssh, 1);
  // The three holds are the request made before the environment was ready, the failed selection
  // and the failed ssh command. The request that couldn't get the lock isn't among them.
  EXPECT_EQ(holds, 3);
  EXPECT_EQ(releases, 3);
  // The test and the routes share this table through the pointer, so a use left behind by a
  // refused request would be visible here.
  EXPECT_EQ(c.host_cli_uses->size(), 0u);
  EXPECT_TRUE(manager->Sessions().empty());

  // Without the lock's means the service has no host command line.
  Core bare = HeldCore(released, entered);
  // This environment reports itself ready, so the refusal can only come from the absent lock
  // function and table.
  Routes none(bare, std::make_shared<Manager>());
  w = GetHostCLI(none, "");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "环境尚未就绪\n");
}

}  // namespace
}  // namespace tolv::agents::terminals
