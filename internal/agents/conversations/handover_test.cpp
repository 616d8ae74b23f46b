// The hand-over of a terminal conversation to another Claude account: its
// phases and their failures, cancel, the conversation view that finishes
// it, the route and the monitor, over a scripted service, a guest channel
// that answers the hand-over's actions and scripted Claude accounts.
#include "internal/agents/conversations/handover.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/agents/conversations/test_util.h"
#include "internal/foundation/web/http.h"

namespace tolv::agents::conversations {
namespace {

using namespace std::chrono_literals;
using testing::ConversationTest;

constexpr const char* kSwitchConv = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
constexpr const char* kSourceCli = "aaaaaaaa-1111-4222-8333-444444444444";
constexpr const char* kTargetCli = "bbbbbbbb-1111-4222-8333-444444444444";
constexpr const char* kSwitchRequest = "cccccccc-1111-4222-9333-444444444444";
constexpr const char* kOtherSwitchRequest = "dddddddd-1111-4222-a333-444444444444";
constexpr const char* kSwitchTranscript = "/home/user/.local/share/handover/history.jsonl";

// The request has exactly these members (in any order).
void ExpectMembers(const json::Value& request,
                   const std::vector<std::pair<std::string, json::Value>>& members) {
  ASSERT_TRUE(request.is_object()) << request.dump();
  EXPECT_EQ(request.size(), members.size()) << request.dump();
  for (const auto& [key, value] : members) {
    ASSERT_TRUE(request.contains(key)) << key << " in " << request.dump();
    EXPECT_EQ(request.at(key), value) << key;
  }
}

SwitchTarget AccountNamed(char c, const std::string& label) {
  return {std::string(24, c), label, std::string(24, c), std::string(64, c)};
}

class HandoverTest : public ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    source_ = AccountNamed('a', "源账号");
    target_ = AccountNamed('b', "目标账号");
    other_ = AccountNamed('c', "备用账号");
    Reset();
    channel_reply_ = [this](const base::Context&, const ChannelCall& call) {
      std::lock_guard lock(hmu_);
      if (failing_.contains(call.action)) return ChannelAttempt{1, "", {}, false};
      auto it = replies_.find(call.action);
      json::Value reply = it != replies_.end() ? it->second : json::Value::object();
      auto text = json::Write(reply);
      return ChannelAttempt{0, text ? *text : "{}", {}, false};
    };
  }
  void TearDown() override {
    handover_.reset();
    shared_area_.reset();
    ConversationTest::TearDown();
  }

  // The default state: the source account exhausted, two candidates, every
  // login as the registry knows it, a guest that agrees to everything.
  void Reset() {
    std::lock_guard lock(hmu_);
    reg_ = HandoverRegistry{};
    reg_.found = true;
    reg_.label = "源账号（新名字）";
    reg_.exhausted = true;
    reg_.default_policy = "ask";
    reg_.candidates = {target_, other_};
    logins_ = {{target_.guest_id, target_.subject}, {other_.guest_id, other_.subject}};
    code_logins_ = {{source_.guest_id, source_.subject}, {target_.guest_id, target_.subject}};
    login_script_.clear();
    replies_ = {{"active", {{"paused", false}, {"running", false}}},
                {"account-switch", {{"transcript", kSwitchTranscript}}},
                {"account-switch-cancel", {{"ok", true}}},
                {"view", json::Value::object()}};
    failing_.clear();
    ready_ = true;
    uuids_ = 0;
  }

  Record Conversation() {
    Record r = NewRecord(kSwitchConv, folders_[0]);
    r.cli_id = kSourceCli;
    r.terminal = true;
    r.launcher = "claude";
    r.account = {source_.id, source_.guest_id, source_.subject};
    r.account_label = "源账号";
    r.guest_config = "/home/user/.claude";
    r.guest_workspace = folders_[0];
    r.connection = "conn-source";
    r.terminal_id = "term-0";
    r.terminal_running = true;
    r.account_failure = "rate_limit";
    return r;
  }
  // A conversation whose policy allows automatic hand-overs, stored, with
  // the target as the pick and a source account that still has headroom,
  // so that every automatic request is refused.
  Record PutAllowedConversation() {
    Record r = Conversation();
    r.switch_policy = "allow";
    PutConversation(r);
    std::lock_guard lock(hmu_);
    pick_ = target_.id;
    reg_.exhausted = false;
    return r;
  }
  void PutConversation(const Record& r) {
    Put(r);
    std::lock_guard lock(mu_);
    terminals_ = {
        json::Value{{"id", "term-0"}, {"title", "Claude"}, {"cli_session_id", kSwitchConv}}};
  }

  HandoverCore MakeHandoverCore() {
    HandoverCore c;
    c.ready = [this] {
      std::lock_guard lock(hmu_);
      return ready_;
    };
    c.load = [this](const AccountSelection& a) -> base::Result<HandoverRegistry> {
      std::lock_guard lock(hmu_);
      loaded_for_ = a;
      if (!load_error_.empty()) return base::Fail(load_error_);
      return reg_;
    };
    c.probe_login = [this](const base::Context&,
                           const std::string& profile) -> base::Result<std::string> {
      std::lock_guard lock(hmu_);
      ++login_probes_;
      if (!login_script_.empty()) {
        std::string next = login_script_.front();
        login_script_.erase(login_script_.begin());
        return next;
      }
      auto it = logins_.find(profile);
      if (it == logins_.end()) return base::Fail(std::string("读取账号状态超时"));
      return it->second;
    };
    c.probe_code_login = [this](const base::Context&, const std::string& profile,
                                const std::string& account) -> base::Result<std::string> {
      std::lock_guard lock(hmu_);
      code_probes_.push_back(profile + "/" + account);
      auto it = code_logins_.find(profile);
      if (it == code_logins_.end()) return base::Fail(std::string("读取账号状态超时"));
      return it->second;
    };
    c.pick = [this](const std::vector<std::string>& ids) {
      std::lock_guard lock(hmu_);
      picked_from_ = ids;
      return pick_;
    };
    c.refresh_usage = [this](const base::Context&, const std::string& id) {
      std::lock_guard lock(hmu_);
      refreshed_.push_back(id);
    };
    c.with_epoch = [](const base::Context& parent, const base::Context&) { return parent; };
    c.new_uuid = [this] {
      std::lock_guard lock(hmu_);
      return ++uuids_ == 1 ? std::string(kTargetCli)
                           : "eeeeeeee-0000-4000-8000-00000000000" + std::to_string(uuids_ % 10);
    };
    c.now = [this] {
      std::lock_guard lock(hmu_);
      return now_;
    };
    c.monitor_tick = 10s;
    c.refresh_every = 60s;
    c.monitor_poll = 5ms;
    return c;
  }

