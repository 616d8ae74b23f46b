// The browser controller client against the scripted fake controller on
// loopback: over TCP as for a container, and over the fake ssh client's
// forwarding as for a virtual machine.
#include "internal/browser/browser/guest_api.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/browser/browser/ssh_transport.h"
#include "internal/browser/browser/test_util.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/web/client.h"

namespace tolv::browser::browser {
namespace {

using nlohmann::json;
using testing::ScriptedController;
constexpr const char* kToken = ScriptedController::kToken;

class GuestAPITest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    log_ = std::make_unique<testing::EventLogScope>(dir_);
    controller_ = std::make_unique<ScriptedController>(dir_);
    const std::string address = controller_->address();
    api_ = std::make_unique<GuestAPI>(
        TCPControllerDial([address]() -> base::Result<std::string> { return address; }),
        base::Context::Background());
  }
  void TearDown() override {
    api_.reset();
    controller_.reset();
    log_.reset();
    TempDirTest::TearDown();
  }
  base::Result<std::string> Call(std::string_view method, std::string_view path,
                                 std::optional<std::string> body = std::nullopt) {
    return api_->Request(base::Context::Background(), kToken, method, path, std::move(body));
  }

  std::unique_ptr<testing::EventLogScope> log_;
  std::unique_ptr<ScriptedController> controller_;
  std::unique_ptr<GuestAPI> api_;
};

TEST_F(GuestAPITest, RepliesComeBackByteForByteOverOnePooledConnection) {
  const std::string reply = "[{\"id\":\"t1\"}]  ";
  controller_->Script({{"GET /tabs", {{"body", reply}}}, {"POST /tabs", {{"body", "ok"}}}});
  for (int i = 0; i < 100; ++i) {
    auto got = Call("GET", "/tabs");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(*got, reply);
  }
  auto posted = Call("POST", "/tabs", "{}");
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, "ok");
  EXPECT_EQ(api_->Dials(), 1u);
  const auto log = controller_->Log();
  ASSERT_EQ(log.size(), 101u);
  for (const auto& line : log) {
    EXPECT_EQ(line["conn"], 1);
    EXPECT_TRUE(line["auth"].get<bool>());
    EXPECT_FALSE(line["origin"].get<bool>());
  }
  EXPECT_EQ(log.front()["content_type"], "") << "a call without a body sends no type";
  EXPECT_EQ(log.back()["content_type"], "application/json");
  EXPECT_EQ(log.back()["body"], json::object());
}

TEST_F(GuestAPITest, FailureRepliesAreWordedByPathAndTable) {
  controller_->Script({
      {"POST /reload", {{"status", 400}, {"body", {{"error", "Tab no longer exists"}}}}},
      {"GET /tabs", {{"status", 500}, {"body", ""}}},
      {"POST /homepage", {{"status", 507}, {"body", {{"code", "disk_full"}}}}},
      {"POST /new", {{"status", 507}, {"body", {{"code", "disk_full"}}}}},
      {"POST /navigate", {{"status", 400}, {"body", {{"error", "ENOSPC: no space"}}}}},
      {"POST /split", {{"status", 400}, {"body", "not json"}}},
  });
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/reload", "刷新网页失败：标签页已关闭。请重新打开网页后再操作。"},
      {"/tabs",
       "读取浏览器标签页失败：服务返回 HTTP 500，尚未取得可识别的具体原因。"
       "在设置中导出诊断包，并附上出错时正在执行的操作。"},
      {"/homepage",
       "客机磁盘空间不足，无法保存浏览器主页。请在设置的“环境与恢复”中查看客机磁盘用量并清理 "
       "APT 安装包缓存，再重新检测。"},
      {"/new",
       "执行浏览器操作失败：服务返回 HTTP 507，尚未取得可识别的具体原因。"
       "在设置中导出诊断包，并附上出错时正在执行的操作。"},
      // ENOSPC counts as a full disk for the home page only.
      {"/navigate",
       "打开网页失败：服务返回 HTTP 400，尚未取得可识别的具体原因。"
       "在设置中导出诊断包，并附上出错时正在执行的操作。"},
      {"/split",
       "执行浏览器操作失败：服务返回 HTTP 400，尚未取得可识别的具体原因。"
       "在设置中导出诊断包，并附上出错时正在执行的操作。"},
  };
  for (const Case& c : cases) {
    auto got = Call(c.path == "/tabs" ? "GET" : "POST", c.path, c.path == "/tabs" ? std::nullopt
                                                                             : std::optional<std::string>("{}"));
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.text) << c.path;
  }
  // The ENOSPC text of the home page itself is the guest disk text.
  controller_->Script({{"POST /homepage", {{"status", 400}, {"body", {{"error", "ENOSPC: full"}}}}}});
  base::Error home = SetBrowserHome(*api_, base::Context::Background(), kToken, "https://a.example/");
  EXPECT_EQ(home.message(), cases[2].text);

  const std::vector<std::string> logged = log_->Messages("browser");
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "operation=/reload http=400 reason=Tab no longer exists",
                        "operation=/tabs http=500", "operation=/homepage reason=disk_full",
                        "operation=/new http=507", "operation=/navigate http=400",
                        "operation=/split http=400", "operation=/homepage reason=disk_full"}));
  for (const std::string& m : logged) EXPECT_EQ(m.find(kToken), std::string::npos);
}

