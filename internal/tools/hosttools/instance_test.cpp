#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/test_util.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tools/hosttools/jobs.h"
#include "internal/tools/hosttools/loader.h"
#include "internal/tools/hosttools/plugin_problems.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::tools::hosttools {
namespace {

using namespace std::chrono_literals;

// A plugin server as the loader would give it.
using testing::FakeExternal;

class FakeLoader : public PluginLoader {
 public:
  LoadResult LoadPlugins(const base::Context&, const LoadOptions& o) override {
    std::lock_guard lock(mu);
    options.push_back(o);
    return {plugins, errors};
  }
  std::mutex mu;
  std::vector<LoadOptions> options;
  std::vector<std::shared_ptr<ExternalPlugin>> plugins;
  std::vector<base::Error> errors;
};

class InstanceTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    platform::testing::TempDirTest::SetUp();
    state_.ready = true;
  }
  void TearDown() override {
    service_.reset();
    platform::testing::TempDirTest::TearDown();
  }

  InstanceEnv Env() {
    InstanceEnv env;
    env.config_dir = dir_;
    env.client_only = client_only_;
    env.state = [this] {
      std::lock_guard lock(mu_);
      return state_;
    };
    env.link.container_configured = [] { return true; };
    env.link.ssh_target = []() -> base::Result<std::string> { return std::string("guest"); };
    env.link.ssh_command = [this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      std::lock_guard lock(mu_);
      prepares_.push_back(args);
      proc::Command c;
      c.name = "sh";
      c.args = {"-c", "cat >/dev/null"};
      return c;
    };
    env.link.ssh_command_with_forwarding = [this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      std::lock_guard lock(mu_);
      forwards_.push_back(args);
      proc::Command c;
      c.name = "sleep";
      c.args = {"600"};
      return c;
    };
    env.guest_input = [this](const base::Context&, const std::string& command, std::string_view input, int64_t limit) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(limit, 65536);
      std::string_view mode = input.substr(input.find("\nHOST_MODE = ") + 13);
      guest_.push_back(command + " " + std::string(mode.substr(0, mode.find('\n'))));
      return GuestRun{"", guest_err_, guest_fail_ ? base::Error::New("exit status 1") : base::Error()};
    };
    env.plugins = loader_;
    env.account_epoch = [this]() -> std::optional<base::Context> {
      std::lock_guard lock(mu_);
      return epoch_;
    };
    return env;
  }
  Service& Make() {
    service_ = std::make_unique<Service>(Env());
    return *service_;
  }
  void Set(const std::function<void(ServiceState&)>& f) {
    std::lock_guard lock(mu_);
    f(state_);
  }
  std::vector<std::string> Guest() {
    std::lock_guard lock(mu_);
    return guest_;
  }
  size_t Forwards() {
    std::lock_guard lock(mu_);
    return forwards_.size();
  }

  std::mutex mu_;
  ServiceState state_;
  bool client_only_ = false;
  std::vector<std::vector<std::string>> prepares_, forwards_;
  std::vector<std::string> guest_;
  std::string guest_err_;
  bool guest_fail_ = false;
  std::optional<base::Context> epoch_;
  std::shared_ptr<FakeLoader> loader_ = std::make_shared<FakeLoader>();
  std::unique_ptr<Service> service_;
};

TEST_F(InstanceTest, ClientOnlyMakesNothing) {
  client_only_ = true;
  Set([](ServiceState& s) { s.host_tools = true; });
  Service& s = Make();
  EXPECT_FALSE(s.Ensure());
  EXPECT_FALSE(s.Current());
  EXPECT_TRUE(Guest().empty());
  EXPECT_EQ(Forwards(), 0u);
  struct stat st {};
  EXPECT_NE(::stat(Path("host-tools.token").c_str(), &st), 0);
  s.SyncConfigNow(base::Context::Background());
  EXPECT_TRUE(Guest().empty());
}