  Handover& handover() {
    if (!handover_) {
      shared_area_ = std::make_shared<Area>(MakeCore());
      handover_ = std::make_unique<Handover>(shared_area_, MakeHandoverCore());
    }
    return *handover_;
  }

  SwitchInput Request(const std::string& id = kSwitchRequest) {
    SwitchInput in;
    in.action = "switch";
    in.target = target_.id;
    in.request_id = id;
    in.source_id = kSourceCli;
    in.confirm = true;
    return in;
  }
  base::Error Switch(const SwitchInput& in, bool automatic = false) {
    return handover().Switch(base::Context::Background(), kSwitchConv, automatic, in);
  }
  Record Stored() {
    std::lock_guard lock(shared_area_->store().mu);
    auto r = shared_area_->store().RecordLocked(kSwitchConv);
    return r ? **r : Record{};
  }
  void SetReply(const std::string& action, json::Value v) {
    std::lock_guard lock(hmu_);
    replies_[action] = std::move(v);
  }

  SwitchTarget source_, target_, other_;
  std::mutex hmu_;  // guards the members below
  HandoverRegistry reg_;
  std::string load_error_;
  AccountSelection loaded_for_;
  std::map<std::string, std::string> logins_;
  std::map<std::string, std::string> code_logins_;
  std::vector<std::string> login_script_;
  std::vector<std::string> code_probes_;
  int login_probes_ = 0;
  std::map<std::string, json::Value> replies_;
  std::set<std::string> failing_;
  bool ready_ = true;
  int uuids_ = 0;
  std::string pick_;
  std::vector<std::string> picked_from_;
  std::vector<std::string> refreshed_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  std::shared_ptr<Area> shared_area_;
  std::unique_ptr<Handover> handover_;
};

// ---- The phases ---------------------------------------------------------------------------

TEST_F(HandoverTest, SwitchRunsThePhasesAndTheViewCompletesIt) {
  PutConversation(Conversation());
  SwitchInput in = Request();
  in.continue_task = true;
  ASSERT_FALSE(Switch(in));

  Record r = Stored();
  ASSERT_TRUE(r.account_switch);
  const AccountSwitch& s = *r.account_switch;
  EXPECT_EQ(s.id, kSwitchRequest);
  EXPECT_EQ(s.phase, "starting");
  EXPECT_EQ(s.source, (Execution{kSourceCli,
                                 {source_.id, source_.guest_id, source_.subject},
                                 "/home/user/.claude"}));
  EXPECT_EQ(s.target, (AccountSelection{target_.id, target_.guest_id, target_.subject}));
  EXPECT_EQ(s.target_cli_id, kTargetCli);
  EXPECT_EQ(s.target_label, "目标账号");
  EXPECT_EQ(s.connection, "conn-source");
  EXPECT_TRUE(s.continue_task);
  EXPECT_TRUE(s.error.empty());
  // The record is rebound to the target.
  ASSERT_FALSE(r.executions.empty());
  EXPECT_EQ(r.executions.back(), s.source);
  EXPECT_EQ(r.cli_id, kTargetCli);
  EXPECT_EQ(r.account, s.target);
  EXPECT_EQ(r.account_label, "目标账号");
  EXPECT_EQ(r.launcher, "claude");
  EXPECT_TRUE(r.guest_config.empty());
  EXPECT_TRUE(r.account_failure.empty());
  EXPECT_EQ(r.resume_transcript, kSwitchTranscript);
  // The new terminal starts the target session on the hand-over's
  // connection; the source's terminal went.
  EXPECT_EQ(r.terminal_id, "term-1");
  EXPECT_EQ(r.connection, kSwitchRequest);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(removed_, (std::vector<std::string>{"term-0"}));
    ASSERT_EQ(opened_args_.size(), 1u);
    const std::vector<std::string>& args = opened_args_[0];
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
              (std::vector<std::string>{"--session-id", kTargetCli}));
    // Its channel server is the hand-over's connection, resuming for
    // another account.
    EXPECT_NE(std::find(args.begin(), args.end(), std::string("server:") + kSwitchRequest),
              args.end());
    EXPECT_NE(args[1].find(R"(\"account_resume\":true)"), std::string::npos) << args[1];
  }
  // The guest was asked in this order, with these members.
  std::vector<ChannelCall> active = Calls("active");
  ASSERT_EQ(active.size(), 2u);
  ExpectMembers(active[0].request, {{"cli_id", kSourceCli}, {"config", "/home/user/.claude"}});
  ExpectMembers(active[1].request,
                {{"cli_id", kTargetCli}, {"config", ""}, {"account", target_.guest_id}});
  std::vector<ChannelCall> freeze = Calls("account-switch");
  ASSERT_EQ(freeze.size(), 1u);
  ExpectMembers(freeze[0].request, {{"cli_id", kSourceCli},
                                    {"config", "/home/user/.claude"},
                                    {"connection", "conn-source"},
                                    {"workspace", folders_[0]},
                                    {"target_cli_id", kTargetCli},
                                    {"switch_id", kSwitchRequest}});
  {
    std::lock_guard lock(hmu_);
    // The source's Code login before, the target's before its terminal.
    EXPECT_EQ(code_probes_, (std::vector<std::string>{source_.guest_id + "/" + source_.id,
                                                      target_.guest_id + "/" + target_.id}));
  }

  // The view of the target session's ready channel completes it; native
  // history needs the frozen copy no more.
  SetReply("view", {{"cli_id", kTargetCli}, {"channel_ready", true}, {"native_history", true}});
  View view;
  ASSERT_FALSE(
      handover().ReadTerminalConversation(base::Context::Background(), kSwitchConv, &view));
  r = Stored();
  EXPECT_EQ(r.account_switch->phase, "completed");
  EXPECT_TRUE(r.resume_transcript.empty());
  ASSERT_TRUE(view.account_switch);
  EXPECT_EQ(view.account_switch->phase, "completed");
  EXPECT_EQ(view.account_switch->target_label, "目标账号");

  // A repeat of the completed request does nothing more. (The fake
  // terminal has ended: its end is stored first.)
  for (int i = 0; i < 500 && Stored().terminal_running; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(Stored().terminal_running);
  const uint64_t revision = Stored().revision;
  const size_t calls = channel_calls_.size();
  ASSERT_FALSE(Switch(in));
  EXPECT_EQ(Stored().revision, revision);
  EXPECT_EQ(channel_calls_.size(), calls);

  // After it, a new id starts a new hand-over from the target session.
  in = Request(kOtherSwitchRequest);
  in.source_id = kTargetCli;
  in.target = other_.id;
  {
    std::lock_guard lock(hmu_);
    code_logins_[target_.guest_id] = target_.subject;
    code_logins_[other_.guest_id] = other_.subject;
  }
  SetReply("active", {{"running", false}});
  r = Stored();
  r.guest_config = "/home/user/.claude-b";
  Put(r);
  base::Error second = Switch(in);
  ASSERT_FALSE(second) << second.message();
  r = Stored();
  EXPECT_EQ(r.account_switch->id, kOtherSwitchRequest);
  EXPECT_EQ(r.account.ID, other_.id);
  ASSERT_EQ(r.executions.size(), 2u);
  EXPECT_EQ(r.executions[1].cli_id, kTargetCli);
}

