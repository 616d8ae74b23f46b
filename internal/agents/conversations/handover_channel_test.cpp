// The guest side of the account hand-over, run for real with python3 in a
// home folder of the test: account-switch freezes an idle source session
// (its Claude Code stand-in is a real process whose arguments name the
// session, its channel server a child of it) and copies its history, a
// repeat answers from the receipt, the refusals leave everything as it was,
// and account-switch-cancel lifts the fence and drops the copy.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/agents/conversations/area.h"
#include "internal/agents/conversations/channel.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::agents::conversations {
namespace {

namespace ptest = platform::testing;

// Session ids of this file only: the guest program looks for processes
// whose arguments name the session.
constexpr char kSwitchSource[] = "5e1f0a00-0000-4000-8000-00000000c0de";
constexpr char kSwitchTargetCli[] = "5e1f0a00-0000-4000-8000-00000000beef";
constexpr char kSwitchId[] = "5e1f0a00-0000-4000-8000-0000000000a1";

// The conversation's project, and the name of its history folder.
constexpr char kSwitchWorkspace[] = "/home/work/demo";
constexpr char kSwitchSlug[] = "-home-work-demo";

// A Claude Code stand-in for the session: a python3 process whose
// arguments hold "--session-id <id>", with the given number of children
// (the first plays the connection's channel server).
class FakeSession {
 public:
  FakeSession(const std::string& folder, int children, bool ignores_term = false) {
    const std::string pids = folder + "/pids-" + std::to_string(++count_);
    proc::Command cmd;
    cmd.name = "/usr/bin/python3";
    cmd.args = {"-c",
                std::string(ignores_term ? "import signal\nsignal.signal(signal.SIGTERM, "
                                           "signal.SIG_IGN)\n"
                                         : "") +
                    "import subprocess,sys,time\n"
                "kids=[subprocess.Popen(['sleep','300']) for _ in range(int(sys.argv[1]))]\n"
                "open(sys.argv[2]+'.tmp','w').write(' '.join(str(k.pid) for k in kids))\n"
                "import os; os.rename(sys.argv[2]+'.tmp',sys.argv[2])\n"
                "time.sleep(300)\n",
                std::to_string(children), pids, "--session-id", kSwitchSource};
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (!child) return;
    child_ = std::move(*child);
    for (int i = 0; i < 200 && !ptest::Exists(pids); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::istringstream in(ptest::ReadFile(pids));
    for (int pid; in >> pid;) children_.push_back(pid);
    EXPECT_EQ(children_.size(), static_cast<size_t>(children));
  }
  ~FakeSession() {
    for (int pid : children_) ::kill(pid, SIGKILL);
    if (child_) {
      (void)child_->Kill();
      (void)child_->Wait();
    }
  }
  int channel() const { return children_.empty() ? 0 : children_[0]; }
  // Whether the stand-in itself has ended (its children may live on).
  bool ended() {
    const std::string stat = ptest::ReadFile("/proc/" + std::to_string(child_->pid()) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
  }

 private:
  static inline int count_ = 0;
  std::unique_ptr<proc::Child> child_;
  std::vector<int> children_;
};

class HandoverChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc::Command cmd;
    cmd.name = "/bin/bash";
    cmd.args = {"-c", ChannelInstallCommand()};
    cmd.env = {"HOME=" + home_.path()};
    ChannelAttempt a = RunChannelProcess(base::Context::Background(), std::move(cmd),
                                         ChannelPayload());
    ASSERT_FALSE(a.error) << a.error.message();
    ASSERT_EQ(a.exit_code, 0);
    const std::string projects = Config() + "/projects/" + kSwitchSlug;
    std::filesystem::create_directories(projects + "/" + kSwitchSource + "/subagents");
    ptest::WriteFile(History(), kFinishedHistory, 0600);
    ptest::WriteFile(projects + "/" + kSwitchSource + "/subagents/a.jsonl", "{}\n", 0600);
    std::filesystem::create_directories(Config() + "/file-history/" + kSwitchSource);
    ptest::WriteFile(Config() + "/file-history/" + kSwitchSource + "/f1@v1", "before\n", 0600);
  }

