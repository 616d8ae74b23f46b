// The Claude accounts routes of `tolv serve` with an unlocked workbench
// account and no environment: the registry file, its refusals, the
// registry actions and the account browsers. One service (and one account,
// whose key derivation is slow) serves the whole suite; each test starts
// from a removed registry file.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::ReadAll;
using nlohmann::json;

// Used to create the account in the suite setup and again to unlock it in the lock test, so both
// places must keep using the same text.
constexpr char kClaudeAccountsPassword[] = "claude accounts 8";
// A well-formed account id: 24 lower-case hex characters. The same letters in upper case are one
// of the refused records below.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaa";
// Besides being the second account's id, this stands in for a profile id, a proxy node id and a
// refused command name, because all of them are tried with the 24-character form.
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kReadText = "Claude 账号文件无法读取，请检查配置目录或恢复备份";

class ClaudeAccountsServeTest : public ::testing::Test {
 protected:
  // An ASSERT here only leaves this function, so a failed step leaves the later ones undone. The
  // order matters: the harness is prepared before its root and config folder are used, the data
  // folder is set before the service starts, and the session cookie is needed to create the
  // account.
  static void SetUpTestSuite() {
    h_ = new e2e::ServeHarness(TOLV_PATH);
    ASSERT_EQ(h_->Prepare(), "");
    h_->SetEnv("XDG_DATA_HOME", h_->root() + "/data");
    ASSERT_FALSE(platform::EnsurePrivateDir(h_->config_dir()));
    ASSERT_EQ(h_->Start({"serve"}), "");
    cookie_ = new std::string(h_->SessionCookie());
    ASSERT_NE(*cookie_, "");
    auto r = h_->PostJSON("/api/account/create",
                          json{{"username", "tester"},
                               {"password", kClaudeAccountsPassword},
                               {"confirm_password", kClaudeAccountsPassword}}
                              .dump(),
                          *cookie_);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // Also has to cope with a setup that stopped early: h_ is checked before use, and deleting a
  // null cookie_ does nothing. The service is stopped before its harness is destroyed.
  static void TearDownTestSuite() {
    if (h_) h_->Stop();
    delete h_;
    delete cookie_;
    h_ = nullptr;
    cookie_ = nullptr;
  }
  // Only the registry file is reset. The service, its unlocked account and its revision counter
  // carry on from test to test, so tests compare the revision with a value they read first and
  // must leave the workbench unlocked.
  void SetUp() override {
    ASSERT_NE(h_, nullptr);
    ::unlink(File().c_str());
  }

  static std::string File() { return h_->config_dir() + "/claude-accounts.json"; }
  // The chmod comes after the private write so that a test can give the file a mode the writer
  // would not, such as 0644. An ASSERT failing here ends the helper, not the test that called it.
  static void WriteRegistry(const std::string& text, mode_t mode = 0600) {
    ASSERT_FALSE(platform::WritePrivateFile(File(), text));
    ::chmod(File().c_str(), mode);
  }

  // EXPECT is used because ASSERT cannot leave a function that returns a value. When no reply
  // came, the caller gets a default Reply instead of an empty result being dereferenced.
  e2e::Reply Get(const std::string& target = "/api/claude-accounts") {
    auto r = h_->GetAs(target, *cookie_);
    EXPECT_TRUE(r) << target;
    return r ? *r : e2e::Reply{};
  }
  e2e::Reply Post(const json& body, const std::string& target = "/api/claude-accounts") {
    auto r = h_->PostJSON(target, body.dump(), *cookie_);
    EXPECT_TRUE(r) << target;
    return r ? *r : e2e::Reply{};
  }
  // Sets the headers itself, so a test can pair any content type with any body text. Origin and
  // Cookie are those of the real session, which leaves the type or the body as the reason for a
  // refusal.
  e2e::Reply PostRaw(const std::string& body, const std::string& type) {
    e2e::Request req{.method = "POST", .target = "/api/claude-accounts", .body = body};
    req.headers = {{"Origin", h_->control().origin}, {"Content-Type", type}, {"Cookie", *cookie_}};
    auto r = h_->Send(req);
    EXPECT_TRUE(r);
    return r ? *r : e2e::Reply{};
  }
  // Reads the counter from the status route. 999 stands for a status that is no JSON object or has
  // no such field, so a check for "before + 1" fails if the second reading falls back after a
  // normal first one.
  uint64_t Revision() {
    json s = json::parse(Get("/api/status").body, nullptr, false);
    return s.is_object() ? s.value("desktop_catalog_revision", uint64_t{999}) : 999;
  }
  // Parses without exceptions: a missing or broken file gives a discarded value rather than a
  // throw.
  json Registry() { return json::parse(ReadAll(File()), nullptr, false); }

  // Raw pointers, because the harness is built in the suite setup and must be gone after the
  // teardown, not at program exit. Both are null outside that span.
  static e2e::ServeHarness* h_;
  static std::string* cookie_;
};

e2e::ServeHarness* ClaudeAccountsServeTest::h_ = nullptr;
std::string* ClaudeAccountsServeTest::cookie_ = nullptr;

// Fields in extra win over the defaults, since update overwrites: passing {"source", "default"}
// replaces "managed" rather than adding a second key.
json Account(const std::string& id, json extra = json::object()) {
  json a = {{"id", id}, {"source", "managed"}};
  a.update(extra);
  return a;
}

TEST_F(ClaudeAccountsServeTest, FreshDirectoryListsTheEmptyPanelAndWritesNothing) {
  e2e::Reply r = Get();
  EXPECT_EQ(r.status, 200);
  // The body is compared byte for byte, so the order of the keys and the closing newline are part
  // of what is checked.
  EXPECT_EQ(r.body,
            R"({"scheduling":{"mode":"balanced","switch_policy":"ask"},"usage_panel_running":false,)"
            R"("usage_unavailable_reason":"请先启动 Tolv 环境后再查询额度","accounts":[],)"
            R"("detection_status":"offline"})"
            "\n");
  // Listing must not create the file as a side effect.
  EXPECT_EQ(::access(File().c_str(), F_OK), -1);
}

TEST_F(ClaudeAccountsServeTest, SchedulingSavesTheFileAndCountsTheRevision) {
  const uint64_t before = Revision();
  // An empty order is accepted because the registry has no accounts. With accounts present, an
  // order that leaves one out is refused, as the update test shows.
  e2e::Reply r = Post({{"action", "scheduling"},
                       {"scheduling", {{"mode", "sequential"}, {"switch_policy", "allow"}}},
                       {"order", json::array()}});
  ASSERT_EQ(r.status, 200) << r.body;
  json panel = json::parse(r.body);
  EXPECT_EQ(panel["scheduling"], json({{"mode", "sequential"}, {"switch_policy", "allow"}}));
  // Pins the stored form: two-space indent, a closing newline, and no fields beyond the two that
  // have content.
  EXPECT_EQ(ReadAll(File()),
            "{\n  \"accounts\": [],\n  \"scheduling\": {\n    \"mode\": \"sequential\",\n"
            "    \"switch_policy\": \"allow\"\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Revision(), before + 1);

  // Refusals save nothing and count nothing.
  const std::string saved = ReadAll(File());
  struct Case {
    json body;
    std::string text;
  };
  // Each body is well formed but cannot be carried out, which is answered 409. "Balanced" fails
  // because modes are case-sensitive. The refresh names an account that is not in the registry and
  // still gets the environment's message, so that check comes before the lookup.
  const Case cases[] = {
      {{{"action", "scheduling"}, {"order", json::array()}}, "请选择有效的调度模式和切换授权"},
      {{{"action", "scheduling"}, {"scheduling", {{"mode", "Balanced"}, {"switch_policy", "ask"}}}},
       "请选择有效的调度模式和切换授权"},
      {{{"action", "nonsense"}}, "未知 Claude 账号操作"},
      {{{"action", "refresh"}, {"id", kA}}, "请先启动 Tolv 环境后再查询额度"},
      {{{"action", "refresh_default"}, {"identity", std::string(64, 'a')}},
       "请先启动 Tolv 环境后再查询额度"},
  };
  for (const Case& c : cases) {
    r = Post(c.body);
    EXPECT_EQ(r.status, 409) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  // An unknown key or a value of the wrong type is a malformed request and gets 400, unlike the
  // 409 of a refused action.
  r = Post({{"action", "scheduling"}, {"unknown", 1}});
  EXPECT_EQ(r.status, 400);
  r = Post({{"action", 7}});
  EXPECT_EQ(r.status, 400);
  // The type alone decides here: the body is valid JSON, yet text/plain is turned away with 415.
  r = PostRaw(R"({"action":"scheduling"})", "text/plain");
  EXPECT_EQ(r.status, 415);
  // The label makes the body more than 70000 bytes long, and the answer is 400, not the 409 that a
  // scheduling action without its settings got above.
  r = PostRaw(R"({"action":"scheduling","label":")" + std::string(70000, 'x') + "\"}",
              "application/json");
  EXPECT_EQ(r.status, 400);
  // Without an environment this succeeds and reports the panel as not running. It must not save or
  // count either, which the two checks after it cover.
  r = Post({{"action", "usage_panel"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["usage_panel_running"], false);
  EXPECT_EQ(ReadAll(File()), saved);
  EXPECT_EQ(Revision(), before + 1);
}

TEST_F(ClaudeAccountsServeTest, RefusedFilesAreAnsweredAndNeverRewritten) {
  const std::string bad = "Claude 账号文件含无效或重复的记录，请从备份恢复";
  // Text goes to the file as it is, mode is set on it, and message is the answer expected from
  // both GET and POST, without its newline.
  struct Case {
    std::string text;
    mode_t mode;
    std::string message;
  };
  // Most entries break one rule. The 0644 entry has valid content and fails on its mode alone. The
  // padded one holds 8 << 20 = 8388608 spaces, so the whole file is larger than 8 MiB. The entry
  // with both a bad mode and the id "X" expects the scheduling message, so the settings are
  // checked before the accounts.
  const std::vector<Case> cases = {
      {R"({"accounts":null})", 0600, kReadText},
      {"not json", 0600, kReadText},
      {R"({"accounts":[]})", 0644, kReadText},
      {R"({"accounts":[],"pending_proxy_node":")" + std::string(8 << 20, ' ') + "\"}", 0600,
       kReadText},
      {R"({"scheduling":{"mode":"Balanced"},"accounts":[{"id":"X"}]})", 0600,
       "Claude 调度设置无效，请检查配置文件"},
      {json{{"accounts", {Account(kA), Account(kA)}}}.dump(), 0600, bad},
      {json{{"accounts", {Account("AAAAAAAAAAAAAAAAAAAAAAAA")}}}.dump(), 0600, bad},
      {json{{"accounts", {Account(kA, {{"source", "default"}, {"email", "a@b.c"},
                                         {"profile_id", kB}})}}}
           .dump(),
       0600, bad},
      {json{{"accounts", {Account(kA, {{"handoff_group", std::string(65, 'g')}})}}}.dump(), 0600,
       bad},
      {json{{"accounts", {Account(kA, {{"proxy_node_id", "node"}})}}}.dump(), 0600, bad},
      {json{{"accounts",
             {Account(kA, {{"browser_profile", true}, {"desktop_instance_id", "default"}})}}}
           .dump(),
       0600, "账号浏览器配置无效，请从备份恢复"},
      {json{{"accounts", {Account(kA, {{"profile_id", kB}}), Account(kB)}}}.dump(), 0600,
       "多个账号引用了同一个独立登录目录，请从备份恢复"},
      {json{{"accounts", {Account(kA)}}, {"pending_login", kA}}.dump(), 0600,
       "Claude 登录记录损坏，请恢复备份"},
      {json{{"dismissed_defaults", {"abc"}}}.dump(), 0600,
       "Claude 账号文件含无效的已移除记录，请从备份恢复"},
      {json{{"accounts", {Account(kA, {{"number", 2}}), Account(kB, {{"number", 2}})}}}.dump(),
       0600, "Claude 账号编号重复，请检查配置文件"},
      {json{{"accounts", {Account(kA, {{"desktop_instance_id", kA}}),
                          Account(kB, {{"desktop_instance_id", kA}})}}}
           .dump(),
       0600, "多个账号引用了同一个 Desktop 或实例标识无效"},
      {json{{"desktop_labels", {{"default", "Main "}}}}.dump(), 0600, "Desktop 名称记录无效"},
      {json{{"desktop_redirects", {{kA, kA}}}}.dump(), 0600, "Desktop 实例归属记录无效"},
      {json{{"restored_default", json::object()}, {"default_desktop_removed", true}}.dump(), 0600,
       "已恢复的默认 Desktop 记录无效"},
  };
  const uint64_t before = Revision();
  for (const Case& c : cases) {
    WriteRegistry(c.text, c.mode);
    e2e::Reply r = Get();
    EXPECT_EQ(r.status, 400) << c.message;
    EXPECT_EQ(r.body, c.message + "\n");
    // This body is valid, so the refusal can only come from the file. The same message is a 400
    // when reading and a 409 when acting.
    r = Post({{"action", "scheduling"},
              {"scheduling", {{"mode", "balanced"}, {"switch_policy", "ask"}}}});
    EXPECT_EQ(r.status, 409) << c.message;
    EXPECT_EQ(r.body, c.message + "\n");
    // Compared with the bytes the test wrote: a refused file is neither repaired nor replaced by
    // an empty registry, so its owner can still restore it.
    EXPECT_EQ(ReadAll(File()), c.text) << c.message;
  }
  EXPECT_EQ(Revision(), before);
}

TEST_F(ClaudeAccountsServeTest, NumbersAndNamesAreCompletedOnLoadAndSavedNext) {
  const std::string text =
      json{{"last_number", 1},
           {"accounts",
            {Account("000000000000000000000001", {{"number", 3}, {"name", "work"}, {"label", "Team"}}),
             Account("000000000000000000000002",
                     {{"name", "Work"}, {"label", "team"}, {"email", "dev@example.com"}}),
             {{"id", "000000000000000000000003"}, {"label", "list"}},
             Account("000000000000000000000004", {{"code_unlinked", true}, {"status", "ready"},
                                                   {"usage_status", "reported"}})}}}
          .dump();
  WriteRegistry(text);
  json panel = json::parse(Get().body);
  ASSERT_EQ(panel["accounts"].size(), 4u);
  std::vector<int> numbers;
  std::vector<std::string> names;
  for (const json& a : panel["accounts"]) {
    numbers.push_back(a["number"]);
    names.push_back(a["name"]);
  }
  // Counting goes on from the larger of last_number (1) and the highest number in use (3), so the
  // three accounts without a number get 4, 5 and 6 in file order.
  EXPECT_EQ(numbers, (std::vector<int>{3, 4, 5, 6}));
  // "work" and "Work" are equal but for case and neither is kept; the labels "Team" and "team"
  // clash in the same way. The second account then takes "dev" from its e-mail, and the first has
  // only its number left. "list" is a reserved command, so the third becomes account-5.
  EXPECT_EQ(names, (std::vector<std::string>{"account-3", "dev", "account-5", "account-6"}));
  // The third record was written without a source.
  EXPECT_EQ(panel["accounts"][2]["source"], "managed");
  // The file says "ready", but code_unlinked overrides it, and the usage status is dropped with
  // it.
  EXPECT_EQ(panel["accounts"][3]["status"], "signed_out");
  EXPECT_FALSE(panel["accounts"][3].contains("usage_status"));
  // The completed numbers and names are only in the answer so far; a listing does not write them
  // back.
  EXPECT_EQ(ReadAll(File()), text);
  // Any saving action stores the completed values of every account, not just of the one it names.
  ASSERT_EQ(Post({{"action", "update"}, {"id", "000000000000000000000001"}, {"enabled", true}})
                .status,
            200);
  json saved = Registry();
  EXPECT_EQ(saved["last_number"], 6);
  EXPECT_EQ(saved["accounts"][2]["name"], "account-5");
  EXPECT_EQ(saved["accounts"][0]["enabled"], true);
}

TEST_F(ClaudeAccountsServeTest, UpdateRefusalsLeaveTheFile) {
  const std::string email = std::string(74, 'e') + "@x.io";  // 80 characters
  // The second account's node is not in the proxy store, yet the file loads: loading refuses an
  // ill-formed node id, as in the test of refused files, but not an absent node.
  WriteRegistry(json{{"accounts",
                      {Account(kA, {{"number", 1}, {"name", "alpha"}, {"email", email}}),
                       Account(kB, {{"number", 2}, {"name", "beta"}, {"proxy_node_id", kA}})}}}
                    .dump());
  const std::string before = ReadAll(File());
  struct Case {
    json body;
    std::string text;
  };
  const std::string label_text = "备注最多 64 个字符，不能含控制字符";
  const std::string syntax =
      "账号命令名须以字母或数字开头，最多 64 个字符，可含 -、_ 和 .。不能使用纯数字、内部 ID "
      "或保留命令。";
  // "BETA" clashes with "beta" because names are compared without case, and kB is refused as a
  // name because it has the form of an id. The two orders fail differently: {kA} has one id for
  // two accounts, so the list has changed, while {kA, kA} has the right length but repeats one.
  const Case cases[] = {
      {{{"action", "update"}, {"id", kA}, {"label", std::string(65, 'x')}}, label_text},
      {{{"action", "update"}, {"id", kA}, {"label", "   "}}, label_text},
      {{{"action", "update"}, {"id", kA}, {"label", "a\tb"}}, label_text},
      {{{"action", "update"}, {"id", kB}, {"desktop_dedicated_network", true}, {"enabled", true}},
       "请从账号出口选择代理节点或跟随环境出口"},
      {{{"action", "update"}, {"id", kA}, {"handoff_group", std::string(65, 'g')}},
       "接续分组最多 64 字节，不能含控制字符"},
      {{{"action", "update"}, {"id", kA}, {"name", "BETA"}}, "该账号命令名已被使用，请选择其他名称"},
      {{{"action", "update"}, {"id", kA}, {"name", "123"}}, syntax},
      {{{"action", "update"}, {"id", kA}, {"name", "list"}}, syntax},
      {{{"action", "update"}, {"id", kA}, {"name", std::string(65, 'n')}}, syntax},
      {{{"action", "update"}, {"id", kA}, {"name", kB}}, syntax},
      {{{"action", "update"}, {"id", "cccccccccccccccccccccccc"}}, "未找到 Claude 账号，请刷新面板"},
      // A node the proxy store does not hold, and an id that is no node id.
      {{{"action", "update"}, {"id", kA}, {"proxy_node_id", kB}}, "账号绑定的代理节点已移除，请重新选择"},
      {{{"action", "update"}, {"id", kA}, {"proxy_node_id", "not-a-node"}}, "代理节点无效，请重新选择"},
      {{{"action", "scheduling"},
        {"scheduling", {{"mode", "balanced"}, {"switch_policy", "ask"}}},
        {"order", {kA}}},
       "账号列表已变化，请刷新后排序"},
      {{{"action", "scheduling"},
        {"scheduling", {{"mode", "sequential"}, {"switch_policy", "ask"}}},
        {"order", {kA, kA}}},
       "账号顺序无效"},
  };
  for (const Case& c : cases) {
    e2e::Reply r = Post(c.body);
    EXPECT_EQ(r.status, 409) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
    // Checked after each case, so an update that was applied in part before its refusal shows at
    // the case that caused it.
    EXPECT_EQ(ReadAll(File()), before) << c.body;
  }
  // An 80-character label equal to the e-mail, a change of case of the
  // account's own name, and a new order.
  ASSERT_EQ(Post({{"action", "update"}, {"id", kA}, {"label", email}, {"name", "Alpha"}}).status,
            200);
  ASSERT_EQ(Post({{"action", "scheduling"},
                  {"scheduling", {{"mode", "balanced"}, {"switch_policy", "wait"}}},
                  {"order", {kB, kA}}})
                .status,
            200);
  json saved = Registry();
  // The new order {kB, kA} is stored as the order of the accounts array itself, so kA is now at
  // index 1 and kB at index 0.
  EXPECT_EQ(saved["accounts"][1]["label"], email);
  EXPECT_EQ(saved["accounts"][1]["name"], "Alpha");
  EXPECT_EQ(saved["accounts"][0]["id"], kB);
  // Clearing the node follows the environment's exit again.
  ASSERT_EQ(Post({{"action", "update"}, {"id", kB}, {"proxy_node_id", ""}}).status, 200);
  // The key is removed, not stored as an empty string.
  EXPECT_FALSE(Registry()["accounts"][0].contains("proxy_node_id"));
}

TEST_F(ClaudeAccountsServeTest, Removal) {
  // Well formed but not in the registry. Deleting it succeeds without a write, so a repeated
  // delete does no harm, while "nope" is no id at all and is refused.
  const std::string c = "cccccccccccccccccccccccc";
  WriteRegistry(json{{"default_desktop_removed", true},
                     {"accounts",
                      {Account(kA, {{"number", 1}, {"email", "Dev@Example.com"}, {"organization", "Org"},
                                    {"desktop_instance_id", kA}}),
                       Account(kB, {{"number", 2}})}}}
                    .dump());
  const std::string before = ReadAll(File());
  e2e::Reply r = Post({{"action", "delete"}, {"id", c}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ReadAll(File()), before);
  r = Post({{"action", "delete"}, {"id", "nope"}});
  EXPECT_EQ(r.body, "未找到待删除的账号\n");
  r = Post({{"action", "cancel"}, {"id", "nope"}});
  EXPECT_EQ(r.body, "未找到待撤销的账号\n");
  // kA has an e-mail, an organization and a desktop, so it counts as bound and can only be
  // deleted. kB has just a number, and its cancel below goes through.
  r = Post({{"action", "cancel"}, {"id", kA}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "已绑定的账号可以暂停参与分配，不能撤销添加\n");
  EXPECT_EQ(ReadAll(File()), before);

  r = Post({{"action", "cancel"}, {"id", kB}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = Post({{"action", "delete"}, {"id", kA}});
  ASSERT_EQ(r.status, 200) << r.body;
  json saved = Registry();
  EXPECT_TRUE(saved["accounts"].empty());
  EXPECT_EQ(saved["dismissed_defaults"], json({crypto::Sha256Hex("dev@example.com\nOrg")}));
  EXPECT_FALSE(saved.contains("default_desktop_removed"));
  // The file had no last_number. It is taken from the highest number, 2, and outlives the
  // accounts, which is why the browser created next gets 3.
  EXPECT_EQ(saved["last_number"], 2);

  // Numbers are not reused.
  r = Post({{"account_id", ""}, {"label", "next"}, {"proxy_node_id", ""}},
           "/api/claude-account-browsers");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["number"], 3);
}

TEST_F(ClaudeAccountsServeTest, AccountBrowsers) {
  const std::string path = "/api/claude-account-browsers";
  // An empty account_id asks for a new account, and the spaces around the label are trimmed before
  // it is stored.
  e2e::Reply r = Post({{"account_id", ""}, {"label", "  Shop 1  "}, {"proxy_node_id", ""}}, path);
  ASSERT_EQ(r.status, 200) << r.body;
  json entry = json::parse(r.body);
  // The service makes up the id, so the expected body below is built from the one it returned.
  // Account and browser share it.
  const std::string x = entry.value("id", "");
  ASSERT_EQ(x.size(), 24u);
  EXPECT_EQ(r.body, R"({"account_id":")" + x + R"(","id":")" + x + R"(","number":1,"label":"Shop 1",)"
                    R"("running":false,"dedicated":false,"browser_profile":true})"
                    "\n");
  json saved = Registry();
  ASSERT_EQ(saved["accounts"].size(), 1u);
  json a = saved["accounts"][0];
  EXPECT_EQ(a["source"], "managed");
  EXPECT_EQ(a["status"], "signed_out");
  // A new browser account has no login yet, so it starts signed out and takes no part in
  // scheduling.
  EXPECT_EQ(a["enabled"], false);
  EXPECT_EQ(a["browser_profile"], true);
  EXPECT_EQ(a["desktop_instance_id"], x);

  const std::string before = ReadAll(File());
  // Asking again for the same account returns the same entry: the empty label does not rename it
  // and no second account appears.
  r = Post({{"account_id", x}, {"label", ""}, {"proxy_node_id", ""}}, path);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), entry);

  const std::string name_text = "请填写账号浏览器名称，最多 64 个字符，不能含控制字符";
  struct Case {
    json body;
    std::string text;
  };
  json two = json::parse(before);
  // Number 2, because the browser account already has 1 and a file with repeated numbers is
  // refused. The source is overridden to "default" for the case that asks for a browser on that
  // login.
  two["accounts"].push_back(Account(kA, {{"number", 2}, {"source", "default"}, {"email", "d@x.io"}}));
  WriteRegistry(two.dump());
  const std::string with_default = ReadAll(File());
  const Case cases[] = {
      {{{"account_id", ""}, {"label", std::string(65, 'l')}, {"proxy_node_id", ""}}, name_text},
      {{{"account_id", ""}, {"label", "a\tb"}, {"proxy_node_id", ""}}, name_text},
      {{{"account_id", ""}, {"label", "   "}, {"proxy_node_id", ""}}, name_text},
      {{{"account_id", kA}, {"label", ""}, {"proxy_node_id", ""}}, "请使用独立账号和账号出口创建浏览器"},
      {{{"account_id", ""}, {"label", "Shop 2"}, {"proxy_node_id", kB}}, "账号绑定的代理节点已移除，请重新选择"},
      {{{"account_id", ""}, {"label", "Shop 2"}, {"proxy_node_id", "x"}}, "代理节点无效，请重新选择"},
  };
  for (const Case& c : cases) {
    r = Post(c.body, path);
    // This route answers a refusal with 400, where the accounts route answers 409.
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
    // A refused creation must not leave a new account behind.
    EXPECT_EQ(ReadAll(File()), with_default);
  }
}

// Locks the service that the whole suite shares, so it has to unlock it again at the end, or tests
// run after it would get 423 as well.
TEST_F(ClaudeAccountsServeTest, LockedWorkbenchAnswers423) {
  auto locked = h_->PostJSON("/api/account/lock", "{}", *cookie_);
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->status, 200) << locked->body;
  EXPECT_EQ(Get().status, 423);
  // This body and the next are incomplete and would be refused on an unlocked workbench too; 423
  // shows that the lock is checked first.
  EXPECT_EQ(Post({{"action", "scheduling"}}).status, 423);
  EXPECT_EQ(Post({{"account_id", ""}}, "/api/claude-account-browsers").status, 423);
  EXPECT_EQ(::access(File().c_str(), F_OK), -1);
  // Sent with the same cookie: locking does not end the session, so cookie_ stays usable for the
  // rest of the suite.
  auto unlocked = h_->PostJSON("/api/account/unlock",
                               json{{"password", kClaudeAccountsPassword}}.dump(), *cookie_);
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->status, 200) << unlocked->body;
}

}  // namespace
}  // namespace tolv
