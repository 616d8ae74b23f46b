// The desktop instance routes against a recording core and an in-memory
// accounts list: the fresh catalogue, create, rename, the refusals of
// delete and restore, a container's 501s, and the reconciliation of a
// default session that signed in as an account with its own desktop.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/desktop/claudedesktop/test_util.h"

namespace tolv::desktop::claudedesktop {
namespace {

namespace ca = accounts::claudeaccounts;

const std::string kAccountDesktop = "aaaaaaaaaaaaaaaaaaaaaaaa";

class CatalogueTest : public testing::DesktopsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopsFixture::SetUp());
    core_.op = &op_;
    core_.container_configured = [this] { return container_; };
    core_.has_trusted_view = [this](const web::Request&) { return trusted_; };
    UseAccountList();
    core_.change_account_desktop = [this](const std::string& action, const ca::ClaudeAccount&,
                                          const std::string& id) -> base::Error {
      events_.push_back(action + " " + id);
      return {};
    };
  }
  web::ResponseRecorder Route(void (Desktops::*route)(web::ResponseWriter&, web::Request&),
                              std::string method, std::string body = "", std::string id = "") {
    web::testing::RequestWithBody req(std::move(method), std::move(body));
    if (!id.empty()) req.r.SetPathValue("id", id);
    web::ResponseRecorder w;
    (desktops_.get()->*route)(w, req.r);
    return w;
  }

  std::mutex op_;
  bool container_ = false;
  bool trusted_ = false;
  std::vector<std::string> events_;
};