TEST_F(GuestAPITest, RepliesAreCappedAtOneMebibyte) {
  controller_->Script({{"POST /info", {{"body", ""}, {"pad_to", 1 << 20}}},
                       {"POST /more", {{"body", ""}, {"pad_to", (1 << 20) + 1}}}});
  auto exact = Call("POST", "/info", "{}");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), size_t{1} << 20);
  auto over = Call("POST", "/more", "{}");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "执行浏览器操作失败：浏览器返回的数据超过 1 MiB，已停止读取。"
            "请关闭不再使用的标签页或扩展后再试；持续出现时导出诊断包。");
}

TEST_F(GuestAPITest, RedirectsAreRefusedAsTransportFailures) {
  controller_->Script(
      {{"GET /tabs", {{"status", 302}, {"headers", {{"Location", "/health"}}}, {"body", ""}}}});
  auto got = Call("GET", "/tabs");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrRedirectRefused())) << got.error().message();
  EXPECT_TRUE(got.error().message().starts_with("读取浏览器标签页失败：")) << got.error().message();
  const auto logged = log_->Messages("browser");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("operation=/tabs transport=读取浏览器标签页失败：")) << logged[0];
}

// The controller answers its health request while Chromium is still
// starting, and says so: browser control is not there yet.
TEST_F(GuestAPITest, HealthOfAControllerWhoseBrowserIsStartingIsAControlFailure) {
  struct Case {
    std::string body;
    bool healthy;
  };
  const std::vector<Case> cases = {
      {R"({"ready":true})", true},
      {R"({"ready":false})", false},
      {"{}", true},  // a controller that does not report its browser
  };
  for (const Case& c : cases) {
    controller_->Script({{"GET /health", {{"body", c.body}}}});
    base::Error err = CheckHealth(*api_, base::Context::Background(), kToken);
    EXPECT_EQ(!err, c.healthy) << c.body << ": " << err.message();
    if (c.healthy) continue;
    EXPECT_NE(base::As<BrowserControlError>(err), nullptr) << err.message();
    EXPECT_EQ(err.message(), "执行浏览器操作失败：浏览器仍在启动。请等待启动完成后再操作。");
  }
}

TEST_F(GuestAPITest, AfterCloseEveryCallFailsWithoutDialling) {
  ASSERT_TRUE(Call("GET", "/health"));
  api_->Close();
  auto got = Call("GET", "/health");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled())) << got.error().message();
  EXPECT_NE(got.error().message().find("操作已取消"), std::string::npos) << got.error().message();
  EXPECT_FALSE(api_->Events(base::Context::Background(), kToken));
  EXPECT_EQ(api_->Dials(), 1u);
  EXPECT_EQ(controller_->Log().size(), 1u);
}

TEST_F(GuestAPITest, ANotReadyContainerKeepsItsCause) {
  GuestAPI api(TCPControllerDial([]() -> base::Result<std::string> {
                 return base::Fail(ErrNotReady());
               }),
               base::Context::Background());
  auto got = api.Request(base::Context::Background(), kToken, "GET", "/tabs");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotReady())) << got.error().message();
}