TEST_F(HandoverTest, RefusalsBeforeTheHandOverBeginStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(Record&, SwitchInput&)> setup;
    std::string text;
    bool automatic = false;
  };
  const std::vector<Case> cases = {
      {"busy", [this](Record&, SwitchInput&) { op_.lock(); }, "环境正在执行其他操作"},
      {"locked", [this](Record&, SwitchInput&) { LockAccount(); }, "Tolv 已锁定，请重新解锁后操作"},
      {"not ready",
       [this](Record&, SwitchInput&) {
         std::lock_guard lock(hmu_);
         ready_ = false;
       },
       "环境尚未就绪或正在重启"},
      {"another terminal command",
       [this](Record&, SwitchInput&) {
         std::lock_guard lock(mu_);
         claude_command_ = "ccs work";
       },
       "环境尚未就绪或正在重启"},
      {"archived", [](Record& r, SwitchInput&) { r.archived = true; }, "此会话不能进行账号接续"},
      {"not a terminal conversation", [](Record& r, SwitchInput&) { r.terminal = false; },
       "此会话不能进行账号接续"},
      {"no account", [](Record& r, SwitchInput&) { r.account = {}; }, "此会话不能进行账号接续"},
      {"another launcher", [](Record& r, SwitchInput&) { r.launcher = "ccs"; },
       "此会话不能进行账号接续"},
      {"no launcher and never opened",
       [](Record& r, SwitchInput&) {
         r.launcher.clear();
         r.guest_config.clear();
       },
       "此会话不能进行账号接续"},
      {"another session", [](Record&, SwitchInput& in) { in.source_id = kTargetCli; },
       "会话账号已变化，请刷新后确认"},
      {"not a candidate", [this](Record&, SwitchInput& in) { in.target = source_.id; },
       "目标账号不可用，请将允许接续的账号设置为同一分组并检查额度"},
      {"target login of another identity",
       [this](Record&, SwitchInput&) {
         std::lock_guard lock(hmu_);
         logins_[target_.guest_id] = other_.subject;
       },
       "无法确认目标账号登录，请先检查账号状态"},
      {"target login unreadable",
       [this](Record&, SwitchInput&) {
         std::lock_guard lock(hmu_);
         logins_.clear();
       },
       "无法确认目标账号登录，请先检查账号状态"},
      {"source Code login changed",
       [this](Record&, SwitchInput&) {
         std::lock_guard lock(hmu_);
         code_logins_[source_.guest_id] = other_.subject;
       },
       "原账号身份已改变，请先检查原会话登录"},
      {"source paused",
       [this](Record&, SwitchInput&) {
         SetReply("active", {{"paused", true}});
       },
       "Claude 已暂停，原会话仍占用此账号，请先继续对话"},
      {"channel failure",
       [this](Record&, SwitchInput&) {
         std::lock_guard lock(hmu_);
         failing_.insert("active");
       },
       "电脑未能读取会话状态，聊天记录已保留。"},
      {"automatic under ask", [](Record& r, SwitchInput&) { r.switch_policy = "ask"; },
       "当前会话需要手动确认切换", true},
      {"automatic under the registry's ask", [](Record&, SwitchInput&) {},
       "当前会话需要手动确认切换", true},
      {"automatic without the rate limit",
       [](Record& r, SwitchInput&) {
         r.switch_policy = "allow";
         r.account_failure = "auth";
       },
       "当前会话需要手动确认切换", true},
      {"automatic with the account gone",
       [this](Record& r, SwitchInput&) {
         r.switch_policy = "allow";
         std::lock_guard lock(hmu_);
         reg_.found = false;
       },
       "当前会话需要手动确认切换", true},
      {"automatic with headroom left",
       [this](Record& r, SwitchInput&) {
         r.switch_policy = "allow";
         std::lock_guard lock(hmu_);
         reg_.exhausted = false;
       },
       "尚未确认订阅额度耗尽，保留原账号", true},
  };
  for (const Case& c : cases) {
    Reset();
    Unlock();
    {
      std::lock_guard lock(mu_);
      claude_command_ = "claude";
    }
    Record r = Conversation();
    SwitchInput in = Request();
    c.setup(r, in);
    PutConversation(r);
    const std::string before = platform::testing::ReadFile(RecordPath(kSwitchConv));
    base::Error err = Switch(in, c.automatic);
    if (c.name == std::string("busy")) op_.unlock();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.text) << c.name;
    EXPECT_EQ(platform::testing::ReadFile(RecordPath(kSwitchConv)), before) << c.name;
    EXPECT_TRUE(Calls("account-switch").empty()) << c.name;
  }

  // With the policy "allow" from the registry an automatic request passes.
  Reset();
  Record r = Conversation();
  r.switch_policy = "allow";
  PutConversation(r);
  ASSERT_FALSE(Switch(Request(), true));
  EXPECT_EQ(Stored().account_switch->phase, "starting");
}

