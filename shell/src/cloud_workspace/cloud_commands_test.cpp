#include "shell/src/cloud_workspace/cloud_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/client.h"
#include "shell/src/app/config.h"
#include "shell/src/app/guard.h"
#include "shell/src/app/hooks.h"
#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/fake_cloud_ops.h"
#include "shell/src/cloud_workspace/session_commit.h"
#include "shell/src/cloud_workspace/test_control_plane.h"
#include "shell/src/cloud_workspace/workspace_record.h"
#include "shell/src/native_bridge/fake_clipboard.h"
#include "shell/src/native_bridge/fake_dialogs.h"
#include "shell/src/native_bridge/file_selections.h"
#include "shell/src/sidecar/install.h"
#include "shell/src/sidecar/test_support.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeCloud;
using testing::RecordWithStatus;
using testing::SampleSession;

// The window system as the commands see it: every view shows the shell's
// page; events and close requests are recorded.
class RecordingHost : public WebViewHost {
 public:
  std::optional<std::string> CurrentUrl(const ViewRef&) override {
    return "quillbox://localhost/index.html";
  }
  bool Emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(event) + " " + std::string(payload));
    return true;
  }
  void CloseMainWindow() override {
    std::lock_guard lock(mu_);
    ++closes_;
  }
  void* MainWindowHandle() override { return &window_; }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  int closes_ = 0;
  int window_ = 0;
};

// One native action as the bridge was asked for it.
struct BridgeCall {
  std::string action;
  Json payload;
  void* owner = nullptr;
};

class Commands : public testing::FakeClientTest {
 protected:
  void SetUp() override {
    FakeClientTest::SetUp();
    state_ = AppState{std::make_shared<CoreState>(), std::make_shared<VerificationState>()};
    state_.core->data_root = Path("root");
    state_.core->resource_dir = bin_;
    InstallSidecar(state_);
    InstallFileSelections(state_);
    RegisterChangeEmitter(&state_, host_);
    ports_.dialogs = &dialogs_;
    ports_.clipboard = &clipboard_;
    ports_.dispatch = [this](const NativeBridgeContext& ctx, std::string_view action,
                             const Json& payload) -> base::Result<Json> {
      std::lock_guard lock(bridge_mu_);
      bridge_calls_.push_back({std::string(action), payload, ctx.owner});
      if (action == "throws") throw std::runtime_error("bridge bug");
      if (action == "fails") return base::Fail("桥接失败");
      return Json{{"done", std::string(action)}};
    };
  }
  void TearDown() override {
    if (runtime_) runtime_->Shutdown();
    dispatcher_.reset();
    runtime_.reset();
    state_ = {};
    FakeClientTest::TearDown();
  }

  // The commands with the fake operations; with real_client, the client
  // operations are those of the process manager.
  void Install(bool real_client = false, bool real_session = false, bool boot_status = false) {
    CloudOps ops = fake_.Ops();
    if (real_client) UseSidecarOps(ops, state_, false);
    if (real_session) UseCloudSessionOps(ops, state_);
    runtime_ = std::make_unique<CommandRuntime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(state_, host_, *runtime_);
    if (boot_status) boot_ = StartBootStatus(ops, state_.core, *runtime_);
    InstallCloudWorkspaceCommands(*dispatcher_, std::move(ops), ports_, boot_);
  }

