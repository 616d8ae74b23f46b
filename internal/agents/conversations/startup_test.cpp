// The start-up of conversation terminals: screen text, the dialogs and
// their answers, and the start-up task over synthetic terminal histories and
// a scripted channel.
#include "internal/agents/conversations/startup.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agents/conversations/area.h"
#include "internal/agents/conversations/test_util.h"

namespace tolv::agents::conversations {
namespace {

using namespace std::chrono_literals;
using ChannelCall = testing::ConversationTest::ChannelCall;

// Each row holds one rule of the screen text. The unterminated title keeps even its escape byte,
// because nothing marks where the command would end and dropping it could swallow real output.
TEST(StartupText, EscapesAndWhiteSpaceGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Some literals are split because a hex escape takes every hex digit after it: "\x07after" would
  // read the "a" as part of the byte. The multi-byte white space is a no-break space, an
  // ideographic space and an em space.
  const Case cases[] = {
      {"\x1b[1;32mYes,\x1b[0m I trust", "Yes,Itrust"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]8;;http://x\x1b\\link", "link"},
      {"\x1b]0;unterminated", "\x1b]0;unterminated"},
      {"a\tb\r\nc\xc2\xa0" "d\xe3\x80\x80" "e\xe2\x80\x83" "f", "abcdef"},
      {"\x1b[?25l\x1b[2K❯ No, exit", "❯No,exit"},
  };
  for (const Case& c : cases) EXPECT_EQ(CLIStartupText(c.in), c.want) << c.in;
}

// The folder name holds a space, which the screen text drops, so the dialog is recognised only if
// the workspace path is compared without its spaces too: "/home/tolv/work space" must match
// "/home/tolv/workspace".
constexpr const char* kTrustYes =
    "\x1b[2J Quick safety check: Is this a project you created or one you trust?\r\n"
    "  /home/tolv/work space\r\n \x1b[36m❯ Yes, I trust this folder\x1b[0m\r\n   No, exit\r\n";
// Here the marker stands on the refusal, so Enter alone would confirm "No, exit". This screen
// therefore needs other keys than the one above.
constexpr const char* kTrustNo =
    " Quick safety check: Is this a project you created or one you trust?\r\n"
    "  /home/tolv/work space\r\n   Yes, I trust this folder\r\n ❯ No, exit\r\n";
// As screen text the server name runs straight into the marker, as in
// "server:tolv-abc❯1.Iamusing", so no white space is left to show where the name ends.
std::string Warning(const std::string& server) {
  return " WARNING: Loading development channels\r\n Channels: server:" + server +
         "\r\n ❯ 1. I am using this for local development\r\n   2. Exit\r\n";
}

// Passes each screen through CLIStartupText first, as the two functions under test expect text
// without escapes or white space.
TEST(StartupDialog, KindsAndAnswers) {
  const std::string ws = "/home/tolv/work space";
  struct Case {
    std::string screen;
    std::string want;
    std::string keys;
  };
  // "tolv-abc-more" begins with this conversation's connection and must still not match, so a
  // prefix search is not enough. With both dialogs in the history the channel warning wins, and
  // its answer stays a bare Enter although the trust question there has its marker on "No". The
  // last row names another folder, so trust is not given.
  const Case cases[] = {
      {kTrustYes, "project", "\r"},
      {kTrustNo, "project", "\x1b[B\r"},
      {Warning("tolv-abc"), "channel", "\r"},
      {Warning("other"), "", ""},
      {Warning("tolv-abc-more"), "", ""},
      {Warning("tolv-abc") + kTrustNo, "channel", "\r"},
      {std::string(kTrustYes).replace(std::string(kTrustYes).find("work space"), 10, "elsewhere"),
       "", ""},
  };
  for (const Case& c : cases) {
    const std::string screen = CLIStartupText(c.screen);
    EXPECT_EQ(CLIStartupDialog(screen, ws, "tolv-abc"), c.want) << c.screen;
    // Keys are compared only where a dialog is expected; nothing is asserted about an answer to no
    // dialog.
    if (!c.want.empty()) EXPECT_EQ(CLIStartupAnswer(c.want, screen), c.keys) << c.screen;
  }
  // An empty workspace must match nothing. A plain search would find the empty string in any
  // screen and accept the trust question for every folder.
  EXPECT_EQ(CLIStartupDialog(CLIStartupText(kTrustYes), "", "tolv-abc"), "");
}

// ---- The task --------------------------------------------------------------------------

constexpr const char* kStartupID = "0d6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b";

// Runs the real start-up task of an Area against a terminal made of callbacks. A test sets
// history_, the limits and the channel's views, calls Start, then WaitEnd, and only afterwards
// reads what was typed without the lock, since the task is over by then.
class StartupTest : public testing::ConversationTest {
 protected:
  // The time is kept beside the keys so that a test can check how long the task waited before it
  // typed.
  struct Typed {
    std::chrono::steady_clock::time_point at;
    std::string keys;
  };

