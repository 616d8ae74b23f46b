// The Codex delegate over fake Codex on this computer: the marker and the
// program, the conversation's start and boundary checks, the mailbox loop
// with its watchdogs, and the delegate's endings.
#include "internal/agents/conversations/codex.h"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agents/conversations/area.h"
#include "internal/agents/conversations/test_util.h"
#include "internal/foundation/platform/host.h"
#include "tests/support/paths.h"

namespace tolv::agents::conversations {
namespace {

using namespace std::chrono_literals;
using platform::testing::ReadFile;
using ChannelCall = testing::ConversationTest::ChannelCall;

// Both must pass IsRecordID, or the loop would end without an answer. They differ in the last
// digit, so the second is not taken for a repeat of the first.
constexpr const char* kTask1 = "0e6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a51";
constexpr const char* kTask2 = "0e6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a52";

// Puts fake Codex first on this process's search path while it lives.
class CodexOnPath {
 public:
  // The old value is copied before PATH changes, so the destructor can restore it. The new folder
  // goes in front and wins over a codex installed on the computer. create_symlink throws if the
  // link exists, so one folder can serve only one guard.
  explicit CodexOnPath(const std::string& bin) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(TOLV_FAKE_CODEX, bin + "/codex");
    ::setenv("PATH", (bin + ":" + old_).c_str(), 1);
  }
  ~CodexOnPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class CodexTest : public ::testing::Test {
 protected:
  // Planted in this process's environment to show that it does not reach the child.
  void SetUp() override { ::setenv("TOLV_TEST_CODEX_SECRET", "do-not-pass", 1); }
  void TearDown() override { ::unsetenv("TOLV_TEST_CODEX_SECRET"); }

  std::string State(const std::string& name) { return ReadFile(bin_ + "/fake-codex/" + name); }
  void Mode(const std::string& json) {
    // The folder may not exist before the first run. Each call overwrites the previous mode.
    std::filesystem::create_directories(bin_ + "/fake-codex");
    std::ofstream(bin_ + "/fake-codex/mode.json") << json;
  }
  int Count(const std::string& text, const std::string& word) {
    int n = 0;
    for (size_t i = text.find(word); i != std::string::npos; i = text.find(word, i + 1)) ++n;
    return n;
  }

  // A mailbox that hands out the given replies to reads, then a reply that
  // ends the loop; every "codex-done" is kept.
  CodexLoop Loop(std::deque<json::Value> reads) {
    // Shared because std::function copies its callable; copies of the loop then draw from one
    // queue instead of each replaying the tasks.
    auto queue = std::make_shared<std::deque<json::Value>>(std::move(reads));
    CodexLoop loop;
    loop.program = program_;
    loop.workspace = workspace_.path();
    loop.alive = [] { return true; };
    loop.window = [this]() -> std::optional<std::string> { return program_; };
    loop.project_ok = [](const std::string&) { return true; };
    // Short enough that a hang fails within seconds; tests of the watchdogs lower single limits
    // further.
    loop.timing = {.startup = 3s, .task = 5s, .retry = 20ms};
    loop.fetch = [this, queue](const base::Context&, json::Value request, json::Value& reply) {
      std::lock_guard lock(mu_);
      if (request["action"] == "codex-done") {
        done_.push_back(request);
        reply = {{"ok", true}};
        return base::Error();
      }
      if (queue->empty()) {
        // An object with neither "id" nor "ok" is what makes RunCodexRequests stop, so a test ends
        // by itself once its replies are used up.
        reply = json::Value::object();
      } else {
        reply = queue->front();
        queue->pop_front();
      }
      return base::Error();
    };
    return loop;
  }
  static json::Value Task(const char* id, const std::string& message) {
    return {{"id", id}, {"message", message}};
  }

  // The order of these members matters: bin_ is built from root_, and path_ from bin_. Destruction
  // runs backwards, so the search path is restored before the folder is removed.
  platform::testing::TempDir root_{"codex-test"};
  platform::testing::TempDir workspace_{"codex-workspace"};
  std::string bin_ = root_.path() + "/bin";
  CodexOnPath path_{bin_};
  std::string program_ = bin_ + "/codex";
  std::mutex mu_;
  std::vector<json::Value> done_;
};

TEST_F(CodexTest, TheMarkerAndTheProgramSwitchTheDelegateOn) {
  const std::string dir = root_.path() + "/config";
  std::filesystem::create_directories(dir);
  EXPECT_EQ(CodexWindow(dir), std::nullopt);
  std::filesystem::create_directory(dir + "/codex-window.enabled");
  EXPECT_EQ(CodexWindow(dir), std::nullopt) << "a folder is no marker";
  std::filesystem::remove(dir + "/codex-window.enabled");
  std::ofstream(root_.path() + "/elsewhere") << "";
  // The target is a regular file, so a check that followed links would accept it.
  std::filesystem::create_symlink(root_.path() + "/elsewhere", dir + "/codex-window.enabled");
  EXPECT_EQ(CodexWindow(dir), std::nullopt) << "a link is no marker";
  std::filesystem::remove(dir + "/codex-window.enabled");
  std::ofstream(dir + "/codex-window.enabled") << "";
  EXPECT_EQ(CodexWindow(dir), std::optional<std::string>(program_));
  std::filesystem::remove(program_);
  EXPECT_EQ(CodexWindow(dir), std::nullopt);
}

TEST_F(CodexTest, TasksAreAskedInOneConversationWithACleanedEnvironment) {
  // The leading {"ok": true} stands for a read without a task. The loop must go on after it and
  // send nothing, hence two answers for three replies.
  CodexLoop loop = Loop({json::Value{{"ok", true}}, Task(kTask1, "first task"),
                         Task(kTask2, "second task")});
  RunCodexRequests(base::Context::Background(), loop);
  ASSERT_EQ(done_.size(), 2u);
  EXPECT_EQ(done_[0], (json::Value{{"action", "codex-done"},
                                   {"id", kTask1},
                                   {"status", "completed"},
                                   {"answer", "answer: first task"}}));
  EXPECT_EQ(done_[1]["answer"], "answer: second task");
  // The newline is part of the search, because "initialize" alone would also match inside
  // "initialized".
  EXPECT_EQ(Count(State("methods.log"), "initialize\n"), 1);
  EXPECT_EQ(State("methods.log"),
            "initialize\ninitialized\nconfig/read\nthread/start\nmcpServerStatus/list\n"
            "turn/start\nturn/start\n");

  auto args = json::Parse(State("args.json"));
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, json::Value(CodexArgs(workspace_.path(), false)));
  std::vector<std::string> a = args->get<std::vector<std::string>>();
  EXPECT_EQ(std::vector<std::string>(a.end() - 3, a.end()),
            (std::vector<std::string>{"app-server", "--listen", "stdio://"}));
  // a[1] is the value after the first "-c", the one that carries the permission table.
  EXPECT_NE(a[1].find("\"" + workspace_.path() + "\"=\"write\""), std::string::npos) << a[1];
  EXPECT_NE(a[1].find("\"" + workspace_.path() + "/.git\"=\"read\""), std::string::npos);
  // One for the permission table and eight for the fixed settings.
  EXPECT_EQ(std::count(a.begin(), a.end(), std::string("-c")), 9);
  EXPECT_LT(CodexArgs(workspace_.path(), true).size(), a.size());

