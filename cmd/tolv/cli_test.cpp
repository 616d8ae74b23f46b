/*
 * Runs Main against a table of fake handlers, so that dispatch, output and exit status are checked
 * without starting any service. The fixture points TOLV_CONFIG into a temporary folder; Main
 * resolves its environment from there, and the fakes note in calls_ what reached them while
 * io_.out gathers the output in out_. A test sets the results the fakes shall give, calls Exec,
 * then compares status, calls and output. Refusals are also read back from the event store below
 * the configuration folder.
 */
#include "cmd/tolv/cli.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/version/version.h"

namespace tolv::entry {
namespace {

using Words = std::vector<std::string>;
using platform::testing::ScopedEnv;

// The command line run against fake handlers that record what they got.
class TolvCliTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    config_ = Path("cfg/config.json");
    env_config_.emplace("TOLV_CONFIG", config_);
    // Appends, so a command that writes in several pieces is still compared as one text.
    io_.out = [this](std::string_view d) -> base::Error {
      out_.append(d);
      return {};
    };
    // The result is read when the fake is called, not when it is installed, so a test can change
    // serve_result_ after SetUp. A default Error counts as success.
    c_.serve = [this](const Env& env) {
      calls_.push_back("serve " + env.config_path);
      return serve_result_;
    };
    c_.serve_desktop_entry = [this](const Env& env) {
      calls_.push_back("serve-desktop-entry " + env.config_path);
      return serve_result_;
    };
    // Notes the folder rather than the file, because the real ServerEntry works from config_dir.
    c_.server_entry = [this](const Env& env) -> JSONResult {
      calls_.push_back("server-entry " + env.config_dir);
      return entry_result_;
    };
    c_.relay = [this](const Env& env) {
      calls_.push_back("relay " + env.config_path);
      return base::Error();
    };
    // The brackets make a missing folder visible: `shell` alone is noted as "shell <config> []".
    // The call is noted before a refusal is returned, so calls_ is filled in both outcomes.
    c_.host_cli = [this](const Env& env, const std::string& kind,
                         const std::string& folder) -> base::Result<int> {
      calls_.push_back(kind + " " + env.config_path + " [" + folder + "]");
      if (!host_cli_refusal_.empty()) return base::Fail(host_cli_refusal_);
      return host_cli_status_;
    };
  }
  // The default event store belongs to the process, not to the fixture. Left set, it would break
  // the help test's check that Default() is null whenever another test ran first in the same
  // process.
  void TearDown() override {
    eventlog::ClearDefault();
    env_config_.reset();
    TempDirTest::TearDown();
  }

  // Forgets the previous run's output and calls, so expectations concern one command line only.
  // Logged events are not cleared: they add up over the runs of a test.
  int Exec(const Words& words) {
    out_.clear();
    calls_.clear();
    return Main(words, c_, io_);
  }

  // Reads from the clock's epoch on, so no event is left out for its age. A failed read marks the
  // test as failed before the empty list is returned, so it can't pass for "nothing logged".
  std::vector<eventlog::Event> Events() {
    auto store = eventlog::Store::New(Path("cfg/logs"));
    auto events = store.EventsSince(std::chrono::system_clock::time_point{}, "client");
    EXPECT_TRUE(events) << events.error().message();
    return events ? *events : std::vector<eventlog::Event>{};
  }

  std::string config_;
  // Optional because the value depends on the temporary folder, which is known only in SetUp;
  // TearDown ends the override by resetting it.
  std::optional<ScopedEnv> env_config_;
  std::string out_;
  std::vector<std::string> calls_;
  base::Error serve_result_;
  // Has no line end: the newline expected in the output is added when Run writes the value.
  JSONResult entry_result_ = std::string("{\"api_protocol\":1}");
  std::string host_cli_refusal_;
  int host_cli_status_ = 0;
  // agent and environment stay empty here, so Main skips those branches and their words fall
  // through to Run.
  Commands c_;
  IO io_;
};

