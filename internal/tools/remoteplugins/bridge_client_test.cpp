// The reverse bridge's client end against the real remote end in-process:
// the remote end's upgrade route on a loopback server with a real
// host-tools endpoint, the manager sharing a local fixture plugin through
// an ordinary transport, a remote agent's call approved here, unsharing,
// the refusals, and overlapping shares of one plugin.
#include "internal/tools/approvals/held_window_testing.h"
#include "internal/tools/remoteplugins/bridge_client.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tools/hosttools/client_bridge_remote.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::tools::remoteplugins {
namespace {

using hosttools::testing::FixtureTool;
using hosttools::testing::MakeFixturePlugin;
using mcp::Value;

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 300; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// The processes whose working folder is dir.
int ProcessesIn(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    auto cwd = std::filesystem::read_symlink(e.path() / "cwd", link_ec);
    if (!link_ec && cwd == std::filesystem::weakly_canonical(dir)) n++;
  }
  return n;
}

// One manifest with the given kind and settings.
std::string Manifest(const std::string& name, const std::string& kind = "host", const std::string& settings = "",
                     const std::string& command = R"(["python3","server.py"])") {
  std::string contributes = R"("mcpServers":[{"id":"main","command":)" + command + "}]";
  if (!settings.empty()) contributes += R"(,"settings":)" + settings;
  return R"({"name":")" + name + R"(","displayName":"Echo Kit","version":"1.2.0","description":"Echoes.",)"
         R"("permissions":["files"],"kind":")" + kind + R"(","engines":{"tolv":">=0.2.0"},"contributes":{)" +
         contributes + "}}";
}

class ClientBridgeTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    command_ = std::make_shared<hosttools::Command>();
    endpoint_ = std::make_unique<hosttools::testing::Endpoint>(command_);
    hosttools::ClientBridgeRouteEnv env;
    env.remote_desktop = [](const web::Request&) { return true; };
    env.current_bridge = [this] { return endpoint_->bridge; };
    env.ping_interval = std::chrono::milliseconds(20);  // pings among the calls
    remote_ = std::make_unique<web::testing::TestServer>(hosttools::ClientBridgeHandler(bridge_, env));
    profile_ = Path("client");
    behaviour_ = {{"tools", {FixtureTool("echo", "Repeats a text."),
                             FixtureTool("page_view", "", {{"ui", {{"visibility", Value::array({"app"})}}}})}}};
    plugin_dir_ = MakeFixturePlugin(profile_ + "/plugins", "echo-kit", behaviour_, Manifest("echo-kit"));
  }
  void TearDown() override {
    manager_.reset();
    remote_.reset();
    TempDirTest::TearDown();
  }
  ClientPluginBridgeManager& Manager(bool supported = true) {
    BridgeSession s;
    s.bridge_supported = supported;
    s.transport = std::make_shared<web::Transport>();
    s.origin = "http://127.0.0.1:" + std::to_string(remote_->port());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    s.context = ctx;
    end_session_ = cancel;
    manager_ = std::make_unique<ClientPluginBridgeManager>(s, " 工作站 ", profile_, [this](auto&&...) {
      native_asks_++;
      return approvals::Answer{approvals::Scope::Once, true};
    });
    manager_->version = "0.3.0";
    return *manager_;
  }
  // The remote agent's call through the endpoint.
  Value AgentCall(const std::string& tool, const Value& args) {
    return endpoint_->Run(Value::array({mcp::testing::CallTool(tool, args)}))[0]["json"]["result"];
  }

  std::shared_ptr<hosttools::Command> command_;
  std::unique_ptr<hosttools::testing::Endpoint> endpoint_;
  std::shared_ptr<hosttools::ServerClientPluginBridge> bridge_ = std::make_shared<hosttools::ServerClientPluginBridge>();
  std::unique_ptr<web::testing::TestServer> remote_;
  std::unique_ptr<ClientPluginBridgeManager> manager_;
  base::CancelFunc end_session_;
  std::atomic<int> native_asks_ = 0;
  std::string profile_;
  std::string plugin_dir_;
  Value behaviour_;
};