  json::Value Reply(const std::string& action, const json::Value& request) {
    proc::Command cmd;
    cmd.name = "/bin/bash";
    cmd.args = {"-c", ChannelActionCommand(action)};
    cmd.env = {"HOME=" + home_.path()};
    ChannelAttempt a =
        RunChannelProcess(base::Context::Background(), std::move(cmd), request.dump());
    EXPECT_FALSE(a.error) << a.error.message();
    EXPECT_EQ(a.exit_code, 0) << a.out;
    auto parsed = json::Parse(a.out);
    EXPECT_TRUE(parsed && parsed->is_object()) << a.out;
    return parsed ? *parsed : json::Value();
  }
  std::string Config() { return home_.path() + "/.claude"; }
  std::string History() {
    return Config() + "/projects/" + kSwitchSlug + "/" + kSwitchSource + ".jsonl";
  }
  std::string StateRoot() { return home_.path() + "/.local/share/workbench/cli-channel/state"; }
  std::string StatePath(const std::string& connection) {
    return StateRoot() + "/" + connection + "/state.json";
  }
  void WriteState(const std::string& connection, const json::Value& state) {
    std::filesystem::create_directories(StateRoot() + "/" + connection);
    ptest::WriteFile(StatePath(connection), state.dump(), 0600);
  }
  json::Value State(const std::string& connection) {
    auto parsed = json::Parse(ptest::ReadFile(StatePath(connection)));
    return parsed ? *parsed : json::Value();
  }
  json::Value SwitchRequest() {
    return {{"cli_id", kSwitchSource},   {"config", Config()},
            {"connection", "c1"},        {"workspace", kSwitchWorkspace},
            {"target_cli_id", kSwitchTargetCli}, {"switch_id", kSwitchId}};
  }
  std::string Copy() { return StateRoot() + "/.switch/" + kSwitchId; }

  static constexpr char kFinishedHistory[] =
      "{\"type\":\"user\",\"message\":{\"content\":\"fix it\"}}\n"
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t1\"}]}}\n"
      "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\","
      "\"tool_use_id\":\"t1\"}]}}\n"
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"done\"}]}}\n";

  platform::testing::TempDir home_{"tolv-switch-home"};
};

TEST_F(HandoverChannelTest, AnIdleSourceIsStoppedFencedAndItsHistoryCopiedOnce) {
  FakeSession claude(home_.path(), 1);
  WriteState("c1", {{"cli_id", kSwitchSource}, {"pid", claude.channel()}, {"closed", false},
                    {"ready", true}, {"turn_done", 2}});

  json::Value reply = Reply("account-switch", SwitchRequest());
  const std::string transcript = Copy() + "/" + kSwitchSource + ".jsonl";
  ASSERT_EQ(reply, json::Value({{"transcript", transcript}}));
  EXPECT_EQ(transcript[0], '/');
  EXPECT_EQ(ptest::ReadFile(transcript), kFinishedHistory);
  EXPECT_EQ(ptest::ReadFile(Copy() + "/file-history/f1@v1"), "before\n");
  EXPECT_EQ(ptest::ReadFile(Copy() + "/session/subagents/a.jsonl"), "{}\n");
  EXPECT_EQ(ptest::ModeOf(Copy()), 0700u);
  EXPECT_EQ(ptest::ModeOf(transcript), 0600u);
  EXPECT_TRUE(ptest::Exists(History()));  // the source keeps its own history
  // The source Claude Code was stopped; its connection is closed and
  // fenced with the hand-over id.
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = claude.ended();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended);
  json::Value state = State("c1");
  EXPECT_EQ(state["closed"], true);
  EXPECT_EQ(state["switch_id"], kSwitchId);
  EXPECT_EQ(state["turn_done"], 2);

  // A repeat answers the same path from the receipt, even now that the
  // history has gone from the source; other inputs under the same id are
  // refused.
  std::filesystem::remove(History());
  EXPECT_EQ(Reply("account-switch", SwitchRequest()), reply);
  json::Value other = SwitchRequest();
  other["target_cli_id"] = "5e1f0a00-0000-4000-8000-00000000f00d";
  EXPECT_EQ(Reply("account-switch", other)["error"], "此交接标识已用于其他会话，请重新发起交接");

