// The account hand-over route of conversations against a running service:
// tolv-fullmode-harness with the real workbench account and projects, a
// conversation record and a Claude account registry in its configuration
// folder, and (for the logins) the stand-in guest with the fake account
// program at /usr/local/libexec/claude-account. Every wait is a generous
// bound, not a measure of speed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::ReadAll;
using nlohmann::json;

constexpr char kHandoverPassword[] = "handover e2e 8";
constexpr char kConversation[] = "2b000000-0000-4000-8000-000000000001";
constexpr char kSourceCli[] = "2b000000-0000-4000-8000-0000000000c1";
constexpr char kRequest[] = "2b000000-0000-4000-8000-0000000000a1";
const std::string kSource(24, 'a');
const std::string kTarget(24, 'b');
const std::string kOutside(24, 'c');

std::string SubjectOf(const std::string& email) { return crypto::Sha256Hex(email + "\nOrg"); }

class HandoverRouteTest : public e2e::FullModeTest {
 protected:
  HandoverRouteTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest's files need root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    const GuestFiles files = PrepareGuestAccountFiles(TOLV_FAKE_CLAUDE_ACCOUNT);
    usr_local_ = files.usr_local;
    home_ = files.home;
    folder_ = h_.root() + "/work/A";
    ASSERT_TRUE(std::filesystem::create_directories(folder_));
    ASSERT_NO_FATAL_FAILURE(WriteConfig(
        "projects.json",
        {{"paths", {folder_}},
         {"groups", {{{"workspace", folder_}, {"name", "演示"}, {"folders", {folder_}}}}}}));
    ASSERT_NO_FATAL_FAILURE(
        WriteConfig("standin-guest.json", {{"usr_local", usr_local_}, {"home", home_}}));
    ASSERT_NO_FATAL_FAILURE(WriteConfig(
        "harness.json", {{"account", "real"}, {"terminals", "real"}, {"projects", "real"}}));
    // The source account ran out of quota; one more of its group can take
    // over, one of another group cannot.
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    auto account = [&](const std::string& id, const std::string& label, const std::string& group) {
      return json{{"id", id},
                  {"name", label},
                  {"label", label},
                  {"source", "managed"},
                  {"enabled", true},
                  {"status", "ready"},
                  {"email", id.substr(0, 1) + "@example.com"},
                  {"organization", "Org"},
                  {"handoff_group", group}};
    };
    json source = account(kSource, "源账号", "team");
    source["quota"] = {{"five_hour", {{"used_percentage", 100}, {"resets_at", now + 3600}}},
                       {"observed_at", now}};
    ASSERT_NO_FATAL_FAILURE(WriteConfig(
        "claude-accounts.json",
        {{"accounts",
          {source, account(kTarget, "目标账号", "team"), account(kOutside, "别组账号", "other")}},
         {"scheduling", {{"mode", "balanced"}, {"switch_policy", "ask"}}}}));
    ASSERT_FALSE(platform::EnsurePrivateDir(Config("mobile-cli-sessions")));
    // A terminal conversation that ran under the source account.
    record_ = {{"id", kConversation},
               {"workspace", folder_},
               {"title", "接续对话"},
               {"pinned", false},
               {"metadata_set", false},
               {"revision", 3},
               {"updated_at", "2026-01-01T00:00:00Z"},
               {"turns", json::array()},
               {"cli_id", kSourceCli},
               {"resume", true},
               {"connection", "conn-source"},
               {"launcher", "claude"},
               {"account",
                {{"ID", kSource}, {"GuestID", kSource}, {"Subject", SubjectOf("a@example.com")}}},
               {"terminal", true},
               {"account_failure", "rate_limit"}};
    ASSERT_NO_FATAL_FAILURE(WriteConfig(RecordName(), record_));
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(CreateAccount(kHandoverPassword));
  }

  static std::string RecordName() {
    return std::string("mobile-cli-sessions/") + kConversation + ".json";
  }
  json StoredRecord() { return json::parse(ReadAll(Config(RecordName())), nullptr, false); }
  void Profile(const std::string& id, const std::string& email) {
    const std::string path = home_ + "/.fake-claude-account/profiles/" + id + ".json";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc)
        << json{{"logged_in", true}, {"email", email}, {"organization", "Org"}}.dump();
  }
  json SwitchBody() {
    return {{"action", "switch"},
            {"confirm", true},
            {"target", kTarget},
            {"request_id", kRequest},
            {"source_id", kSourceCli}};
  }
  std::string Route(const char* base = "/api/cli/sessions/") {
    return std::string(base) + kConversation + "/account";
  }
  // An action on the conversation's account. The hand-over only tries the
  // operation lock, so one that meets a network monitor tick holding it
  // answers busy; as a person would, this tries again (for up to 20 s).
  e2e::Reply Act(const json& body) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      e2e::Reply r = Post(Route(), body);
      if (r.status != 409 || r.body != "环境正在执行其他操作\n" ||
          std::chrono::steady_clock::now() > deadline)
        return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The hand-over as "inspect" shows it (null when the reply is no 200).
  json InspectedSwitch(const char* base = "/api/cli/sessions/") {
    e2e::Reply r = Post(Route(base), {{"action", "inspect"}});
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return json();
    return Parse(r)["session"].value("account_switch", json());
  }
  static json SwitchView(const char* phase, const char* error) {
    return {{"id", kRequest}, {"phase", phase}, {"target_label", "目标账号"}, {"error", error}};
  }

  std::string usr_local_;
  std::string home_;
  std::string folder_;
  json record_;
};

