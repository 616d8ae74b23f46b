/*
 * Calls Tailnet::Handle directly, without a router or a running service. The fixture's Env
 * supplies a temporary profile, switchable readiness flags and a job launcher that runs the body
 * at once; plugin call, grant and guest link are left empty. Answer puts a scripted caller in the
 * place of the plugin and logs each tool call with its arguments. The tests follow Handle's own
 * order: request checks, configuration, readiness, installation, tool result, and last the
 * arguments sent.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/network/tailnet/control_url.h"
#include "internal/network/tailnet/tailnet.h"
#include "internal/foundation/web/test_request.h"

namespace tolv::network::tailnet {
namespace {

// The constant in routes.cpp has internal linkage, so the wording is repeated here and the two
// must change together.
const char* kNotDone =
    "Tailscale 操作未完成。请在「插件」里确认 Tailscale 已启用并重新加载；原设备身份和 SSH 公钥会保留。";

// Builds the result shape that Handle unpacks: a content array with one text item. isError is left
// out unless asked for, which also covers Handle's default of false.
Value TextResult(const std::string& text, bool is_error = false) {
  Value r = {{"content", {{{"type", "text"}, {"text", text}}}}};
  if (is_error) r["isError"] = true;
  return r;
}

class TailnetRoutesTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    platform::testing::TempDirTest::SetUp();
    Env env;
    env.profile = dir_;
    // The flags are read at each call, so a test can flip them between two requests on the same
    // panel.
    env.readiness = [this] { return std::pair{ready_, busy_}; };
    // The job runs inside the request, and its outcome becomes the reply: an error's message with
    // 500, otherwise "done" with 200.
    env.launch_request = [this](web::ResponseWriter& w, web::Request&, std::string_view kind,
                                std::function<base::Error()> body) {
      launched_ = std::string(kind);
      base::Error err = body();
      web::Error(w, err ? err.message() : "done", err ? 500 : 200);
    };
    panel_ = std::make_unique<Tailnet>(std::move(env));
  }
  struct Reply {
    int status;
    std::string body;
    web::Header header;
  };
  // No router fills in the path value, so it is set by hand. An empty action stands for the GET
  // route.
  Reply Do(const std::string& method, const std::string& action, const std::string& body = "") {
    web::testing::RequestWithBody req(method, body);
    req.r.path = action.empty() ? "/api/tailscale" : "/api/tailscale/" + action;
    if (!action.empty()) req.r.SetPathValue("action", action);
    req.r.ctx = base::Context::Background();
    web::ResponseRecorder w;
    panel_->Handle(w, req.r);
    return {w.status(), w.body(), w.sent_header()};
  }
  // The Env has no grant function, so this writes the manifest and skips the grant.
  void Register() { ASSERT_TRUE(panel_->EnsurePlugin()); }
  // The tool caller records what it was asked and answers reply.
  void Answer(std::function<base::Result<Value>()> reply) {
    // Setting the caller also makes the panel count as installed, so tests that use Answer need no
    // Register. The call is logged before the reply is made, so failing calls are logged too.
    panel_->tailnet_tool = [this, reply](const base::Context&, const std::string& tool,
                                         const std::string& args) -> base::Result<Value> {
      calls_.emplace_back(tool, args);
      return reply();
    };
  }

  std::unique_ptr<Tailnet> panel_;
  bool ready_ = true;
  bool busy_ = false;
  std::string launched_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

TEST_F(TailnetRoutesTest, RequestChecksAndNoStore) {
  struct Case {
    std::string method, action, body;
    int status;
    std::string text;
  };
  // These are refused before readiness and installation are looked at, so none needs a plugin. The
  // values sit just outside the limits: 8193 key bytes against 8192, and ports 0 and 65536 around
  // 1 to 65535. {"port":22} fails for its missing host.
  const std::vector<Case> cases = {
      {"POST", "reboot", "{}", 404, "404 page not found\n"},
      {"POST", "add-key", R"({"key":")" + std::string(8193, 'k') + R"("})", 400, "SSH 公钥过长\n"},
      {"POST", "open-service", R"({"host":"pc","port":0})", 400, "请选择私网设备并填写 1–65535 之间的端口\n"},
      {"POST", "open-service", R"({"port":22})", 400, "请选择私网设备并填写 1–65535 之间的端口\n"},
      {"POST", "open-service", R"({"host":"pc","port":65536})", 400, "请选择私网设备并填写 1–65535 之间的端口\n"},
      {"POST", "control-server", R"({"control_url":"http://x.example.com"})", 400,
       "控制服务器地址须为有效的 HTTPS 地址，例如 " + std::string(DefaultService().example_url) + "\n"},
  };
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.action, c.body);
    EXPECT_EQ(r.status, c.status) << c.action;
    EXPECT_EQ(r.body, c.text) << c.action;
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store") << c.action;
  }
  // The http address was refused before the save, so no configuration file may exist.
  EXPECT_FALSE(std::filesystem::exists(Path(std::string(kConfigFile))));
}

TEST_F(TailnetRoutesTest, ControlServerWhileStoppedAndBrokenConfig) {
  ready_ = false;
  Reply saved = Do("POST", "control-server", R"({"control_url":"https://Head.Example.COM:443/"})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body,
            R"({"installed":false,"enabled":false,"backend":"Stopped","control_url":"https://head.example.com","ips":[],"peers":[],"keys":[]})"
            "\n");
  std::ifstream in(Path(std::string(kConfigFile)));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"control_url":"https://head.example.com"})");
  // The address was saved, but a status request still needs the environment.
  Reply status = Do("GET", "");
  EXPECT_EQ(status.status, 409);
  EXPECT_EQ(status.body, "请先启动 Tolv 环境，并等待当前操作完成\n");

  std::filesystem::remove(Path(std::string(kConfigFile)));
  // The address itself is valid; the extra key "x" is enough to make the file count as damaged.
  std::ofstream(Path(std::string(kConfigFile))) << R"({"control_url":"https://a.example.com","x":1})";
  // The answer is 500 and not 409 although ready_ is still false, because the configuration is
  // checked before readiness.
  Reply broken = Do("GET", "");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "Tailscale 控制服务器配置已损坏，已拒绝连接；请重新保存控制服务器设置\n");
  EXPECT_EQ(Do("POST", "control-server", R"({"control_url":"https://b.example.com"})").status, 200);
  EXPECT_EQ(Do("GET", "").status, 409);  // repaired: only the environment is missing now
}

TEST_F(TailnetRoutesTest, InstalledOrNotAndNoPlugin) {
  // The environment is ready here, so the 409 comes from the running job alone.
  busy_ = true;
  EXPECT_EQ(Do("GET", "").status, 409);
  busy_ = false;
  Reply missing = Do("GET", "");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body,
            R"({"installed":false,"enabled":false,"backend":"NotInstalled","control_url":"","ips":[],"peers":[],"keys":[]})"
            "\n");
  // The manifest now exists, but there is neither a tailnet_tool nor a plugin_call, so CallTailnet
  // itself returns the error.
  Register();
  Reply none = Do("GET", "");
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.body, std::string(kNotDone) + "\n");
}

TEST_F(TailnetRoutesTest, ToolAnswers) {
  const std::string login(DefaultService().login_host);
  struct Case {
    std::string name;
    std::function<base::Result<Value>()> reply;
    int status;
    std::string body;
  };
  // Refused and failed differ by the wrapped sentinel, which turns a 502 into a 403. The error
  // result shows its own text, while a non-object and plain text share one message. In the last
  // case nothing is saved, so the tool's "z" is dropped from the reply.
  const std::vector<Case> cases = {
      {"refused", [] { return base::Fail(base::WithCause("the user said no", ErrCallRefused())); }, 403,
       "这次 Tailscale 操作没有获得允许\n"},
      {"failed", [] { return base::Fail("broken pipe"); }, 502, std::string(kNotDone) + "\n"},
      {"error result", [] { return TextResult("not logged in", true); }, 502, "not logged in\n"},
      {"not an object", [] { return TextResult("[1,2]"); }, 502, "Tailscale 组件返回了无效状态\n"},
      {"not JSON", [] { return TextResult("hello"); }, 502, "Tailscale 组件返回了无效状态\n"},
      {"foreign login",
       [] { return TextResult(R"({"backend":"NeedsLogin","auth_url":"https://evil.example.com/a/x"})"); }, 502,
       "Tailscale 登录地址无效，请重新发起登录\n"},
      {"bare login path",
       [login] { return TextResult(R"({"backend":"NeedsLogin","auth_url":"https://)" + login + R"(/a/"})"); }, 502,
       "Tailscale 登录地址无效，请重新发起登录\n"},
      {"login", [login] { return TextResult(R"({"backend":"NeedsLogin","auth_url":"https://)" + login + R"(/a/x","control_url":"z"})"); },
       200, R"({"auth_url":"https://)" + login + R"(/a/x","backend":"NeedsLogin"})"},
  };
  for (const Case& c : cases) {
    // Each pass replaces the caller of the one before it.
    Answer(c.reply);
    Reply r = Do("POST", "status", "{}");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // The caller of the last case, a successful login, is still set, so this reaches the branch that
  // writes the JSON reply.
  Reply ok = Do("POST", "status", "{}");
  EXPECT_EQ(ok.header.Get("Content-Type"), "application/json");
}

TEST_F(TailnetRoutesTest, ArgumentsAndTheSavedControlServer) {
  // Saved directly, so the first login already finds an address without a control-server request.
  ASSERT_FALSE(SaveConfig(dir_, "https://head.example.com"));
  Answer([] { return TextResult(R"({"backend":"Running","control_url":""})"); });
  // The tool reports an empty control_url, and the reply carries the saved one in its place.
  EXPECT_EQ(Do("POST", "login", "{}").body, R"({"backend":"Running","control_url":"https://head.example.com"})");
  Do("POST", "connect", "{}");
  // The new address is saved and sent to the tool within the same request, so the expected call
  // shows port 8443 and not the earlier address.
  Do("POST", "control-server", R"({"control_url":"https://head.example.com:8443"})");
  Do("POST", "add-key", R"({"key":"ssh-ed25519 AAAA"})");
  Do("POST", "open-service", R"({"host":"pc","port":8080})");
  Do("GET", "");
  // The order is that of the requests. The control server goes with login, connect and
  // set_control_url, the port stays a number, and a GET sends an empty object.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"login", R"({"control_url":"https://head.example.com"})"},
      {"connect", R"({"control_url":"https://head.example.com"})"},
      {"set_control_url", R"({"control_url":"https://head.example.com:8443"})"},
      {"add_key", R"({"key":"ssh-ed25519 AAAA"})"},
      {"open_service", R"({"host":"pc","port":8080})"},
      {"status", "{}"},
  };
  EXPECT_EQ(calls_, want);
}

TEST_F(TailnetRoutesTest, InstallIsAJob) {
  // The Env has no guest link, so the install ends in an error at once. Handle gives the same text
  // when there is no launcher, so launched_ is what shows that the job was started.
  Reply r = Do("POST", "install", "{}");
  EXPECT_EQ(launched_, "tailscale-install");
  EXPECT_EQ(r.body, "请先启动 Tolv 环境\n");
  // The body is refused while it is read, before a job is launched.
  EXPECT_EQ(Do("POST", "install", R"({"x":1})").status, 400);
}

}  // namespace
}  // namespace tolv::network::tailnet