TEST_F(HandoverTest, FailedStepsKeepTheirPhaseAndText) {
  struct Case {
    const char* name;
    std::function<void(Record&)> setup;
    std::string text;
    std::string phase;
  };
  const std::vector<Case> cases = {
      {"guest refusal",
       [this](Record&) {
         SetReply("account-switch", {{"error", "Claude 正在处理任务，请等待空闲后再接续"}});
       },
       "Claude 正在处理任务，请等待空闲后再接续", "preparing"},
      {"relative transcript",
       [this](Record&) {
         SetReply("account-switch", {{"transcript", "history.jsonl"}});
       },
       "原会话历史未确认，未启动目标账号", "preparing"},
      {"no transcript", [this](Record&) { SetReply("account-switch", json::Value::object()); },
       "原会话历史未确认，未启动目标账号", "preparing"},
      {"channel failure",
       [this](Record&) {
         std::lock_guard lock(hmu_);
         failing_.insert("account-switch");
       },
       "电脑未能读取会话状态，聊天记录已保留。", "preparing"},
      {"no source configuration", [](Record& r) { r.guest_config.clear(); },
       "原会话历史位置未就绪，请刷新会话列表后重试", "preparing"},
      {"target login changed while preparing",
       [this](Record&) {
         std::lock_guard lock(hmu_);
         login_script_ = {target_.subject, other_.subject};
       },
       "目标账号登录已变化，请取消交接后检查账号", "preparing"},
      {"target Code login of another identity",
       [this](Record&) {
         std::lock_guard lock(hmu_);
         code_logins_[target_.guest_id] = other_.subject;
       },
       "目标账号身份无法确认，保留待恢复历史", "prepared"},
      {"terminal start failed",
       [this](Record&) {
         std::lock_guard lock(mu_);
         open_error_ = "环境尚未就绪";
       },
       "环境尚未就绪", "prepared"},
  };
  for (const Case& c : cases) {
    Reset();
    {
      std::lock_guard lock(mu_);
      open_error_.clear();
    }
    Record r = Conversation();
    c.setup(r);
    PutConversation(r);
    base::Error err = Switch(Request());
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.text) << c.name;
    Record stored = Stored();
    ASSERT_TRUE(stored.account_switch) << c.name;
    EXPECT_EQ(stored.account_switch->phase, c.phase) << c.name;
    EXPECT_EQ(stored.account_switch->error, c.text) << c.name;
    // A new terminal for the conversation waits while it is "preparing".
    if (c.phase == "preparing") {
      auto opened = shared_area_->OpenInTerminal(base::Context::Background(), kSwitchConv);
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().message(), "账号交接尚未完成，请先重试或取消交接");
    }
    EXPECT_FALSE(
        json::Parse(platform::testing::ReadFile(RecordPath(kSwitchConv)))->at("switch").is_null());
    std::filesystem::remove(RecordPath(kSwitchConv));
    handover_.reset();
    shared_area_.reset();
  }
}

TEST_F(HandoverTest, RetriesResumeAtTheStoredPhase) {
  // Stopped at "preparing": the target left the candidates meanwhile.
  PutConversation(Conversation());
  SetReply("account-switch", {{"transcript", "relative"}});
  ASSERT_TRUE(Switch(Request()));
  {
    std::lock_guard lock(hmu_);
    reg_.candidates = {other_};
  }
  SetReply("account-switch", {{"transcript", kSwitchTranscript}});
  base::Error err = Switch(Request());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "目标账号或接续分组已变化，请取消本次交接后重新选择");
  {
    std::lock_guard lock(hmu_);
    SwitchTarget changed = target_;
    changed.subject = std::string(64, 'f');
    reg_.candidates = {changed, other_};
  }
  EXPECT_EQ(Switch(Request()).message(), "目标账号或接续分组已变化，请取消本次交接后重新选择");

  // Another request id waits for this one.
  SwitchInput other = Request(kOtherSwitchRequest);
  EXPECT_EQ(Switch(other).message(), "已有账号交接待恢复，请重试原操作");

  // Stopped at "prepared": the record already names the target session,
  // and the retry with the source id it began with is accepted.
  {
    std::lock_guard lock(hmu_);
    reg_.candidates = {target_, other_};
    code_logins_[target_.guest_id] = "";
  }
  err = Switch(Request());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "目标账号身份无法确认，保留待恢复历史");
  Record r = Stored();
  EXPECT_EQ(r.account_switch->phase, "prepared");
  EXPECT_EQ(r.cli_id, kTargetCli);
  EXPECT_EQ(Calls("account-switch").size(), 2u);
  {
    std::lock_guard lock(hmu_);
    code_logins_[target_.guest_id] = target_.subject;
  }
  ASSERT_FALSE(Switch(Request()));
  r = Stored();
  EXPECT_EQ(r.account_switch->phase, "starting");
  // The history was frozen once more only before "prepared".
  EXPECT_EQ(Calls("account-switch").size(), 2u);
  // executions holds the source once.
  EXPECT_EQ(r.executions.size(), 1u);
}

TEST_F(HandoverTest, RunningTargetStartsNoSecondTerminal) {
  PutConversation(Conversation());
  {
    std::lock_guard lock(hmu_);
    code_logins_[target_.guest_id] = "";  // would fail the terminal's step
  }
  ASSERT_TRUE(Switch(Request()));
  SetReply("active", {{"running", true}});
  ASSERT_FALSE(Switch(Request()));
  EXPECT_EQ(Stored().account_switch->phase, "starting");
  std::lock_guard lock(mu_);
  EXPECT_TRUE(opened_args_.empty());
}

