// The Claude Desktop routes as the service registers them, before any
// environment runs: the specific patterns beat the action wildcard, and
// every refusal comes before a job or a guest command.
#include "internal/desktop/claudedesktop/install.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/network/accountnet/links.h"
#include "internal/accounts/claudeaccounts/registry.h"
#include "internal/service/workbench/routes_test_util.h"
#include "tests/support/paths.h"

namespace tolv::service::workbench {
namespace {

class DesktopsWiringTest : public testing::RouteTest {};

TEST_F(DesktopsWiringTest, TheRoutesRefuseWithoutAnEnvironment) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"GET", "/api/claude-desktop", "", 409, "请先启动 Tolv 环境\n"},
      {"POST", "/api/claude-desktop/Install", "{", 404, "404 page not found\n"},
      {"POST", "/api/claude-desktop/frobnicate", "{}", 404, "404 page not found\n"},
      {"POST", "/api/claude-desktop/start", R"({"x":1})", 400, nullptr},
      {"POST", "/api/claude-desktop/start", "{}", 409, "请先启动 Tolv 环境\n"},
      {"GET", "/api/claude-desktop/vnc-credentials", "", 409, "Claude Desktop 尚未启动\n"},
      {"GET", "/api/claude-desktop/vnc", "", 409, "环境尚未启动\n"},
      {"GET", "/api/desktop-instances", "", 200,
       R"({"supported":true,"accounts":[],"instances":[{"id":"default","number":0,)"
       R"("label":"默认 Desktop","running":false,"dedicated":false}],"redirects":null,)"
       R"("default_removed":false})"
       "\n"},
      {"POST", "/api/desktop-instances/restore-default", R"({"confirm":true})", 403,
       "请从本机工作台恢复默认 Desktop\n"},
      {"DELETE", "/api/desktop-instances/default", "", 409, "请先启动环境\n"},
      {"POST", "/api/desktop-instances/default/metadata", "{}", 400, "请填写 Desktop 名称\n"},
      {"GET", "/api/desktop-instances/default/vnc", "", 404, "404 page not found\n"},
      {"GET", "/api/desktop-instances/0123456789abcdef01234567/start", "", 404,
       "404 page not found\n"},
      {"POST", "/api/desktop-instances/0123456789abcdef01234567/vnc", "{}", 404,
       "404 page not found\n"},
      {"GET", "/api/desktop-apps/viewer-kit/viewer/start", "", 404, "404 page not found\n"},
      {"HEAD", "/api/desktop-apps/viewer-kit/viewer/install", "", 404, nullptr},
      {"GET", "/api/desktop-apps/viewer-kit/viewer/status", "", 404,
       "插件未启用，或这个版本的 Tolv 还不能运行它的应用\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    web::ResponseRecorder w = Send(*s, c.method, c.target, c.body);
    EXPECT_EQ(w.status(), c.status);
    if (c.text) EXPECT_EQ(w.body(), c.text);
  }
  // No job was started by any of them.
  EXPECT_TRUE(s->Jobs().Snapshot().id.empty());
  web::ResponseRecorder w = Send(*s, "GET", "/api/claude-desktop/vnc-credentials");
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
  ASSERT_TRUE(s->registry.Find<desktop::claudedesktop::Desktops>());
  // The pending desktop is saved in the accounts file, and the catalogue
  // revision rose with the save.
  const uint64_t before = s->desktop_catalog_revision.load();
  w = Send(*s, "POST", "/api/desktop-instances", R"({"account_id":""})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_NE(w.body().find(R"("label":"待登录 Desktop")"), std::string::npos) << w.body();
  EXPECT_EQ(s->desktop_catalog_revision.load(), before + 1);
  // The pending desktop's own routes: readJSON's refusal, then the
  // stopped environment.
  auto created = json::Parse(w.body());
  ASSERT_TRUE(created);
  const std::string pending =
      "/api/desktop-instances/" + (*created)["id"].get<std::string>() + "/start";
  w = Send(*s, "POST", pending, R"({"x":1})");
  EXPECT_EQ(w.status(), 400);
  w = Send(*s, "POST", pending, "{}");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "请先启动环境\n");
  EXPECT_TRUE(s->Jobs().Snapshot().id.empty());
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/claude-accounts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DesktopsWiringTest, APluginApplicationIsFoundInTheProfileFolder) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  std::filesystem::create_directories(dir_ + "/plugins");
  std::filesystem::copy(TOLV_DESKTOP_APPS_FIXTURE, dir_ + "/plugins/viewer-kit",
                        std::filesystem::copy_options::recursive);
  web::ResponseRecorder w = Send(*s, "GET", "/api/desktop-apps/viewer-kit/viewer/status");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "请先启动 Tolv 环境\n");
  w = Send(*s, "POST", "/api/desktop-apps/viewer-kit/viewer/resize", R"({"width":10,"height":10})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "画面尺寸无效\n");
  w = Send(*s, "POST", "/api/desktop-apps/viewer-kit/viewer/start", "{}", "text/plain");
  EXPECT_EQ(w.status(), 415);
  for (const char* action : {"install", "update", "remove"}) {
    w = Send(*s, "POST", std::string("/api/desktop-apps/viewer-kit/viewer/") + action, "{}");
    EXPECT_EQ(w.status(), 409) << action;
    EXPECT_EQ(w.body(), "请先启动 Tolv 环境\n");
  }
  w = Send(*s, "GET", "/api/desktop-apps/viewer-kit/nothing/status");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "插件未启用，或这个版本的 Tolv 还不能运行它的应用\n");
  EXPECT_TRUE(s->Jobs().Snapshot().id.empty());
}

// Desktops, account browsers and the default Claude Desktop of an account
// with an exit node wait for that account's own network: the desktops'
// core reaches the service's account networks, which answer with their own
// refusals (a node the proxy store does not know, a malformed id) instead of
// the blanket failure of a missing network.
TEST_F(DesktopsWiringTest, AnAccountWithANodeStartsItsOwnNetwork) {
  auto s = NewServer(false, false);
  (void)s->BuildRoutes();  // the areas provide their parts
  serviceapi::Service view = s->AreaView();
  desktop::claudedesktop::Core core = desktop::claudedesktop::CoreFor(view);
  ASSERT_TRUE(core.ensure_account_network);
  ASSERT_TRUE(s->registry.Find<network::accountnet::AccountNetworks>());
  const std::string account = "0123456789abcdef01234567";
  const std::string node = "1123456789abcdef01234567";
  base::Error unknown = core.ensure_account_network(base::Context::Background(), account, node);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(base::Is(unknown, accounts::claudeaccounts::ErrAccountNetworkFailed())) << unknown.message();
  EXPECT_EQ(unknown.message(), s->registry.Find<network::accountnet::AccountNetworks>()->ValidateAccountNode(node).message());
  base::Error malformed = core.ensure_account_network(base::Context::Background(), account, "../x");
  EXPECT_TRUE(base::Is(malformed, accounts::claudeaccounts::ErrAccountNetworkUnsupported())) << malformed.message();
  // One link table for the service: the desktops use the accounts' own.
  std::shared_ptr<network::accountnet::AccountNetworks> nets = s->registry.Find<network::accountnet::AccountNetworks>();
  (void)desktop::claudedesktop::CoreFor(view);
  EXPECT_EQ(s->registry.Find<network::accountnet::AccountNetworks>(), nets);
  EXPECT_EQ(nets->LinkPid(account), 0);
}

}  // namespace
}  // namespace tolv::service::workbench