TEST_F(ClientBridgeTest, ShareCallWithLocalApprovalAndUnshare) {
  ClientPluginBridgeManager& m = Manager();
  std::mutex seen_mu;
  std::vector<approvals::WebRequest> seen;
  m.SetWebAsk([&](const base::Context&, const approvals::WebRequest& r) {
    std::lock_guard lock(seen_mu);
    seen.push_back(r);
    return approvals::Answer{approvals::Scope::Always, true};
  });

  auto [status, err] = m.SetShared({}, "echo-kit", true);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(status.connected);
  ASSERT_EQ(status.plugins.size(), 1u);
  EXPECT_TRUE(status.plugins[0].shared);
  EXPECT_TRUE(status.plugins[0].running);

  // The remote end offers only the model tool; the status shows what it
  // accepted once its answer is in.
  ASSERT_TRUE(Eventually([&] {
    auto st = m.Snapshot();
    return st.plugins.size() == 1 && st.plugins[0].tools.size() == 1;
  }));
  EXPECT_EQ(*EncodeClientBridgeStatus(m.Snapshot()),
            R"({"supported":true,"connected":true,"plugins":[{"name":"echo-kit","display_name":"Echo Kit",)"
            R"("version":"1.2.0","description":"Echoes.","permissions":["files"],"shared":true,"running":true,)"
            R"("tools":[{"name":"echo","description":"Repeats a text."}]}]})");
  auto views = bridge_->Views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].name, "echo-kit");
  EXPECT_EQ(views[0].display_name, "Echo Kit");

  // A remote agent's call asks here, in the web window, as a question from
  // the remote host; "always" is stored as this plugin's remote grant.
  Value first = AgentCall("echo", {{"text", "hello"}});
  EXPECT_EQ(first["content"][0]["text"], "hello") << first.dump();
  {
    std::lock_guard lock(seen_mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "remote_to_local");
    EXPECT_EQ(seen[0].host_name, "工作站");
    EXPECT_EQ(seen[0].plugin, "echo-kit");
    EXPECT_EQ(seen[0].tool, "echo");
    EXPECT_EQ(seen[0].arguments, R"({"text":"hello"})");
    EXPECT_EQ(seen[0].permissions, (std::vector<std::string>{"files"}));
  }
  EXPECT_NE(platform::testing::ReadFile(profile_ + "/host-grants.json").find("remote-plugin:echo-kit"),
            std::string::npos);
  Value second = AgentCall("echo", {{"text", "again"}});
  EXPECT_EQ(second["content"][0]["text"], "again");
  {
    std::lock_guard lock(seen_mu);
    EXPECT_EQ(seen.size(), 1u);
  }
  EXPECT_EQ(native_asks_, 0);

  // Unsharing the last plugin closes the stream; the remote end then
  // offers nothing, and the plugin's server has ended.
  auto [after, unshare_err] = m.SetShared({}, "echo-kit", false);
  EXPECT_FALSE(unshare_err);
  EXPECT_FALSE(after.connected);
  EXPECT_FALSE(after.plugins[0].shared);
  EXPECT_FALSE(after.plugins[0].running);
  EXPECT_TRUE(Eventually([&] { return bridge_->Active() == nullptr && bridge_->Views().empty(); }));
  EXPECT_TRUE(Eventually([&] { return ProcessesIn(plugin_dir_) == 0; }));
}