TEST_F(InstanceTest, HostModeBuildsKeepsAndReplacesADeadInstance) {
  Set([](ServiceState& s) { s.host_tools = true; });
  Service& s = Make();
  ASSERT_FALSE(s.Ensure());
  std::shared_ptr<Instance> first = s.Current();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->serving);
  EXPECT_TRUE(s.Serving());
  EXPECT_EQ(Guest(), std::vector<std::string>{"exec python3 - computer add True"});
  ASSERT_EQ(Forwards(), 1u);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(prepares_[0], (std::vector<std::string>{"-T", "guest", "--", "exec /bin/sh"}));
    const std::string addr = first->bridge->Addr();
    EXPECT_EQ(forwards_[0], (std::vector<std::string>{"-o", "ExitOnForwardFailure=yes", "-N", "-T", "-R",
                                                      "127.0.0.1:18962:" + addr, "guest"}));
  }
  EXPECT_EQ(platform::testing::ReadFile(Path("host-tools.token")).size(), 65u);
  EXPECT_EQ(first->bridge->BaseToolNames().size(), 7u);

  // Kept: no new build, and no rewrite within the minute.
  ASSERT_FALSE(s.Ensure());
  EXPECT_EQ(s.Current(), first);
  EXPECT_EQ(Guest().size(), 1u);

  // The forward ends on its own: the next call builds a new instance.
  ASSERT_EQ(::kill(first->forward->pid(), SIGKILL), 0);
  ASSERT_TRUE(first->done->wait_for(10s));
  ASSERT_FALSE(s.Ensure());
  ASSERT_TRUE(s.Current());
  EXPECT_NE(s.Current(), first);
  EXPECT_EQ(Forwards(), 2u);
  EXPECT_TRUE(first->ctx.done());
}

TEST_F(InstanceTest, TheFolderLoaderServesItsPluginsWithTheirSettings) {
  Set([](ServiceState& s) { s.host_tools = true; });
  testing::MakeFixturePlugin(Path("plugins"), "notes", {{"tools", {testing::FixtureTool("note_add")}}});
  testing::MakeFixturePlugin(Path("plugins"), "mail", {{"tools", {testing::FixtureTool("mail_send")}}});
  auto folder = std::make_shared<FolderPluginLoader>();
  InstanceEnv env = Env();
  env.plugins = folder;
  std::vector<std::string> asked;
  env.plugin_settings_env = [&](const base::Context&,
                                const plugins::Manifest& m) -> base::Result<std::vector<std::string>> {
    asked.push_back(m.name);
    if (m.name == "mail")
      return base::Fail(base::Error(std::make_shared<MissingSettingsError>("mail", std::vector<std::string>{"账号"})));
    return std::vector<std::string>{"NOTES_KEY=k"};
  };
  service_ = std::make_unique<Service>(std::move(env));
  ASSERT_FALSE(service_->Ensure());
  std::shared_ptr<Instance> inst = service_->Current();
  ASSERT_TRUE(inst);
  ASSERT_EQ(inst->plugins.size(), 1u);
  EXPECT_EQ(inst->plugins[0]->Name(), "notes");
  EXPECT_EQ(asked, (std::vector<std::string>{"mail", "notes"}));
  EXPECT_EQ(inst->plugin_problems["mail"], "请先在插件的「设置」中填写：账号");
  std::vector<LoadProblem> problems = folder->Problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].plugin, "mail");
  EXPECT_EQ(problems[0].message, "plugin mail needs these settings: 账号");
  // The plugin's tool joins the built-in ones on the endpoint.
  EXPECT_TRUE(inst->bridge->BaseToolNames().contains("note_add"));
  mcp::Value listed = mcp::testing::RunClient("http://" + inst->bridge->Addr() + "/", inst->bridge->Token(),
                                              mcp::Value::array({mcp::testing::Call("tools/list")}));
  std::vector<std::string> names;
  for (const auto& t : listed[0]["json"]["result"]["tools"]) names.push_back(t["name"]);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "note_add");
  service_->CloseInstance();
  EXPECT_FALSE(inst->plugins[0]->ToolNames().empty());  // closed, names kept
}