  base::Result<Json> Run(const std::string& command, Json args = Json::object(),
                         const std::string& label = "main") {
    auto answer = std::make_shared<std::promise<base::Result<Json>>>();
    shell::Call call;
    call.command = command;
    call.args = std::move(args);
    call.view = {label, 1};
    call.origin = "quillbox://localhost";
    call.reply = [answer](base::Result<Json> r) { answer->set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher_->Dispatch(std::move(call)));
    auto done = answer->get_future();
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return base::Fail("no answer");
    }
    return done.get();
  }

  static std::string ErrorOf(const base::Result<Json>& r) {
    return r ? "(value) " + r->dump() : r.error().message();
  }

  // A fake client that reaches its ready line and then stays; the stop
  // command it is asked for ends at once.
  void StartClient() {
    Script("@serve pidfile " + Path("pid") +
           "\n@serve out {\"status\":\"ready\",\"url\":\"http://127.0.0.1:7000/\","
           "\"connection_id\":\"conn-1\"}\n@serve sleep 30000\n@prepare-update exit 0\n");
    ASSERT_TRUE(StartServe(*state_.core->sidecar, Executable(), Path("managed-tunnel.json"),
                           Path("config.json"))
                    .has_value());
  }
  std::string ClientStatus() {
    return GetSidecarStatus(*state_.core->sidecar, AppClientSearch(*state_.core, false)).status;
  }

  FakeCloud fake_;
  RecordingHost host_;
  AppState state_;
  testing::FakeDialogs dialogs_;
  FakeClipboard clipboard_;
  NativeActionPorts ports_;
  std::mutex bridge_mu_;
  std::vector<BridgeCall> bridge_calls_;
  std::unique_ptr<CommandRuntime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<BootStatus> boot_;
};

