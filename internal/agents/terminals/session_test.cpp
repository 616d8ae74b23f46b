// Sessions over a local shell in a pseudo terminal: what the stream gives
// its viewers, independent of SSH.
#include "internal/agents/terminals/session.h"

#include <gtest/gtest.h>

#include <string>

namespace tolv::agents::terminals {
namespace {

proc::Command Shell(std::string script) {
  proc::Command cmd;
  cmd.name = "/bin/sh";
  cmd.args = {"-c", std::move(script)};
  return cmd;
}

// Pops a viewer's messages until their bytes hold want or the queue ends.
std::string Collect(Viewer& v, std::string_view want) {
  std::string got;
  while (want.empty() || got.find(want) == std::string::npos) {
    auto m = v.queue->Pop(base::Context::Background());
    if (!m) break;
    got += *m;
  }
  return got;
}

TEST(Session, ViewersGetTheReplayThenLiveOutputAndTheEnd) {
  auto s = std::make_shared<Session>(NewTerminalID(), Spec{.kind = "shell"});
  int ended = 0;
  ASSERT_FALSE(s->Start(base::Context::Background(),
                        Shell("echo first; head -c 1 >/dev/null; echo second; exit 3"),
                        [&ended] { ++ended; }));
  auto early = std::make_shared<Viewer>();
  s->Attach(early);
  EXPECT_NE(Collect(*early, "first").find("first"), std::string::npos);
  // A late viewer gets "first" from the history, then what follows.
  auto late = std::make_shared<Viewer>();
  s->Attach(late);
  EXPECT_NE(Collect(*late, "first").find("first"), std::string::npos);
  ASSERT_FALSE(s->Write("x"));
  EXPECT_NE(Collect(*early, "").find("second"), std::string::npos);  // until the end
  EXPECT_NE(Collect(*late, "").find("second"), std::string::npos);
  s->done().wait();
  EXPECT_TRUE(s->closed());
  EXPECT_EQ(s->exit_code(), 3);
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(base::Is(s->Write("y"), base::ErrClosed()));
  // A viewer of an ended terminal gets its history and the end.
  auto after = std::make_shared<Viewer>();
  s->Attach(after);
  const std::string replay = Collect(*after, "");
  EXPECT_NE(replay.find("first"), std::string::npos);
  EXPECT_NE(replay.find("second"), std::string::npos);
}

TEST(Session, AConversationTerminalReportsItsRecordAndItsStartUp) {
  Spec spec{.kind = "claude"};
  spec.cli_session_id = "0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b";
  auto s = std::make_shared<Session>(NewTerminalID(), spec);
  ASSERT_FALSE(s->Start(base::Context::Background(), Shell("echo ready; head -c 1 >/dev/null"),
                        [] {}));
  EXPECT_EQ(s->Summary()["cli_session_id"], spec.cli_session_id);
  EXPECT_EQ(s->Summary()["cli_starting"], false);
  s->OpenCLIStartup();
  EXPECT_EQ(s->Summary()["cli_starting"], true);
  auto v = std::make_shared<Viewer>();
  s->Attach(v);
  Collect(*v, "ready");
  EXPECT_NE(s->HistoryText().find("ready"), std::string::npos);
  s->FinishCLIStartup();
  EXPECT_EQ(s->Summary()["cli_starting"], false);
  // An ended terminal never reports a start-up.
  s->OpenCLIStartup();
  s->Close();
  EXPECT_EQ(s->Summary()["cli_starting"], false);
}

TEST(Session, APausedTerminalDropsQueuedTextAndTheSummaryCarriesThePauseAndTyping) {
  Spec spec{.kind = "claude"};
  spec.cli_session_id = "0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b";
  auto s = std::make_shared<Session>(NewTerminalID(), spec);
  // Each line the program reads comes back marked, so what reached it shows.
  ASSERT_FALSE(s->Start(base::Context::Background(),
                        Shell("stty -echo; echo ready; while read l; do echo \"got:$l\"; done"),
                        [] {}));
  auto v = std::make_shared<Viewer>();
  s->Attach(v);
  std::string seen = Collect(*v, "ready");
  EXPECT_EQ(s->Summary()["paused"], false);
  EXPECT_EQ(s->Summary()["host_input"], false);

  const base::Context bg = base::Context::Background();
  s->SetPaused(true);
  EXPECT_TRUE(s->paused());
  EXPECT_EQ(s->Summary()["paused"], true);
  // Dropped, without an error; the terminal gets nothing.
  EXPECT_FALSE(s->input().Enqueue(bg, "dropped\n"));
  s->SetPaused(false);
  EXPECT_EQ(s->Summary()["paused"], false);
  ASSERT_FALSE(s->input().Enqueue(bg, "kept\n"));
  // The queue keeps its order: had the first text been queued, it would
  // have come back before the second.
  seen += Collect(*v, "got:kept");
  EXPECT_EQ(seen.find("dropped"), std::string::npos) << seen;
  // Queued text is not typing on this computer; a viewer's input is.
  EXPECT_EQ(s->Summary()["host_input"], false);
  ASSERT_FALSE(s->Type("typed\n"));
  EXPECT_NE(Collect(*v, "got:typed").find("got:typed"), std::string::npos);
  EXPECT_TRUE(s->host_input());
  EXPECT_EQ(s->Summary()["host_input"], true);
  s->Close();
  // An ended terminal still says what it was.
  EXPECT_EQ(s->Summary()["host_input"], true);
  EXPECT_TRUE(base::Is(s->Type("late"), base::ErrClosed()));
}

TEST(Session, CloseHangsUpTheProgramAndAKillGivesMinusOne) {
  auto s = std::make_shared<Session>(NewTerminalID(), Spec{.kind = "shell"});
  // The program ignores the hang-up, so the close kills it.
  ASSERT_FALSE(s->Start(base::Context::Background(),
                        Shell("trap '' HUP; echo up; while :; do sleep 1; done"), nullptr));
  auto v = std::make_shared<Viewer>();
  s->Attach(v);
  Collect(*v, "up");
  s->Close();
  EXPECT_TRUE(s->closed());
  EXPECT_EQ(s->exit_code(), -1);
  json::Value summary = s->Summary();
  EXPECT_EQ(summary["closed"], true);
  EXPECT_EQ(summary["title"], "终端");
  EXPECT_EQ(summary.size(), 13u);
}

TEST(Manager, RemoveCloseAllAndTheLiveCount) {
  Manager m;
  auto a = std::make_shared<Session>(NewTerminalID(), Spec{.kind = "shell"});
  auto b = std::make_shared<Session>(NewTerminalID(), Spec{.kind = "claude"});
  ASSERT_FALSE(a->Start(base::Context::Background(), Shell("exec sleep 1000"), [&m] { m.NoteExit(); }));
  ASSERT_FALSE(b->Start(base::Context::Background(), Shell("exec sleep 1000"), [&m] { m.NoteExit(); }));
  ASSERT_TRUE(m.Insert(a));
  ASSERT_TRUE(m.Insert(b));
  EXPECT_TRUE(m.HasLive());
  EXPECT_EQ(m.Snapshot().size(), 2u);
  EXPECT_EQ(m.Snapshot()[0]["id"], a->id());  // creation order
  EXPECT_EQ(m.Snapshot()[1]["title"], "Claude Code");
  EXPECT_TRUE(m.Remove(a->id()));
  EXPECT_FALSE(m.Remove(a->id()));
  EXPECT_EQ(m.Get(a->id()), nullptr);
  EXPECT_EQ(m.exits(), 1u);
  m.CloseAll(true);
  EXPECT_FALSE(m.HasLive());
  EXPECT_EQ(m.exits(), 2u);
  EXPECT_EQ(m.Snapshot().size(), 1u);  // an ended terminal stays listed
  EXPECT_FALSE(m.Insert(std::make_shared<Session>(NewTerminalID(), Spec{})));
  EXPECT_EQ(a->id().size(), 32u);
}

}  // namespace
}  // namespace tolv::agents::terminals
