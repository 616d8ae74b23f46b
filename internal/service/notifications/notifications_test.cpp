/*
 * Exercises the path from a conversation's state file to an event in a window's queue, first in
 * parts and then end to end. Hub tests publish directly, the line tests feed JSON text, and the
 * watcher tests run the composed Python program on state files under a temporary folder. The
 * stream tests then join these pieces through a GuestLink, once with plain bash and once over a
 * loopback SSH server. The monitor tests replace the stream with a fake service that records each
 * watch, so that wakes, locks and retries can be observed without a guest. Tests that start a
 * thread cancel its context and join it before the objects it uses go away.
 */
#include "internal/service/notifications/notifications.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/foundation/eventlog/store.h"
#include "internal/service/notifications/test_util.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/sshd_fixture.h"

namespace tolv::service::notifications {
namespace {

using namespace std::chrono_literals;
using testing::Event;

// A fresh folder with the event log routed into it.
class FolderTest : public platform::testing::TempDirTest {
 protected:
  // The base class goes first because the path of the log store is built from its dir_.
  void SetUp() override {
    TempDirTest::SetUp();
    eventlog::SetDefault(eventlog::Store::New(dir_ + "/logs"));
  }
  // Undoes SetUp in reverse order: the default store is cleared while the fixture's folder is
  // still in place.
  void TearDown() override {
    eventlog::ClearDefault();
    TempDirTest::TearDown();
  }
};

// Empties the queue without waiting: the deadline given to Pop is the current time, so the first
// call that finds no event gives nullopt and ends the loop. The ids come back oldest first.
std::vector<std::string> Drain(NotificationHub::Queue& q) {
  std::vector<std::string> ids;
  while (auto ev = q.Pop(std::chrono::steady_clock::now())) ids.push_back(ev->id);
  return ids;
}

// The return value of Publish tells new events from refused ones, and the queue confirms it: of
// the five attempts before the first drain only one arrives.
TEST(NotificationHubTest, PublishesEachIdOnce) {
  NotificationHub hub;
  auto [q, unsubscribe] = hub.Subscribe();
  EXPECT_TRUE(hub.Publish(Event("c1:turn:1")));
  EXPECT_FALSE(hub.Publish(Event("c1:turn:1")));
  EXPECT_FALSE(hub.Publish(Event("", "t1")));
  EXPECT_FALSE(hub.Publish(Event("c1:turn:2", "")));
  NotificationEvent no_kind = Event("c1:turn:3");
  no_kind.kind.clear();
  EXPECT_FALSE(hub.Publish(no_kind));
  EXPECT_EQ(Drain(*q), std::vector<std::string>{"c1:turn:1"});

  // After 512 further ids the first one is forgotten; one id less and it
  // is still known.
  for (int i = 0; i < 511; ++i) {
    // The first id plus these 511 make exactly 512 remembered ids, so "c1:turn:1" is the oldest
    // one still known.
    ASSERT_TRUE(hub.Publish(Event("x:" + std::to_string(i))));
    Drain(*q);
  }
  // A refused publish must not renew the id's place in the order. If it did, "x:last" would push
  // out "x:0" instead, and the publish after it would be refused.
  EXPECT_FALSE(hub.Publish(Event("c1:turn:1")));
  ASSERT_TRUE(hub.Publish(Event("x:last")));
  EXPECT_TRUE(hub.Publish(Event("c1:turn:1")));
  unsubscribe();
  unsubscribe();  // runs once
  EXPECT_EQ(hub.Subscribers(), 0u);
  // The queue stays usable but gets nothing more.
  Drain(*q);
  EXPECT_TRUE(hub.Publish(Event("after")));
  // The drain took out "x:last" and the republished "c1:turn:1", which were still waiting, so a
  // size of zero shows that "after" was never offered to this queue.
  EXPECT_EQ(q->size(), 0u);
}

// One subscriber reads after every publish and the other not at all. Publish still returns true
// for all 40 events, because its result speaks of the id being new and not of every queue having
// taken it.
TEST(NotificationHubTest, AFullQueueLosesEventsForItsWindowOnly) {
  NotificationHub hub;
  auto [slow, unsub_slow] = hub.Subscribe();
  auto [fast, unsub_fast] = hub.Subscribe();
  std::vector<std::string> fast_ids, published;
  for (int i = 0; i < 40; ++i) {
    published.push_back("e" + std::to_string(i));
    ASSERT_TRUE(hub.Publish(Event(published.back())));
    for (auto& id : Drain(*fast)) fast_ids.push_back(id);
  }
  EXPECT_EQ(fast_ids, published);
  std::vector<std::string> first16(published.begin(), published.begin() + 16);
  // The queue keeps what it already holds and drops the newcomer: with room for 16, e0 to e15 stay
  // and e16 to e39 are lost.
  EXPECT_EQ(Drain(*slow), first16);
  unsub_slow();
  unsub_fast();
}

TEST(NotificationHubTest, WakeHoldsOneSignalAndStopRunsTheCancelOnce) {
  NotificationHub hub;
  EXPECT_FALSE(hub.WaitWake(std::chrono::steady_clock::now()));
  hub.Wake();
  hub.Wake();  // does not block, does not add a second signal
  // The signal is already pending, so the call returns without another thread's help. It also
  // consumes the signal, which is why the next WaitWake gives false although Wake ran twice.
  EXPECT_TRUE(hub.WaitWake(std::chrono::steady_clock::now() + 1s));
  EXPECT_FALSE(hub.WaitWake(std::chrono::steady_clock::now()));

  int cancels = 0;
  hub.SetWatchCancel([&] { ++cancels; });
  // The first call uses up the recorded action; the second finds none to run, so the counter stays
  // at 1.
  hub.StopWatcher();
  hub.StopWatcher();
  EXPECT_EQ(cancels, 1);
}

// Looks terminals up in a plain map without a lock, so a test fills the map before another thread
// starts to read it. Closed terminals and those without an id are handed out as they are, which
// leaves refusing them to the code under test.
class FakeTerminals : public ConversationTerminals {
 public:
  std::map<std::string, ConversationTerminal> by_connection;
  std::optional<ConversationTerminal> ForConversation(const std::string& connection) override {
    auto it = by_connection.find(connection);
    if (it == by_connection.end()) return std::nullopt;
    return it->second;
  }
};

TEST(GuestEventsTest, WorkspaceName) {
  // Both separators count, and they are trimmed before the last element is taken: "/a/./" becomes
  // "/a/.", whose last element "." is no name and gives "".
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/proj", "proj"},
      {"/home/u/proj/", "proj"},
      {"/home/u/proj//", "proj"},
      {"C:\\work\\app\\", "app"},
      {"/", ""},
      {"\\", ""},
      {".", ""},
      {"", ""},
      {"proj", "proj"},
      {"/a/./", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(WorkspaceName(path), name) << path;
}

TEST(GuestEventsTest, LinesBecomeEventsOfTheTerminalThatShowsTheConversation) {
  NotificationHub hub;
  FakeTerminals terms;
  terms.by_connection["c1"] = {"t1", "Claude", "share-1", "/home/u/proj/", false};
  // Title, conversation id and workspace name all come out empty here ("/" has no last element),
  // so the JSON expected for c2 lacks these three keys.
  terms.by_connection["c2"] = {"t2", "", "", "/", false};
  terms.by_connection["closed"] = {"t3", "x", "", "/p", true};
  terms.by_connection["no-id"] = {"", "x", "", "/p", false};
  // The subscription must exist before the first line is handled, since the hub offers an event
  // only to the queues open at that moment.
  auto [q, unsubscribe] = hub.Subscribe();
  struct Case {
    std::string line;
    bool published;
  };
  // The order matters: the second case repeats the first line and is refused only because the hub
  // has already seen its id. In the last case seq is text where a number belongs, so the whole
  // line fails to decode although id, event and connection are good.
  const Case cases[] = {
      {R"({"id":"c1:turn:3","event":"turn_completed","connection":"c1","cli_id":"k","seq":3})",
       true},
      // Published once.
      {R"({"id":"c1:turn:3","event":"turn_completed","connection":"c1","cli_id":"k","seq":3})",
       false},
      {R"({"id":"c2:approval:a1","event":"approval_requested","connection":"c2"})", true},
      {R"({"event":"ping"})", false},
      {R"({"id":"c1:x","event":"other","connection":"c1"})", false},
      {R"({"id":"","event":"turn_completed","connection":"c1"})", false},
      {R"({"id":"c1:turn:4","event":"turn_completed","connection":""})", false},
      {R"({"id":"c9:turn:1","event":"turn_completed","connection":"c9"})", false},
      {R"({"id":"closed:turn:1","event":"turn_completed","connection":"closed"})", false},
      {R"({"id":"no-id:turn:1","event":"turn_completed","connection":"no-id"})", false},
      {"profile noise", false},
      {R"({"id":"c1:turn:5","event":"turn_completed","connection":"c1","seq":"x"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HandleGuestLine(hub, terms, c.line), c.published) << c.line;
  std::vector<std::string> data;
  while (auto ev = q->Pop(std::chrono::steady_clock::now())) data.push_back(*json::Encode(*ev));
  EXPECT_EQ(
      data,
      (std::vector<std::string>{
          R"({"id":"c1:turn:3","kind":"turn_completed","terminal_id":"t1","tab_id":"terminal:t1","cli_session_id":"share-1","terminal_title":"Claude","workspace_name":"proj"})",
          R"({"id":"c2:approval:a1","kind":"approval_requested","terminal_id":"t2","tab_id":"terminal:t2"})"}));
  unsubscribe();
}

TEST(WatcherProgramTest, ComposedWithTheChannelRoot) {
  // Neither line begins with "ROOT = ": the first has a longer name and the second is indented.
  auto bad = ComposeNotificationWatcher("import os\nROOTS = 1\n  ROOT = 2\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cli_channel.py has no ROOT definition");
  // With two definitions the first one wins, and it lands directly after the three fixed lines.
  auto good =
      ComposeNotificationWatcher("#!/usr/bin/env python3\nROOT = Path('/a')\nROOT = Path('/b')\n");
  ASSERT_TRUE(good);
  EXPECT_TRUE(
      good->starts_with("import os\nfrom pathlib import Path\n_controller_context = "
                        "dict(os.environ)\nROOT = Path('/a')\n"))
      << good->substr(0, 200);
}

// The watcher program run by python3 on a channel state folder of the test.
class WatcherRunTest : public FolderTest {
 protected:
  // Writes beside the target and renames over it, so the watcher finds either the old state or the
  // whole new one, never half a file. The temporary stream is closed at the end of its statement,
  // which puts the text in the file before the rename.
  void WriteState(const std::string& cid, const std::string& json_text) {
    std::filesystem::create_directories(dir_ + "/root/" + cid);
    const std::string path = dir_ + "/root/" + cid + "/state.json";
    std::ofstream(path + ".tmp") << json_text;
    std::filesystem::rename(path + ".tmp", path);
  }
  // Copies the text under the lock, because the child's output sink may append to it meanwhile.
  std::string Output() {
    std::lock_guard lock(*mu_);
    return *out_;
  }
  // Polls every 20 ms for up to 20 s until the text occurs at least count times. It searches all
  // output gathered since the last clear, so text that arrived before the call counts too.
  bool WaitFor(std::string_view text, int count = 1) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      const std::string out = Output();
      int n = 0;
      for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
      if (n >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Starts the composed program with a request that mixes good names with ones the watcher has to
  // pass over: a path leading out of the folder, a hidden name, a repeat, an empty string and a
  // number. The one-second heartbeat makes pings come quickly, and the inotify flag selects the
  // way changes are noticed.
  base::Result<std::unique_ptr<proc::Child>> Start(const base::Context& ctx, bool inotify) {
    auto program = ComposeNotificationWatcher("ROOT = Path(os.environ['TOLV_WATCH_ROOT'])\n");
    if (!program) return base::Fail(program.error());
    proc::Command cmd;
    cmd.name = "python3";
    cmd.args = {
        "-I", "-",
        std::string(R"({"connections":["c1","old","../x",".hidden","c1","",7],"max_age":60,)") +
            R"("heartbeat":1,"inotify":)" + (inotify ? "true" : "false") + "}"};
    cmd.env = {"TOLV_WATCH_ROOT=" + dir_ + "/root"};
    cmd.in = proc::Input::Data(*program);
    // The sink holds its own shared pointers to the text and its mutex, so both live as long as
    // the sink may be called.
    auto out = out_;
    auto mu = mu_;
    cmd.out = proc::Sink::To([out, mu](std::string_view d) {
      std::lock_guard lock(*mu);
      out->append(d);
    });
    cmd.err = proc::Sink::Inherit();
    return proc::Start(ctx, std::move(cmd));
  }
  std::shared_ptr<std::string> out_ = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

TEST_F(WatcherRunTest, ReportsNewTurnsAndApprovalsOnce) {
  for (bool inotify : {true, false}) {
    SCOPED_TRACE(inotify ? "inotify" : "polling");
    // Both passes use the same ids, so the folder and the collected output start empty; otherwise
    // the second pass could succeed on what the first one left.
    std::filesystem::remove_all(dir_ + "/root");
    {
      std::lock_guard lock(*mu_);
      out_->clear();
    }
    const long now = static_cast<long>(std::time(nullptr));
    const std::string fresh = std::to_string(now);
    WriteState("c1",
               R"({"updated_at":)" + fresh +
                   R"(,"closed":false,"turn_done":2,"approvals":[{"id":"a1"}],"cli_id":"k"})");
    // An hour old against a max_age of 60 seconds, so this state is stale when the watcher first
    // reads it.
    WriteState("old", R"({"updated_at":)" + std::to_string(now - 3600) +
                          R"(,"turn_done":5,"approvals":[{"id":"z"}],"cli_id":"k"})");
    // The request names "../x", not "x". This fresh state would show up as "x:turn" if the watcher
    // cut the path down to its last element. The ".hidden" state is asked for by its exact name,
    // so its absence from the output shows that the name itself is refused.
    WriteState("x", R"({"updated_at":)" + fresh + R"(,"turn_done":9})");
    WriteState(".hidden", R"({"updated_at":)" + fresh + R"(,"turn_done":9})");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto child = Start(ctx, inotify);
    ASSERT_TRUE(child) << child.error().message();

    // Within one state the turn is written before the approvals, so once a1 has appeared the turn
    // line must already be at the start of the output.
    ASSERT_TRUE(WaitFor(
        R"({"id":"c1:approval:a1","event":"approval_requested","connection":"c1","cli_id":"k"})"))
        << Output();
    EXPECT_TRUE(Output().starts_with(
        R"({"id":"c1:turn:2","event":"turn_completed","connection":"c1","cli_id":"k","seq":2})"
        "\n"))
        << Output();

    // A stale state records what it holds without reporting it; a later
    // fresh state reports only what is new.
    WriteState("old", R"({"updated_at":)" + fresh +
                          R"(,"turn_done":5,"approvals":[{"id":"z"},{"id":"y"}],"cli_id":"k"})");
    // Turn 2 and a1 are already reported, so only turn 3 and a2 are new. For "old", turn 5 and z
    // were recorded while the state was stale, which leaves y.
    WriteState("c1", R"({"updated_at":)" + fresh +
                         R"(,"turn_done":3,"approvals":[{"id":"a1"},{"id":"a2"}],"cli_id":"k"})");
    ASSERT_TRUE(WaitFor(R"("id":"c1:turn:3")")) << Output();
    ASSERT_TRUE(WaitFor(R"("id":"c1:approval:a2")")) << Output();
    ASSERT_TRUE(WaitFor(R"("id":"old:approval:y")")) << Output();
    // A closed conversation reports nothing.
    WriteState("c1", R"({"updated_at":)" + fresh +
                         R"(,"closed":true,"turn_done":4,"approvals":[{"id":"a3"}],"cli_id":"k"})");
    ASSERT_TRUE(WaitFor(R"({"event":"ping"})", 2)) << Output();
    // The child is stopped and waited for before the output is examined, so the checks for absent
    // and repeated ids run on the finished text.
    cancel();
    (void)(*child)->Wait();

    const std::string out = Output();
    for (const char* absent : {"c1:turn:4", "c1:approval:a3", "old:turn:5", "old:approval:z",
                               "x:turn", "hidden", "\"7"}) {
      EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
    }
    // The closing quote makes each search match a complete id: "c1:turn:2" with its quote does not
    // match a longer number such as 20.
    for (const char* once :
         {"c1:turn:2\"", "c1:approval:a1\"", "c1:turn:3\"", "c1:approval:a2\""}) {
      const size_t first = out.find(once);
      EXPECT_NE(first, std::string::npos) << once;
      EXPECT_EQ(out.find(once, first + 1), std::string::npos) << once << "\n" << out;
    }
  }
}

// The "guest" is this computer: the SSH client is replaced by bash running
// the line, with a login profile that writes to standard output.
class LocalGuest : public GuestLink {
 public:
  explicit LocalGuest(std::string home) : home_(std::move(home)) {}
  base::Result<std::string> SSHTarget() override { return std::string("guest"); }
  // Checks the shape of the ssh call, then hands the last argument to bash as one string, as sshd
  // hands a remote command to the user's shell. The checks are EXPECT because gtest's ASSERT
  // cannot be used in a function that returns a value.
  base::Result<proc::Command> SSHCommand(const std::vector<std::string>& args) override {
    EXPECT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "-T");
    EXPECT_EQ(args[1], "guest");
    EXPECT_EQ(args[2], "--");
    proc::Command cmd;
    cmd.name = "/bin/bash";
    cmd.args = {"-c", args.back()};
    cmd.env = {"HOME=" + home_, "TOLV_WATCH_ROOT=" + home_ + "/root"};
    return cmd;
  }
  std::string WrapAsWorkUser(const std::string& line) override {
    wrapped = true;
    return line;
  }
  // Set on the watch thread and read by the test only after ExpectACleanStream has joined that
  // thread, so it needs no lock.
  bool wrapped = false;

 private:
  std::string home_;
};

// One watch through guest: the first state is reported, a later change too,
// and the noisy login profile in home (a line that looks like an event)
// never reaches the hub.
void ExpectACleanStream(const std::string& home, const std::string& root, GuestLink& guest) {
  std::filesystem::create_directories(root + "/c1");
  auto write_state = [&](int turn) {
    const std::string fresh = std::to_string(static_cast<long>(std::time(nullptr)));
    const std::string path = root + "/c1/state.json";
    std::ofstream(path + ".tmp") << R"({"updated_at":)" + fresh + R"(,"turn_done":)" +
                                        std::to_string(turn) + R"(,"cli_id":"k"})";
    std::filesystem::rename(path + ".tmp", path);
  };
  // A login bash reads this file. The echoed line is a well-formed event for c1, a connection the
  // fake terminals know, so it would be published if it got into the stream. The marker file
  // proves that the profile really ran.
  std::ofstream(home + "/.bash_profile")
      << "echo '{\"id\":\"c1:turn:99\",\"event\":\"turn_completed\",\"connection\":\"c1\"}'\n"
      << ": > \"$HOME/profile-ran\"\n";
  write_state(1);
  NotificationHub hub;
  FakeTerminals terms;
  terms.by_connection["c1"] = {"t1", "", "", "/w/proj", false};
  // Subscribed before the watch thread starts, so that the first event cannot pass before there is
  // a queue to hold it.
  auto [q, unsubscribe] = hub.Subscribe();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  // The thread writes result, and the test reads it only after the join.
  std::thread watch([&, ctx = ctx] {
    result = StreamGuestNotifications(ctx, hub, terms, guest,
                                      "ROOT = Path(os.environ['TOLV_WATCH_ROOT'])\n", {"c1"});
  });
  auto ev = q->Pop(std::chrono::steady_clock::now() + 20s);
  EXPECT_TRUE(ev);
  if (ev) {
    EXPECT_EQ(ev->id, "c1:turn:1");
    EXPECT_EQ(ev->workspace_name, "proj");
    // Written only once turn 1 has arrived; two quick writes could be seen as a single state, and
    // turn 1 would then never be reported.
    write_state(2);
    ev = q->Pop(std::chrono::steady_clock::now() + 20s);
    EXPECT_TRUE(ev);
    if (ev) {
      EXPECT_EQ(ev->id, "c1:turn:2");
    }
  }
  cancel();
  watch.join();
  EXPECT_TRUE(result);  // ended by its context
  // The login profile ran, and its output never reached the stream.
  EXPECT_TRUE(std::filesystem::exists(home + "/profile-ran"));
  // Publish serves as a probe of what the hub has seen: turn 2 is refused because the stream
  // delivered it, while 99 is accepted as new, so the profile's line was never dispatched.
  EXPECT_FALSE(hub.Publish(Event("c1:turn:2")));
  EXPECT_TRUE(hub.Publish(Event("c1:turn:99")));
  unsubscribe();
}

TEST_F(WatcherRunTest, StreamDispatchesUntilTheContextEnds) {
  LocalGuest guest(dir_);
  ExpectACleanStream(dir_, dir_ + "/root", guest);
  EXPECT_TRUE(guest.wrapped);
}

// The guest reached over SSH: OpenSSH's sshd on loopback, the work-user
// wrapper pointing HOME at a folder whose login profile is noisy.
class SshGuest : public GuestLink {
 public:
  // Keeps a reference to the SSH server fixture, which therefore has to outlive this object.
  SshGuest(const tolv::testing::SshdFixture& sshd, std::string home, std::string root)
      : sshd_(sshd), home_(std::move(home)), root_(std::move(root)) {}
  base::Result<std::string> SSHTarget() override { return sshd_.user() + "@127.0.0.1"; }
  base::Result<proc::Command> SSHCommand(const std::vector<std::string>& args) override {
    proc::Command cmd;
    cmd.name = "ssh";
    // Cuts the client off from the settings of whoever runs the tests: no configuration file, no
    // agent, no key but the fixture's. BatchMode makes ssh fail instead of prompting, and the host
    // key of the test server is accepted without being stored.
    cmd.args = {"-F", "/dev/null",
                "-i", sshd_.user_key(),
                "-p", std::to_string(sshd_.port()),
                "-o", "IdentitiesOnly=yes",
                "-o", "IdentityAgent=none",
                "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR"};
    // The caller's arguments go last, since they hold the target and the "--" after which ssh
    // takes no more options.
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return cmd;
  }
  // The two variables are written into the command line because ssh does not pass on the client's
  // environment by default. Both paths are quoted, as the remote shell parses the line again.
  std::string WrapAsWorkUser(const std::string& line) override {
    return "HOME=" + ShellQuote(home_) + " TOLV_WATCH_ROOT=" + ShellQuote(root_) + " " + line;
  }

 private:
  const tolv::testing::SshdFixture& sshd_;
  std::string home_, root_;
};

TEST_F(WatcherRunTest, StreamOverSSHStaysClean) {
  auto sshd = tolv::testing::SshdFixture::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  // A folder apart from the login user's own home, so the noisy profile is read only because the
  // wrapper points HOME here. It has to exist before the profile is written into it.
  const std::string home = dir_ + "/work-home";
  std::filesystem::create_directories(home);
  SshGuest guest(**sshd, home, dir_ + "/root");
  ExpectACleanStream(home, dir_ + "/root", guest);
}

// A service for the monitor: its state is set by the test, and each watch
// is recorded and runs until its context ends (or fails at once when told).
class FakeService {
 public:
  // The actions capture this, so the service must stay alive until the monitor that uses them has
  // been joined.
  NotificationMonitorDeps Deps() {
    NotificationMonitorDeps d;
    d.ready = [this] { return Get(&FakeService::ready_); };
    d.access = [this]() -> std::optional<base::Context> {
      std::lock_guard lock(mu_);
      if (locked_) return std::nullopt;
      return account_;
    };
    d.managed_connections = [this] { return Get(&FakeService::conns_); };
    // Records the watch and lets go of the mutex before it waits. Holding it through ctx.wait()
    // would block Get, Set and Lock, and the test could no longer bring about the change that ends
    // the watch.
    d.stream = [this](const base::Context& ctx, const std::vector<std::string>& conns) {
      {
        std::lock_guard lock(mu_);
        watches_.push_back(conns);
        cv_.notify_all();
        if (fail_) return base::Error::New("ssh exited");
      }
      ctx.wait();
      return base::Error(ctx.err());
    };
    d.warn = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      warnings_.push_back(text);
      cv_.notify_all();
    };
    d.tick = 1h;  // only wakes make the monitor look again
    d.retry = 50ms;
    return d;
  }
  // Reads any field through a member pointer and returns a copy taken under the lock, so the
  // caller can compare it while the monitor goes on.
  template <class T>
  T Get(T FakeService::*field) {
    std::lock_guard lock(mu_);
    return this->*field;
  }
  template <class T>
  void Set(T FakeService::*field, T value) {
    std::lock_guard lock(mu_);
    this->*field = std::move(value);
  }
  // The condition looks at the total recorded so far, so a watch that began before this call is
  // not missed. False after 10 s.
  bool WaitWatches(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return watches_.size() >= n; });
  }
  bool WaitWarnings(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return warnings_.size() >= n; });
  }
  // Marks the account locked and ends its context under one lock, so access() never hands out a
  // context that this call has already ended.
  void Lock() {
    std::lock_guard lock(mu_);
    locked_ = true;
    lock_account_();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = true;
  bool locked_ = false;
  bool fail_ = false;
  std::vector<std::string> conns_;
  std::vector<std::vector<std::string>> watches_;
  std::vector<std::string> warnings_;
  base::Context account_;
  base::CancelFunc lock_account_;
};

class MonitorTest : public ::testing::Test {
 protected:
  // The account is in place before the thread starts, because these fields are written without the
  // mutex. The monitor begins with no connections and an hour-long tick, so a test has to call
  // Wake after changing the service's state.
  void SetUp() override {
    auto [account, lock] = base::WithCancel(base::Context::Background());
    svc_.account_ = account;
    svc_.lock_account_ = lock;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    monitor_ =
        std::thread([this, ctx = ctx] { MonitorTerminalNotifications(ctx, hub_, svc_.Deps()); });
  }
  // Runs after a failed ASSERT as well, so the thread is always joined before the hub and the
  // service are destroyed.
  void TearDown() override {
    cancel_();
    monitor_.join();
  }
  NotificationHub hub_;
  FakeService svc_;
  base::CancelFunc cancel_;
  std::thread monitor_;
};

TEST_F(MonitorTest, TerminalsStartAndRestartTheWatch) {
  // A terminal bound to a conversation: the wake starts a watch at once
  // (the tick is an hour away).
  svc_.Set(&FakeService::conns_, std::vector<std::string>{"c1"});
  hub_.Wake();
  ASSERT_TRUE(svc_.WaitWatches(1));
  // A second conversation restarts it with both.
  svc_.Set(&FakeService::conns_, std::vector<std::string>{"c1", "c2"});
  hub_.Wake();
  ASSERT_TRUE(svc_.WaitWatches(2));
  // A wake without a change restarts nothing.
  hub_.Wake();
  // A restart that must not happen cannot be waited for, so this gives an unwanted one time to be
  // recorded; the exact list below would then hold an extra entry.
  std::this_thread::sleep_for(200ms);
  // stopWatcher ends the running watch; it is not a failure.
  hub_.StopWatcher();
  // The connections are unchanged and the account is open, so the monitor starts a third watch
  // with the same pair.
  ASSERT_TRUE(svc_.WaitWatches(3));
  EXPECT_EQ(svc_.Get(&FakeService::watches_),
            (std::vector<std::vector<std::string>>{{"c1"}, {"c1", "c2"}, {"c1", "c2"}}));
  EXPECT_TRUE(svc_.Get(&FakeService::warnings_).empty());
}

TEST_F(MonitorTest, AccountLockEndsTheWatch) {
  svc_.Set(&FakeService::conns_, std::vector<std::string>{"c1"});
  hub_.Wake();
  ASSERT_TRUE(svc_.WaitWatches(1));
  svc_.Lock();
  // Makes the monitor look again at once, where it finds the account locked; without the wake the
  // test would only show that it was idle.
  hub_.Wake();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(svc_.Get(&FakeService::watches_).size(), 1u);
  EXPECT_TRUE(svc_.Get(&FakeService::warnings_).empty());
}

TEST_F(MonitorTest, AFailingWatchIsLoggedAndRetried) {
  // Set before the connections, so that the very first watch already fails.
  svc_.Set(&FakeService::fail_, true);
  svc_.Set(&FakeService::conns_, std::vector<std::string>{"c1"});
  hub_.Wake();
  ASSERT_TRUE(svc_.WaitWarnings(2));
  EXPECT_EQ(svc_.Get(&FakeService::warnings_)[0], "guest event stream disconnected: ssh exited");
  // Each retry waits its interval (50 ms here) instead of spinning.
  std::this_thread::sleep_for(200ms);
  // At 50 ms apart, 200 ms adds about four watches to the first few, which stays below 10; a loop
  // without the pause would go far past it.
  EXPECT_LT(svc_.Get(&FakeService::watches_).size(), 10u);
}

TEST_F(MonitorTest, NothingRunsWhileTheEnvironmentIsNotReady) {
  // Set before the connection appears, so there is no moment at which a watch could start.
  svc_.Set(&FakeService::ready_, false);
  svc_.Set(&FakeService::conns_, std::vector<std::string>{"c1"});
  hub_.Wake();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(svc_.Get(&FakeService::watches_).empty());
  svc_.Set(&FakeService::ready_, true);
  hub_.Wake();
  ASSERT_TRUE(svc_.WaitWatches(1));
}

// Without a warning sink of the caller's, a failing watch is written to the
// event log under the monitor's own source.
class MonitorLogTest : public FolderTest {};

TEST_F(MonitorLogTest, AFailingWatchReachesTheEventLog) {
  FakeService svc;
  auto [account, lock] = base::WithCancel(base::Context::Background());
  svc.account_ = account;
  svc.lock_account_ = lock;
  svc.fail_ = true;
  svc.conns_ = {"c1"};
  NotificationMonitorDeps deps = svc.Deps();
  deps.warn = nullptr;
  NotificationHub hub;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread monitor([&, ctx = ctx] { MonitorTerminalNotifications(ctx, hub, deps); });
  hub.Wake();
  // Kept in a variable instead of asserted here: a failing ASSERT would leave the function with
  // the thread still joinable, and destroying such a std::thread ends the process.
  const bool retried = svc.WaitWatches(2);  // the first failure is logged before the retry
  cancel();
  monitor.join();
  ASSERT_TRUE(retried);
  // Reads through a second store opened on the same folder, so the event must have reached the
  // files. The default time point is the clock's epoch, which leaves out no event by age.
  auto events = eventlog::Store::New(dir_ + "/logs")
                    .EventsSince(std::chrono::system_clock::time_point{}, "cli-notifications");
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_FALSE(events->empty());
  EXPECT_EQ((*events)[0].level, "warn");
  EXPECT_EQ((*events)[0].message, "guest event stream disconnected: ssh exited");
}

// The login shell's own output, a noisy profile included, goes to standard
// error; the command's words arrive as written, whatever they hold.
class LoginShellTest : public FolderTest {
 protected:
  // Runs the line as bash would get it from a caller, with HOME holding a profile that writes to
  // both outputs. That way a test can tell where each stream of the login shell ends up.
  base::Result<proc::Output> RunLine(const std::string& line, std::string input = "") {
    std::ofstream(dir_ + "/.bash_profile") << "echo profile-noise\necho profile-err >&2\n";
    proc::Command cmd;
    cmd.name = "/bin/bash";
    cmd.args = {"-c", line};
    cmd.env = {"HOME=" + dir_};
    cmd.in = proc::Input::Data(std::move(input));
    return proc::Run(base::Context::Background(), std::move(cmd));
  }
};

TEST_F(LoginShellTest, WordsSurviveBothShells) {
  const std::vector<std::string> words = {"it's",      "$HOME", "`echo no`",          "$(echo no)",
                                          "a\nb",      "",      "back\\slash",        "\"dq\"",
                                          "中文 空格", "*",     "'; echo injected; '"};
  // printf repeats its format for every remaining argument, so each word comes out in brackets of
  // its own and the empty word is visible as "[]".
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto out = RunLine(LoginShellCommand(ShellJoin(argv)));
  ASSERT_TRUE(out) << out.error().message();
  std::string want;
  for (const std::string& w : words) want += "[" + w + "]\n";
  // Equality, not a search: a single line of profile output on standard output would fail it too.
  EXPECT_EQ(out->out, want);
  EXPECT_NE(out->err.find("profile-noise"), std::string::npos);
}

TEST_F(LoginShellTest, WatchCommandReadsTheProgramFromStandardInput) {
  auto out = RunLine(GuestWatchCommand({"conn-1", "it's"}),
                     "import sys\nprint(sys.argv[1:], sys.flags.isolated)\n");
  ASSERT_TRUE(out) << out.error().message();
  // The list holds one element, so the JSON arrived as a single argument. It contains both kinds
  // of quotes, so Python prints it in single quotes with the apostrophe escaped. The final 1 is
  // the isolated flag that -I sets.
  EXPECT_EQ(out->out, "['{\"connections\":[\"conn-1\",\"it\\'s\"],\"max_age\":60}'] 1\n");
}

}  // namespace
}  // namespace tolv::service::notifications
