// The Desktop Code connector runs for real in the stand-in guest, reached
// over its SSH link as the work user: the bootstrap installs it and checks
// its digest before every call, its sync registers the project's "codex" MCP
// server through a fake claude command (tests/fixtures/fake_claude_cli) for
// a live fake Code session, the session starts that server and talks MCP to
// it, and the monitor's worker carries the task through rpc and the
// server's mailbox socket and answers it. Every wait is a generous bound.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/agents/codexconnector/monitor.h"
#include "internal/guest/guestlink/link.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "tests/fixtures/standin_suite.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using JV = tolv::json::Value;
using namespace std::chrono_literals;

constexpr char kCodexGrant[] = "11111111-2222-4333-8444-555555555555";
constexpr char kCodexSession[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kCodexProject[] = "/home/tolv/project";
constexpr char kConnector[] = "/home/tolv/.local/share/project-collaboration/connector.py";

using e2e::WriteGuestFile;

class DesktopCodexGuestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    guest_.Up(TOLV_STANDIN_GUEST_PATH, "desktop-codex-");
    if (!guest_.error().empty()) return;
    const std::string fakes = TOLV_FAKE_CLAUDE_CLI_DIR;
    std::string setup = "set -e\n";
    setup += WriteGuestFile("/usr/local/bin/client_runtime.py",
                          e2e::ReadAll(std::string(TOLV_GUEST_FILES) + "/usr/local/bin/client_runtime.py"),
                          "0755");
    setup += WriteGuestFile("/usr/local/bin/claude", e2e::ReadAll(fakes + "/claude"), "0755");
    setup += WriteGuestFile("/usr/local/libexec/code_session.py", e2e::ReadAll(fakes + "/code_session.py"),
                          "0755");
    setup += "install -d -o tolv -g tolv -m 0755 " + std::string(kCodexProject) + "\n";
    const auto out = guest_.Run(setup);
    if (out.code != 0) setup_error_ = "guest set-up failed: " + out.err;
  }
  static void TearDownTestSuite() { guest_.Down(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_EQ(guest_.error(), "");
    ASSERT_EQ(setup_error_, "");
    grants_ = temp_.path() + "/grants.json";
    ASSERT_FALSE(platform::WritePrivateFile(
        grants_, R"({")" + std::string(kCodexGrant) + R"(":{"workspace":")" + kCodexProject +
                     R"(","account":"default"}})"));
    core_.container_configured = [] { return false; };
    core_.access = [] { return std::pair<base::Context, bool>{base::Context::Background(), true}; };
    core_.ready = [] { return true; };
    core_.codex_window = [] { return std::optional<std::string>("/usr/bin/codex"); };
    core_.grant_file = [this] { return grants_; };
    core_.project_workspace = [](const std::string& f) -> base::Result<std::string> { return f; };
    core_.ssh_target = [] { return base::Result<std::string>(std::string("vuvu-standin")); };
    core_.ssh_command = [](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      proc::Command c;
      c.name = ssh::SshExecutable();
      c.env_mode = proc::EnvMode::Replace;
      c.env = ssh::SshEnvironment(c.name);
      c.args = {"-F", guest_.instance() + "/ssh.config"};
      c.args.insert(c.args.end(), args.begin(), args.end());
      return c;
    };
    core_.wrap_as_work_user = [](const std::string& line) {
      return guest::guestlink::WrapWorkUserCommand("tolv", line);
    };
  }

  static inline e2e::SharedStandinGuest guest_;
  static inline std::string setup_error_;
  platform::testing::TempDir temp_{"desktop-codex-host"};  // the grant file
  std::string grants_;
  agents::codexconnector::Core core_;
};