TEST_F(TolvCliTest, HelpForNoWordsHelpAndDashHelp) {
  const std::string want = "Tolv workbench service " + version::Version() +
                           "\nCommands: serve, server-entry --json, shell [FOLDER], claude [FOLDER]. "
                           "The environment runs on this host.\n";
  // Only the first word decides, so whatever follows help is ignored.
  for (const Words& w : {Words{}, Words{"help"}, Words{"help", "serve"}, Words{"--help", "x"}}) {
    EXPECT_EQ(Exec(w), 0);
    EXPECT_EQ(out_, want);
    EXPECT_TRUE(calls_.empty());
  }
  EXPECT_EQ(eventlog::Default(), nullptr) << "help resolves no configuration";
}

TEST_F(TolvCliTest, DispatchOfAcceptedForms) {
  const std::string dir = Path("cfg");
  struct Case {
    Words words;
    std::string call;
    std::string out;
  } cases[] = {
      {{"serve"}, "serve " + config_, ""},
      {{"serve", "--desktop-entry"}, "serve-desktop-entry " + config_, ""},
      {{"server-entry", "--json"}, "server-entry " + dir, "{\"api_protocol\":1}\n"},
      {{"log-relay", "controller"}, "relay " + config_, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exec(c.words), 0) << c.words[0] << ": " << out_;
    // Comparing the whole list shows that exactly one handler ran, and ran once.
    EXPECT_EQ(calls_, Words{c.call});
    EXPECT_EQ(out_, c.out);
  }
  EXPECT_TRUE(Events().empty()) << "success logs nothing";
}

// The host command line: the guest program's status is the command's; a
// folder is made absolute; a refusal is written and fails the command.
TEST_F(TolvCliTest, ShellAndClaudeAttachToTheHostCommandLine) {
  const std::string folder = Path("work");
  std::filesystem::create_directories(folder);
  // Neither 0 nor the 1 of a failure, so a status replaced on the way would show.
  host_cli_status_ = 7;
  EXPECT_EQ(Exec({"shell"}), 7);
  EXPECT_EQ(calls_, Words{"shell " + config_ + " []"});
  host_cli_status_ = 0;
  const std::filesystem::path before = std::filesystem::current_path();
  // A relative folder is resolved against the working directory, which the whole process shares;
  // it is put back before the checks.
  std::filesystem::current_path(Path(""));
  EXPECT_EQ(Exec({"claude", "work"}), 0);
  std::filesystem::current_path(before);
  EXPECT_EQ(calls_, Words{"claude " + config_ + " [" + folder + "]"});
  // Too many words, or a folder starting with a dash, are refused before the configuration is
  // opened and the handler called.
  for (const Words& bad : {Words{"shell", "a", "b"}, Words{"claude", "--yolo"}}) {
    EXPECT_EQ(Exec(bad), 1) << bad[1];
    EXPECT_TRUE(calls_.empty());
    EXPECT_NE(out_.find("[FOLDER]"), std::string::npos) << out_;
  }
  host_cli_refusal_ = "Local CLI authentication required";
  EXPECT_EQ(Exec({"shell"}), 1);
  EXPECT_NE(out_.find("Local CLI authentication required"), std::string::npos) << out_;
}

TEST_F(TolvCliTest, RefusalsAreWrittenAndLogged) {
  struct Case {
    Words words;
    std::string message;
  } cases[] = {
      {{"serve", "--json"}, "unsupported serve option"},
      {{"serve", "--managed-config", "m.json"}, "unsupported serve option"},
      {{"serve", ""}, "unsupported serve option"},
      {{"serve", "--desktop-entry", "x"}, "unsupported serve option"},
      {{"serve", "--Desktop-Entry"}, "unsupported serve option"},
      {{"server-entry"}, "server-entry --json"},
      {{"server-entry", "--JSON"}, "server-entry --json"},
      {{"server-entry", "--json", "x"}, "server-entry --json"},
      {{"server-entry", "x", "--json"}, "server-entry --json"},
      {{"log-relay"}, "unsupported controller service"},
      {{"log-relay", "client"}, "unsupported controller service"},
      {{"log-relay", "controller", "--managed-config", "m.json"}, "unsupported controller service"},
      // Without an environment handler the environment words are unknown.
      {{"setup"}, "unknown command"},
      {{"vm-start", "--json"}, "unknown command"},
      {{"init"}, "init is not available in this build yet"},
      {{"container-configure"}, "container-configure is not available in this build yet"},
      {{"HELP"}, "unknown command"},
      {{"Serve"}, "unknown command"},
      {{"agent"}, "unknown command"},
      {{"desktop", "--json"}, "unknown command"},
      {{"verify-web-assets"}, "unknown command"},
      {{""}, "unknown command"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exec(c.words), 1) << c.words[0];
    EXPECT_EQ(out_, cmdline::FailureLine(c.message)) << c.words[0];
    EXPECT_TRUE(calls_.empty()) << c.words[0];
  }
  auto events = Events();
  // One event per refused run, in the order of the cases, so index i pairs an event with its
  // command line.
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, "error");
    EXPECT_EQ(events[i].message, cases[i].message);
  }
}