TEST_F(HandoverTest, CancelOnlyWhilePreparing) {
  // Without a hand-over there is nothing to cancel.
  PutConversation(Conversation());
  ASSERT_FALSE(handover().Cancel(base::Context::Background(), kSwitchConv, kSwitchRequest));
  EXPECT_TRUE(Calls("account-switch-cancel").empty());

  SetReply("account-switch", {{"error", "原会话仍在运行"}});
  ASSERT_TRUE(Switch(Request()));
  // Another id is refused.
  EXPECT_EQ(
      handover().Cancel(base::Context::Background(), kSwitchConv, kOtherSwitchRequest).message(),
      "目标账号已接管历史，请在当前会话继续");
  // A guest that refuses keeps the hand-over.
  SetReply("account-switch-cancel", {{"ok", false}, {"error", "原会话交接已变化"}});
  EXPECT_EQ(handover().Cancel(base::Context::Background(), kSwitchConv, kSwitchRequest).message(),
            "原会话交接已变化");
  EXPECT_TRUE(Stored().account_switch);
  SetReply("account-switch-cancel", {{"ok", true}});
  ASSERT_FALSE(handover().Cancel(base::Context::Background(), kSwitchConv, kSwitchRequest));
  EXPECT_FALSE(Stored().account_switch);
  EXPECT_FALSE(FileJSON(kSwitchConv).contains("switch"));
  std::vector<ChannelCall> cancels = Calls("account-switch-cancel");
  ASSERT_EQ(cancels.size(), 2u);
  ExpectMembers(
      cancels[1].request,
      {{"cli_id", kSourceCli}, {"connection", "conn-source"}, {"switch_id", kSwitchRequest}});

  // After "prepared" the target holds the history.
  SetReply("account-switch", {{"transcript", kSwitchTranscript}});
  ASSERT_FALSE(Switch(Request()));
  EXPECT_EQ(handover().Cancel(base::Context::Background(), kSwitchConv, kSwitchRequest).message(),
            "目标账号已接管历史，请在当前会话继续");
  EXPECT_EQ(Stored().account_switch->phase, "starting");
}

TEST_F(HandoverTest, TheViewMovesAStartedHandOverOn) {
  struct Case {
    const char* name;
    json::Value view;
    bool terminal_gone;
    std::string phase;
    std::string error;
    bool transcript_kept;
  };
  const std::vector<Case> cases = {
      {"ready channel",
       {{"cli_id", kTargetCli}, {"channel_ready", true}},
       false,
       "completed",
       "",
       true},
      {"resume pending",
       {{"cli_id", kTargetCli},
        {"channel_ready", true},
        {"resume_pending", true},
        {"running", true}},
       false,
       "starting",
       "",
       true},
      {"history that no longer runs",
       {{"cli_id", kTargetCli}, {"history", true}},
       true,
       "completed",
       "",
       true},
      {"native history",
       {{"cli_id", kTargetCli}, {"history", true}, {"native_history", true}},
       false,
       "completed",
       "",
       false},
      {"still starting", {{"cli_id", kTargetCli}, {"running", true}}, true, "starting", "", true},
      {"not started and terminal gone",
       {{"cli_id", kTargetCli}},
       true,
       "prepared",
       "目标账号未建立会话，请重试交接",
       true},
      {"not started but terminal still there",
       {{"cli_id", kTargetCli}},
       false,
       "starting",
       "",
       true},
      {"another session named",
       {{"cli_id", kSourceCli}, {"channel_ready", true}},
       true,
       "starting",
       "",
       true},
  };
  for (const Case& c : cases) {
    Reset();
    PutConversation(Conversation());
    ASSERT_FALSE(Switch(Request())) << c.name;
    if (c.terminal_gone) {
      std::lock_guard lock(mu_);
      terminals_.clear();
    }
    SetReply("view", c.view);
    ASSERT_FALSE(
        handover().ReadTerminalConversation(base::Context::Background(), kSwitchConv, nullptr))
        << c.name;
    Record r = Stored();
    EXPECT_EQ(r.account_switch->phase, c.phase) << c.name;
    EXPECT_EQ(r.account_switch->error, c.error) << c.name;
    EXPECT_EQ(!r.resume_transcript.empty(), c.transcript_kept) << c.name;
    handover_.reset();
    shared_area_.reset();
    std::filesystem::remove(RecordPath(kSwitchConv));
  }
}

TEST_F(HandoverTest, TheViewMergesTheGuestsStateAndSaveKeepsOthersChanges) {
  Record r = Conversation();
  r.switch_policy = "wait";
  PutConversation(r);
  SetReply("view", {{"paused", true},
                    {"account_failure", "auth"},
                    {"guest_config", "/home/user/.claude-x"},
                    {"terminal_running", false}});
  View view;
  ASSERT_FALSE(
      handover().ReadTerminalConversation(base::Context::Background(), kSwitchConv, &view));
  EXPECT_TRUE(view.paused);
  Record stored = Stored();
  EXPECT_TRUE(stored.paused);
  {
    // The terminal that runs the conversation is paused with it.
    std::lock_guard lock(mu_);
    ASSERT_EQ(terminals_.size(), 1u);
    EXPECT_EQ(terminals_[0]["paused"], true);
  }
  EXPECT_EQ(stored.account_failure, "auth");
  EXPECT_EQ(stored.guest_config, "/home/user/.claude-x");
  EXPECT_FALSE(stored.terminal_running);
  EXPECT_EQ(stored.revision, r.revision + 1);

  // A channel failure leaves the record and is returned.
  {
    std::lock_guard lock(hmu_);
    failing_.insert("view");
  }
  EXPECT_EQ(handover()
                .ReadTerminalConversation(base::Context::Background(), kSwitchConv, &view)
                .message(),
            "电脑未能读取会话状态，聊天记录已保留。");
  EXPECT_EQ(Stored().revision, stored.revision);

  // Title, pin, archive and policy changed by others survive a save.
  Record changed = Stored();
  changed.custom_title = "别处改的名字";
  changed.pinned = true;
  changed.switch_policy = "allow";
  changed.revision += 5;
  Put(changed);
  Record mine = stored;
  mine.account_label = "我的修改";
  ASSERT_FALSE(handover().Save(mine));
  Record after = Stored();
  EXPECT_EQ(after.custom_title, "别处改的名字");
  EXPECT_TRUE(after.pinned);
  EXPECT_EQ(after.switch_policy, "allow");
  EXPECT_EQ(after.account_label, "我的修改");
  EXPECT_EQ(after.revision, changed.revision + 1);
}

