// The vault routes in process, against the fake browser controller
// (tests/fixtures/fake_browser_controller) as the guest's controller.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include "internal/foundation/json/nlohmann.h"
#include <thread>

#include "internal/accounts/workbenchaccount/routes.h"
#include "internal/accounts/workbenchaccount/vault_test_util.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"
#include "tests/fixtures/fake_browser_controller/fake_browser_controller.h"

namespace tolv::accounts::workbenchaccount {
namespace {

using Json = nlohmann::json;
using platform::testing::WriteFile;
using testing::kPassword;

// The fake is started with this token and the browser_controller callback hands the same one to
// the routes. ControllerFailures also posts to the fake with it directly, so the value has to stay
// shared by all three.
const std::string kBrowserToken(64, '7');

using FakeBrowser = tolv::testing::FakeBrowserController;
using Reply = tolv::testing::FakeBrowserController::Reply;

// Builds the path of the fake's binary from the environment. The check on dir is an EXPECT because
// a gtest ASSERT cannot be used in a function that returns a value. The code therefore runs on
// after a failure, and the fallback to "" keeps std::string from being built from a null pointer.
FakeBrowser::Options FakeOptions() {
  const char* dir = std::getenv("TOLV_TEST_BINARY_DIR");
  EXPECT_NE(dir, nullptr) << "TOLV_TEST_BINARY_DIR is not set";
  return {std::string(dir ? dir : "") +
              "/tests/fixtures/fake_browser_controller/fake_browser_controller",
          kBrowserToken};
}

// Wires real Routes to the inherited account and to the fake controller. A test calls a handler
// through Call, the handler reaches the fake through the two callbacks set in SetUp, and the test
// then compares the reply, the fake's log and the vault. gtest makes a new fixture object for each
// test, so logs and scripted answers do not carry over.
class VaultRoutesTest : public testing::VaultAccountTest {
 protected:
  // The base SetUp runs first because dir_ and account_, used below, come from the base fixture.
  void SetUp() override {
    VaultAccountTest::SetUp();
    Core core;
    core.profile = dir_;
    core.controller_token = std::string(64, 'c');
    // The hook runs before the token and ready_ are handed over, so a test can change the account
    // at exactly this point of a request. Both members are read through this on each call, which
    // lets a test set them after SetUp.
    core.browser_controller = [this] {
      if (on_browser_controller_) on_browser_controller_();
      return BrowserController{kBrowserToken, ready_};
    };
    // Carries a guest call to the fake as a real HTTP request. An HTTP error status is still a
    // result here: a 500 comes back as the pair {500, body}, and the routes decide what it means.
    // Fail is kept for a request that could not be built, sent or read. The reply body is read
    // with a limit of 1 << 20 = 1048576 bytes.
    core.guest_api = [this](const base::Context& ctx, std::string_view method,
                            std::string_view path, const std::string& body,
                            const std::string& token) -> base::Result<std::pair<int, std::string>> {
      auto req = web::NewRequest(ctx, method, fake_.url() + std::string(path), body);
      if (!req) return base::Fail(req.error());
      req->header.Set("Content-Type", "application/json");
      req->header.Set("Authorization", "Bearer " + token);
      web::Client client;
      auto resp = client.Do(std::move(*req));
      if (!resp) return base::Fail(resp.error());
      auto text = web::ReadAllLimited(resp->body.get(), 1 << 20);
      if (!text) return base::Fail(text.error());
      return std::pair<int, std::string>{resp->status, std::move(*text)};
    };
    routes_ = std::make_unique<Routes>(account_, std::move(core));
  }

