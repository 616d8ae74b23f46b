// The Desktop Code connector monitor. The guest link is a fake ssh that
// runs each command here, under a home of its own, so that the bootstrap
// and the connector run for real: the install, the digest check, the sync
// over fake Code session records with a fake claude command, and the MCP
// answers of serve. The tick rules run in-process, one Tick at a time.
#include "internal/agents/codexconnector/monitor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/support/paths.h"

namespace tolv::agents::codexconnector {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// Lower-case and canonical, since Tick skips an id that fails CanonicalUUID. It also names the
// grant's mailbox folder.
const std::string kGrant = "11111111-2222-4333-8444-555555555555";

// Gives each test a temporary guest home, one project and a Core whose callbacks read the
// fixture's fields when called. A test can therefore change the account, readiness or window
// between two ticks of the same Monitor, although the Monitor holds its own Core.
class DesktopCodexTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    fs::create_directories(Path("home/.claude/sessions"));
    fs::create_directories(Path("bin"));
    fs::create_directories(Path("project"));
    // Resolved through symbolic links, because this path is compared as plain text: by the project
    // callback, by Tick, and in the worker's own check.
    workspace_ = fs::canonical(Path("project")).string();
    // Runs the command as the guest would, logging the call's word.
    WriteFile(Path("ssh"),
              "#!/bin/bash\n"
              "cmd=${*: -1}\n"
              "for w in install sync rpc; do case $cmd in *\" $w \"*) echo $w >>\"$FAKE_DIR/calls\" ;; esac; done\n"
              "if [ -e \"$FAKE_DIR/sync-reply\" ] && [[ $cmd == *' sync '* ]]; then cat \"$FAKE_DIR/sync-reply\"; exit 0; fi\n"
              "exec env HOME=\"${FAKE_HOME:-$FAKE_DIR/home}\" PATH=\"$FAKE_DIR/bin:$PATH\" bash -c \"$cmd\"\n",
              0755);
    // The claude command registers the entry as its own configuration does.
    fs::copy_file(TOLV_FAKE_CLAUDE_CLI, Path("bin/claude"));
    core_.container_configured = [] { return false; };
    core_.access = [this] { return std::pair<base::Context, bool>{epoch_, unlocked_}; };
    core_.ready = [this] { return ready_.load(); };
    core_.codex_window = [this] { return window_; };
    core_.grant_file = [this] { return Path("grants.json"); };
    // Knows a single project and answers with the path it was given, so Tick's comparison of the
    // two succeeds for workspace_ alone.
    core_.project_workspace = [this](const std::string& f) -> base::Result<std::string> {
      if (f != workspace_) return base::Fail(std::string("not a project"));
      return f;
    };
    core_.ssh_target = [] { return base::Result<std::string>(std::string("guest")); };
    core_.ssh_command = [this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      proc::Command c{Path("ssh"), args};
      c.env = {"FAKE_DIR=" + dir_, "PATH=/usr/bin:/bin:" + std::string(::getenv("PATH"))};
      return c;
    };
    // Stands in for the Codex loop: it counts its start, checks what it was given and then stays
    // until its context ends. A worker therefore lives until it is cancelled, and started_ shows
    // restarts that the number of workers alone would hide.
    core_.run_codex_requests = [this](const base::Context& ctx, const std::string& program,
                                      const std::string& workspace, std::function<bool()> alive,
                                      Exchange) {
      ++started_;
      EXPECT_EQ(program, "/usr/bin/codex");
      EXPECT_EQ(workspace, workspace_);
      while (alive()) ctx.wait_for(std::chrono::milliseconds(20));
    };
    // Calling lock_ ends the epoch, as locking the account would. unlocked_ is separate, so a test
    // must change both to imitate a full lock.
    auto [e, cancel] = base::WithCancel(base::Context::Background());
    epoch_ = e;
    lock_ = cancel;
  }
  // The sleeping children are killed and reaped here, since nothing else ends them before their 60
  // seconds are up.
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    for (int fd : sockets_) ::close(fd);
    TempDirTest::TearDown();
  }
  void WriteGrants(const std::string& text) { WriteFile(Path("grants.json"), text, 0600); }
  // Leaves computer_use out, so it decodes as false. The id and folder go in unescaped and must
  // not contain quotes or backslashes.
  std::string GrantFor(const std::string& id, const std::string& workspace) {
    return R"({")" + id + R"(":{"workspace":")" + workspace + R"(","account":"default"}})";
  }
  // A live Code session of the default account in the project, and the
  // mailbox socket its serve would have opened.
  void AddSession(const std::string& session) {
    // A real process backs the session, because its record is named after the process id and
    // carries it. The sleep outlasts the waits of the tests, and the child leaves with _exit if
    // exec fails, so it never runs on into the test code.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "60", nullptr);
      ::_exit(127);
    }
    children_.push_back(pid);
    const std::string config = fs::canonical(Path("home/.claude")).string();
    WriteFile(Path("home/.claude/sessions/" + std::to_string(pid) + ".json"),
              R"({"entrypoint":"claude-desktop","kind":"interactive","pid":)" + std::to_string(pid) +
                  R"(,"sessionId":")" + session + R"(","cwd":")" + workspace_ + R"("})",
              0600);
    // The socket is named by the version 5 UUID of the configuration folder's path, with the
    // session id as namespace. That UUID is deterministic: the same session and folder give the
    // same name each time, and another session gets another socket.
    auto id = proc::Run(base::Context::Background(),
                        proc::Command{"python3", {"-c", "import sys, uuid; print(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2]))",
                                                  session, config}});
    ASSERT_TRUE(id);
    const std::string folder = Path("home/.local/share/project-collaboration/" + kGrant);
    fs::create_directories(folder);
    // Bound by its name inside the folder: the whole path is longer than
    // a socket address holds.
    const std::string name = std::string(base::TrimSpace(id->out)) + ".sock";
    // The socket is bound but never listens. Binding is enough to create the socket file, and the
    // tests that use it send no request through it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating zero. The name is 36 characters of UUID and
    // 5 of ".sock", 41 in all.
    ASSERT_LT(name.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, name.c_str(), name.size());
    const fs::path here = fs::current_path();
    fs::current_path(folder);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The current folder belongs to the whole process, so it is put back before the assertion,
    // which would leave the function on failure.
    fs::current_path(here);
    ASSERT_EQ(bound, 0) << name;
    sockets_.push_back(fd);
  }
  // Counts the log lines that the fake ssh wrote. The newline is part of the search, so the word
  // must end its line: a log of install, sync, sync gives 2 for "sync".
  int Calls(std::string_view word) {
    std::string calls = ReadFile(Path("calls"));
    int n = 0;
    for (size_t at = 0; (at = calls.find(std::string(word) + "\n", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Waits (at most 5 s) until the monitor counts n workers.
  bool WorkersBecome(Monitor& m, size_t n) {
    for (int i = 0; i < 250; ++i) {
      if (m.Workers() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for a change that came during the final sleep.
    return m.Workers() == n;
  }

  Core core_;
  base::Context epoch_ = base::Context::Background();
  base::CancelFunc lock_;
  // Plain fields are enough here and for window_: they are read inside Tick, on the test's own
  // thread. started_ is atomic because the workers raise it from theirs.
  bool unlocked_ = true;
  std::atomic<bool> ready_{true};
  std::optional<std::string> window_ = "/usr/bin/codex";
  std::string workspace_;
  // Starts since the test began, not workers running now; it never goes down.
  std::atomic<int> started_{0};
  std::vector<pid_t> children_;
  std::vector<int> sockets_;
};

// Follows two sessions through a first tick, a repeated tick, a lock, an unlock and a changed
// grant. started_ climbs 2, 4, 6 while the running workers return to 2 each time.
TEST_F(DesktopCodexTest, TwoLiveSessionsGetTwoWorkersAndOneInstall) {
  WriteGrants(GrantFor(kGrant, workspace_));
  AddSession("aaaaaaaa-0000-4000-8000-000000000001");
  AddSession("aaaaaaaa-0000-4000-8000-000000000002");
  Monitor m(core_);
  m.Tick(base::Context::Background());
  EXPECT_TRUE(WorkersBecome(m, 2));
  EXPECT_TRUE(m.Installed());
  EXPECT_EQ(Calls("install"), 1);
  EXPECT_EQ(Calls("sync"), 1);
  // The registration went into the configuration, pointing at the
  // installed connector with this grant.
  const std::string config = ReadFile(Path("home/.claude/.claude.json"));
  EXPECT_NE(config.find("\"serve\", \"" + kGrant + "\""), std::string::npos) << config;
  // The second tick syncs again but finds both keys known and installed_ set, so it neither
  // installs nor starts anything.
  m.Tick(base::Context::Background());
  EXPECT_EQ(Calls("install"), 1);
  EXPECT_EQ(m.Workers(), 2u);
  // Workers() counts a worker before its thread runs, so started_ may lag behind it and has to be
  // waited for.
  for (int i = 0; i < 250 && started_.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(started_.load(), 2);

  // Locking ends both at once; unlocking starts them at the next tick.
  lock_();
  unlocked_ = false;
  // No tick has run since the lock: the workers end because the epoch's end cancels their contexts
  // directly.
  EXPECT_TRUE(WorkersBecome(m, 0));
  // This tick finds the account locked, so it has no program, empties the map and forgets the
  // install.
  m.Tick(base::Context::Background());
  EXPECT_FALSE(m.Installed());
  auto [e, cancel] = base::WithCancel(base::Context::Background());
  // A fresh epoch is needed, since an ended one stays ended and would cancel any new worker at
  // once.
  epoch_ = e;
  lock_ = cancel;
  unlocked_ = true;
  m.Tick(base::Context::Background());
  EXPECT_TRUE(WorkersBecome(m, 2));
  for (int i = 0; i < 250 && started_.load() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(started_.load(), 4);
  // A change of computer_use restarts the grant's workers.
  WriteGrants(R"({")" + kGrant + R"(":{"workspace":")" + workspace_ +
              R"(","account":"default","computer_use":true}})");
  m.Tick(base::Context::Background());
  // The wait is on started_ first: the worker count is 2 both before and after the change, and can
  // be higher while the old workers end, so it alone would not prove a restart.
  for (int i = 0; i < 250 && started_.load() < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(started_.load(), 6);
  EXPECT_TRUE(WorkersBecome(m, 2));
  // Close returns only when running_ is zero, so the count can be checked without waiting.
  m.Close();
  EXPECT_EQ(m.Workers(), 0u);
}

// Checks that a refused grant stops the tick before any guest call, not merely before a worker
// starts. The empty call log is the proof.
TEST_F(DesktopCodexTest, GrantsThatFailTheirChecksStartNothing) {
  // With a live session present, a missing worker cannot be put down to having nothing to serve.
  AddSession("aaaaaaaa-0000-4000-8000-000000000001");
  struct Case {
    const char* name;
    std::string grants;
  };
  // The oversized case is a valid grant followed by 65536 spaces, so its size is the reason for
  // refusal, not its content.
  const Case cases[] = {
      {"client mount", GrantFor(kGrant, "/run/client-projects/x")},
      {"not a project", GrantFor(kGrant, "/nowhere")},
      {"upper-case id", GrantFor("11111111-2222-4333-8444-55555555555A", workspace_)},
      {"bad account", R"({")" + kGrant + R"(":{"workspace":")" + workspace_ + R"(","account":"x"}})"},
      {"too large", GrantFor(kGrant, workspace_) + std::string(kGrantFileLimit, ' ')},
      {"not an object", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteGrants(c.grants);
    // A new Monitor for each case, so that no state carries over from the case before.
    Monitor m(core_);
    m.Tick(base::Context::Background());
    EXPECT_EQ(m.Workers(), 0u);
  }
  // No grant was kept, so the guest was never called.
  EXPECT_EQ(ReadFile(Path("calls")), "");
  // Nor without a Codex window, or before the environment is ready.
  WriteGrants(GrantFor(kGrant, workspace_));
  window_.reset();
  // The grant is valid this time. The first tick lacks a window and the second lacks readiness,
  // and both return before the grant file is read.
  Monitor m(core_);
  m.Tick(base::Context::Background());
  window_ = "/usr/bin/codex";
  ready_ = false;
  m.Tick(base::Context::Background());
  EXPECT_EQ(ReadFile(Path("calls")), "");
}

TEST_F(DesktopCodexTest, TooManyEndpointsEndEveryWorker) {
  WriteGrants(GrantFor(kGrant, workspace_));
  std::string reply = "[";
  // Runs from 0 to kEndpointLimit inclusive, which makes 129 endpoints, one more than allowed.
  for (size_t i = 0; i <= kEndpointLimit; ++i) {
    char session[40];
    // Padding to 12 digits keeps each session a canonical UUID: i = 128 ends in 000000000128. The
    // number of endpoints is thus the only thing wrong with the reply.
    std::snprintf(session, sizeof session, "aaaaaaaa-0000-4000-8000-%012zu", i);
    reply += std::string(i ? "," : "") + R"({"grant":")" + kGrant + R"(","session":")" + session + R"("})";
  }
  // While this file exists, the fake ssh answers a sync with it and does not run the connector.
  WriteFile(Path("sync-reply"), reply + "]\n", 0644);
  Monitor m(core_);
  m.Tick(base::Context::Background());
  EXPECT_EQ(m.Workers(), 0u);
  // The install itself went through, but the refused sync reply clears the flag, so a later tick
  // would install again.
  EXPECT_FALSE(m.Installed());
  EXPECT_EQ(started_.load(), 0);
}

TEST_F(DesktopCodexTest, TheBootstrapRefusesAChangedConnectorUntilTheNextInstall) {
  Monitor m(core_);
  // No bindings, so a successful sync has nothing to report and answers with an empty array.
  const json::Value request = {{"bindings", json::Value::object()}};
  json::Value reply;
  // Nothing is installed in the fresh home yet, so the call fails.
  EXPECT_EQ(m.RPC(base::Context::Background(), "sync", request, &reply).message(), kUnavailable);
  ASSERT_FALSE(m.RPC(base::Context::Background(), "install", json::Value(), nullptr));
  const std::string installed = Path("home/.local/share/project-collaboration/connector.py");
  EXPECT_EQ(ReadFile(installed), ConnectorProgram());
  ASSERT_FALSE(m.RPC(base::Context::Background(), "sync", request, &reply));
  EXPECT_EQ(reply, json::Value::array());
  // The added line changes the file's digest while the call still carries that of the embedded
  // program, so the bootstrap refuses to run it. The install that follows overwrites the file and
  // sync works again.
  WriteFile(installed, std::string(ConnectorProgram()) + "\nprint('changed')\n", 0600);
  EXPECT_EQ(m.RPC(base::Context::Background(), "sync", request, &reply).message(), kUnavailable);
  ASSERT_FALSE(m.RPC(base::Context::Background(), "install", json::Value(), nullptr));
  EXPECT_FALSE(m.RPC(base::Context::Background(), "sync", request, &reply));
}

// A server named codex that the user configured takes precedence: the session gets no worker, and
// the configuration must stay as it was, byte for byte.
TEST_F(DesktopCodexTest, AUserWideCodexServerKeepsTheSessionNotReady) {
  WriteGrants(GrantFor(kGrant, workspace_));
  AddSession("aaaaaaaa-0000-4000-8000-000000000001");
  WriteFile(Path("home/.claude/.claude.json"), R"({"mcpServers":{"codex":{"command":"mine"}}})", 0600);
  Monitor m(core_);
  m.Tick(base::Context::Background());
  // The one sync shows that the grant passed its checks, so the missing worker is due to the
  // connector's answer.
  EXPECT_EQ(Calls("sync"), 1);
  EXPECT_EQ(m.Workers(), 0u);
  EXPECT_EQ(ReadFile(Path("home/.claude/.claude.json")), R"({"mcpServers":{"codex":{"command":"mine"}}})");
}

TEST_F(DesktopCodexTest, ServeAnswersMCPWithoutAMailbox) {
  const std::string program = Path("connector.py");
  WriteFile(program, std::string(ConnectorProgram()), 0600);
  // Runs the connector directly, without bootstrap or digest check, in a home where no mailbox is
  // reachable.
  proc::Command c{"python3", {"-I", program, "serve", kGrant}};
  c.env = {"HOME=" + Path("home"), "PATH=/usr/bin:/bin"};
  c.in = proc::Input::Data(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"send_to_codex"}})" "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})" "\n");
  auto out = proc::Run(base::Context::Background(), std::move(c));
  ASSERT_TRUE(out) << out.error().message();
  // Six lines go in and five answers come out, because the notification has no id and gets none.
  // The comparison is on the exact text, so the spacing and key order of the output count too.
  EXPECT_EQ(out->out,
            R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "codex", "version": "1"}}})" "\n"
            R"({"jsonrpc": "2.0", "id": 2, "result": {}})" "\n"
            R"({"jsonrpc": "2.0", "id": 3, "result": {"tools": []}})" "\n"
            R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32601, "message": "Unavailable"}})" "\n"
            R"({"jsonrpc": "2.0", "id": 5, "error": {"code": -32601, "message": "Unavailable"}})" "\n");
}