// ---- The route --------------------------------------------------------------------------------

class HandoverRouteTest : public HandoverTest {
 protected:
  web::ResponseRecorder Post(const std::string& body, const std::string& id = kSwitchConv) {
    return testing::PostToRoute(
        [this](web::ResponseWriter& w, web::Request& r) { handover().Route(w, r); },
        "/api/cli/sessions/" + id + "/account", id, body);
  }
  static json::Value Body(const web::ResponseRecorder& w) {
    auto v = json::Parse(w.body());
    return v ? *v : json::Value();
  }
  static std::string SwitchBody(const std::string& extra = "") {
    return std::string(R"({"action":"switch","confirm":true,"target":")") + std::string(24, 'b') +
           R"(","request_id":")" + kSwitchRequest + R"(","source_id":")" + kSourceCli + "\"" +
           extra + "}";
  }
};

TEST_F(HandoverRouteTest, InspectAnswersTheStateEvenWhenTheViewFails) {
  PutConversation(Conversation());
  {
    std::lock_guard lock(hmu_);
    failing_.insert("view");
  }
  auto w = Post(R"({"action":"inspect"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = Body(w);
  EXPECT_EQ(v["source_id"], kSourceCli);
  EXPECT_EQ(v["switch_policy"], "ask");  // the registry's, the record has none
  EXPECT_EQ(v["candidates"], (json::Value{{{"id", target_.id}, {"label", "目标账号"}},
                                          {{"id", other_.id}, {"label", "备用账号"}}}));
  EXPECT_EQ(v["supported"], true);
  EXPECT_EQ(v["unopened"], false);
  EXPECT_EQ(v["session"]["id"], kSwitchConv);
  EXPECT_EQ(v["session"]["account_label"], "源账号（新名字）");
  EXPECT_FALSE(v["session"].contains("account_switch"));
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "source_id", "switch_policy", "candidates",
                                            "supported", "unopened"}));

  // A record without connection and launcher was never opened; without
  // candidates the list is empty, not null.
  Record r = Conversation();
  r.connection.clear();
  r.launcher.clear();
  r.guest_config.clear();
  PutConversation(r);
  {
    std::lock_guard lock(hmu_);
    reg_.candidates.clear();
  }
  v = Body(Post(R"({"action":"inspect"})"));
  EXPECT_EQ(v["unopened"], true);
  EXPECT_EQ(v["supported"], false);
  EXPECT_EQ(v["candidates"], json::Value::array());
}