  // The target session starts on the hand-over's own connection; its first
  // continuation points it at the frozen history, once.
  const int me = static_cast<int>(::getpid());
  WriteState(kSwitchId, {{"cli_id", kSwitchTargetCli}, {"pid", me}, {"ready", true},
                         {"account_resume", true}});
  const json::Value target_view = {{"cli_id", kSwitchTargetCli}, {"connection", kSwitchId}};
  EXPECT_EQ(Reply("view", target_view)["resume_pending"], true);
  json::Value resume = {{"cli_id", kSwitchTargetCli},
                        {"connection", kSwitchId},
                        {"action", "resume"},
                        {"account_resume_text", "go on"},
                        {"resume_transcript", transcript},
                        {"resume", ""},
                        {"switch_id", kSwitchId},
                        {"continue_after_switch", true}};
  json::Value outside = resume;
  outside["resume_transcript"] = History();
  EXPECT_EQ(Reply("rpc", outside), json::Value({{"error", "原会话历史未确认，未启动目标账号"}}));
  EXPECT_EQ(Reply("rpc", resume), json::Value({{"ok", true}}));
  EXPECT_EQ(Reply("rpc", resume), json::Value({{"ok", true}}));
  const std::string inbox = ptest::ReadFile(StateRoot() + "/" + kSwitchId + "/inbox.jsonl");
  ASSERT_EQ(std::count(inbox.begin(), inbox.end(), '\n'), 1) << inbox;
  auto event = json::Parse(inbox);
  ASSERT_TRUE(event) << inbox;
  const std::string text = (*event)["text"];
  EXPECT_TRUE(text.starts_with("go on\n\n")) << text;
  EXPECT_NE(text.find(transcript), std::string::npos) << text;
  EXPECT_EQ((*event)["kind"], "resume");
  EXPECT_EQ(Reply("view", target_view)["resume_pending"], false);

  // The cancel of another hand-over, or of a connection that now carries
  // another session, changes nothing.
  json::Value cancel = {{"cli_id", kSwitchSource}, {"connection", "c1"}, {"switch_id", kSwitchId}};
  json::Value foreign = cancel;
  foreign["switch_id"] = "5e1f0a00-0000-4000-8000-0000000000a2";
  EXPECT_EQ(Reply("account-switch-cancel", foreign), json::Value({{"error", "原会话交接已变化"}}));
  json::Value moved = cancel;
  moved["cli_id"] = kSwitchTargetCli;
  EXPECT_EQ(Reply("account-switch-cancel", moved), json::Value({{"error", "原会话交接已变化"}}));
  EXPECT_TRUE(ptest::Exists(transcript));
  EXPECT_EQ(State("c1")["switch_id"], kSwitchId);

  EXPECT_EQ(Reply("account-switch-cancel", cancel), json::Value({{"ok", true}}));
  EXPECT_FALSE(ptest::Exists(Copy()));
  EXPECT_FALSE(State("c1").contains("switch_id"));
  // A cancel of a hand-over the guest never froze succeeds as well.
  EXPECT_EQ(Reply("account-switch-cancel", cancel), json::Value({{"ok", true}}));
}