  using Handler = void (Routes::*)(web::ResponseWriter&, web::Request&);
  // Calls the handler straight through the member pointer, without a router or guard in front. The
  // path is therefore the same for all three handlers, and which one runs depends on h alone.
  Reply Call(Handler h, const std::string& method, const std::string& body) {
    web::Request r;
    r.method = method;
    r.path = r.target = "/api/vault";
    r.header.Set("Content-Type", "application/json");
    web::StringBody b(body);
    if (!body.empty()) {
      // r.body points at the local b, which is enough because the handler has returned before b
      // goes out of scope. An empty body is left unattached, as List needs for its GET.
      r.body = &b;
      r.content_length = static_cast<int64_t>(body.size());
    }
    web::ResponseRecorder w;
    ((*routes_).*h)(w, r);
    // A recorder without a status counts as 200, as in HTTP handlers that write a body without
    // setting one.
    return {w.status() ? w.status() : 200, w.body()};
  }
  Reply List() { return Call(&Routes::VaultList, "GET", ""); }
  Reply Mutate(const Json& body) { return Call(&Routes::VaultMutation, "POST", body.dump()); }
  Reply Browser(const Json& body) { return Call(&Routes::VaultBrowser, "POST", body.dump()); }

  std::string SaveEntry(const std::string& origin, const std::string& user, const std::string& pw) {
    Reply r =
        Mutate({{"action", "save"},
                {"entry", {{"id", ""}, {"origin", origin}, {"username", user}, {"password", pw}}}});
    EXPECT_EQ(r.status, 200) << r.body;
    // The parsed list is held in a variable because the loop walks a reference into it. A
    // temporary would be destroyed before the first pass of the loop.
    const Json list = List().Json();
    for (const Json& e : list["entries"]) {
      if (e["username"] == user && e["origin"] == VaultOrigin(origin).value()) return e["id"];
    }
    ADD_FAILURE() << "saved entry not listed";
    return "";
  }