TEST_F(HandoverRouteTest, RefusalsAnswerTheirTexts) {
  PutConversation(Conversation());
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"switch without confirm",
       std::string(R"({"action":"switch","request_id":")") + kSwitchRequest + R"(","source_id":")" +
           kSourceCli + "\"}",
       400, "请确认本次账号接续并提供当前会话标识"},
      {"request id not version 4",
       std::string(R"({"action":"switch","confirm":true,"request_id":")") +
           "aaaaaaaa-1111-1222-8333-444444444444" + R"(","source_id":")" + kSourceCli + "\"}",
       400, "请确认本次账号接续并提供当前会话标识"},
      {"source id upper case",
       std::string(R"({"action":"switch","confirm":true,"request_id":")") + kSwitchRequest +
           R"(","source_id":"AAAAAAAA-1111-4222-8333-444444444444"})",
       400, "请确认本次账号接续并提供当前会话标识"},
      {"bad policy", R"({"action":"policy","policy":"always"})", 400, "切换授权无效"},
      {"unknown action", R"({"action":"delete"})", 400, "未知账号操作"},
      {"not a candidate",
       std::string(R"({"action":"switch","confirm":true,"target":"x","request_id":")") +
           kSwitchRequest + R"(","source_id":")" + kSourceCli + "\"}",
       409, "目标账号不可用，请将允许接续的账号设置为同一分组并检查额度"},
  };
  for (const Case& c : cases) {
    auto w = Post(c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_NE(w.body().find(c.text), std::string::npos) << c.name << ": " << w.body();
  }
  // An unknown key is refused by the body reader; an unknown record is 404.
  EXPECT_EQ(Post(R"({"action":"inspect","extra":1})").status(), 400);
  auto w = Post(R"({"action":"inspect"})", "0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_FALSE(FileJSON(kSwitchConv).contains("switch"));
}

TEST_F(HandoverRouteTest, PolicyChangesWaitForTheHandOver) {
  PutConversation(Conversation());
  // While op is held.
  op_.lock();
  auto w = Post(R"({"action":"policy","policy":"allow"})");
  op_.unlock();
  EXPECT_EQ(w.status(), 409);
  EXPECT_NE(w.body().find("环境正在执行其他操作"), std::string::npos);
  // While locked.
  LockAccount();
  w = Post(R"({"action":"policy","policy":"allow"})");
  EXPECT_EQ(w.status(), 423);
  EXPECT_NE(w.body().find("Tolv 已锁定，请重新解锁后操作"), std::string::npos);
  Unlock();
  // While a hand-over is unfinished.
  SetReply("account-switch", {{"transcript", "relative"}});
  EXPECT_EQ(Post(SwitchBody()).status(), 409);
  w = Post(R"({"action":"policy","policy":"allow"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_NE(w.body().find("账号交接中，请等待完成后修改授权"), std::string::npos);
  EXPECT_FALSE(FileJSON(kSwitchConv).contains("switch_policy"));
  json::Value v = Body(Post(R"({"action":"inspect"})"));
  EXPECT_EQ(v["session"]["account_switch"],
            (json::Value{{"id", kSwitchRequest},
                         {"phase", "preparing"},
                         {"target_label", "目标账号"},
                         {"error", "原会话历史未确认，未启动目标账号"}}));
  // Completed: the change is stored and shown.
  SetReply("account-switch", {{"transcript", kSwitchTranscript}});
  SetReply("view", {{"cli_id", kTargetCli}, {"channel_ready", true}});
  w = Post(SwitchBody());
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w)["session"]["account_switch"]["phase"], "completed");
  EXPECT_EQ(Body(w)["source_id"], kTargetCli);
  // The same request again changes nothing. (The fake terminal has ended:
  // its watcher stores that end first.)
  shared_area_->WaitTurns();
  ASSERT_FALSE(Stored().terminal_running);
  const uint64_t revision = Stored().revision;
  SetReply("view", json::Value::object());
  EXPECT_EQ(Post(SwitchBody()).status(), 200);
  EXPECT_EQ(Stored().revision, revision);
  w = Post(R"({"action":"policy","policy":"allow"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w)["switch_policy"], "allow");
  EXPECT_EQ(FileJSON(kSwitchConv)["switch_policy"], "allow");
}

TEST_F(HandoverRouteTest, ASwitchWhoseViewFailsAnswers503) {
  PutConversation(Conversation());
  {
    std::lock_guard lock(hmu_);
    failing_.insert("view");
  }
  auto w = Post(SwitchBody(R"(,"continue":true)"));
  EXPECT_EQ(w.status(), 503);
  EXPECT_NE(w.body().find("电脑未能读取会话状态，聊天记录已保留。"), std::string::npos);
  // The hand-over went ahead all the same.
  Record r = Stored();
  EXPECT_EQ(r.account_switch->phase, "starting");
  EXPECT_TRUE(r.account_switch->continue_task);
  // Cancel after it is refused with 409.
  w = Post(std::string(R"({"action":"cancel","request_id":")") + kSwitchRequest + "\"}");
  EXPECT_EQ(w.status(), 409);
  EXPECT_NE(w.body().find("目标账号已接管历史，请在当前会话继续"), std::string::npos);
}

// ---- The monitor ------------------------------------------------------------------------------

TEST_F(HandoverTest, TickHandsOverOnlyUnderAllowAndTheRateLimit) {
  struct Case {
    const char* name;
    std::function<void(Record&)> setup;
    bool hands_over;
  };
  const std::vector<Case> cases = {
      {"allow and rate limit", [](Record& r) { r.switch_policy = "allow"; }, true},
      {"the registry's allow only",
       [this](Record&) {
         std::lock_guard lock(hmu_);
         reg_.default_policy = "allow";
       },
       false},
      {"wait", [](Record& r) { r.switch_policy = "wait"; }, false},
      {"another failure",
       [](Record& r) {
         r.switch_policy = "allow";
         r.account_failure = "overloaded";
       },
       false},
      {"paused",
       [](Record& r) {
         r.switch_policy = "allow";
         r.paused = true;
       },
       false},
      {"an unfinished hand-over",
       [](Record& r) {
         r.switch_policy = "allow";
         r.account_switch =
             AccountSwitch{kOtherSwitchRequest, "preparing", {}, {}, "", "", "", "", false};
       },
       false},
      {"no candidates",
       [this](Record& r) {
         r.switch_policy = "allow";
         std::lock_guard lock(hmu_);
         reg_.candidates.clear();
       },
       false},
  };
  for (const Case& c : cases) {
    Reset();
    {
      std::lock_guard lock(hmu_);
      pick_ = other_.id;
      refreshed_.clear();
      picked_from_.clear();
    }
    Record r = Conversation();
    c.setup(r);
    PutConversation(r);
    std::chrono::system_clock::time_point last{};
    handover().Tick(base::Context::Background(), kSwitchConv, last);
    Record after = Stored();
    const bool began = after.account_switch && after.account_switch->id != kOtherSwitchRequest;
    EXPECT_EQ(began, c.hands_over) << c.name;
    std::lock_guard lock(hmu_);
    EXPECT_EQ(refreshed_.size(), c.hands_over ? 1u : 0u) << c.name;
    if (c.hands_over) {
      EXPECT_EQ(refreshed_[0], source_.id);
      EXPECT_EQ(picked_from_, (std::vector<std::string>{target_.id, other_.id}));
      EXPECT_EQ(after.account.ID, other_.id);  // the pick
      EXPECT_TRUE(after.account_switch->continue_task);
      EXPECT_EQ(after.account_switch->source.cli_id, kSourceCli);
    }
  }
}

TEST_F(HandoverTest, TickRefreshesTheUsageAtMostOnceAMinute) {
  PutAllowedConversation();  // every tick's automatic request is refused
  std::chrono::system_clock::time_point last{};
  auto tick_at = [&](std::chrono::seconds after) {
    {
      std::lock_guard lock(hmu_);
      now_ += after;
    }
    handover().Tick(base::Context::Background(), kSwitchConv, last);
    std::lock_guard lock(hmu_);
    return refreshed_.size();
  };
  EXPECT_EQ(tick_at(0s), 1u);
  EXPECT_EQ(tick_at(10s), 1u);
  EXPECT_EQ(tick_at(49s), 1u);
  EXPECT_EQ(tick_at(1s), 2u);
  EXPECT_EQ(tick_at(10s), 2u);
  // The refused requests stored nothing.
  EXPECT_FALSE(Stored().account_switch);
}

// A monitor follows the Claude Code login of its session: the view asks
// with the stamp it last saw; a reported change is read afresh (at most
// once a minute) and, when the identity is another, the record is bound to
// it and the tick ends before any automatic hand-over.
TEST_F(HandoverTest, ALoginChangeOfTheRunningSessionRebindsTheRecordAndEndsTheTick) {
  const Record r = PutAllowedConversation();  // no automatic hand-over is admitted
  std::chrono::system_clock::time_point last{};
  CodeLoginObservation login;
  auto tick = [&](json::Value view, std::chrono::seconds after = 10s) {
    SetReply("view", std::move(view));
    {
      std::lock_guard lock(hmu_);
      now_ += after;
    }
    handover().Tick(base::Context::Background(), kSwitchConv, last, &login);
  };
  const std::string other_subject(64, 'f');
  {
    std::lock_guard lock(hmu_);
    code_logins_[source_.guest_id] = other_subject;
  }
  // The first view only learns the stamp.
  tick({{"login_stamp", "s1"}, {"login_changed", false}});
  std::vector<ChannelCall> views = Calls("view");
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(views.back().request["login_stamp"], "");
  EXPECT_EQ(login.stamp, "s1");
  EXPECT_TRUE(code_probes_.empty());
  size_t refreshes = 0;
  {
    std::lock_guard lock(hmu_);
    refreshes = refreshed_.size();
  }
  // A reported change: the login is read under the account's profile, and
  // the record follows the identity the session now runs with.
  tick({{"login_stamp", "s2"}, {"login_changed", true}});
  EXPECT_EQ(Calls("view").back().request["login_stamp"], "s1");
  ASSERT_EQ(code_probes_.size(), 1u);
  EXPECT_EQ(code_probes_[0], source_.guest_id + "/" + source_.id);
  Record after = Stored();
  EXPECT_EQ(after.account, (AccountSelection{source_.id, source_.guest_id, other_subject}));
  EXPECT_EQ(after.account_failure, "");
  EXPECT_EQ(after.account_notice, kLoginChanged);
  EXPECT_EQ(after.revision, r.revision + 1);
  EXPECT_EQ(Snapshot(after).account_notice, kLoginChanged);
  EXPECT_FALSE(after.account_switch);
  {
    std::lock_guard lock(hmu_);
    EXPECT_EQ(refreshed_.size(), refreshes) << "the tick ended at the login change";
  }
  // Another change within the minute waits for its reading; a reading of
  // the same identity changes nothing.
  {
    std::lock_guard lock(hmu_);
    code_logins_[source_.guest_id] = other_subject;
  }
  tick({{"login_stamp", "s3"}, {"login_changed", true}}, 30s);
  EXPECT_EQ(code_probes_.size(), 1u);
  EXPECT_TRUE(login.pending);
  tick({{"login_stamp", "s3"}, {"login_changed", false}}, 30s);
  EXPECT_EQ(code_probes_.size(), 2u);
  EXPECT_FALSE(login.pending);
  EXPECT_EQ(Stored().revision, after.revision);
  // A reading that fails is tried again a minute later.
  {
    std::lock_guard lock(hmu_);
    code_logins_.erase(source_.guest_id);
  }
  tick({{"login_stamp", "s4"}, {"login_changed", true}}, 60s);
  EXPECT_EQ(code_probes_.size(), 3u);
  EXPECT_TRUE(login.pending);
  {
    std::lock_guard lock(hmu_);
    code_logins_[source_.guest_id] = source_.subject;
  }
  tick({{"login_stamp", "s4"}, {"login_changed", false}}, 60s);
  EXPECT_EQ(code_probes_.size(), 4u);
  EXPECT_EQ(Stored().account.Subject, source_.subject);
  // Without an observation (the route's view) nothing of the login is asked.
  ASSERT_FALSE(handover().ReadTerminalConversation(base::Context::Background(), kSwitchConv,
                                                   nullptr));
  EXPECT_FALSE(Calls("view").back().request.contains("login_stamp"));
}

// A conversation without an account follows the guest's default login,
// and one started with another launcher is not observed.
TEST_F(HandoverTest, TheLoginObservationFollowsTheDefaultLoginAndOnlyClaude) {
  Record r = Conversation();
  r.account = {};
  PutConversation(r);
  {
    std::lock_guard lock(hmu_);
    logins_["default"] = "d1";
  }
  CodeLoginObservation login;
  login.stamp = "s1";
  std::chrono::system_clock::time_point last{};
  SetReply("view", {{"login_stamp", "s2"}, {"login_changed", true}});
  handover().Tick(base::Context::Background(), kSwitchConv, last, &login);
  EXPECT_EQ(Stored().account, (AccountSelection{"", "", "d1"}));
  EXPECT_TRUE(code_probes_.empty());

  r = Conversation();
  r.launcher = "ccs work";
  PutConversation(r);
  CodeLoginObservation other;
  handover().Tick(base::Context::Background(), kSwitchConv, last, &other);
  EXPECT_FALSE(Calls("view").back().request.contains("login_stamp"));
  EXPECT_EQ(other.stamp, "");
  EXPECT_FALSE(other.pending);
  EXPECT_EQ(Stored().account, r.account);
}

TEST_F(HandoverTest, TheMonitorTicksWhileUnlockedAndEndsWithItsTerminal) {
  Record r = Conversation();
  PutConversation(r);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto terminal = std::make_shared<StartupTerminal>();
  terminal->history = [] { return std::string(); };
  terminal->enqueue = [](const base::Context&, const std::string&) { return base::Error(); };
  terminal->ended = [ended] { return ended->load(); };
  terminal->finish_startup = [] {};
  auto advance = [this](std::chrono::seconds d) {
    std::lock_guard lock(hmu_);
    now_ += d;
  };
  auto views = [this] { return Calls("view").size(); };
  auto wait_for = [](const std::function<bool()>& f) {
    for (int i = 0; i < 2000 && !f(); ++i) std::this_thread::sleep_for(5ms);
    return f();
  };
  handover().Monitor(terminal, kSwitchConv);
  EXPECT_EQ(activities_.load(), 1);
  // Nothing before its first 10 s.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(views(), 0u);
  advance(10s);
  ASSERT_TRUE(wait_for([&] { return views() == 1; }));
  // Locked: the ticks are skipped.
  LockAccount();
  advance(10s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(views(), 1u);
  Unlock();
  advance(10s);
  ASSERT_TRUE(wait_for([&] { return views() == 2; }));
  // The end of the terminal ends the monitor and its activity.
  ended->store(true);
  ASSERT_TRUE(wait_for([this] { return activities_.load() == 0; }));
  advance(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(views(), 2u);
}

TEST_F(HandoverTest, ConversationTerminalsStartTheMonitor) {
  Record r = Conversation();
  r.terminal_id.clear();
  Put(r);
  handover();
  std::vector<std::string> started;
  shared_area_->on_claude_terminal = [&](std::shared_ptr<StartupTerminal>, const std::string& id) {
    started.push_back(id);
  };
  auto opened = shared_area_->OpenInTerminal(base::Context::Background(), kSwitchConv);
  ASSERT_TRUE(opened) << opened.error().message();
  shared_area_->WaitTurns();
  EXPECT_EQ(started, (std::vector<std::string>{kSwitchConv}));
}

}  // namespace
}  // namespace tolv::agents::conversations