TEST_F(InstanceTest, ConcurrentEnsuresStartOneForward) {
  Set([](ServiceState& s) { s.host_tools = true; });
  Service& s = Make();
  std::vector<std::thread> callers;
  for (int i = 0; i < 50; ++i) callers.emplace_back([&] { EXPECT_FALSE(s.Ensure()); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(Forwards(), 1u);
  EXPECT_TRUE(s.Serving());
}

TEST_F(InstanceTest, CommandsOffWritesTheEntryWithoutHostMode) {
  Set([](ServiceState& s) {
    s.host_tools = true;
    s.plugins_off = "x,commands";
  });
  Service& s = Make();
  ASSERT_FALSE(s.Ensure());
  EXPECT_EQ(Guest(), std::vector<std::string>{"exec python3 - computer add False"});
  EXPECT_TRUE(s.Current()->bridge->BaseToolNames().empty());
  ASSERT_EQ(loader_->options.size(), 1u);
  EXPECT_TRUE(loader_->options[0].off.contains("commands"));
  EXPECT_EQ(loader_->options[0].taken_tools, ReservedToolNames());
}

TEST_F(InstanceTest, AFailedConfigurationPublishesNothing) {
  Set([](ServiceState& s) { s.host_tools = true; });
  guest_fail_ = true;
  guest_err_ = "  Invalid host permission journal path\n";
  Service& s = Make();
  base::Error err = s.Ensure();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exit status 1: Invalid host permission journal path");
  EXPECT_FALSE(s.Current());
}

TEST_F(InstanceTest, HostModeOffRemovesOnceAndKeepsPagesOnly) {
  Service& s = Make();
  ASSERT_FALSE(s.Ensure());
  std::shared_ptr<Instance> pages = s.Current();
  ASSERT_TRUE(pages);
  EXPECT_FALSE(pages->serving);
  EXPECT_TRUE(pages->done->notified());
  EXPECT_FALSE(pages->bridge);
  ASSERT_EQ(loader_->options.size(), 1u);
  EXPECT_TRUE(loader_->options[0].guest_only);
  ASSERT_FALSE(s.Ensure());
  EXPECT_EQ(s.Current(), pages);
  EXPECT_EQ(Guest(), std::vector<std::string>{"exec python3 - computer remove False"});
  EXPECT_EQ(Forwards(), 0u);
  struct stat st {};
  EXPECT_NE(::stat(Path("host-tools.token").c_str(), &st), 0);

  // Not ready: nothing is built.
  s.CloseInstance();
  Set([](ServiceState& st) { st.ready = false; });
  ASSERT_FALSE(s.Ensure());
  EXPECT_FALSE(s.Current());
}

TEST_F(InstanceTest, ManagedHostBuildsPagesOnly) {
  Set([](ServiceState& s) {
    s.host_tools = true;
    s.managed_host = true;
  });
  Service& s = Make();
  ASSERT_FALSE(s.Ensure());
  ASSERT_TRUE(s.Current());
  EXPECT_FALSE(s.Current()->serving);
  EXPECT_EQ(Forwards(), 0u);
  ASSERT_EQ(loader_->options.size(), 1u);
  EXPECT_TRUE(loader_->options[0].off.contains("commands"));
  EXPECT_TRUE(loader_->options[0].off.contains("use-tolv"));
  EXPECT_TRUE(loader_->options[0].guest_only);
  EXPECT_EQ(Guest(), std::vector<std::string>{"exec python3 - computer remove False"});
}

TEST_F(InstanceTest, ClosingClosesTheInstance) {
  Set([](ServiceState& s) { s.host_tools = true; });
  Service& s = Make();
  ASSERT_FALSE(s.Ensure());
  std::shared_ptr<Instance> inst = s.Current();
  Set([](ServiceState& st) { st.closing = true; });
  ASSERT_FALSE(s.Ensure());
  EXPECT_FALSE(s.Current());
  EXPECT_TRUE(inst->done->notified());
}

// The loader is told to run guest plugin servers under the instance, so the
// service's end stops them even before anything closes the plugins.
TEST_F(InstanceTest, GuestPluginServersEndWithTheService) {
  Set([](ServiceState& s) { s.host_tools = true; });
  auto [life, end_life] = base::WithCancel(base::Context::Background());
  InstanceEnv env = Env();
  env.lifetime = [life = life] { return life; };
  service_ = std::make_unique<Service>(std::move(env));
  ASSERT_FALSE(service_->Ensure());
  base::Context guest_life;
  {
    std::lock_guard lock(loader_->mu);
    ASSERT_EQ(loader_->options.size(), 1u);
    guest_life = loader_->options.back().guest_life;
  }
  EXPECT_FALSE(guest_life.done());
  end_life();
  EXPECT_TRUE(guest_life.done());
}

TEST(LoadErrors, BecomeProblems) {
  Instance inst;
  ApplyLoadErrors(inst, {base::Error(std::make_shared<MissingSettingsError>("mail", std::vector<std::string>{"账号", "密码"})),
                         base::Error(std::make_shared<MissingProgramError>("web", "node.exe")),
                         base::Error(std::make_shared<MissingProjectDirError>("git")),
                         base::Error::New("plugin tidy: tool name run_command is already in use"),
                         base::Error::New("plugins folder unreadable"),
                         base::Wrap(ErrPluginsLocked(), "plugin vault")});
  EXPECT_EQ(inst.plugin_problems["mail"], "请先在插件的「设置」中填写：账号、密码");
  EXPECT_EQ(inst.plugin_problems["web"], MissingProgramMessage("node.exe"));
  EXPECT_EQ(inst.missing_programs["web"], "node.exe");
  EXPECT_EQ(inst.plugin_problems["git"], kNeedsProjectText);
  EXPECT_EQ(inst.plugin_problems["tidy"], "tool name run_command is already in use");
  EXPECT_EQ(inst.plugin_problems["vault"], "Tolv 已锁定，解锁后插件会重新启动");
  EXPECT_TRUE(inst.awaiting_unlock);
  EXPECT_EQ(inst.plugin_problems.size(), 5u);
  ASSERT_EQ(inst.problems.size(), 6u);
  EXPECT_EQ(inst.problems[0], "mail：请先在插件的「设置」中填写：账号、密码");
  EXPECT_EQ(inst.problems[2], "git：请先打开一个项目文件夹以使用此插件");
  EXPECT_EQ(inst.problems[3], "plugin tidy: tool name run_command is already in use");
  EXPECT_EQ(inst.problems[4], "plugins folder unreadable");
}

TEST_F(InstanceTest, LockWithdrawsSecretPluginsAndUnlockRebuildsOnce) {
  auto secret = std::make_shared<FakeExternal>("vault");
  secret->secrets = true;
  auto plain = std::make_shared<FakeExternal>("notes");
  loader_->plugins = {secret, plain};
  auto [epoch, lock_account] = base::WithCancel(base::Context::Background());
  epoch_ = epoch;
  Service& s = Make();
  // An environment stop closes the instance; the next one is armed again.
  ASSERT_FALSE(s.Ensure());
  s.Close();
  EXPECT_FALSE(s.Current());
  ASSERT_FALSE(s.Ensure());
  std::shared_ptr<Instance> first = s.Current();

  s.RestartPluginsAfterUnlock();  // nothing waits for the unlock
  lock_account();
  for (int i = 0; i < 500 && !s.View().plugin_problems.contains("vault"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(secret->withdrawn);
  EXPECT_FALSE(plain->withdrawn);
  InstanceView v = s.View();
  EXPECT_EQ(v.plugin_problems["vault"], "Tolv 已锁定，解锁后插件会重新启动");
  EXPECT_EQ(v.problems, std::vector<std::string>{"vault：Tolv 已锁定，解锁后插件会重新启动"});
  EXPECT_EQ(s.Current(), first);
  EXPECT_EQ(loader_->options.size(), 2u);

  epoch_.reset();
  s.RestartPluginsAfterUnlock();
  for (int i = 0; i < 500 && s.Current() == first; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(s.Current());
  EXPECT_NE(s.Current(), first);
  EXPECT_EQ(loader_->options.size(), 3u);
  EXPECT_TRUE(first->ctx.done());
  s.RestartPluginsAfterUnlock();  // the new instance does not wait
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(loader_->options.size(), 3u);
}

TEST_F(InstanceTest, ProjectRestarts) {
  Service& s = Make();
  // No instance, or no plugin using the project folder: closed at once.
  EXPECT_TRUE(s.RestartProjectPlugins()->notified());
  auto plain = std::make_shared<FakeExternal>("notes", std::vector<std::string>{"note"});
  loader_->plugins = {plain};
  ASSERT_FALSE(s.Ensure());
  EXPECT_TRUE(s.RestartProjectPlugins()->notified());
  s.CloseInstance();

  auto git = std::make_shared<FakeExternal>("git", std::vector<std::string>{"git_log"});
  git->uses_project = true;
  auto clash = std::make_shared<FakeExternal>("tidy", std::vector<std::string>{"run_command"});
  clash->uses_project = true;
  clash->guest = true;
  loader_->plugins = {plain, git, clash};
  loader_->errors = {base::Error(std::make_shared<MissingProjectDirError>("git"))};
  Set([](ServiceState& st) {
    st.workspace = "/p/a";
    st.project_shares = {"/p/b", "/p/a"};
  });
  ASSERT_FALSE(s.Ensure());
  EXPECT_EQ(s.View().problems, std::vector<std::string>{"git：请先打开一个项目文件夹以使用此插件"});
  EXPECT_EQ(s.ToolDirs(), (std::vector<std::string>{"/p/a", "/p/b"}));
  auto done = s.RestartProjectPlugins();
  ASSERT_TRUE(done->wait_for(10s));
  EXPECT_EQ(git->restarted_with, std::optional<std::string>("/p/a"));
  EXPECT_EQ(clash->restarted_with, std::nullopt);
  EXPECT_TRUE(clash->withdrawn);
  InstanceView v = s.View();
  EXPECT_FALSE(v.plugin_problems.contains("git"));
  EXPECT_EQ(v.plugin_problems["tidy"], "plugin tidy: tool name run_command is already in use");
  EXPECT_EQ(v.problems, std::vector<std::string>{"tidy：plugin tidy: tool name run_command is already in use"});
}

TEST_F(InstanceTest, ProjectFolders) {
  Service& s = Make();
  Set([](ServiceState& st) {
    st.workspace = "/w";
    st.project_shares = {"/z", "/w", "/a"};
  });
  EXPECT_EQ(s.ToolDirs(), (std::vector<std::string>{"/w", "/a", "/z"}));
  EXPECT_EQ(s.ActiveProjectDir(), "/w");
  Set([](ServiceState& st) { st.project_shares = {"/z"}; });
  EXPECT_EQ(s.ToolDirs(), std::vector<std::string>{"/z"});
  EXPECT_EQ(s.ActiveProjectDir(), "");
  Set([](ServiceState& st) {
    st.project_shares = {"/w"};
    st.client_workspace = "/home/tolv/client/p";
  });
  EXPECT_EQ(s.ActiveProjectDir(), "");
  EXPECT_EQ(s.GuestActiveProjectDir(), "/home/tolv/client/p");
}

}  // namespace
}  // namespace tolv::tools::hosttools