// Install, sync, registration, the session's MCP exchange and the task's
// round trip through rpc and the mailbox socket.
TEST_F(DesktopCodexGuestTest, ATaskOfACodeSessionReachesTheWorkerAndItsAnswerComesBack) {
  std::mutex mu;
  std::vector<std::string> seen;  // the messages the worker took
  std::vector<JV> answers;      // its answers to codex-done
  std::vector<std::string> errors;  // its failed reads
  core_.run_codex_requests = [&](const base::Context& ctx, const std::string& program,
                                 const std::string& workspace, std::function<bool()> alive,
                                 agents::codexconnector::Exchange exchange) {
    EXPECT_EQ(program, "/usr/bin/codex");
    EXPECT_EQ(workspace, kCodexProject);
    while (alive()) {
      JV reply;
      if (base::Error err = exchange(ctx, JV{{"action", "codex-read"}}, reply)) {
        std::lock_guard lock(mu);
        errors.push_back(err.message());
        ctx.wait_for(200ms);
        continue;
      }
      if (!reply.is_object() || !reply.contains("id")) continue;
      const std::string message = reply["message"].get<std::string>();
      JV done;
      const base::Error err = exchange(ctx,
                                       JV{{"action", "codex-done"},
                                                   {"id", reply["id"]},
                                                   {"status", "done"},
                                                   {"answer", "Codex did: " + message}},
                                       done);
      std::lock_guard lock(mu);
      seen.push_back(message);
      answers.push_back(err ? JV{{"error", err.message()}} : done);
      return;
    }
  };

  ASSERT_EQ(guest_
                .Run("rm -f /tmp/code-session.out; setsid sudo -u tolv -H python3 "
                     "/usr/local/libexec/code_session.py " +
                     std::string(kCodexProject) + " " + kCodexSession +
                     " hello >/tmp/code-session.out 2>&1 </dev/null &\n"
                     "for i in $(seq 100); do ls /home/tolv/.claude/sessions/*.json >/dev/null 2>&1 "
                     "&& exit 0; sleep 0.1; done; exit 1\n")
                .code,
            0)
      << guest_.Read("/tmp/code-session.out");

  agents::codexconnector::Monitor monitor(core_);
  std::string session_out;
  for (int i = 0; i < 120 && session_out.find("\"done\"") == std::string::npos; ++i) {
    monitor.Tick(base::Context::Background());
    std::this_thread::sleep_for(250ms);
    session_out = guest_.Read("/tmp/code-session.out");
  }
  monitor.Close();
  EXPECT_TRUE(monitor.Installed());
  for (const std::string& e : errors) ADD_FAILURE() << "read failed: " << e;
  EXPECT_EQ(guest_.Read(kConnector), agents::codexconnector::ConnectorProgram());

  // The local-scope registration of the project, pointing at the installed
  // connector with this grant.
  JV config = JV::parse(guest_.Read("/home/tolv/.claude/.claude.json"), nullptr, false);
  ASSERT_TRUE(config.is_object()) << guest_.Read("/home/tolv/.claude/.claude.json");
  const JV entry = config["projects"][kCodexProject]["mcpServers"]["codex"];
  EXPECT_EQ(entry["args"], JV::array({"-I", kConnector, "serve", kCodexGrant})) << entry;
  EXPECT_EQ(entry["type"], "stdio");

  std::vector<JV> lines;
  std::istringstream in(session_out);
  for (std::string line; std::getline(in, line);) lines.push_back(JV::parse(line, nullptr, false));
  ASSERT_GE(lines.size(), 6u) << session_out;
  EXPECT_EQ(lines[1]["result"]["serverInfo"]["name"], "codex") << session_out;
  const JV tools = lines[2]["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u) << session_out;
  EXPECT_EQ(tools[0]["name"], "send_to_codex");
  EXPECT_EQ(tools[1]["name"], "codex_result");
  const JV sent = JV::parse(lines[3]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(sent["status"], "pending");
  const JV result =
      JV::parse(lines[lines.size() - 2]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(result["request_id"], sent["request_id"]);
  EXPECT_EQ(result["status"], "done");
  EXPECT_EQ(result["answer"], "Codex did: hello");
  EXPECT_EQ(lines.back(), (JV{{"done", true}}));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"hello"});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (JV{{"ok", true}}));
}

// A changed connector is never run, and the bootstrap installs only the
// bytes of the digest it was given.
TEST_F(DesktopCodexGuestTest, TheBootstrapRefusesATamperedConnector) {
  agents::codexconnector::Monitor monitor(core_);
  ASSERT_FALSE(monitor.RPC(base::Context::Background(), "install", JV(), nullptr));
  const JV request = {{"bindings", JV::object()}};
  JV reply;
  ASSERT_FALSE(monitor.RPC(base::Context::Background(), "sync", request, &reply));
  EXPECT_EQ(reply, JV::array());

  // A line that would leave a mark if the changed program ran.
  const std::string tampered =
      "open('/tmp/connector-ran', 'w').close()\n" + std::string(agents::codexconnector::ConnectorProgram());
  ASSERT_EQ(guest_.Run("rm -f /tmp/connector-ran\n" + WriteGuestFile(kConnector, tampered, "0600") +
                       "chown tolv:tolv " + kConnector)
                .code,
            0);
  EXPECT_EQ(monitor.RPC(base::Context::Background(), "sync", request, &reply).message(),
            agents::codexconnector::kUnavailable);
  EXPECT_EQ(guest_.Run("test ! -e /tmp/connector-ran").code, 0);

  // An install fed other bytes than the digest's fails and keeps the file.
  const std::string install = guest::guestlink::WrapWorkUserCommand("tolv", agents::codexconnector::ConnectorCommand("install"));
  const auto refused = guest_.Run(WriteGuestFile("/tmp/other.py", "print('other')\n", "0644") + "(" +
                                  install + ") </tmp/other.py; echo status=$?\n");
  EXPECT_EQ(refused.out, "status=1\n") << refused.err;
  EXPECT_EQ(guest_.Read(kConnector), tampered);

  // The next install puts the real program back, and sync runs again.
  ASSERT_FALSE(monitor.RPC(base::Context::Background(), "install", JV(), nullptr));
  EXPECT_EQ(guest_.Read(kConnector), agents::codexconnector::ConnectorProgram());
  EXPECT_FALSE(monitor.RPC(base::Context::Background(), "sync", request, &reply));
  EXPECT_EQ(guest_.Run("test ! -e /tmp/connector-ran").code, 0);
}

}  // namespace
}  // namespace tolv