TEST_F(Commands, AViewOtherThanMainIsRefusedBeforeAnyWork) {
  Install();
  fake_.stored = std::optional(SampleSession());
  const std::vector<std::pair<std::string, Json>> calls = {
      {"cloud_workspace_get_status", {{"refresh", true}, {"autoConnect", true}}},
      {"cloud_workspace_refresh_and_connect", Json::object()},
      {"cloud_workspace_disconnect", Json::object()},
      {"cloud_workspace_captcha_config", Json::object()},
      {"cloud_workspace_native_action", {{"action", " quitNow "}, {"payload", nullptr}}},
      {"cloud_workspace_native_action", {{"action", "clipboardRead"}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ErrorOf(Run(name, args, "captcha-1")), kGuardRefused);
  }
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_EQ(host_.Closes(), 0);
  EXPECT_TRUE(bridge_calls_.empty());
  EXPECT_TRUE(host_.Events().empty());
}

TEST_F(Commands, GetStatusTakesAbsentOrNullFlagsAsFalse) {
  Install();
  fake_.stored = std::optional(SampleSession());
  fake_.fetch_result = FetchedWorkspace{SampleSession(), RecordWithStatus("active")};

  // Nothing cached: fetched once, not connected.
  auto r = Run("cloud_workspace_get_status", {{"refresh", nullptr}, {"autoConnect", nullptr}});
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_EQ((*r)["workspace"]["id"], "ws-1");
  EXPECT_EQ(fake_.Count("fetch"), 1);
  EXPECT_EQ(fake_.Count("connect"), 0);

  // Cached, no flags: nothing sent.
  ASSERT_TRUE(Run("cloud_workspace_get_status").has_value());
  EXPECT_EQ(fake_.Count("fetch"), 1);

  // Both flags: fetched again and connected with the shell's resource folder.
  ASSERT_TRUE(Run("cloud_workspace_get_status", {{"refresh", true}, {"autoConnect", true}}));
  EXPECT_EQ(fake_.Count("fetch"), 2);
  EXPECT_EQ(fake_.Count("connect"), 1);
  EXPECT_EQ(fake_.connect_resource_dir, std::optional(bin_));

  // The routine's failure is the command's.
  fake_.stored = TextError("凭据完整性校验失败，请重新登录。");
  EXPECT_EQ(ErrorOf(Run("cloud_workspace_get_status")), "凭据完整性校验失败，请重新登录。");
}

TEST_F(Commands, ThePagesFirstStatusTakesTheOneStartedAtStartUp) {
  fake_.stored = std::optional(SampleSession());
  fake_.fetch_result = FetchedWorkspace{SampleSession(), RecordWithStatus("active")};
  Install(false, false, true);

  // The started status has done its fetch and connect. (A plain status
  // that ran before them would fetch for itself, having no record yet.)
  ASSERT_TRUE(testing::Eventually(
      [&] { return fake_.Count("fetch") == 1 && fake_.Count("connect") == 1; }));
  // Only the status asked with both flags takes the started answer; a plain
  // status first runs on its own and leaves it waiting.
  ASSERT_TRUE(Run("cloud_workspace_get_status").has_value());
  auto r = Run("cloud_workspace_get_status", {{"refresh", true}, {"autoConnect", true}});
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_EQ((*r)["workspace"]["id"], "ws-1");
  // One fetch and one connect: the start-up's; the page's request did not
  // repeat them.
  EXPECT_EQ(fake_.Count("fetch"), 1);
  EXPECT_EQ(fake_.Count("connect"), 1);
  EXPECT_EQ(fake_.connect_resource_dir, std::optional(bin_));

  // It is taken once: the next request does the work again.
  ASSERT_TRUE(Run("cloud_workspace_get_status", {{"refresh", true}, {"autoConnect", true}}));
  EXPECT_EQ(fake_.Count("fetch"), 2);
  EXPECT_EQ(fake_.Count("connect"), 2);
}

TEST_F(Commands, TheFirstStatusHandedOverWithThePageIsOnlyAFinishedStatus) {
  fake_.stored = std::optional(SampleSession());
  fake_.fetch_result = FetchedWorkspace{SampleSession(), RecordWithStatus("active")};
  Install();

  // The fetch of the started status waits for the gate; the load before it
  // and the routine's end are signalled.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto loaded = std::make_shared<std::atomic<int>>(0);
  auto held_ops = [&] {
    CloudOps ops = fake_.Ops();
    auto load = ops.load_cloud_session;
    ops.load_cloud_session = [load, loaded] {
      auto r = load();
      ++*loaded;
      return r;
    };
    auto fetch = ops.fetch_workspace_record;
    ops.fetch_workspace_record = [fetch, opened](const CloudWorkspaceSession& s) {
      opened.wait();
      return fetch(s);
    };
    return ops;
  };

  // Still running: nothing to hand over, and the answer stays for the
  // page's own request.
  auto running = StartBootStatus(held_ops(), state_.core, *runtime_);
  ASSERT_TRUE(running);
  ASSERT_TRUE(testing::Eventually([&] { return *loaded >= 1; }));
  EXPECT_FALSE(running->TakeIfDone());
  gate.set_value();
  auto answer = running->Take();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->get().has_value());
  EXPECT_EQ((*answer->get())["workspace"]["id"], "ws-1");

  // Finished with a status: handed over once, and then gone for both ways.
  auto finished = StartBootStatus(held_ops(), state_.core, *runtime_);
  std::optional<Json> status;
  ASSERT_TRUE(testing::Eventually([&] { return (status = finished->TakeIfDone()).has_value(); }));
  EXPECT_EQ((*status)["workspace"]["id"], "ws-1");
  EXPECT_EQ((*status)["sidecar"]["status"], "stopped");
  EXPECT_FALSE(finished->TakeIfDone());
  EXPECT_FALSE(finished->Take());

  // Finished with a failure: not handed over; the page's request gets it.
  fake_.stored = TextError("凭据完整性校验失败，请重新登录。");
  *loaded = 0;
  auto failed = StartBootStatus(held_ops(), state_.core, *runtime_);
  ASSERT_TRUE(testing::Eventually([&] { return *loaded >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(failed->TakeIfDone());
  auto failure = failed->Take();
  ASSERT_TRUE(failure);
  EXPECT_EQ(ErrorOf(failure->get()), "凭据完整性校验失败，请重新登录。");

  // No state, no start.
  EXPECT_EQ(StartBootStatus(fake_.Ops(), nullptr, *runtime_), nullptr);
}

TEST_F(Commands, RefreshAndConnectRows) {
  Install();
  // No session, or a store that cannot be read.
  EXPECT_EQ(ErrorOf(Run("cloud_workspace_refresh_and_connect")), kNotSignedInText);
  fake_.stored = TextError("凭据状态异常。");
  EXPECT_EQ(ErrorOf(Run("cloud_workspace_refresh_and_connect")), "凭据状态异常。");
  EXPECT_EQ(fake_.Count("fetch") + fake_.Count("connect"), 0);

  // Nothing cached and the fetch fails: the failure never shows, the
  // connect runs without a record.
  fake_.stored = std::optional(SampleSession());
  fake_.fetch_result = TextError("无法连接QuillBox控制面：拒绝连接");
  auto r = Run("cloud_workspace_refresh_and_connect");
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_TRUE((*r)["warning"].is_null());
  EXPECT_EQ(fake_.connect_record, std::nullopt);
  EXPECT_EQ(fake_.Count("fetch"), 1);

  // A fetched record of a frozen workspace is cached, then refused.
  CloudWorkspaceSession merged = SampleSession();
  merged.access_token = "access-2";
  fake_.fetch_result = FetchedWorkspace{merged, RecordWithStatus("frozen")};
  EXPECT_EQ(ErrorOf(Run("cloud_workspace_refresh_and_connect")), kWorkspaceNotActiveText);
  EXPECT_EQ(fake_.Count("fetch"), 2);
  EXPECT_EQ(fake_.Count("connect"), 1);
  ASSERT_TRUE(CachedRecordCopy(*state_.core).has_value());

  // A cached record is used as it is: letter case counts, nothing is sent.
  (void)CacheWorkspaceRecord(*state_.core, RecordWithStatus("Active"));
  EXPECT_EQ(ErrorOf(Run("cloud_workspace_refresh_and_connect")), kWorkspaceNotActiveText);
  EXPECT_EQ(fake_.Count("fetch"), 2);
  EXPECT_EQ(fake_.Count("connect"), 1);
  EXPECT_EQ(fake_.Count("stop"), 0);

  // A record without status counts as active; the connect's failure is the
  // answer, its success gives the status object of the connected session.
  (void)CacheWorkspaceRecord(*state_.core, RecordWithStatus(Json(Json::value_t::discarded)));
  fake_.connect_result = TextError("等待QuillBox本地隧道就绪超时。");
  EXPECT_EQ(ErrorOf(Run("cloud_workspace_refresh_and_connect")), "等待QuillBox本地隧道就绪超时。");
  fake_.connect_result = {};
  fake_.sidecar.status = "ready";
  r = Run("cloud_workspace_refresh_and_connect");
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_EQ(fake_.connected_with, SampleSession());
  ASSERT_TRUE(fake_.connect_record.has_value());
  EXPECT_EQ(fake_.connect_record->value, RecordWithStatus(Json(Json::value_t::discarded)).value);
  EXPECT_EQ((*r)["workspace"]["status"], "active");
  EXPECT_EQ((*r)["sidecar"]["status"], "ready");
  EXPECT_EQ(fake_.Count("fetch"), 2);
}

TEST_F(Commands, ARefusedConnectLeavesARunningClientAlone) {
  Install(true);
  fake_.stored = std::optional(SampleSession());
  StartClient();
  ASSERT_EQ(ClientStatus(), "ready");
  size_t events = host_.Events().size();

  (void)CacheWorkspaceRecord(*state_.core, RecordWithStatus("expired"));
  EXPECT_EQ(ErrorOf(Run("cloud_workspace_refresh_and_connect")), kWorkspaceNotActiveText);
  EXPECT_EQ(ClientStatus(), "ready");
  EXPECT_EQ(host_.Events().size(), events);
  EXPECT_FALSE(testing::ProcessGone(PidIn(Path("pid"))));

  // The status routine, by contrast, stops it.
  auto r = Run("cloud_workspace_get_status");
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_EQ((*r)["sidecar"]["status"], "stopped");
  EXPECT_EQ((*r)["workspace"]["status"], "expired");
  EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessGone(PidIn(Path("pid"))); }));
}