TEST_F(GuestAPITest, TheTablesMatchTheWholePath) {
  EXPECT_EQ(RequestTimeout("/new"), std::chrono::seconds(25));
  EXPECT_EQ(RequestTimeout("/audit"), std::chrono::seconds(20));
  EXPECT_EQ(RequestTimeout("/editor-restart"), std::chrono::seconds(30));
  EXPECT_EQ(RequestTimeout("/new?x=1"), std::chrono::seconds(5));
  EXPECT_EQ(OperationName("/tabs"), "读取浏览器标签页");
  EXPECT_EQ(OperationName("/tabs?x=1"), "执行浏览器操作");
  EXPECT_EQ(ControllerMessage("Tab no longer exists"), "标签页已关闭。请重新打开网页后再操作。");
  EXPECT_EQ(ControllerMessage("tab no longer exists"), std::nullopt);
  EXPECT_EQ(ControllerMessage("账号出口无效"), "账号独立出口配置无效，请检查节点设置后重试。");
}

TEST_F(GuestAPITest, EventsStreamWhileOpenAndNonOKIsWorded) {
  controller_->Script({{"GET /events", {{"events", {"data: {\"a\":1}", ""}}, {"hold", true}}}});
  auto stream = api_->Events(base::Context::Background(), kToken);
  ASSERT_TRUE(stream) << stream.error().message();
  std::string got;
  char buf[256];
  while (got.find("\n\n") == std::string::npos) {
    auto n = (*stream)->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "data: {\"a\":1}\n\n");
  (void)(*stream)->Close();

  controller_->Script({{"GET /events", {{"status", 503}}}});
  auto refused = api_->Events(base::Context::Background(), kToken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("接收浏览器状态失败：环境内的服务尚未就绪或已停止响应"))
      << refused.error().message();
}

TEST_F(GuestAPITest, OpenStreamsABodyOfDeclaredOrUnknownLength) {
  const std::string bytes(300000, 'z');
  for (int64_t length : {static_cast<int64_t>(bytes.size()), int64_t{-1}}) {
    auto reply = api_->Open(base::Context::Background(), kToken, "POST", "/extensions-upload",
                            "application/zip", std::make_shared<web::StringBody>(bytes), length,
                            std::chrono::minutes(30));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    auto text = web::ReadAll(reply->body.get());
    (void)reply->body->Close();
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text)["size"], bytes.size());
  }
  const auto log = controller_->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["content_type"], "application/zip");
  EXPECT_EQ(log[1]["size"], bytes.size());
}

// ---- Over the fake ssh client ------------------------------------------------

class GuestAPISSHTest : public GuestAPITest {
 protected:
  void SetUp() override {
    GuestAPITest::SetUp();
    ssh_ = std::make_unique<testing::FakeSSH>(dir_);
    ssh_api_ = std::make_unique<GuestAPI>(SSHControllerDial(ssh_->Tunnel()),
                                          base::Context::Background());
  }
  void TearDown() override {
    ssh_api_.reset();
    GuestAPITest::TearDown();
  }
  base::Result<std::string> SSHCall(std::string_view path,
                                    const base::Context& ctx = base::Context::Background()) {
    return ssh_api_->Request(ctx, kToken, "GET", path);
  }

  std::unique_ptr<testing::FakeSSH> ssh_;
  std::unique_ptr<GuestAPI> ssh_api_;
};