  // Opens the controller's capture window with a first status.
  void OpenWindow() {
    // An ASSERT in this helper returns from the helper alone. The calling test is marked as failed
    // but goes on with its next line.
    Reply r = Browser({{"action", "status"}, {"tab", "t1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(r.Json()["available"].get<bool>()) << r.body;
  }

  FakeBrowser fake_{FakeOptions()};
  bool ready_ = true;
  // Empty unless a test sets it. It runs inside the routes' read of the controller, on the thread
  // that serves the request.
  std::function<void()> on_browser_controller_;
  // Declared last so that it is destroyed first: its callbacks use fake_, ready_ and
  // on_browser_controller_ through this, and members are destroyed in reverse order of
  // declaration.
  std::unique_ptr<Routes> routes_;
};

TEST_F(VaultRoutesTest, ListHasNoPasswords) {
  // The vault is planted before the first save, so the two saves have to read it and carry its
  // blocked list along. The check of "blocked" below would fail if a save began from an empty
  // vault.
  WriteFile(VaultPath(),
            testing::SealVault(master_, R"({"entries":[],"blocked":["https://b.example"],)"
                                        R"("guest_passwords":{"g":"guest-secret"}})"),
            0600);
  SaveEntry("https://a.example/login", "alice", "alice-secret");
  SaveEntry("https://a.example:8443", "bob", "bob-secret");
  Reply r = List();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.ends_with("}\n"));
  // The three planted passwords, guest-secret, alice-secret and bob-secret, share the word
  // "secret", so one search of the raw reply covers them wherever they might turn up.
  EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
  Json v = r.Json();
  EXPECT_FALSE(v.contains("guest_passwords"));
  EXPECT_EQ(v["blocked"], Json::array({"https://b.example"}));
  ASSERT_EQ(v["entries"].size(), 2u);
  for (const Json& e : v["entries"]) {
    EXPECT_FALSE(e.contains("password")) << e;
    std::vector<std::string> keys;
    for (auto& [k, _] : e.items()) keys.push_back(k);
    // The exact count catches a new field that slips into the list, which a check for "password"
    // alone would miss. The four are id, origin, username and updated.
    EXPECT_EQ(keys.size(), 4u) << e;
    EXPECT_EQ(e["updated"].get<std::string>().size(), 20u) << e;
  }
  EXPECT_EQ(v["entries"][1]["origin"], "https://a.example:8443");
}

TEST_F(VaultRoutesTest, Mutations) {
  const std::string id = SaveEntry("HTTPS://Example.COM:443/login?x=1", "alice", "pw-1");
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string want;  // 400 text, or a part of a 200 reply
  };
  // Each case differs from a valid request in one respect, so the text shows which check refused
  // it. The lengths 1025 and 8193 are one above 1024 and 8192. An empty want means that the status
  // is checked but the wording is left open, as for bodies with an unknown key or a wrong type.
  const Case refusals[] = {
      {"http",
       {{"action", "save"},
        {"entry", {{"origin", "http://x.example"}, {"username", "u"}, {"password", "p"}}}},
       400,
       "密码保险箱只支持 HTTPS 网站地址\n"},
      {"duplicate",
       {{"action", "save"},
        {"entry", {{"origin", "https://example.com/"}, {"username", "alice"}, {"password", "p"}}}},
       400,
       "此网站已有同名账号，请编辑已有记录\n"},
      {"unknown id",
       {{"action", "save"},
        {"entry",
         {{"id", std::string(64, 'f')},
          {"origin", "https://example.com"},
          {"username", "x"},
          {"password", "p"}}}},
       400,
       "密码记录不存在，请刷新后重试\n"},
      {"no password",
       {{"action", "save"}, {"entry", {{"origin", "https://n.example"}, {"username", "x"}}}},
       400,
       "请输入密码\n"},
      {"long name",
       {{"action", "save"},
        {"entry",
         {{"origin", "https://n.example"},
          {"username", std::string(1025, 'u')},
          {"password", "p"}}}},
       400,
       "账号或密码过长或无效\n"},
      {"long password",
       {{"action", "save"},
        {"entry",
         {{"origin", "https://n.example"},
          {"username", "u"},
          {"password", std::string(8193, 'p')}}}},
       400,
       "账号或密码过长或无效\n"},
      {"unknown action", {{"action", "rename"}, {"id", id}}, 400, "密码保险箱操作无效\n"},
      {"unknown key", {{"action", "delete"}, {"id", id}, {"extra", 1}}, 400, ""},
      {"unknown key in the entry",
       {{"action", "save"},
        {"entry",
         {{"origin", "https://n.example"}, {"username", "u"}, {"password", "p"}, {"note", "x"}}}},
       400,
       ""},
      {"wrong type", {{"action", "delete"}, {"id", 5}}, 400, ""},
  };
  for (const Case& c : refusals) {
    // Read afresh for each case, so a refusal that still wrote to the vault is reported under its
    // own name.
    const std::string before = VaultFile();
    Reply r = Mutate(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.name;
    }
    EXPECT_EQ(VaultFile(), before) << c.name;
  }

  // A body over 32 KiB is refused unread, one at the limit is read.
  Json big = {{"action", "unblock"}, {"origin", ""}};
  // Pads the body to exactly the limit. With an empty origin it dumps to
  // {"action":"unblock","origin":""}, which is 32 bytes, so 32768 - 32 = 32736 letters are added.
  // The letter o needs no JSON escape and takes one byte each.
  big["origin"] = std::string(32768 - big.dump().size(), 'o');
  EXPECT_EQ(Mutate(big).status, 200);
  // One more letter makes 32769 bytes. The origin was no real site in the accepted body either, so
  // the change from 200 to 400 comes from the size alone.
  big["origin"] = big["origin"].get<std::string>() + "o";
  EXPECT_EQ(Mutate(big).status, 400);

  // An edit with an empty password keeps it; unblocking a site that is not
  // blocked and deleting an unknown id succeed.
  Reply r = Mutate({{"action", "save"},
                    {"entry",
                     {{"id", id},
                      {"origin", "https://example.com"},
                      {"username", "alice2"},
                      {"password", ""}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // The list leaves passwords out, so the kept password can be seen only by opening the vault
  // itself. The callback copies the entries out and returns an empty error, which means success.
  VaultData seen;
  ASSERT_FALSE(account_->WithVault(base::Context::Background(), false, [&](VaultData& d) {
    seen.entries = d.entries;
    return base::Error();
  }));
  ASSERT_EQ(seen.entries.size(), 1u);
  EXPECT_EQ(seen.entries[0].username, "alice2");
  EXPECT_EQ(seen.entries[0].password, "pw-1");
  EXPECT_EQ(Mutate({{"action", "unblock"}, {"origin", "https://never.example"}}).status, 200);
  EXPECT_EQ(Mutate({{"action", "delete"}, {"id", std::string(64, 'e')}}).status, 200);
  EXPECT_EQ(List().Json()["entries"].size(), 1u);
  EXPECT_EQ(Mutate({{"action", "delete"}, {"id", id}}).status, 200);
  EXPECT_TRUE(List().Json()["entries"].empty());
}

TEST_F(VaultRoutesTest, Reveal) {
  const std::string id = SaveEntry("https://example.com", "alice", "the-password");
  // A wrong account password is refused before the vault is read: even a
  // vault file that could not be read gives the password's answer.
  ::chmod(VaultPath().c_str(), 0644);
  Reply r = Mutate({{"action", "reveal"}, {"id", id}, {"account_password", "wrong"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "密码不正确\n");
  ::chmod(VaultPath().c_str(), 0600);
  // The right password is refused too while the wait after the wrong attempt lasts. Moving the
  // test clock by one second ends the wait without a real pause.
  r = Mutate({{"action", "reveal"}, {"id", id}, {"account_password", std::string(kPassword)}});
  EXPECT_EQ(r.body, "请稍后再试\n");
  clock_.Advance(std::chrono::seconds(1));
  r = Mutate({{"action", "reveal"}, {"id", id}, {"account_password", std::string(kPassword)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"password\":\"the-password\"}\n");
  // The account password is right here, so the request gets past that check and the answer is
  // about the missing entry.
  r = Mutate({{"action", "reveal"},
              {"id", std::string(64, '0')},
              {"account_password", std::string(kPassword)}});
  EXPECT_EQ(r.body, "密码记录不存在\n");
}

TEST_F(VaultRoutesTest, StatusWithoutEnvironment) {
  ready_ = false;
  const std::string body = R"({"action":"status","tab":"t1"})";
  Reply r = Call(&Routes::VaultBrowser, "POST", body);
  EXPECT_EQ(r.status, 200);
  // The whole reply is compared as text, which fixes the order of the keys and the final newline
  // as well as the values. A comparison of parsed JSON would let both change.
  EXPECT_EQ(
      r.body,
      "{\"available\":false,\"message\":\"环境尚未就绪\",\"candidates\":[],\"entries\":[]}\n");
  EXPECT_TRUE(fake_.Log().empty());
  // Other actions fail with the same text.
  r = Browser({{"action", "dismiss"}, {"candidate", "x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "环境尚未就绪\n");
}

TEST_F(VaultRoutesTest, StatusFilters) {
  // The three stored logins each test one filter. Alice's captured password equals the stored one,
  // so there is nothing to offer; Bob's differs, so it is offered as an update; Carol's site is
  // not the open tab's, so her entry stays out of "entries".
  SaveEntry("https://a.example", "alice", "same-pw");
  SaveEntry("https://a.example", "bob", "old-pw");
  SaveEntry("https://other.example", "carol", "pw");
  fake_.Tab({{"id", "t1"}, {"origin", "https://a.example"}, {"document", "doc-1"}});
  OpenWindow();
  fake_.Candidate({{"tab", "t1"},
                   {"origin", "https://a.example"},
                   {"username", "alice"},
                   {"password", "same-pw"}});
  fake_.Candidate({{"tab", "t2"},
                   {"origin", "https://a.example"},
                   {"username", "bob"},
                   {"password", "new-pw"}});
  fake_.Candidate(
      {{"tab", "t3"}, {"origin", "https://new.example"}, {"username", "dave"}, {"password", "pw"}});

  // The page sends a blocked list and a lease of its own. The request is accepted, and the checks
  // on the fake's log below show that neither value is passed on.
  Reply r = Browser({{"action", "status"}, {"tab", "t1"}, {"blocked", {"x"}}, {"lease", "page"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("-pw"), std::string::npos) << r.body;
  Json v = r.Json();
  EXPECT_EQ(v["available"], true);
  EXPECT_EQ(v["origin"], "https://a.example");
  EXPECT_EQ(v["document"], "doc-1");
  // Three candidates were captured and two remain. Bob (old-pw stored, new-pw captured) has update
  // true; Dave has no stored login on new.example, so his is false.
  ASSERT_EQ(v["candidates"].size(), 2u) << v;
  EXPECT_EQ(v["candidates"][0]["username"], "bob");
  EXPECT_EQ(v["candidates"][0]["update"], true);
  EXPECT_FALSE(v["candidates"][0].contains("password"));
  EXPECT_EQ(v["candidates"][1]["username"], "dave");
  EXPECT_EQ(v["candidates"][1]["update"], false);
  ASSERT_EQ(v["entries"].size(), 2u);
  for (const Json& e : v["entries"]) {
    EXPECT_EQ(e["origin"], "https://a.example");
    EXPECT_FALSE(e.contains("password"));
  }
  // What reached the controller: the account's lease (not the page's) and
  // the vault's blocked list (not the page's, here empty).
  Json last = fake_.Log().back();
  EXPECT_EQ(last["lease"], account_->VaultLease());
  // An empty blocked list is left out of the message instead of being sent as [].
  EXPECT_FALSE(last.contains("blocked"));

  // A candidate of a blocked origin is dropped even when the controller
  // still offers it.
  Json state = {{"available", true},
                {"origin", ""},
                {"document", ""},
                {"entries", Json::array()},
                {"candidates",
                 {{{"id", "c9"},
                   {"tab", "t9"},
                   {"origin", "https://blocked.example"},
                   {"username", "u"},
                   {"password", "p"}}}}};
  OpenWindow();
  // Block the origin through "never" on a captured candidate first.
  std::string cid = fake_.Candidate(
      {{"tab", "t4"}, {"origin", "https://blocked.example"}, {"username", "u"}, {"password", "p"}});
  // The request names no origin. The routes get it from the captured candidate, which is why a
  // real candidate has to exist before "never" can block its site.
  ASSERT_EQ(Browser({{"action", "never"}, {"tab", "t4"}, {"candidate", cid}}).status, 200);
  // Scripts the next reply, so the blocked candidate is certain to reach the routes and it is
  // their own filter that has to drop it.
  fake_.Answer(200, state.dump());
  r = Browser({{"action", "status"}, {"tab", "t1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.Json()["candidates"].empty()) << r.body;
  EXPECT_EQ(fake_.Log().back()["blocked"], Json::array({"https://blocked.example"}));
}

TEST_F(VaultRoutesTest, SaveNeverAndDismiss) {
  const std::string old_id = SaveEntry("https://a.example", "alice", "old-pw");
  fake_.Tab({{"id", "t1"}, {"origin", "https://a.example"}, {"document", "d"}});
  OpenWindow();
  std::string c1 = fake_.Candidate({{"tab", "t1"},
                                    {"origin", "https://a.example"},
                                    {"username", "alice"},
                                    {"password", "new-pw"}});
  std::string c2 = fake_.Candidate(
      {{"tab", "t2"}, {"origin", "https://b.example"}, {"username", "bob"}, {"password", "b-pw"}});
  std::string c3 = fake_.Candidate(
      {{"tab", "t3"}, {"origin", "https://c.example"}, {"username", "c"}, {"password", "c-pw"}});

  // "save" of a changed password updates the stored login, then dismisses.
  Reply r = Browser({{"action", "save"},
                     {"tab", "t1"},
                     {"candidate", c1},
                     {"username", "evil"},
                     {"password", "evil"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  Json log = fake_.Log();
  // Guards the index below: size() is unsigned, so size() - 2 would wrap round to a huge number
  // for a shorter log.
  ASSERT_GE(log.size(), 2u);
  // The order of the two calls matters. The candidate is fetched by id first and dismissed after
  // the save, since a dismissed candidate can no longer be fetched, as c3 shows further down.
  EXPECT_EQ(log[log.size() - 2]["action"], "candidate");
  EXPECT_EQ(log.back()["action"], "dismiss");
  EXPECT_EQ(log.back()["candidate"], c1);
  EXPECT_EQ(log.back()["lease"], account_->VaultLease());
  VaultData seen;
  ASSERT_FALSE(account_->WithVault(base::Context::Background(), false, [&](VaultData& d) {
    seen.entries = d.entries;
    seen.blocked = d.blocked;
    return base::Error();
  }));
  ASSERT_EQ(seen.entries.size(), 1u);
  // The id is unchanged and there is still one entry, so the login was updated in place and not
  // stored a second time.
  EXPECT_EQ(seen.entries[0].id, old_id);
  EXPECT_EQ(seen.entries[0].password, "new-pw");

  // "never" blocks the site and dismisses the candidate.
  r = Browser({{"action", "never"}, {"tab", "t2"}, {"candidate", c2}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(List().Json()["blocked"], Json::array({"https://b.example"}));
  EXPECT_EQ(fake_.Log().back()["action"], "dismiss");
  // "save" of a new login on a blocked site stores it and unblocks.
  std::string c4 = fake_.Candidate(
      {{"tab", "t4"}, {"origin", "https://d.example"}, {"username", "d"}, {"password", "d-pw"}});
  ASSERT_EQ(Browser({{"action", "save"}, {"tab", "t4"}, {"candidate", c4}}).status, 200);
  EXPECT_EQ(List().Json()["entries"].size(), 2u);

  // "dismiss" forgets a candidate; a later "save" of it gets the
  // controller's text.
  ASSERT_EQ(Browser({{"action", "dismiss"}, {"tab", "t3"}, {"candidate", c3}}).status, 200);
  r = Browser({{"action", "save"}, {"tab", "t3"}, {"candidate", c3}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "登录记录已过期，请重新登录\n");

  // A candidate whose origin is not normalised, or whose id is not the one
  // asked for, is stale.
  fake_.Answer(
      200, R"({"id":"c5","tab":"t","origin":"https://E.example/x","username":"u","password":"p"})");
  EXPECT_EQ(Browser({{"action", "save"}, {"candidate", "c5"}}).body,
            "登录记录已失效，请重新登录\n");
  fake_.Answer(
      200,
      R"({"id":"other","tab":"t","origin":"https://e.example","username":"u","password":"p"})");
  // The origin is in normal form this time and the mismatch of "other" and "c5" is the sole reason
  // to refuse. "never" goes through the same check as "save".
  EXPECT_EQ(Browser({{"action", "never"}, {"candidate", "c5"}}).body,
            "登录记录已失效，请重新登录\n");
  EXPECT_EQ(Browser({{"action", "rename"}}).body, "密码保险箱操作无效\n");
}

TEST_F(VaultRoutesTest, FillSendsTheStoredLogin) {
  const std::string id = SaveEntry("https://a.example", "alice", "stored-pw");
  fake_.Tab({{"id", "t1"}, {"origin", "https://a.example"}, {"document", "doc-7"}});
  OpenWindow();
  // Of these fields the tab, the id and the document choose where and what to fill. The origin,
  // username, password and lease are decoys, and the log must show the values of the vault and the
  // account in their place.
  Reply r = Browser({{"action", "fill"},
                     {"tab", "t1"},
                     {"id", id},
                     {"document", "doc-7"},
                     {"origin", "https://evil.example"},
                     {"username", "mallory"},
                     {"password", "chosen-by-page"},
                     {"lease", std::string(64, '1')}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json fill = fake_.Log().back();
  EXPECT_EQ(fill["action"], "fill");
  EXPECT_EQ(fill["origin"], "https://a.example");
  EXPECT_EQ(fill["username"], "alice");
  EXPECT_EQ(fill["password"], "stored-pw");
  EXPECT_EQ(fill["lease"], account_->VaultLease());
  EXPECT_EQ(fill["document"], "doc-7");

  EXPECT_EQ(Browser({{"action", "fill"}, {"tab", "t1"}, {"id", "nope"}}).body, "密码记录不存在\n");
  // The page moved on: the controller's own texts pass through.
  EXPECT_EQ(Browser({{"action", "fill"}, {"tab", "t1"}, {"id", id}, {"document", "doc-6"}}).body,
            "未找到可填写的登录框，或页面已变化\n");
  // The document is doc-7 in both tabs, so the answer can come only from the tab: t2 is now
  // current while the request still names t1.
  fake_.Tab({{"id", "t2"}, {"origin", "https://a.example"}, {"document", "doc-7"}});
  EXPECT_EQ(Browser({{"action", "fill"}, {"tab", "t1"}, {"id", id}, {"document", "doc-7"}}).body,
            "当前网页已切换\n");
}

TEST_F(VaultRoutesTest, ALockAndUnlockInBetweenEndsTheRequest) {
  SaveEntry("https://a.example", "alice", "pw");
  const std::string before = VaultFile();
  on_browser_controller_ = [this] {
    on_browser_controller_ = nullptr;
    account_->Lock();
    ASSERT_FALSE(account_->Unlock(kPassword));
  };
  const std::string lease = account_->VaultLease();
  // By the time the request goes on, the account is unlocked again, so asking whether it is open
  // would not notice anything. The refusal depends on the request being tied to the unlocked
  // period in which it began.
  Reply r = Browser({{"action", "never"}, {"candidate", "c"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "请重新解锁后重试\n");
  // The new unlock has brought a new lease. The checks below add that the refused request neither
  // blocked a site nor sent anything to the controller.
  EXPECT_NE(account_->VaultLease(), lease);
  EXPECT_EQ(VaultFile(), before);
  EXPECT_TRUE(fake_.Log().empty());
}

TEST_F(VaultRoutesTest, ControllerFailures) {
  const std::string id = SaveEntry("https://a.example", "alice", "pw");
  fake_.Tab({{"id", "t1"}, {"origin", "https://a.example"}, {"document", "d"}});
  OpenWindow();
  // These five texts reach the page word for word. Any vaultError outside the list is replaced by
  // a general text, as the first two cases below show, so a new text of the controller has to be
  // added to the routes' list to be seen.
  const std::string passed[] = {"当前网页已切换", "保险箱已锁定，请重试",
                                "登录记录已过期，请重新登录", "登录页面已变化，请稍后重试",
                                "未找到可填写的登录框，或页面已变化"};
  for (const std::string& text : passed) {
    fake_.Answer(200, Json{{"vaultError", text}}.dump());
    EXPECT_EQ(Browser({{"action", "fill"}, {"tab", "t1"}, {"id", id}, {"document", "d"}}).body,
              text + "\n");
  }
  struct Case {
    int status;
    std::string body;
    int delay_ms;
    std::string want;
  };
  // The cases separate the kinds of failure. A 500 counts as unavailable even though its body says
  // ok. "[1,2]" is valid JSON but no object, so it is as invalid as "not json". The delay of 6000
  // ms has to outlast the routes' wait for the controller, so a longer wait there needs a longer
  // delay here.
  const Case cases[] = {
      {200, R"({"vaultError":"密码操作无效"})", 0, "网页未能处理密码操作，请刷新后重试"},
      {200, R"({"vaultError":"anything else"})", 0, "网页未能处理密码操作，请刷新后重试"},
      {500, R"({"ok":true})", 0, "浏览器密码功能暂不可用，请更新环境组件后重试"},
      {200, "not json", 0, "浏览器密码响应无效"},
      {200, "[1,2]", 0, "浏览器密码响应无效"},
      {200, R"({"ok":true})", 6000, "浏览器密码功能暂不可用，请更新环境组件后重试"},
  };
  for (const Case& c : cases) {
    fake_.Answer(c.status, c.body, c.delay_ms);
    Reply r = Browser({{"action", "fill"}, {"tab", "t1"}, {"id", id}, {"document", "d"}});
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.want + "\n") << c.body;
  }
  // A failing status still answers 200, with the text inside.
  fake_.Answer(500, "");
  Reply r = Browser({{"action", "status"}, {"tab", "t1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"available\":false,\"message\":\"浏览器密码功能暂不可用，请更新环境组件后重试\","
            "\"candidates\":[],\"entries\":[]}\n");
  // A failed dismiss after a save does not undo the save.
  OpenWindow();
  std::string c = fake_.Candidate(
      {{"tab", "t1"}, {"origin", "https://n.example"}, {"username", "n"}, {"password", "n"}});
  ASSERT_FALSE(c.empty());
  // Asks the fake directly for the candidate, to get a genuine reply that can be scripted below.
  // This must come before the two Answer calls, or this request would use up the first of them.
  Reply cand = fake_.Post(
      "/vault", {{"action", "candidate"}, {"candidate", c}, {"lease", account_->VaultLease()}},
      kBrowserToken);
  // Scripted answers are used in order, one per request. A save makes two requests, so the first
  // answer serves the fetch of the candidate and the 500 meets the dismiss.
  fake_.Answer(200, cand.body);
  fake_.Answer(500, "");
  EXPECT_EQ(Browser({{"action", "save"}, {"tab", "t1"}, {"candidate", c}}).status, 200);
  // Alice's login and the new one: the save stands although the dismiss failed.
  EXPECT_EQ(List().Json()["entries"].size(), 2u);
}

TEST_F(VaultRoutesTest, ClearBrowserVaultForgetsTheLease) {
  fake_.Tab({{"id", "t1"}, {"origin", "https://a.example"}, {"document", "d"}});
  OpenWindow();
  fake_.Candidate(
      {{"tab", "t1"}, {"origin", "https://a.example"}, {"username", "u"}, {"password", "p"}});
  EXPECT_EQ(fake_.Get("/_fake/state")["candidates"], 1);
  // Kept before Lock, because the message to the controller has to name the lease of the period
  // that is ending. ClearBrowserVault takes it as an argument and works on an account that is
  // already locked.
  const std::string lease = account_->VaultLease();
  account_->Lock();
  routes_->ClearBrowserVault(lease);
  Json state = fake_.Get("/_fake/state");
  EXPECT_EQ(state["lease_set"], false);
  EXPECT_EQ(state["candidates"], 0);
  // The whole message is compared: a lock carries the action and the lease, and the other five
  // fields are present but empty.
  EXPECT_EQ(fake_.Log().back(), (Json{{"action", "lock"},
                                      {"tab", ""},
                                      {"id", ""},
                                      {"candidate", ""},
                                      {"document", ""},
                                      {"origin", ""},
                                      {"lease", lease}}));
}

// The controller's token and readiness are read while the account's lock is
// free: another account operation completes inside that read.
TEST_F(VaultRoutesTest, ControllerIsReadOutsideTheAccountLock) {
  // The other operations outlive the hook: were the lock held during the
  // read, they finish once it is released, and the test fails instead of
  // hanging.
  std::vector<std::future<base::Error>> others;
  on_browser_controller_ = [&] {
    // launch::async forces a thread of its own. A deferred task would not start until get(), and
    // the wait below would then report deferred and never ready.
    others.push_back(std::async(std::launch::async, [&] {
      return account_->WithVault(base::Context::Background(), false,
                                 [](VaultData&) { return base::Error(); });
    }));
    EXPECT_EQ(others.back().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the account's lock is held while the controller is read";
  };
  EXPECT_EQ(Browser({{"action", "status"}, {"tab", "t1"}}).status, 200);
  routes_->ClearBrowserVault(account_->VaultLease());
  // Two entries prove that the hook ran for both calls, the status request and ClearBrowserVault.
  // Without this check a call that skipped the hook would pass unnoticed.
  ASSERT_EQ(others.size(), 2u);
  for (auto& f : others) EXPECT_FALSE(f.get());
}

// While a guest request holds the account's lock, the readers that guarded
// requests and GET /api/account use still answer.
TEST_F(VaultRoutesTest, ReadersDoNotWaitForTheGuest) {
  // The answer is held back for 4000 ms. The four readers below have to finish within that time
  // for the last check to mean anything.
  fake_.Answer(200, R"({"available":true,"origin":"","document":"","candidates":[],"entries":[]})",
               4000);
  auto pending = std::async(std::launch::async, [&] {
    return Browser({{"action", "status"}, {"tab", "t1"}});
  });
  // Wait until the controller has the request (it then holds the answer).
  while (fake_.Log().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(account_->AccessStateFor(false, false).state, AccessState::kOpen);
  EXPECT_TRUE(account_->Exists());
  EXPECT_TRUE(account_->ViewFor(false).unlocked);
  EXPECT_FALSE(account_->VaultLease().empty());
  // A wait of zero just asks whether the request has finished. Had a reader waited for the
  // account's lock, the guest request would be over by now and the state would be ready.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the readers answered only after the guest request";
  EXPECT_EQ(pending.get().status, 200);
}

}  // namespace
}  // namespace tolv::accounts::workbenchaccount