TEST_F(ClientBridgeTest, TheRemoteEndsCancelEndsTheLocalCall) {
  ClientPluginBridgeManager& m = Manager();
  std::atomic<bool> asked = false, ended = false;
  m.SetWebAsk([&](const base::Context& ctx, const approvals::WebRequest&) {
    asked = true;
    ended = ctx.wait_for(std::chrono::seconds(20));
    return approvals::Answer{};
  });
  ASSERT_FALSE(m.SetShared({}, "echo-kit", true).second);
  // The remote end makes the connection active once its 101 is written.
  std::shared_ptr<hosttools::ServerBridgeConn> remote;
  ASSERT_TRUE(Eventually([&] { return (remote = bridge_->Active()) != nullptr; }));

  // The remote agent gives up while the question is still open here: the
  // cancel ends the question, and the connection carries on.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto r = remote->CallTool(ctx, "echo", R"({"text":"x"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(Eventually([&] { return asked.load(); }));
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
  // A tool that no running plugin offers, after many pings.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto missing = remote->CallTool({}, "page_view", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the requested tool is not available");
  EXPECT_TRUE(m.Snapshot().connected);
  EXPECT_EQ(remote->Pending(), 0u);
}

using HeldWindow = approvals::testing::HeldWindow;

// Calls of the remote end, each on a thread of its own, and their outcomes
// as they come.
class CallBurst {
 public:
  CallBurst(const std::shared_ptr<hosttools::ServerBridgeConn>& remote, int n) {
    for (int i = 0; i < n; i++) {
      threads_.emplace_back([this, remote] {
        auto r = remote->CallTool({}, "echo", R"({"text":"hi"})");
        std::string outcome = r ? (*r ? (**r)["content"][0]["text"].get<std::string>() : "none") : r.error().message();
        std::lock_guard lock(mu_);
        outcomes_.push_back(std::move(outcome));
        cv_.notify_all();
      });
    }
  }
  ~CallBurst() {
    for (auto& t : threads_) t.join();
  }
  // The outcomes once n have come, or what came within 20 s.
  std::vector<std::string> First(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return outcomes_.size() >= n; });
    return outcomes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> outcomes_;
  std::vector<std::thread> threads_;
};

// A remote end that calls faster than the calls end here: at most
// max_calls run at once, each on a thread of its own, a call past them is
// answered at once that too many are running, and a finished call gives
// its place back while the stream stays open.
TEST_F(ClientBridgeTest, CallsPastTheLimitAreAnsweredAtOnce) {
  constexpr int kLimit = 3;
  const std::string busy =
      "too many calls of these tools are already running on the user's computer; try again when one has finished";
  ClientPluginBridgeManager& m = Manager();
  m.max_calls = kLimit;
  HeldWindow window;
  m.SetWebAsk(window.Prompt());
  auto [warm, stop_warm] = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));  // the deadline thread runs
  stop_warm();
  ASSERT_FALSE(m.SetShared({}, "echo-kit", true).second);
  std::shared_ptr<hosttools::ServerBridgeConn> remote;
  ASSERT_TRUE(Eventually([&] { return (remote = bridge_->Active()) != nullptr; }));
  ASSERT_TRUE(Eventually([&] {
    auto st = m.Snapshot();
    return st.plugins.size() == 1 && st.plugins[0].tools.size() == 1;
  }));
  const size_t idle = platform::testing::ThreadCount();
  auto threads_at_most = [](size_t n) { return Eventually([n] { return platform::testing::ThreadCount() <= n; }); };

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int calls = round == 0 ? 4 * kLimit : kLimit + 1;
    window.Set(false);
    bool full = false;
    {
      CallBurst burst(remote, calls);
      const std::vector<std::string> refused = burst.First(calls - kLimit);
      EXPECT_EQ(refused, std::vector<std::string>(calls - kLimit, busy));
      full = refused == std::vector<std::string>(calls - kLimit, busy);
      // The waiting calls and their callers here; the refused callers have
      // ended.
      EXPECT_TRUE(threads_at_most(idle + 2 * kLimit))
          << platform::testing::ThreadCount() << " threads, " << idle << " before";
      window.Set(true);
      const std::vector<std::string> all = burst.First(calls);
      EXPECT_EQ(std::vector<std::string>(all.begin() + std::min<size_t>(all.size(), calls - kLimit), all.end()),
                std::vector<std::string>(kLimit, "hi"));
    }
    if (!full) break;
    // The finished calls' threads end while the stream stays open.
    EXPECT_TRUE(threads_at_most(idle)) << platform::testing::ThreadCount() << " threads, " << idle << " before";
  }
  EXPECT_TRUE(m.Snapshot().connected);
  EXPECT_EQ(remote->Pending(), 0u);
}