TEST_F(HandoverChannelTest, ASourceThatIsNotIdleOrWholeIsRefusedAndLeftAsItWas) {
  const int me = static_cast<int>(::getpid());  // a live process, no Claude Code
  struct Case {
    const char* name;
    std::function<void(json::Value& request)> arrange;
    std::string error;
    int children = -1;  // a Claude Code stand-in with this many children
  };
  const std::vector<Case> cases = {
      {"paused",
       [&](json::Value&) {
         WriteState("c1", {{"cli_id", kSwitchSource}, {"pid", me}, {"paused", true}});
       },
       "Claude 已暂停，原会话仍占用此账号，请先继续对话"},
      {"busy",
       [&](json::Value&) {
         WriteState("c1", {{"cli_id", kSwitchSource}, {"pid", me}, {"busy", true}});
       },
       "Claude 正在处理任务，请等待空闲后再接续"},
      {"awaiting an approval",
       [&](json::Value&) {
         WriteState("c1", {{"cli_id", kSwitchSource}, {"pid", me}, {"approvals", {"a1"}}});
       },
       "原会话有等待处理的授权，请先处理后再接续"},
      {"a message not delivered",
       [&](json::Value&) {
         WriteState("c1", {{"cli_id", kSwitchSource}, {"pid", me}});
         ptest::WriteFile(StateRoot() + "/c1/inbox.jsonl", "{\"text\":\"hi\"}\n", 0600);
       },
       "原会话还有消息等待送达，请稍后重试"},
      {"another session on the connection",
       [&](json::Value&) { WriteState("c1", {{"cli_id", kSwitchTargetCli}, {"pid", me}}); },
       "会话连接已属于其他会话，请刷新后重试"},
      {"fenced by another hand-over",
       [&](json::Value&) {
         WriteState("c1", {{"cli_id", kSwitchSource},
                           {"switch_id", "5e1f0a00-0000-4000-8000-0000000000a2"}});
       },
       "原会话交接已变化"},
      {"live on another connection",
       [&](json::Value&) { WriteState("c2", {{"cli_id", kSwitchSource}, {"pid", me}}); },
       "原会话正在其他终端运行，请先关闭后再接续"},
      {"Claude Code without this connection's channel",
       [&](json::Value&) { WriteState("c1", {{"cli_id", kSwitchSource}, {"pid", me}}); },
       "原会话正在其他终端运行，请先关闭后再接续", 1},
      {"never opened, yet running", [&](json::Value& r) { r["connection"] = ""; },
       "原会话正在其他终端运行，请先关闭后再接续", 0},
      {"a background task", [](json::Value&) {}, "原会话还有后台任务在运行，请等待结束后再接续",
       2},
      {"no history",
       [&](json::Value&) { std::filesystem::remove(History()); }, "未找到原会话历史，无法接续"},
      {"history of another project",
       [&](json::Value& r) { r["workspace"] = "/home/work/other"; },
       "会话历史与已授权项目不一致"},
      {"a tool call without its result",
       [&](json::Value&) {
         ptest::WriteFile(History(),
                   std::string(kFinishedHistory) +
                       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":"
                       "\"tool_use\",\"id\":\"t2\"}]}}\n",
                   0600);
       },
       "原会话有未完成的工具调用，请等待完成后再接续"},
      {"a malformed hand-over id", [](json::Value& r) { r["switch_id"] = "../x"; },
       "交接标识无效"},
      {"a relative configuration", [](json::Value& r) { r["config"] = ".claude"; },
       "原会话历史位置无效"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(StateRoot() + "/c1");
    std::filesystem::remove_all(StateRoot() + "/c2");
    ptest::WriteFile(History(), kFinishedHistory, 0600);
    json::Value request = SwitchRequest();
    std::unique_ptr<FakeSession> claude;
    if (c.children >= 0) {
      claude = std::make_unique<FakeSession>(home_.path(), c.children);
      // A Claude Code stand-in with children serves this connection.
      if (c.children > 1)
        WriteState("c1", {{"cli_id", kSwitchSource}, {"pid", claude->channel()}});
    }
    c.arrange(request);
    const std::string before = ptest::Exists(StatePath("c1")) ? ptest::ReadFile(StatePath("c1")) : "";
    EXPECT_EQ(Reply("account-switch", request), json::Value({{"error", c.error}})) << c.name;
    EXPECT_FALSE(ptest::Exists(Copy())) << c.name;
    EXPECT_EQ(ptest::Exists(StatePath("c1")) ? ptest::ReadFile(StatePath("c1")) : "", before) << c.name;
    if (claude) {
      EXPECT_FALSE(claude->ended()) << c.name;
    }
  }
}

TEST_F(HandoverChannelTest, TheViewNamesItsSessionAndWhetherTheContinuationIsStillDue) {
  const int me = static_cast<int>(::getpid());
  WriteState("h1", {{"cli_id", kSwitchSource}, {"pid", me}, {"ready", true}, {"resume", true}});
  json::Value view =
      Reply("view", {{"cli_id", kSwitchSource}, {"config", Config()}, {"connection", "h1"}});
  EXPECT_EQ(view["cli_id"], kSwitchSource);
  EXPECT_EQ(view["channel_ready"], true);
  EXPECT_EQ(view["resume_pending"], true);
  EXPECT_EQ(view["native_history"], true);
  WriteState("h1", {{"cli_id", kSwitchSource}, {"pid", me}, {"ready", true}});
  view = Reply("view", {{"cli_id", kSwitchTargetCli}, {"config", Config()}, {"connection", "h1"}});
  EXPECT_EQ(view["cli_id"], kSwitchTargetCli);
  EXPECT_EQ(view["resume_pending"], false);
  EXPECT_EQ(view["native_history"], false);
}

// A source Claude Code that does not stop within 5 s is left running; the
// fence comes off again and nothing is copied.
TEST_F(HandoverChannelTest, ASourceThatDoesNotStopKeepsItsConnectionUnfenced) {
  FakeSession claude(home_.path(), 1, true);
  WriteState("c1", {{"cli_id", kSwitchSource}, {"pid", claude.channel()}, {"ready", true}});
  json::Value reply = Reply("account-switch", SwitchRequest());
  EXPECT_EQ(reply, json::Value({{"error", "原会话未能在 5 秒内停止，请稍后重试"}}));
  EXPECT_FALSE(claude.ended());
  EXPECT_FALSE(ptest::Exists(Copy()));
  json::Value state = State("c1");
  EXPECT_FALSE(state.contains("switch_id")) << state.dump();
  EXPECT_EQ(state["ready"], true);
}

}  // namespace
}  // namespace tolv::agents::conversations