TEST_F(Commands, DisconnectStopsTheClientAndEmitsOnlyWhenOneRan) {
  Install(true);
  fake_.stored = std::optional(SampleSession());
  (void)CacheWorkspaceRecord(*state_.core, RecordWithStatus("active"));

  // Nothing runs: the status object, no event.
  auto r = Run("cloud_workspace_disconnect");
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_EQ((*r)["sidecar"]["status"], "stopped");
  EXPECT_EQ((*r)["workspace"]["id"], "ws-1");
  EXPECT_TRUE(host_.Events().empty());

  StartClient();
  ASSERT_EQ(host_.Events().size(), 1u);  // the start
  r = Run("cloud_workspace_disconnect");
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_EQ((*r)["sidecar"]["status"], "stopped");
  EXPECT_EQ(host_.Events(), (std::vector<std::string>(2, "cloud-workspace-state null")));
  EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessGone(PidIn(Path("pid"))); }));
  // The sign-in and the cached record stay; nothing was fetched.
  EXPECT_TRUE(CachedRecordCopy(*state_.core).has_value());
  EXPECT_EQ(fake_.Count("fetch"), 0);
}

TEST_F(Commands, CaptchaConfigAsksTheControlPlaneOnce) {
  platform::testing::ScopedEnv hosts("QUILLBOX_VERIFY_HOSTS", " V1.example , v2.example ");
  Install();
  fake_.control_plane_reply = Json{{"provider", "tencent"}, {"supported", true}};
  auto r = Run("cloud_workspace_captcha_config");
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_EQ(r->dump(), R"({"required":true,"provider":"tencent","supported":true,)"
                       R"("verifyBaseUrl":"https://v1.example"})");
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"get /api/v1/auth/lm-captcha-config"}));

  fake_.control_plane_reply = TextError("服务器地址只支持 HTTPS 或本机 HTTP。");
  EXPECT_EQ(ErrorOf(Run("cloud_workspace_captcha_config")), "服务器地址只支持 HTTPS 或本机 HTTP。");
}