TEST_F(CatalogueTest, AFreshListShowsTheDefaultAndCreatesThePendingDesktopOnce) {
  Make();
  web::ResponseRecorder w = Route(&Desktops::Catalog, "GET");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(),
            R"({"supported":true,"accounts":[],"instances":[{"id":"default","number":0,)"
            R"("label":"默认 Desktop","running":false,"dedicated":false}],"redirects":null,)"
            R"("default_removed":false})"
            "\n");
  EXPECT_TRUE(guest_calls_.empty());  // the environment is stopped

  w = Route(&Desktops::NewAccountDesktop, "POST", R"({"account_id":""})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto first = json::Parse(w.body());
  ASSERT_TRUE(first);
  const std::string id = (*first)["id"].get<std::string>();
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ((*first)["label"], "待登录 Desktop");
  EXPECT_EQ(list_.pending_desktop, id);
  w = Route(&Desktops::NewAccountDesktop, "POST", R"({"account_id":""})");
  EXPECT_EQ(json::Parse(w.body()).value()["id"], id);
  w = Route(&Desktops::NewAccountDesktop, "POST", R"({"account_id":"nobody"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "未找到所属账号\n");
}

TEST_F(CatalogueTest, RenameChecksTheIdAndTheLabel) {
  Make();
  struct Case {
    const char* id;
    const char* body;
    int status;
    const char* text;
  };
  const std::string long_label = "{\"label\":\"" + std::string(101, 'x') + "\"}";
  const Case cases[] = {
      {"default", R"({"label":"  Work  "})", 200, nullptr},
      {"default", R"({"label":""})", 400, "Desktop 名称需要 1 至 100 个字符，不能含控制字符\n"},
      {"default", long_label.c_str(), 400, "Desktop 名称需要 1 至 100 个字符，不能含控制字符\n"},
      {"default", "{}", 400, "请填写 Desktop 名称\n"},
      {"default", R"({"label":null})", 400, "请填写 Desktop 名称\n"},
      {"DEFAULT", R"({"label":"x"})", 404, "404 page not found\n"},
      {"bbbbbbbbbbbbbbbbbbbbbbbb", R"({"label":"x"})", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.body);
    web::ResponseRecorder w = Route(&Desktops::UpdateAccountDesktopMetadata, "POST", c.body, c.id);
    EXPECT_EQ(w.status(), c.status);
    if (c.text) EXPECT_EQ(w.body(), c.text);
  }
  EXPECT_EQ(list_.desktop_labels["default"], "Work");
  EXPECT_EQ(saves_, 1);
}

TEST_F(CatalogueTest, DeleteAndRestoreRefuseWithoutTheGuestAndChangeNothing) {
  Make();
  struct Case {
    void (Desktops::*route)(web::ResponseWriter&, web::Request&);
    const char* method;
    const char* body;
    const char* id;
    bool trusted;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {&Desktops::DeleteAccountDesktop, "DELETE", "", "default", false, 409, "请先启动环境\n"},
      {&Desktops::DeleteAccountDesktop, "DELETE", "", "x", false, 404, "404 page not found\n"},
      {&Desktops::RestoreDefaultDesktop, "POST", R"({"confirm":true})", "", false, 403,
       "请从本机工作台恢复默认 Desktop\n"},
      {&Desktops::RestoreDefaultDesktop, "POST", R"({"confirm":false})", "", true, 400,
       "请确认恢复默认 Desktop\n"},
      {&Desktops::RestoreDefaultDesktop, "POST", R"({"confirm":true})", "", true, 409,
       "请先启动环境\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    trusted_ = c.trusted;
    web::ResponseRecorder w = Route(c.route, c.method, c.body, c.id);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.text);
  }
  EXPECT_EQ(saves_, 0);
  EXPECT_TRUE(events_.empty());

  // Running, the last live desktop is kept without asking the guest.
  running_ = true;
  web::ResponseRecorder w = Route(&Desktops::DeleteAccountDesktop, "DELETE", "", "default");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "至少保留一个 Desktop 实例，不能删除最后一个\n");
  EXPECT_TRUE(events_.empty());
  // With a second one, the guest removes it and then the records do.
  list_.pending_desktop = kAccountDesktop;
  w = Route(&Desktops::DeleteAccountDesktop, "DELETE", "", kAccountDesktop);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");
  EXPECT_EQ(events_, std::vector<std::string>{"delete " + kAccountDesktop});
  EXPECT_EQ(list_.pending_desktop, "");
  // A live default is restored by doing nothing.
  trusted_ = true;
  w = Route(&Desktops::RestoreDefaultDesktop, "POST", R"({"confirm":true})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(CatalogueTest, AContainerHasNoAccountDesktops) {
  container_ = true;
  running_ = true;
  trusted_ = true;
  Make();
  web::ResponseRecorder w = Route(&Desktops::Catalog, "GET");
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(w.body().find(R"("supported":false)"), std::string::npos);
  EXPECT_TRUE(guest_calls_.empty());
  struct Case {
    void (Desktops::*route)(web::ResponseWriter&, web::Request&);
    const char* method;
    const char* body;
    const char* id;
  };
  const Case cases[] = {
      {&Desktops::NewAccountDesktop, "POST", R"({"account_id":""})", ""},
      {&Desktops::UpdateAccountDesktopMetadata, "POST", R"({"label":"x"})", "default"},
      {&Desktops::DeleteAccountDesktop, "DELETE", "", "default"},
      {&Desktops::RestoreDefaultDesktop, "POST", R"({"confirm":true})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    w = Route(c.route, c.method, c.body, c.id);
    EXPECT_EQ(w.status(), 501);
    EXPECT_EQ(w.body(), "此环境尚未支持独立 Desktop\n");
  }
  EXPECT_EQ(saves_, 0);
}

TEST_F(CatalogueTest, ADefaultSignedInAsAnAccountWithItsOwnDesktopIsMerged) {
  ca::ClaudeAccount a;
  a.id = "acct-a";
  a.email = "a@example.com";
  a.organization = "org";
  a.profile_id = kAccountDesktop;
  a.desktop_instance_id = kAccountDesktop;
  list_.accounts.push_back(a);
  running_ = true;
  guest_reply_ = std::string(R"({"default":{"generation":12,"running":true,"identity":)"
                             R"({"logged_in":true,"email":"a@example.com","organization":"org"}}})");
  bool watched = false;
  core_.watch_desktop_logins = [&] { watched = true; };
  Make();
  web::ResponseRecorder w = Route(&Desktops::Catalog, "GET");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_TRUE(watched);
  EXPECT_EQ(list_.desktop_redirects["default"], kAccountDesktop);
  // The default session was stopped and the account's desktop started.
  ASSERT_GE(guest_calls_.size(), 2u);
  EXPECT_EQ(guest_calls_.back(), kStopDefaultSession);
  EXPECT_EQ(events_, std::vector<std::string>{"start " + kAccountDesktop});

  // While a job holds op, the catalogue only inspects.
  list_.desktop_redirects.clear();
  const int saves = saves_;
  events_.clear();
  std::lock_guard held(op_);
  w = Route(&Desktops::Catalog, "GET");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(saves_, saves);
  EXPECT_TRUE(events_.empty());
}

// A running default whose records say it was deleted is stopped by the
// next reconciliation, with the accounts lock released (no guest command
// runs under it but the stop of a rebound instance); the catalogue then
// shows no default.
TEST_F(CatalogueTest, ARemovedDefaultStillRunningStopsOutsideTheAccountsLock) {
  ca::ClaudeAccount a;
  a.id = "acct-a";
  a.desktop_instance_id = kAccountDesktop;
  list_.accounts.push_back(a);
  list_.default_desktop_removed = true;
  running_ = true;
  bool locked = false;
  std::vector<std::string> stops;
  auto accounts = core_.with_accounts;
  core_.with_accounts = [&locked, accounts](const auto& f) {
    locked = true;
    base::Error err = accounts(f);
    locked = false;
    return err;
  };
  core_.guest = [&](const base::Context&, const std::string& script) -> base::Result<std::string> {
    if (script == kStopDefaultSession) {
      stops.push_back(locked ? "under the lock" : "unlocked");
      return std::string();
    }
    return std::string(R"({"default":{"generation":12,"running":true,"identity":)"
                       R"({"logged_in":true,"email":"d@example.com","organization":"org"}}})");
  };
  core_.watch_desktop_logins = [] {};
  Make();
  web::ResponseRecorder w = Route(&Desktops::Catalog, "GET");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(stops, std::vector<std::string>{"unlocked"});
  EXPECT_EQ(w.body().find(R"("id":"default")"), std::string::npos) << w.body();
  EXPECT_EQ(saves_, 0);
}

}  // namespace
}  // namespace tolv::desktop::claudedesktop