  void SetUp() override {
    ConversationTest::SetUp();
    start_ = std::chrono::steady_clock::now();
    terminal_ = std::make_shared<StartupTerminal>();
    // Returns a copy made under the lock, since the task calls this from its own thread.
    terminal_->history = [this] {
      std::lock_guard lock(mu_);
      return history_;
    };
    terminal_->enqueue = [this](const base::Context&, const std::string& keys) {
      std::lock_guard lock(mu_);
      typed_.push_back({std::chrono::steady_clock::now(), keys});
      return base::Error();
    };
    terminal_->ended = [this] { return ended_.load(); };
    // A count and not a flag, so that closing the marker twice shows up in WaitEnd.
    terminal_->finish_startup = [this] { finished_.fetch_add(1); };
  }

  // The limits are copied from the fields at this point, so a test must change deadline_ or
  // dialog_delay_ before it calls Start. Ticks of 5 ms and views every 20 ms fit many rounds into
  // the default 400 ms deadline.
  Core MakeStartupCore() {
    Core c = MakeCore();
    c.startup = {.tick = 5ms, .deadline = deadline_, .dialog_delay = dialog_delay_, .view_every = 20ms};
    // Asked only when the delegate may start; no program: it does not.
    c.codex_window = [this]() -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      // The callback is given no id, so the fixed one is stored; the length of the list tells how
      // often it was asked.
      codex_for_.push_back(kStartupID);
      return std::nullopt;
    };
    return c;
  }
  // The guest workspace and connection are those of the synthetic dialogs, so kTrustYes, kTrustNo
  // and Warning("tolv-abc") belong to this conversation and a warning for another server does not.
  void Start(const std::string& workspace) {
    Record r = NewRecord(kStartupID, workspace);
    r.terminal = true;
    r.terminal_id = "term-startup";
    r.guest_workspace = "/home/tolv/work space";
    r.connection = "tolv-abc";
    r.guest_config = "cfg";
    Put(r);
    area_ = std::make_unique<Area>(MakeStartupCore());
    // Taken again just before the task begins, so that building the record and the Area does not
    // count towards the measured delays.
    start_ = std::chrono::steady_clock::now();
    ASSERT_FALSE(area_->PrepareCLIConnection(terminal_, kStartupID));
  }
  // The view the channel answers, by the time since the start.
  void Views(std::function<json::Value(std::chrono::milliseconds)> view) {
    // The view function is captured by value because the reply outlives this call. Any action
    // other than "view", the resume request included, is answered with a plain ok.
    channel_reply_ = [this, view](const base::Context&, const ChannelCall& c) {
      json::Value reply = json::Value{{"ok", true}};
      if (c.action == "view") {
        reply = view(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start_));
      }
      return ChannelAttempt{0, json::Write(reply).value(), {}, false};
    };
  }
  // Meaningful only after WaitEnd, which sets end_.
  std::chrono::milliseconds Lived() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end_ - start_);
  }
  // Checks what must hold however the task ended: the start-up marker was closed exactly once and
  // no activity is still counted.
  void WaitEnd() {
    area_->WaitTurns();
    end_ = std::chrono::steady_clock::now();
    EXPECT_EQ(finished_.load(), 1);
    EXPECT_EQ(activities_.load(), 0);
  }

  std::shared_ptr<StartupTerminal> terminal_;
  // The history and the two lists below are shared with the task's thread and guarded by mu_ while
  // it runs; the flags further down are atomic because their callbacks take no lock.
  std::string history_;
  std::vector<Typed> typed_;
  std::vector<std::string> codex_for_;
  std::atomic<bool> ended_{false};
  std::atomic<int> finished_{0};
  std::chrono::steady_clock::time_point start_, end_;
  // The start-up's limits. A test that shows the task ending before one of
  // them sets it long, so that a busy machine cannot reach it.
  std::chrono::milliseconds deadline_ = 400ms;
  // Shorter than the default deadline, so a dialog can be answered before the task gives up: 150
  // ms against 400 ms.
  std::chrono::milliseconds dialog_delay_ = 150ms;
};