TEST_F(HandoverRouteTest, InspectPolicyAndRefusalsWithoutAnEnvironment) {
  // Unknown conversations, on both routes.
  for (const char* base : {"/api/cli/sessions/", "/api/mobile/cli/sessions/"}) {
    e2e::Reply r = Post(std::string(base) + "2b000000-0000-4000-8000-0000000000ff/account",
                        {{"action", "inspect"}});
    EXPECT_EQ(r.status, 404) << base;
    EXPECT_EQ(r.body, "404 page not found\n") << base;
  }

  for (const char* base : {"/api/cli/sessions/", "/api/mobile/cli/sessions/"}) {
    e2e::Reply r = Post(Route(base), {{"action", "inspect"}});
    ASSERT_EQ(r.status, 200) << base << r.body;
    json v = Parse(r);
    EXPECT_EQ(v["source_id"], kSourceCli);
    EXPECT_EQ(v["switch_policy"], "ask");
    EXPECT_EQ(v["candidates"], (json{{{"id", kTarget}, {"label", "目标账号"}}}));
    EXPECT_EQ(v["supported"], true);
    EXPECT_EQ(v["unopened"], false);
    EXPECT_EQ(v["session"]["id"], kConversation);
    EXPECT_EQ(v["session"]["account_label"], "源账号");
    EXPECT_EQ(v["session"]["account_id"], kSource);
  }

  struct Case {
    const char* name;
    json body;
    int status;
    std::string text;
  };
  json unconfirmed = SwitchBody();
  unconfirmed.erase("confirm");
  json bad_source = SwitchBody();
  bad_source["source_id"] = "not-a-uuid";
  const std::vector<Case> cases = {
      {"unconfirmed", unconfirmed, 400, "请确认本次账号接续并提供当前会话标识\n"},
      {"bad source id", bad_source, 400, "请确认本次账号接续并提供当前会话标识\n"},
      {"bad policy", {{"action", "policy"}, {"policy", "sometimes"}}, 400, "切换授权无效\n"},
      {"unknown action", {{"action", "move"}}, 400, "未知账号操作\n"},
      {"environment not ready", SwitchBody(), 409, "环境尚未就绪或正在重启\n"},
  };
  const std::string before = ReadAll(Config(RecordName()));
  for (const Case& c : cases) {
    e2e::Reply r = Act(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.text) << c.name;
  }
  EXPECT_EQ(Act({{"action", "inspect"}, {"unknown", 1}}).status, 400);
  EXPECT_EQ(ReadAll(Config(RecordName())), before);

  // The policy is the conversation's own from now on. The conversation
  // view that follows a change needs the guest, which is not running, so
  // the reply is 503 with the channel's text; the change is stored all the
  // same.
  e2e::Reply r = Act({{"action", "policy"}, {"policy", "allow"}});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.body, "电脑暂时无法连接运行环境，聊天记录已保留。\n");
  r = Act({{"action", "inspect"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r)["switch_policy"], "allow");
  json stored = StoredRecord();
  EXPECT_EQ(stored["switch_policy"], "allow");
  EXPECT_EQ(stored["revision"], 4);
  EXPECT_EQ(stored["title"], "接续对话");
  struct stat st {};
  ASSERT_EQ(::stat(Config(RecordName()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(HandoverRouteTest, ASwitchChecksTheLoginsInTheGuestAndKeepsItsPhase) {
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  // The target's login is another identity: nothing is stored.
  Profile(kSource, "a@example.com");
  Profile(kTarget, "someone-else@example.com");
  const std::string before = ReadAll(Config(RecordName()));
  e2e::Reply r = Act(SwitchBody());
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.body, "无法确认目标账号登录，请先检查账号状态\n");
  // The source's login changed.
  Profile(kTarget, "b@example.com");
  Profile(kSource, "c@example.com");
  r = Act(SwitchBody());
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.body, "原账号身份已改变，请先检查原会话登录\n");
  EXPECT_EQ(ReadAll(Config(RecordName())), before);

  // Both logins as the registry knows them: the hand-over begins, and stops
  // where the guest has not told the source's history folder yet.
  Profile(kSource, "a@example.com");
  r = Act(SwitchBody());
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.body, "原会话历史位置未就绪，请刷新会话列表后重试\n");
  json stored = StoredRecord();
  ASSERT_TRUE(stored.contains("switch")) << stored.dump();
  EXPECT_EQ(stored["switch"]["id"], kRequest);
  EXPECT_EQ(stored["switch"]["phase"], "preparing");
  EXPECT_EQ(stored["switch"]["target"],
            (json{{"ID", kTarget}, {"GuestID", kTarget}, {"Subject", SubjectOf("b@example.com")}}));
  EXPECT_EQ(stored["switch"]["target_label"], "目标账号");
  EXPECT_EQ(stored["switch"]["error"], "原会话历史位置未就绪，请刷新会话列表后重试");
  EXPECT_EQ(stored["cli_id"], kSourceCli);  // not rebound yet

  // The page sees it; while it is unfinished the policy stays, another
  // hand-over waits and the conversation opens in no new terminal.
  EXPECT_EQ(InspectedSwitch("/api/mobile/cli/sessions/"),
            SwitchView("preparing", "原会话历史位置未就绪，请刷新会话列表后重试"));
  r = Act({{"action", "policy"}, {"policy", "wait"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "账号交接中，请等待完成后修改授权\n");
  json another = SwitchBody();
  another["request_id"] = "2b000000-0000-4000-8000-0000000000a2";
  r = Act(another);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "已有账号交接待恢复，请重试原操作\n");
  r = Post(std::string("/api/cli/sessions/") + kConversation + "/open", json::object());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "账号交接尚未完成，请先重试或取消交接\n");
  EXPECT_EQ(Parse(Get("/api/terminals")), json::array());
}

// The whole hand-over in the stand-in guest: a cancel that the guest
// agrees to, then a switch that freezes the idle source session there,
// copies its history, rebinds the conversation and starts the target's
// Claude terminal; once that terminal is gone the conversation view sends
// the hand-over back to "prepared".
TEST_F(HandoverRouteTest, AHandOverFreezesTheSourceInTheGuestAndStartsTheTargetsTerminal) {
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  Profile(kSource, "a@example.com");
  Profile(kTarget, "b@example.com");
  // The hand-over that stopped for want of the history's folder is
  // cancelled; the guest has nothing frozen for it.
  e2e::Reply r = Act(SwitchBody());
  ASSERT_EQ(r.status, 409) << r.body;
  r = Act({{"action", "cancel"}, {"request_id", kRequest}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_FALSE(StoredRecord().contains("switch")) << StoredRecord().dump();

  // The source's history in the guest, and the record knows its folder.
  e2e::GuestOutcome home = InGuest("printf %s \"$HOME\"");
  ASSERT_EQ(home.code, 0) << home.err;
  std::string slug = folder_;
  for (char& c : slug)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  const std::string history = ".claude/projects/" + slug + "/" + kSourceCli + ".jsonl";
  const std::string text =
      "{\"type\":\"user\",\"message\":{\"content\":\"继续\"}}\n"
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"好\"}]}}\n";
  e2e::GuestOutcome made =
      InGuest("mkdir -p \"$(dirname ~/" + history + ")\" && cat > ~/" + history, text);
  ASSERT_EQ(made.code, 0) << made.err;
  json record = StoredRecord();
  record["guest_config"] = home.out + "/.claude";
  record["guest_workspace"] = folder_;
  ASSERT_NO_FATAL_FAILURE(WriteConfig(RecordName(), record));

  r = Act(SwitchBody());
  ASSERT_EQ(r.status, 200) << r.body;
  json v = Parse(r);
  json stored = StoredRecord();
  ASSERT_TRUE(stored.contains("switch")) << stored.dump();
  const std::string target_cli = stored["switch"]["target_cli_id"];
  EXPECT_EQ(stored["switch"]["phase"], "starting") << stored.dump();
  EXPECT_FALSE(stored["switch"].contains("error")) << stored.dump();
  EXPECT_EQ(v["source_id"], target_cli);
  EXPECT_EQ(v["session"]["account_switch"]["phase"], "starting");
  EXPECT_EQ(stored["cli_id"], target_cli);
  EXPECT_EQ(stored["account"]["ID"], kTarget);
  EXPECT_EQ(stored["account_label"], "目标账号");
  EXPECT_EQ(stored["launcher"], "claude");
  EXPECT_EQ(stored["executions"],
            (json{{{"cli_id", kSourceCli},
                   {"account", record["account"]},
                   {"config", home.out + "/.claude"}}}));
  // The frozen copy in the guest holds the history, byte for byte.
  const std::string copy = stored["resume_transcript"];
  EXPECT_EQ(copy, home.out + "/.local/share/workbench/cli-channel/state/.switch/" + kRequest + "/" +
                      kSourceCli + ".jsonl");
  e2e::GuestOutcome frozen = InGuest("cat " + copy);
  EXPECT_EQ(frozen.out, text);
  // The target's terminal carries the conversation on the hand-over's
  // connection, with the target account.
  json list = Parse(Get("/api/terminals"));
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["cli_session_id"], kConversation);
  EXPECT_EQ(list[0]["claude_account_id"], kTarget);
  EXPECT_EQ(stored["terminal_id"], list[0]["id"]);
  EXPECT_EQ(stored["connection"], kRequest);
  // A repeat changes nothing; a cancel is too late.
  r = Act({{"action", "cancel"}, {"request_id", kRequest}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "目标账号已接管历史，请在当前会话继续\n");

  // The terminal goes without the target session having come up: the
  // next look sends the hand-over back to "prepared" for a retry.
  ASSERT_EQ(Delete("/api/terminals/" + list[0]["id"].get<std::string>()).status, 200);
  EXPECT_EQ(InspectedSwitch(), SwitchView("prepared", "目标账号未建立会话，请重试交接"));
}

// A Claude terminal opened in a project folder starts a conversation: its
// record is bound to the terminal and its account, and takes the switch
// policy of the request's automatic hand-over choice, else the accounts'
// scheduling policy, which the hand-over route then shows.
TEST_F(HandoverRouteTest, AClaudeTerminalInAProjectStartsAConversationWithItsSwitchPolicy) {
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  Profile(kTarget, "b@example.com");
  struct Case {
    const char* name;
    json body;
    const char* policy;
  } cases[] = {
      {"an automatic hand-over",
       {{"kind", "claude"}, {"workspace", folder_}, {"claude_account_id", kTarget},
        {"auto_handoff", true}},
       "allow"},
      {"no automatic hand-over",
       {{"kind", "claude"}, {"workspace", folder_}, {"claude_account_id", kTarget},
        {"auto_handoff", false}},
       "wait"},
      {"no choice", {{"kind", "claude"}, {"workspace", folder_}, {"claude_account_id", kTarget}},
       "ask"},
  };
  std::vector<std::string> seen;
  for (const Case& c : cases) {
    e2e::Reply r = Post("/api/terminals", c.body);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    json summary = Parse(r);
    const std::string id = summary.value("cli_session_id", "");
    ASSERT_EQ(id.size(), 36u) << c.name << ": " << r.body;
    EXPECT_NE(id, kConversation);
    EXPECT_EQ(summary["claude_account_id"], kTarget) << c.name;
    EXPECT_EQ(std::find(seen.begin(), seen.end(), id), seen.end()) << c.name;
    seen.push_back(id);
    const std::string path = Config("mobile-cli-sessions/" + id + ".json");
    json stored = json::parse(ReadAll(path), nullptr, false);
    EXPECT_EQ(stored["switch_policy"], c.policy) << c.name << ": " << stored.dump();
    EXPECT_EQ(stored["workspace"], folder_) << c.name;
    EXPECT_EQ(stored["terminal_id"], summary["id"]) << c.name;
    EXPECT_EQ(stored["launcher"], "claude") << c.name;
    EXPECT_EQ(stored["account"], (json{{"ID", kTarget},
                                       {"GuestID", kTarget},
                                       {"Subject", SubjectOf("b@example.com")}}))
        << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    // The hand-over route knows the conversation and its own policy.
    r = Post("/api/cli/sessions/" + id + "/account", {{"action", "inspect"}});
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(Parse(r)["switch_policy"], c.policy) << c.name;
  }
  // The terminal list names each terminal's conversation.
  json list = Parse(Get("/api/terminals"));
  ASSERT_EQ(list.size(), 3u) << list.dump();
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["cli_session_id"], seen[i]);
  // A Claude terminal outside any project folder starts none.
  e2e::Reply r = Post("/api/terminals", {{"kind", "claude"}, {"claude_account_id", kTarget}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r)["cli_session_id"], "");
}

}  // namespace
}  // namespace tolv