// The environment words reach the environment handler whole, with the
// configuration file, and its exit status is the program's.
TEST_F(TolvCliTest, EnvironmentWordsGoToTheEnvironmentHandler) {
  Words got;
  std::string got_config;
  c_.environment = [&](const Env& env, const Words& words, const IO& io) {
    got = words;
    got_config = env.config_path;
    (void)io.out("line\n");
    return 7;
  };
  for (const Words& w : {Words{"setup"}, Words{"vm-start", "--reset"}, Words{"stop", "--keep-proxy", "base-building"},
                         Words{"update-tools"}}) {
    EXPECT_EQ(Exec(w), 7) << w[0];
    EXPECT_EQ(got, w);
    EXPECT_EQ(got_config, config_);
    // Main returns the handler's status directly, without Finish, so 7 adds no failure line to the
    // output.
    EXPECT_EQ(out_, "line\n");
  }
  // The words of other environment kinds stay refused.
  EXPECT_EQ(Exec({"init"}), 1);
  EXPECT_EQ(out_, cmdline::FailureLine("init is not available in this build yet"));
  // Only looks whether the real table has the handler; it is not run.
  EXPECT_EQ(DefaultCommands().environment != nullptr, true);
}

TEST_F(TolvCliTest, HandlerFailuresPassThroughUnchanged) {
  serve_result_ = base::Error::New("此配置已有工作台服务正在运行");
  EXPECT_EQ(Exec({"serve"}), 1);
  // Spelled out instead of built with FailureLine, which pins the format itself: key order, and
  // Chinese text left unescaped.
  EXPECT_EQ(out_, "{\"message\":\"此配置已有工作台服务正在运行\",\"status\":\"error\"}\n");
  entry_result_ = base::Fail("control service is unavailable");
  EXPECT_EQ(Exec({"server-entry", "--json"}), 1);
  EXPECT_EQ(out_, "{\"message\":\"control service is unavailable\",\"status\":\"error\"}\n");
}

TEST_F(TolvCliTest, ConfigurationFileResolution) {
  // A relative TOLV_CONFIG is made absolute against the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  {
    // The "a/.." part must vanish from the path the handler gets, although this test creates no
    // folder a.
    ScopedEnv rel("TOLV_CONFIG", "a/../rel/config.json");
    EXPECT_EQ(Exec({"serve"}), 0);
    EXPECT_EQ(calls_, Words{"serve " + dir_ + "/rel/config.json"});
  }
  {
    // Without TOLV_CONFIG: ~/.tolv/config.json, not the client's folder.
    ScopedEnv unset("TOLV_CONFIG", std::nullopt);
    ScopedEnv home("HOME", Path("home"));
    EXPECT_EQ(Exec({"log-relay", "controller"}), 0);
    EXPECT_EQ(calls_, Words{"relay " + dir_ + "/home/.tolv/config.json"});
    ScopedEnv empty("TOLV_CONFIG", "");
    EXPECT_EQ(Exec({"serve"}), 0);
    EXPECT_EQ(calls_, Words{"serve " + dir_ + "/home/.tolv/config.json"});
  }
  // Leaves the temporary folder before TearDown, and gives later tests their working directory
  // back.
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace tolv::entry