  const std::string cwd = State("cwd");
  EXPECT_TRUE(std::filesystem::path(cwd).filename().string().starts_with("conversation-")) << cwd;
  // The loop has returned, so its conversation is closed and the folder must be gone with it.
  EXPECT_FALSE(std::filesystem::exists(cwd)) << "the temporary folder stays";
  auto env = json::Parse(State("env.json"));
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->contains("TOLV_TEST_CODEX_SECRET"));
  // The child's temporary folder and its working directory are the same folder, the one Start
  // made.
  EXPECT_EQ((*env)["TMPDIR"], cwd);
  EXPECT_TRUE(env->contains("PATH"));
}

TEST_F(CodexTest, ARepeatedTaskIsAnsweredAgainWithoutAskingCodex) {
  CodexLoop loop = Loop({Task(kTask1, "once"), Task(kTask1, "once")});
  RunCodexRequests(base::Context::Background(), loop);
  ASSERT_EQ(done_.size(), 2u);
  // The whole messages are compared, so the repeat must carry the same id, status and text as the
  // first answer.
  EXPECT_EQ(done_[0], done_[1]);
  // The task text reached the program once; the second reply came from the values the loop
  // remembers.
  EXPECT_EQ(Count(State("asks.log"), "once"), 1);
}

TEST_F(CodexTest, WatchdogsKillAStalledStartOrTaskAndTheNextTaskStartsAfresh) {
  Mode(R"({"stall_startup": true})");
  CodexLoop loop = Loop({Task(kTask1, "a")});
  loop.timing.startup = 300ms;
  const auto start = std::chrono::steady_clock::now();
  RunCodexRequests(base::Context::Background(), loop);
  // A loose bound: the watchdog fires after 300 ms, and the rest allows for a slow computer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0]["status"], "failed");
  EXPECT_EQ(done_[0]["answer"], std::string(kCodexFailed));

  done_.clear();
  Mode(R"({"stall_task": true})");
  loop = Loop({Task(kTask1, "slow"), Task(kTask2, "slow again")});
  // Must follow the assignment above, since the new loop brings back the default limit of 5
  // seconds.
  loop.timing.task = 300ms;
  RunCodexRequests(base::Context::Background(), loop);
  ASSERT_EQ(done_.size(), 2u);
  EXPECT_EQ(done_[0]["status"], "failed");
  EXPECT_EQ(done_[1]["status"], "failed");
  // Each task had a conversation of its own.
  EXPECT_EQ(Count(State("methods.log"), "thread/start"), 2);
}