TEST_F(GuestAPISSHTest, AForwardCarriesPooledCallsAndAGoneControllerIsClassified) {
  ssh_->Set({{"forward", controller_->address()}, {"exit", 0}});
  controller_->Script({{"GET /tabs", {{"body", "[]"}}}, {"GET /bye", {{"exit", true}}}});
  for (int i = 0; i < 3; ++i) {
    auto got = SSHCall("/tabs");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "[]");
  }
  EXPECT_EQ(ssh_api_->Dials(), 1u);
  const auto runs = ssh_->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-oLogLevel=INFO", "-T", "-W", "127.0.0.1:18500",
                                               "vuvu-test"}));
  ASSERT_TRUE(SSHCall("/bye"));
  // The controller is gone: the next forward is refused inside the guest.
  // (It exits just after its reply: until then calls may still pass.)
  base::Result<std::string> got = base::Fail(std::string("unset"));
  for (int i = 0; i < 100; ++i) {
    got = SSHCall("/tabs");
    if (!got && got.error().message().find("browser.ssh.forward") != std::string::npos) break;
    ssh_api_->CloseIdleConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "读取浏览器标签页失败：环境已连接，但浏览器组件没有接受转发，可能仍在启动或已停止。"
            "请等待环境启动完成后重新连接浏览器；持续失败时重启环境。（代码 browser.ssh.forward）");
  EXPECT_EQ(usererror::Code(got.error()), "browser.ssh.forward");
  bool logged = false;
  for (const std::string& m : log_->Messages("browser"))
    logged = logged || m.starts_with("ssh transport failed code=");  // the log redacts the code
  EXPECT_TRUE(logged) << ::testing::PrintToString(log_->Messages("browser"));
}

TEST_F(GuestAPISSHTest, TheClassificationSeesOnlyTheFirstBytesOfErrorOutput) {
  struct Case {
    std::string stderr_text;
    int exit;
    std::string code;  // "" for none
  };
  const std::vector<Case> cases = {
      {"kex_exchange_identification: Connection closed by remote host", 255, "browser.ssh.handshake"},
      {"ssh: connect to host x port 22: Connection refused", 255, "browser.ssh.refused"},
      {std::string(4096, 'x') + "connection refused", 255, "browser.ssh.failed"},
      {"whatever", 1, ""},
  };
  for (const Case& c : cases) {
    ssh_->Set({{"stderr", c.stderr_text}, {"exit", c.exit}});
    auto got = SSHCall("/tabs");
    ASSERT_FALSE(got);
    EXPECT_EQ(usererror::Code(got.error()), c.code) << got.error().message();
    if (c.code.empty()) {
      EXPECT_EQ(got.error().message().find("（代码"), std::string::npos) << got.error().message();
    } else {
      EXPECT_TRUE(got.error().message().ends_with("（代码 " + c.code + "）"));
    }
  }
}

TEST_F(GuestAPISSHTest, AConnectionTheServiceClosedRecordsNothing) {
  ssh_->Set({{"forward", controller_->address()}, {"exit", 255}});
  ASSERT_TRUE(SSHCall("/health"));
  ssh_api_->CloseIdleConnections();
  ssh_api_.reset();  // waits for the child
  EXPECT_TRUE(log_->Messages("browser").empty());
}

TEST_F(GuestAPISSHTest, ATimeOutIsWordedAsOneEvenWhenTheProcessFailed) {
  ssh_->Set({{"stderr", "Connection refused"}, {"delay_ms", 600}, {"exit", 255}});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(150));
  auto got = SSHCall("/tabs", ctx);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("等待响应超时"), std::string::npos) << got.error().message();
  EXPECT_EQ(got.error().message().find("（代码"), std::string::npos);
  // The same holds for a cause that wraps both.
  const base::Error failed = ClassifyBrowserSSH(
      "connection refused", base::Error(std::make_shared<proc::ExitError>(proc::ExitStatus{255})));
  ASSERT_TRUE(base::As<SSHFailure>(failed));
  const base::Error both = base::Join({base::ErrDeadlineExceeded(), failed});
  EXPECT_EQ(BrowserTransportError("刷新网页", both, "next").message(),
            "刷新网页失败：等待响应超时。next");
}

TEST_F(GuestAPISSHTest, AMissingSSHProgramIsWorded) {
  GuestAPI api(SSHControllerDial([this]() -> base::Result<proc::Command> {
                 proc::Command cmd;
                 cmd.name = dir_ + "/no-such-ssh";
                 return cmd;
               }),
               base::Context::Background());
  auto got = api.Request(base::Context::Background(), kToken, "GET", "/tabs");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("所需文件或程序不存在"), std::string::npos)
      << got.error().message();
}

TEST_F(GuestAPISSHTest, AfterCloseNoSSHIsStarted) {
  ssh_api_->Close();
  EXPECT_FALSE(SSHCall("/tabs"));
  EXPECT_TRUE(ssh_->Runs().empty());
}

}  // namespace
}  // namespace tolv::browser::browser