TEST_F(ClientBridgeTest, Refusals) {
  hosttools::testing::WriteTestFile(profile_ + "/plugins/in-guest/plugin.json", Manifest("in-guest", "guest"));
  hosttools::testing::WriteTestFile(profile_ + "/plugins/other-name/plugin.json", Manifest("renamed"));
  MakeFixturePlugin(profile_ + "/plugins", "keyed", behaviour_,
                    Manifest("keyed", "host",
                             R"([{"id":"key","title":"API key","type":"secret","env":"KEY","required":true}])"));
  MakeFixturePlugin(profile_ + "/plugins", "needs-url", behaviour_,
                    Manifest("needs-url", "host",
                             R"([{"id":"url","title":"Server URL","type":"string","env":"URL","required":true}])"));
  ClientPluginBridgeManager& m = Manager();
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"Bad", "插件名称无效"},
      {"missing", "本机没有找到这个插件"},
      {"other-name", "本机没有找到这个插件"},
      {"in-guest", "只有本机插件需要反向桥接；环境内插件会自动同步到远程"},
      {"keyed", "需要密钥设置的本机插件暂不支持反向共享给远程主机"},
      {"needs-url", "plugin needs-url needs these settings: Server URL"},
  };
  for (const Case& c : cases) {
    auto [status, err] = m.SetShared({}, c.name, true);
    EXPECT_EQ(err.message(), c.error) << c.name;
    for (const auto& item : status.plugins) {
      EXPECT_FALSE(item.shared) << item.name;
      if (item.name == c.name) EXPECT_EQ(item.problem, c.error) << c.name;
    }
  }
  // The listing: host plugins named after their folder only.
  std::vector<std::string> listed;
  for (const auto& item : m.Snapshot().plugins) listed.push_back(item.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"echo-kit", "keyed", "needs-url"}));
  EXPECT_EQ(bridge_->Active(), nullptr);  // no stream was opened

  ClientPluginBridgeManager& old = Manager(false);
  for (bool on : {true, false}) {
    auto [status, err] = old.SetShared({}, "echo-kit", on);
    EXPECT_EQ(err.message(), "此远程 Tolv 尚不支持本机插件反向桥接");
    EXPECT_FALSE(status.supported);
  }
}

TEST_F(ClientBridgeTest, OverlappingSharesKeepOneServer) {
  // A server slow to start, so that every request starts one of its own.
  plugin_dir_ = MakeFixturePlugin(profile_ + "/plugins", "echo-kit", behaviour_,
                                  Manifest("echo-kit", "host", "", R"(["sh","-c","sleep 0.5; exec python3 server.py"])"));
  ClientPluginBridgeManager& m = Manager();
  std::vector<std::future<base::Error>> shares;
  for (int i = 0; i < 3; i++)
    shares.push_back(std::async(std::launch::async, [&] { return m.SetShared({}, "echo-kit", true).second; }));
  for (auto& f : shares) EXPECT_FALSE(f.get());
  EXPECT_TRUE(Eventually([&] { return ProcessesIn(plugin_dir_) == 1; })) << ProcessesIn(plugin_dir_);
  auto st = m.Snapshot();
  EXPECT_TRUE(st.connected);
  EXPECT_TRUE(st.plugins[0].running);

  // The session ends: the stream closes and the server is stopped.
  end_session_();
  EXPECT_TRUE(Eventually([&] { return !m.Snapshot().connected; }));
  EXPECT_TRUE(Eventually([&] { return ProcessesIn(plugin_dir_) == 0; }));
  EXPECT_TRUE(Eventually([&] { return bridge_->Active() == nullptr; }));
}

}  // namespace
}  // namespace tolv::tools::remoteplugins