TEST_F(CodexTest, InvalidTasksEndTheLoopWithoutAnAnswer) {
  struct Case {
    json::Value reply;
  };
  // One byte over the limit, a message that is blank once trimmed, an id of the wrong form, and a
  // reply with neither an id nor "ok".
  const Case cases[] = {
      {Task(kTask1, std::string(8193, 'x'))},
      {Task(kTask1, "  \n ")},
      {Task("not-a-uuid", "task")},
      {json::Value{{"error", "会话通道尚未就绪"}}},
  };
  for (const Case& c : cases) {
    done_.clear();
    // The second task shows that the loop ended: if it had merely skipped the bad reply, this one
    // would produce an answer.
    CodexLoop loop = Loop({c.reply, Task(kTask2, "never read")});
    RunCodexRequests(base::Context::Background(), loop);
    EXPECT_TRUE(done_.empty()) << c.reply.dump();
  }
  // 8192 bytes are a task.
  CodexLoop loop = Loop({Task(kTask1, std::string(8192, 'x'))});
  RunCodexRequests(base::Context::Background(), loop);
  EXPECT_EQ(done_.size(), 1u);
}

TEST_F(CodexTest, TheLoopEndsWhenTheMarkerGoesOrTheProjectDoes) {
  int rounds = 0;
  CodexLoop loop = Loop({Task(kTask1, "a"), Task(kTask2, "b"), json::Value{{"ok", true}}});
  loop.window = [&]() -> std::optional<std::string> {
    // The loop asks once per round. The first round sees the program and answers its task; the
    // second sees nothing and stops before reading the next one.
    if (++rounds > 1) return std::nullopt;
    return program_;
  };
  RunCodexRequests(base::Context::Background(), loop);
  EXPECT_EQ(done_.size(), 1u);

  done_.clear();
  loop = Loop({Task(kTask1, "a")});
  // The task has been read by then, yet it gets no answer, not even a failed one.
  loop.project_ok = [](const std::string&) { return false; };
  RunCodexRequests(base::Context::Background(), loop);
  EXPECT_TRUE(done_.empty());
  loop = Loop({Task(kTask1, "a")});
  // project_ok still says yes here, so it is the loop's own path check that refuses the folder.
  loop.workspace = "/run/client-projects/abc";
  RunCodexRequests(base::Context::Background(), loop);
  EXPECT_TRUE(done_.empty());
}