// The channel turns ready only once something was typed, so a resume request proves that the
// answer came first. The history never changes and goes on showing the dialog, yet one answer is
// expected.
TEST_F(StartupTest, ATrustDialogIsAnsweredOnceAfterItsDelayThenTheChannelResumes) {
  history_ = kTrustNo;
  Views([this](std::chrono::milliseconds) {
    std::lock_guard lock(mu_);
    return typed_.empty() ? json::Value::object() : json::Value{{"channel_ready", true}};
  });
  Start(folders_[0]);
  WaitEnd();
  ASSERT_EQ(typed_.size(), 1u);
  EXPECT_EQ(typed_[0].keys, "\x1b[B\r");
  EXPECT_GE(typed_[0].at - start_, 150ms);
  std::vector<ChannelCall> resumes = Calls("rpc");
  ASSERT_EQ(resumes.size(), 1u);
  const json::Value& q = resumes[0].request;
  EXPECT_EQ(q["action"], "resume");
  // The resume request names the session by the record's cli_id, not by the record's own id.
  EXPECT_EQ(q["cli_id"], "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(q["connection"], "tolv-abc");
  EXPECT_EQ(q["resume_text"], std::string(ResumeText()));
  EXPECT_EQ(q["account_resume_text"], std::string(AccountResumeText()));
  std::vector<ChannelCall> views = Calls("view");
  ASSERT_FALSE(views.empty());
  // Compares the whole request, so an extra or missing field fails as well.
  EXPECT_EQ(views[0].request, (json::Value{{"cli_id", "11111111-2222-4333-8444-555555555555"},
                                          {"config", "cfg"},
                                          {"connection", "tolv-abc"}}));
  EXPECT_EQ(codex_for_, std::vector<std::string>{kStartupID});
}

// The channel never reports ready and the warning names another connection, so only the deadline
// can end the task. Neither a resume request nor the delegate may follow from it.
TEST_F(StartupTest, AWarningForAnotherServerIsLeftAndTheDeadlineEnds) {
  history_ = Warning("someone-else");
  Views([](std::chrono::milliseconds) { return json::Value::object(); });
  Start(folders_[0]);
  WaitEnd();
  EXPECT_TRUE(typed_.empty());
  EXPECT_TRUE(Calls("rpc").empty());
  EXPECT_GE(Lived(), 400ms);
  EXPECT_TRUE(codex_for_.empty());
}

TEST_F(StartupTest, CanSendAtOnceResumesWithoutTyping) {
  history_ = kTrustYes;
  // With both limits at a minute, an end before that can only come from the channel's answer.
  deadline_ = dialog_delay_ = 60s;
  Views([](std::chrono::milliseconds) { return json::Value{{"can_send", true}}; });
  Start(folders_[0]);
  WaitEnd();
  EXPECT_TRUE(typed_.empty());
  EXPECT_EQ(Calls("rpc").size(), 1u);
  EXPECT_LT(Lived(), dialog_delay_);
}

// The resume request goes out as for an ordinary folder, but a folder under the client projects
// must not start the delegate.
TEST_F(StartupTest, AClientFolderResumesWithoutTheDelegate) {
  folders_.push_back("/run/client-projects/0123");
  Views([](std::chrono::milliseconds) { return json::Value{{"channel_ready", true}}; });
  Start("/run/client-projects/0123");
  WaitEnd();
  EXPECT_EQ(Calls("rpc").size(), 1u);
  EXPECT_TRUE(codex_for_.empty());
}

TEST_F(StartupTest, APauseHoldsTheDeadlineAndLeavesAFullOneAfterIt) {
  history_ = kTrustYes;
  // A pause has to stop both clocks. If the deadline ran on, the task would end at 400 ms, in the
  // middle of the 700 ms pause.
  Views([](std::chrono::milliseconds t) {
    return t < 700ms ? json::Value{{"paused", true}} : json::Value::object();
  });
  Start(folders_[0]);
  WaitEnd();
  // Paused for 700 ms, then the 400 ms deadline once more.
  EXPECT_GE(Lived(), 1100ms);
  // A loose upper bound that only shows the task does end after the pause.
  EXPECT_LT(Lived(), 5000ms);
  // The trust dialog was answered only after the pause.
  ASSERT_EQ(typed_.size(), 1u);
  // The dialog's delay also starts afresh: counted from the beginning, its 150 ms would be long
  // over and the keys would go out at about 700 ms.
  EXPECT_GE(typed_[0].at - start_, 700ms + 150ms);
  // The terminal was paused with the conversation, once, and let go once.
  EXPECT_EQ(pauses_, (std::vector<std::pair<std::string, bool>>{{"term-startup", true},
                                                                  {"term-startup", false}}));
}

// Runs the task twice, each time with a deadline of a minute, so that ending earlier proves the
// condition was noticed. An active conversation needs no resume request, so none may be sent.
TEST_F(StartupTest, AnActiveConversationOrAnEndedTerminalEndsTheTask) {
  deadline_ = 60s;
  Views([](std::chrono::milliseconds) { return json::Value{{"active", true}}; });
  Start(folders_[0]);
  WaitEnd();
  EXPECT_LT(Lived(), deadline_);
  EXPECT_TRUE(Calls("rpc").empty());

  // WaitEnd expects exactly one close, so the count of the first run must be cleared before the
  // second.
  finished_ = 0;
  channel_calls_.clear();
  Views([](std::chrono::milliseconds) { return json::Value::object(); });
  Start(folders_[0]);
  // Set after the task was started; the views say nothing, so only this flag can end it before the
  // deadline.
  ended_ = true;
  WaitEnd();
  EXPECT_LT(Lived(), deadline_);
}

// ---- Discovery ------------------------------------------------------------------------

TEST_F(StartupTest, DiscoveriesWithinTheMemoAskTheGuestOnce) {
  // A clock that moves only when the test moves it, so the memo's age does not depend on the
  // machine's speed.
  auto now = std::make_shared<std::chrono::system_clock::time_point>(
      std::chrono::system_clock::time_point{} + 1000h);
  std::atomic<uint64_t> exits{0};
  Core c = MakeCore();
  c.now = [now] { return *now; };
  // The first number stays fixed and the second rises when a terminal ends; a change in either
  // half makes a different pair.
  c.discovery_generation = [&exits] { return std::pair<uint64_t, uint64_t>{7, exits.load()}; };
  c.guest_accounts = [] { return std::vector<std::string>{"acct-a"}; };
  area_ = std::make_unique<Area>(std::move(c));
  Put(NewRecord(kStartupID, folders_[0]));
  bool fail = false;
  channel_reply_ = [&](const base::Context&, const ChannelCall&) {
    if (fail) return ChannelAttempt{1, "", {}, false};
    return ChannelAttempt{
        0, R"({"running":["11111111-2222-4333-8444-555555555555","../x"],"desktop":[]})", {},
        false};
  };
  auto discover = [&](bool cached) {
    return area_->DiscoverConversations(base::Context::Background(), folders_, cached);
  };
  // The second call comes at the same instant and must be served from the memo, leaving one
  // request.
  ASSERT_FALSE(discover(true));
  ASSERT_FALSE(discover(true));
  ASSERT_EQ(Calls("discover").size(), 1u);
  EXPECT_EQ(Calls("discover")[0].request,
            (json::Value{{"accounts", {"acct-a"}}, {"workspaces", folders_}}));
  {
    std::lock_guard lock(area_->store().mu);
    // The guest names sessions, while the store keeps record ids: the first entry is translated to
    // its record, and "../x" belongs to none and is dropped.
    EXPECT_EQ(area_->store().running, std::set<std::string>{kStartupID});
  }
  struct Step {
    const char* what;
    std::function<void()> change;
    bool cached;
  };
  // Each step changes one thing that must cause a new request. The second changes nothing and asks
  // for a fresh discovery instead.
  const Step steps[] = {
      {"after 4 s", [&] { *now += 4001ms; }, true},
      {"a fresh one", [] {}, false},
      {"a terminal ended", [&] { exits.fetch_add(1); }, true},
      {"invalidated", [&] { area_->InvalidateConversationDiscovery(); }, true},
  };
  size_t asked = 1;
  for (const Step& step : steps) {
    // This call must not reach the guest, which shows that the discovery before it, a fresh one
    // included, renewed the memo. Over the four steps the count goes from 1 to 5.
    ASSERT_FALSE(discover(true)) << step.what;  // the memo of the last one holds
    EXPECT_EQ(Calls("discover").size(), asked) << step.what;
    step.change();
    ASSERT_FALSE(discover(step.cached)) << step.what;
    EXPECT_EQ(Calls("discover").size(), ++asked) << step.what;
    EXPECT_EQ(Calls("discover").back().request.contains("fresh"), !step.cached) << step.what;
  }
  // A failed discovery leaves no memo.
  fail = true;
  *now += 10s;
  EXPECT_TRUE(discover(true));
  fail = false;
  ASSERT_FALSE(discover(true));
  // Both the failed call and the one after it reached the guest, 5 + 2 = 7, though the clock stood
  // still between them.
  EXPECT_EQ(Calls("discover").size(), asked + 2);
}

// ---- Project removal ------------------------------------------------------------------

TEST_F(StartupTest, ProjectRemovalAsksTheGuestAfreshWhichConversationsRun) {
  // The guest names the sessions that run: the first record's current one
  // and an earlier execution's of the third; the second's does not run.
  Record first = NewRecord(kStartupID, folders_[0]);
  Record second = NewRecord("2b7e1f00-1111-4222-8333-444455556666", folders_[1]);
  // The second and third records get session ids of their own, so that the guest's list can tell
  // the three apart.
  second.cli_id = "22222222-2222-4333-8444-555555555555";
  Record third = NewRecord("3c7e1f00-1111-4222-8333-444455556666", folders_[2]);
  third.cli_id = "33333333-2222-4333-8444-555555555555";
  third.executions = {{"44444444-2222-4333-8444-555555555555", {}, ""}};
  for (const Record& r : {first, second, third}) Put(r);
  bool fail = false;
  channel_reply_ = [&](const base::Context&, const ChannelCall&) {
    if (fail) return ChannelAttempt{255, "", {}, true};
    return ChannelAttempt{0,
                          R"({"running":["11111111-2222-4333-8444-555555555555",)"
                          R"("44444444-2222-4333-8444-555555555555",)"
                          // a record id is no session of the guest
                          R"("2b7e1f00-1111-4222-8333-444455556666"]})",
                          {}, false};
  };
  // Before any discovery nothing is known to run.
  EXPECT_FALSE(area().ConversationRunsIn({folders_[0]}, true));
  // The second round follows at once, when a memo would still be valid, and must ask the guest
  // again.
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(area().RefreshRunningConversations(base::Context::Background(), folders_));
    ASSERT_EQ(Calls("discover").size(), static_cast<size_t>(round + 1)) << "never from the memo";
    EXPECT_EQ(Calls("discover").back().request["fresh"], true);
    EXPECT_EQ(Calls("discover").back().request["workspaces"], json::Value(folders_));
  }
  struct Case {
    std::vector<std::string> folders;
    bool with_discovery;
    bool runs;
  };
  // The third folder counts as running through its earlier execution although its current session
  // is not listed. The second does not, because the guest's list holds its record id and not its
  // session id.
  const Case cases[] = {
      {{folders_[0]}, true, true},
      {{folders_[1]}, true, false},
      {{folders_[2]}, true, true},
      {{folders_[0]}, false, false},  // the guest's flags count only with the check on
  };
  for (const Case& c : cases)
    EXPECT_EQ(area().ConversationRunsIn(c.folders, c.with_discovery), c.runs) << c.folders[0];

  fail = true;
  base::Error err = area().RefreshRunningConversations(base::Context::Background(), folders_);
  // A channel failure must come back as an error with this fixed text, so a removal is not decided
  // on old answers.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "电脑暂时无法连接运行环境，聊天记录已保留。");
  // Locked: the guest cannot be asked at all.
  fail = false;
  // The channel would answer again here, so the error can only come from the locked account.
  LockAccount();
  EXPECT_TRUE(area().RefreshRunningConversations(base::Context::Background(), folders_));
}

}  // namespace
}  // namespace tolv::agents::conversations