TEST(CaptchaConfig, ReplyTable) {
  platform::testing::ScopedEnv hosts("QUILLBOX_VERIFY_HOSTS", "v1.example,v2.example");
  struct Case {
    std::string reply;
    std::string want;
  };
  auto want = [](bool required, const std::string& provider, bool supported,
                 const std::string& site) {
    return Json{{"required", required},
                {"provider", provider},
                {"supported", supported},
                {"verifyBaseUrl", site}}
        .dump();
  };
  const std::string v1 = "https://v1.example", v2 = "https://v2.example";
  const Case cases[] = {
      {R"({"provider":" turnstile ","required":true,"supported":true,)"
       R"("verify_base_url":"https://V2.example/"})",
       want(true, "turnstile", true, v2)},
      {R"({"provider":"tencent","supported":true})", want(true, "tencent", true, v1)},
      {R"({"provider":"none"})", want(false, "none", false, v1)},
      {R"({"provider":"none","supported":true})", want(false, "none", true, v1)},
      {R"({"provider":"none","required":true})", want(true, "none", false, v1)},
      {R"({"provider":"Turnstile","supported":true})", want(true, "Turnstile", false, v1)},
      {R"({"provider":"geetest","supported":true,"required":false})",
       want(false, "geetest", false, v1)},
      {R"({"provider":"","supported":true})", want(true, "", false, v1)},
      {R"({"provider":5,"supported":true})", want(false, "none", true, v1)},
      {R"({"provider":"turnstile","required":"no","supported":"yes"})",
       want(true, "turnstile", false, v1)},
      {R"({"provider":"turnstile","supported":true,"verify_base_url":"https://v2.example/x"})",
       want(true, "turnstile", false, v1)},
      {R"({"provider":"turnstile","supported":true,"verify_base_url":"https://v2.example:8443"})",
       want(true, "turnstile", false, v1)},
      {R"({"provider":"turnstile","supported":true,"verify_base_url":"http://v2.example"})",
       want(true, "turnstile", false, v1)},
      {R"({"provider":"turnstile","supported":true,"verify_base_url":"https://evil.example"})",
       want(true, "turnstile", false, v1)},
      {R"({"provider":"turnstile","supported":true,"verify_base_url":"  "})",
       want(true, "turnstile", true, v1)},
      {R"({"provider":"turnstile","supported":true,"verify_base_url":7})",
       want(true, "turnstile", true, v1)},
      {R"([{"provider":"turnstile","supported":true}])", want(false, "none", false, v1)},
      {R"("turnstile")", want(false, "none", false, v1)},
      {"null", want(false, "none", false, v1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(CaptchaConfigReply(Json::parse(c.reply)).dump(), c.want);
  }
}

TEST(CaptchaConfig, TheBuiltInHostsApplyWithoutTheSetting) {
  platform::testing::ScopedEnv hosts("QUILLBOX_VERIFY_HOSTS", std::nullopt);
  const std::string first = "https://" + std::string(settings::kVerifyHost1);
  const std::string second = "https://" + std::string(settings::kVerifyHost2);
  Json reply = {{"provider", "turnstile"}, {"supported", true}, {"verify_base_url", second}};
  EXPECT_EQ(CaptchaConfigReply(reply)["verifyBaseUrl"], second);
  EXPECT_EQ(CaptchaConfigReply(reply)["supported"], true);
  reply["verify_base_url"] = "https://v1.example";
  EXPECT_EQ(CaptchaConfigReply(reply)["verifyBaseUrl"], first);
  EXPECT_EQ(CaptchaConfigReply(reply)["supported"], false);
}

TEST_F(Commands, QuitNowClosesTheMainWindowAndOtherActionsGoToTheBridge) {
  Install();
  auto r = Run("cloud_workspace_native_action", {{"action", " quitNow "}, {"payload", nullptr}});
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_EQ(*r, Json(true));
  EXPECT_EQ(host_.Closes(), 1);
  EXPECT_TRUE(bridge_calls_.empty());

  struct Case {
    Json args;
    std::string action;
    Json payload;
  };
  const Case cases[] = {
      {{{"action", "quitnow"}, {"payload", Json::object()}}, "quitnow", Json::object()},
      {{{"action", "\tclipboardRead "}, {"payload", nullptr}}, "clipboardRead", Json::object()},
      {{{"action", "clipboardRead"}}, "clipboardRead", Json::object()},
      {{{"action", "clipboardWrite"}, {"payload", {{"text", "x"}}}},
       "clipboardWrite",
       {{"text", "x"}}},
      {{{"action", "odd"}, {"payload", Json::array({1})}}, "odd", Json::array({1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    bridge_calls_.clear();
    r = Run("cloud_workspace_native_action", c.args);
    ASSERT_TRUE(r.has_value()) << ErrorOf(r);
    EXPECT_EQ(*r, (Json{{"done", c.action}}));
    ASSERT_EQ(bridge_calls_.size(), 1u);
    EXPECT_EQ(bridge_calls_[0].action, c.action);
    EXPECT_EQ(bridge_calls_[0].payload, c.payload);
    EXPECT_EQ(bridge_calls_[0].owner, host_.MainWindowHandle());
  }
  EXPECT_EQ(host_.Closes(), 1);

  EXPECT_EQ(ErrorOf(Run("cloud_workspace_native_action", {{"action", "fails"}})), "桥接失败");
  EXPECT_EQ(ErrorOf(Run("cloud_workspace_native_action", {{"action", "throws"}})), kTaskFailed);
}

TEST_F(Commands, TheRealBridgeRunsTheAction) {
  ports_.dispatch = DispatchNativeAction;
  Install();
  auto r = Run("cloud_workspace_native_action",
               {{"action", " clipboardWrite"}, {"payload", {{"text", "来自工作台"}}}});
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_EQ(*r, Json(true));
  EXPECT_EQ(clipboard_.Get().text, "来自工作台");
  EXPECT_EQ(ErrorOf(Run("cloud_workspace_native_action", {{"action", "nope"}})),
            "当前桌面端暂不支持该原生操作（nope）。");
}

// The commands with the real credential store and control-plane client,
// against a scripted control plane on loopback http.
TEST_F(Commands, StatusAndCaptchaConfigurationOverTheRealStoreAndControlPlane) {
  testing::ScriptedControlPlane plane;
  platform::testing::ScopedEnv base("QUILLBOX_CONTROL_PLANE_URL", plane.url());
  platform::testing::ScopedEnv hosts("QUILLBOX_VERIFY_HOSTS", "v1.example,v2.example");
  std::filesystem::create_directories(Path("root"));
  state_.core->http = std::make_shared<web::Client>(
      web::ClientOptions{.transport = std::make_shared<web::Transport>()});
  state_.core->credential_store = std::make_shared<CredentialStore>(CredentialStore::Options{
      .data_root = Path("root"),
      .protector = std::make_shared<platform::DataProtector>(platform::DataProtector::Options{
          .keyring = nullptr, .key_file = Path("user-key.json")})});
  Install(true, true);

  // Signed out: nothing is sent.
  auto r = Run("cloud_workspace_get_status", {{"refresh", true}, {"autoConnect", false}});
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_EQ((*r)["loggedIn"], false);
  EXPECT_TRUE((*r)["workspace"].is_null());
  EXPECT_EQ((*r)["controlPlaneUrl"], plane.url());
  EXPECT_TRUE(plane.log().empty());

  CloudWorkspaceSession session;
  session.control_plane_url = plane.url();
  session.access_token = "access-one";
  session.refresh_token = "refresh-one";
  session.expires_at = SystemUnixSeconds() + 3600;
  session.recovery_key = "RK-0123-4567-89";
  session.workspace_id = "ws-1";
  session.region_label = "东京";
  ASSERT_TRUE(StoreCloudSession(*state_.core->credential_store, session).has_value());
  ASSERT_TRUE(StoreAccountSession(*state_.core->credential_store,
                                  AccountSession{"lm-token", " maker@example.com ", "u-1", "", 0})
                  .has_value());

  const std::string me = "/api/v1/workspaces/me";
  plane.Queue(me, {200, R"({"workspace":{"id":"ws-1","slug":"osaka-1","status":"active",)"
                        R"("region_label":"静态家宽大阪","remaining_days":5},)"
                        R"("edge_endpoints":{"web_url":"https://edge.example/"}})"});
  r = Run("cloud_workspace_get_status");
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_EQ((*r)["account"].dump(),
            R"({"email":"maker@example.com","userId":"u-1","username":"maker"})");
  EXPECT_EQ((*r)["workspace"]["slug"], "osaka-1");  // merged into the store
  EXPECT_EQ((*r)["workspace"]["regionLabel"], "专属工作区大阪");
  EXPECT_EQ((*r)["workspace"]["remainingDays"], 5);
  EXPECT_EQ((*r)["workspace"]["webUrl"], "https://edge.example/");
  EXPECT_EQ((*r)["recoveryKeyMasked"], "RK-0••••••••7-89");
  EXPECT_TRUE((*r)["warning"].is_null());
  ASSERT_EQ(plane.Count(me), 1u);
  EXPECT_EQ(plane.log()[0].authorization, "Bearer access-one");

  // Cached: the next status without refresh sends nothing.
  ASSERT_TRUE(Run("cloud_workspace_get_status").has_value());
  EXPECT_EQ(plane.Count(me), 1u);

  // The captcha configuration comes from the default control plane, without
  // a bearer token.
  plane.Queue("/api/v1/auth/lm-captcha-config",
              {200, R"({"provider":"turnstile","supported":true,)"
                    R"("verify_base_url":"https://v2.example"})"});
  r = Run("cloud_workspace_captcha_config");
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_EQ(r->dump(), R"({"required":true,"provider":"turnstile","supported":true,)"
                       R"("verifyBaseUrl":"https://v2.example"})");
  EXPECT_FALSE(plane.log().back().has_authorization);

  // A refresh whose token the control plane rejects ends the session: the
  // status object loses its workspace, the cache is emptied.
  plane.Queue(me, {401, R"({"error":{"code":"UNAUTHORIZED","message":"expired"}})"});
  plane.Queue("/api/v1/auth/refresh",
              {401, R"({"error":{"code":"INVALID_REFRESH_TOKEN","message":"invalid"}})"});
  r = Run("cloud_workspace_get_status", {{"refresh", true}});
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  EXPECT_TRUE((*r)["workspace"].is_null());
  EXPECT_EQ((*r)["warning"], "invalid");
  EXPECT_EQ((*r)["loggedIn"], true);
  EXPECT_FALSE(CachedRecordCopy(*state_.core).has_value());
  auto stored = LoadCloudSession(*state_.core->credential_store);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->has_value());
}

}  // namespace
}  // namespace tolv::shell