TEST_F(CodexTest, TheSessionBoundaryIsChecked) {
  struct Case {
    const char* mode;
    std::string error;
  };
  // Start reports the first check that fails. The last case expects exactly 300 characters after
  // the prefix, the most that Call keeps of the program's error text.
  const Case cases[] = {
      {R"({"wrong_cwd": true})", "Codex did not establish the requested project boundary"},
      {R"({"external_tools": true})", "External tools enabled in the delegated session"},
      {R"({"reject_thread": true})", "Codex rejected thread/start: " + std::string(300, 'x')},
  };
  CodexTiming timing{.startup = 5s, .task = 5s, .retry = 20ms};
  for (const Case& c : cases) {
    Mode(c.mode);
    auto conv = CodexConversation::Start(base::Context::Background(), program_, workspace_.path(),
                                         false, timing);
    ASSERT_FALSE(conv) << c.mode;
    EXPECT_EQ(conv.error().message(), c.error);
    // The failure step closes the conversation before Start returns, so the folder is already gone
    // here.
    EXPECT_FALSE(std::filesystem::exists(State("cwd"))) << c.mode;
  }
}

TEST_F(CodexTest, ApprovalsAreRefusedAndTheNoticeIsTheAnswer) {
  Mode(R"({"approval": true})");
  CodexLoop loop = Loop({Task(kTask1, "delete everything")});
  RunCodexRequests(base::Context::Background(), loop);
  ASSERT_EQ(done_.size(), 1u);
  // A refusal counts as completed because Ask returns the notice as a result, not as an error.
  EXPECT_EQ(done_[0]["status"], "completed");
  EXPECT_NE(done_[0]["answer"].get<std::string>().find("refused"), std::string::npos);
  EXPECT_EQ(State("approvals.log"), "{\"decision\": \"decline\"}\n");
}

// ---- The delegate in the service ---------------------------------------------------------

class DelegateTest : public testing::ConversationTest {};

TEST_F(DelegateTest, ClosingTheTerminalEndsTheDelegateDuringAMailboxRead) {
  platform::testing::TempDir bin_root{"codex-bin"};
  CodexOnPath path(bin_root.path() + "/bin");
  // Atomic because the callbacks that use these values may run on another thread while the test
  // changes or polls them.
  std::atomic<bool> ended{false};
  std::atomic<int> reads{0};
  channel_reply_ = [&](const base::Context& ctx, const ChannelCall& c) {
    EXPECT_EQ(c.request["cli_id"], "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(c.request["connection"], "tolv-abc");
    reads.fetch_add(1);
    // The guest holds the read until a task comes; none does.
    ctx.wait();
    // Reached only after the context is done, so the read cannot finish unless the delegate is
    // cancelled from outside.
    return ChannelAttempt{-1, "", ctx.err(), false};
  };
  auto terminal = std::make_shared<StartupTerminal>();
  terminal->ended = [&] { return ended.load(); };
  Record r = NewRecord("0f6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b", folders_[0]);
  r.connection = "tolv-abc";
  Core c = MakeCore();
  c.startup.tick = 10ms;
  area_ = std::make_unique<Area>(std::move(c));
  const std::string program = bin_root.path() + "/bin/codex";
  // CodexWindow names no program without this file, whatever the search path holds.
  std::ofstream(config_.path() + "/codex-window.enabled") << "";
  // Without a program, or while locked, nothing starts.
  area_->ServeCodexChannel(terminal, r, std::nullopt);
  EXPECT_EQ(activities_.load(), 0);
  // The calls with no program and with a locked account must leave the activity count at 0; the
  // same call after unlocking raises it to 1.
  LockAccount();
  area_->ServeCodexChannel(terminal, r, program);
  EXPECT_EQ(activities_.load(), 0);
  Unlock();

  area_->ServeCodexChannel(terminal, r, program);
  EXPECT_EQ(activities_.load(), 1);
  while (reads.load() == 0) std::this_thread::sleep_for(5ms);
  // Set only once a read has begun, so the delegate is known to be blocked in the mailbox when the
  // terminal ends.
  ended = true;
  area_->WaitTurns();
  EXPECT_EQ(activities_.load(), 0);

  // Locking the account ends it too.
  ended = false;
  // Without this reset the wait below would pass at once on the old count, and the account could
  // be locked before the new delegate had started reading.
  reads = 0;
  area_->ServeCodexChannel(terminal, r, program);
  while (reads.load() == 0) std::this_thread::sleep_for(5ms);
  LockAccount();
  area_->WaitTurns();
  EXPECT_EQ(activities_.load(), 0);
}

}  // namespace
}  // namespace tolv::agents::conversations