// A delivery through the connector's rpc and a session's mailbox socket
// (the connector's own listener over a scripted mailbox). The home is
// short, so that the socket's path fits a socket address.
TEST_F(DesktopCodexTest, TheRPCCarriesRequestsThroughTheMailboxSocket) {
  char home[] = "/tmp/dcxXXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  const std::string short_home = home;
  // The endpoint's own id, used as "session" in the requests and as the socket's file name under
  // the grant's folder.
  const std::string endpoint = "aaaaaaaa-0000-5000-8000-000000000009";
  WriteFile(Path("listener.py"),
            "import importlib.util, sys, threading, time\n"
            "spec = importlib.util.spec_from_file_location('connector', sys.argv[1])\n"
            "c = importlib.util.module_from_spec(spec)\n"
            "spec.loader.exec_module(c)\n"
            "class Mailbox:\n"
            "    def codex_read(self):\n"
            "        return {'id': 't1', 'message': 'hello'}\n"
            "    def answer(self, reply):\n"
            "        return {'ok': reply.get('answer') == 'done'}\n"
            "s = c.MailboxSocket(Mailbox(), sys.argv[2], sys.argv[3])\n"
            "threading.Thread(target=s.serve, daemon=True).start()\n"
            "print('ready', flush=True)\n"
            "time.sleep(20)\n",
            0644);
  WriteFile(Path("connector.py"), std::string(ConnectorProgram()), 0644);
  proc::Command listener{"python3", {"-I", Path("listener.py"), Path("connector.py"), kGrant, endpoint}};
  listener.env = {"HOME=" + short_home, "PATH=/usr/bin:/bin"};
  // The listener's "ready" line is discarded; the test waits for the socket file to appear
  // instead.
  listener.out = proc::Sink::To([](std::string_view) {});
  auto child = proc::Start(base::Context::Background(), std::move(listener));
  ASSERT_TRUE(child);
  const std::string sock = short_home + "/.local/share/project-collaboration/" + kGrant + "/" + endpoint + ".sock";
  for (int i = 0; i < 250 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(sock));
  EXPECT_EQ(platform::testing::ModeOf(short_home + "/.local/share/project-collaboration/" + kGrant), 0700u);

  // Points the guest's home at the short one, while the call log stays in the test folder. This
  // must come before the Monitor is built, since it takes its own copy of the Core.
  core_.ssh_command = [short_home, this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
    proc::Command c{Path("ssh"), args};
    c.env = {"FAKE_DIR=" + dir_, "FAKE_HOME=" + short_home,
             "PATH=/usr/bin:/bin:" + std::string(::getenv("PATH"))};
    return c;
  };
  Monitor m(core_);
  // The rpc command goes through the bootstrap as well, so the short home needs an installed
  // connector first.
  ASSERT_FALSE(m.RPC(base::Context::Background(), "install", json::Value(), nullptr));
  json::Value reply;
  const json::Value read = {{"action", "codex-read"}, {"endpoint", kGrant}, {"session", endpoint}};
  ASSERT_FALSE(m.RPC(base::Context::Background(), "rpc", read, &reply));
  EXPECT_EQ(reply, (json::Value{{"id", "t1"}, {"message", "hello"}}));
  // The same task is not handed out twice in a row.
  ASSERT_FALSE(m.RPC(base::Context::Background(), "rpc", read, &reply));
  // The scripted mailbox offers t1 at every read, so the bare ok shows that the repeat was held
  // back on the way.
  EXPECT_EQ(reply, (json::Value{{"ok", true}}));
  const json::Value done = {{"action", "codex-done"}, {"endpoint", kGrant}, {"session", endpoint},
                            {"id", "t1"}, {"status", "done"}, {"answer", "done"}};
  // The mailbox says ok only when the answer it receives is "done", so this reply shows that the
  // text reached it.
  ASSERT_FALSE(m.RPC(base::Context::Background(), "rpc", done, &reply));
  EXPECT_EQ(reply, (json::Value{{"ok", true}}));
  // Anything else closes the connection without an answer.
  const json::Value other = {{"action", "other"}, {"endpoint", kGrant}, {"session", endpoint}};
  EXPECT_EQ(m.RPC(base::Context::Background(), "rpc", other, &reply).message(), kUnavailable);
  (*child)->Kill();
  (void)(*child)->Wait();
  // The listener has been killed and reaped by now, so it cannot write into the home while it is
  // being removed.
  fs::remove_all(short_home);
}

// Python's compile checks the syntax without running the programs. The byte comparison matters
// because the digest is taken from the embedded text, and 64 digits are the 32 bytes of a SHA-256
// in hexadecimal.
TEST(DesktopCodexStatic, TheProgramsCompileAndAreEmbeddedByteForByte) {
  const std::string dir = TOLV_DESKTOPCODEX_GUEST_FILES;
  for (const char* name : {"connector.py", "bootstrap.py"}) {
    SCOPED_TRACE(name);
    auto py = proc::Run(base::Context::Background(),
                        proc::Command{"python3", {"-c", "import sys; compile(open(sys.argv[1]).read(), sys.argv[1], 'exec')",
                                                  dir + "/" + name}});
    EXPECT_TRUE(py) << (py ? "" : py.error().message());
  }
  EXPECT_EQ(ConnectorProgram(), ReadFile(dir + "/connector.py"));
  EXPECT_EQ(BootstrapProgram(), ReadFile(dir + "/bootstrap.py"));
  EXPECT_EQ(ConnectorDigest().size(), 64u);
}

}  // namespace
}  // namespace tolv::agents::codexconnector
