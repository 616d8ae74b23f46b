// Conversation metadata, archive, restore and purge, the terminal list's
// conversation keys, the record checks and the guest channel call, over a
// scripted service.
#include "internal/agents/conversations/area.h"
#include "internal/agents/conversations/channel.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/agents/conversations/test_util.h"
#include "internal/foundation/web/http.h"

namespace tolv::agents::conversations {
namespace {

using namespace std::chrono_literals;
using ChannelCall = testing::ConversationTest::ChannelCall;
using testing::ConversationTest;
using testing::ModeOf;
using platform::testing::ReadFile;

// Well-formed record id shared by the tests, and the name under which their record file is stored.
// Tests that need another valid id change its first digit, as in 1b6f…, 2b6f… and 3b6f….
constexpr const char* kID = "0b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b";

// Calls the Area's handlers directly, with no server or router in between. Tests check a change
// twice, in the answer and in the record file read back with FileJSON, because the two differ on
// purpose in places such as the title after a rename.
class MetadataTest : public ConversationTest {
 protected:
  using Route = void (Area::*)(web::ResponseWriter&, web::Request&);

  // Takes the handler as a member pointer, so one helper drives any route that has this signature.
  // The handler is already chosen, so the /x at the end of the path selects nothing.
  web::ResponseRecorder Call(Route route, const std::string& id, const std::string& body) {
    return testing::PostToRoute(
        [&](web::ResponseWriter& w, web::Request& r) { (area().*route)(w, r); },
        "/api/cli/sessions/" + id + "/x", id, body);
  }
  // Builds the read request by hand. No router runs here to take the id out of the path, so
  // SetPathValue has to supply it.
  web::ResponseRecorder View(const std::string& id) {
    web::Request r;
    r.target = r.path = "/api/cli/sessions/" + id;
    r.SetPathValue("id", id);
    r.ctx = base::Context::Background();
    web::ResponseRecorder w;
    area().SessionView(w, r);
    return w;
  }
  // A body that does not parse becomes a null value instead of an empty result being dereferenced.
  // Refusals answer in plain text, so they end up here as null.
  json::Value Body(const web::ResponseRecorder& w) {
    auto v = json::Parse(w.body());
    return v ? *v : json::Value();
  }
};

// ---- Rename and pin -------------------------------------------------------------------

TEST_F(MetadataTest, RenameTrimsStoresAndRaisesTheRevision) {
  Record r = NewRecord(kID, folders_[0]);
  r.revision = 4;
  Put(r);
  // The spaces around the name must be gone from both the answer and the file, and one accepted
  // change raises the revision by one, from 4 to 5.
  auto w = Call(&Area::SessionMetadata, kID, R"({"title":"  新的名字  "})");
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = Body(w);
  EXPECT_EQ(v["title"], "新的名字");
  EXPECT_EQ(v["custom_title"], "新的名字");
  EXPECT_EQ(v["metadata_set"], true);
  EXPECT_EQ(v["revision"], 5);
  json::Value file = FileJSON(kID);
  EXPECT_EQ(file["custom_title"], "新的名字");
  // The rename leaves the record's own title alone and stores the new name beside it as
  // custom_title. The answer puts the custom name in title, so a client reading title sees 新的名字
  // while the file still holds 对话.
  EXPECT_EQ(file["title"], "对话");
  EXPECT_EQ(file["revision"], 5);
  EXPECT_EQ(ModeOf(RecordPath(kID)), 0600);

  // Pinning alone keeps the title.
  w = Call(&Area::SessionMetadata, kID, R"({"pinned":true})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w)["title"], "新的名字");
  EXPECT_EQ(FileJSON(kID)["pinned"], true);
}

TEST_F(MetadataTest, TitleLengthAndEmptyBodies) {
  Put(NewRecord(kID, folders_[0]));
  // Each 汉 takes three bytes in UTF-8, so this is 100 characters but 300 bytes. The first case
  // passes only if the limit counts characters, and the second adds one more to reach 101 and is
  // refused.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "汉";
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {R"({"title":")" + hundred + R"("})", 200, ""},
      {R"({"title":")" + hundred + R"(汉"})", 400, "会话名称需要 1 至 100 个字符\n"},
      {R"({"title":"   "})", 400, "会话名称需要 1 至 100 个字符\n"},
      {R"({})", 400, "请选择要修改的会话信息\n"},
  };
  for (const Case& c : cases) {
    // Read again for each case because the first one succeeds and rewrites the file. Comparing the
    // whole text also shows that a refusal did not raise the revision.
    const std::string before = ReadFile(RecordPath(kID));
    auto w = Call(&Area::SessionMetadata, kID, c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(w.body(), c.text);
      EXPECT_EQ(ReadFile(RecordPath(kID)), before) << "a refused change wrote the record";
    }
  }
}

TEST_F(MetadataTest, RenameWhileAnOperationRunsIsBusyWhateverTheBody) {
  Put(NewRecord(kID, folders_[0]));
  // Held by this same thread while the handlers run, so a handler that waited for op_ instead of
  // refusing would hang the test.
  std::lock_guard hold(op_);
  // The first two bodies would be refused on their own account, also with 400. The text is what
  // shows that the busy check comes before the body is judged.
  for (const char* body : {R"({})", R"({"title":"   "})", R"({"title":"ok"})"}) {
    auto w = Call(&Area::SessionMetadata, kID, body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "环境正在执行其他操作\n") << body;
  }
}

TEST_F(MetadataTest, LockedAccountRefusesChanges) {
  Put(NewRecord(kID, folders_[0]));
  LockAccount();
  for (Route route : {&Area::SessionMetadata, &Area::ArchiveSession}) {
    // The metadata route gets a body that would otherwise be a valid change, so the refusal can
    // only come from the lock.
    auto w = Call(route, kID, route == &Area::SessionMetadata ? R"({"pinned":true})" : "{}");
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "Tolv 已锁定，请重新解锁后操作\n");
  }
  // The revision is still 0, so neither route wrote the record.
  EXPECT_EQ(FileJSON(kID)["revision"], 0);
}

TEST_F(MetadataTest, TheListFiltersByProjectAndArchiveAndSortsPinnedFirst) {
  // Times are set by hand so that the expected order does not depend on when the records were
  // written.
  auto put = [&](const char* id, const std::string& ws, bool pinned, bool archived,
                 const char* at) {
    Record r = NewRecord(id, ws);
    r.pinned = pinned;
    r.archived = archived;
    r.updated_at = at;
    Put(r);
  };
  put("a0000000-0000-4000-8000-000000000000", folders_[0], true, false, "2026-01-01T00:00:00Z");
  put("b0000000-0000-4000-8000-000000000000", folders_[1], false, false, "2026-03-01T00:00:00Z");
  put("c0000000-0000-4000-8000-000000000000", folders_[0], false, true, "2026-03-01T00:00:00Z");
  put("d0000000-0000-4000-8000-000000000000", "/elsewhere", false, false, "2026-04-01T00:00:00Z");
  // Returns the ids in the order the list gives them, so the comparisons below check sorting as
  // well as filtering.
  auto ids = [&](const std::string& query) {
    web::Request r;
    r.target = r.path = "/api/mobile/cli/sessions";
    r.raw_query = query;
    r.ctx = base::Context::Background();
    web::ResponseRecorder w;
    area().Sessions(w, r);
    std::vector<std::string> out;
    const json::Value body = Body(w);
    for (const json::Value& s : body["sessions"]) out.push_back(s["id"]);
    return out;
  };
  // The pinned record comes first although its January date is older than the March one, so the
  // pin outranks the date. The newest record, from April, is absent because /elsewhere is not a
  // project folder, and the archived one is absent because the query did not ask for it.
  EXPECT_EQ(ids(""), (std::vector<std::string>{"a0000000-0000-4000-8000-000000000000",
                                               "b0000000-0000-4000-8000-000000000000"}));
  // Asking for archived records replaces the list rather than adding to it: the two active ones
  // disappear. Both 1 and true count, and the parameter may stand after others.
  EXPECT_EQ(ids("archived=1"), std::vector<std::string>{"c0000000-0000-4000-8000-000000000000"});
  EXPECT_EQ(ids("x=1&archived=true"),
            std::vector<std::string>{"c0000000-0000-4000-8000-000000000000"});
  // The parameter name has to match as a whole. A search for the text archived=1 anywhere in the
  // query would wrongly give the single archived record instead of the two active ones.
  EXPECT_EQ(ids("xarchived=1").size(), 2u);
}

// ---- The record check ---------------------------------------------------------------------

TEST_F(MetadataTest, RecordCheckAnswersNotFoundForbiddenAndUnreadable) {
  // This record exists and can be read, but its workspace is not a project folder. That gives 403,
  // distinct from the 404 for a record that is not there.
  Record outside = NewRecord(kID, "/elsewhere");
  Put(outside);
  EXPECT_EQ(View(kID).status(), 403);
  EXPECT_EQ(View(kID).body(), "项目未授权或已不可用\n");

  // A valid id without a file and a string that is no id at all get the same answer.
  EXPECT_EQ(View("1b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b").status(), 404);
  EXPECT_EQ(View("not-an-id").status(), 404);

  // The tombstone replaces the record at the same path. Its workspace is a permitted folder, so
  // the 404 below comes from the tombstone itself and not from the project check.
  Tombstone t;
  t.id = kID;
  t.workspace = folders_[0];
  t.cli_id = outside.cli_id;
  // WritePrivate returns an error value, so false here means the write succeeded.
  ASSERT_FALSE(records::WritePrivate(RecordPath(kID), t));
  EXPECT_EQ(View(kID).status(), 404);
  EXPECT_EQ(View(kID).body(), "404 page not found\n");

  // A record whose id does not match its name is unreadable.
  Record wrong = NewRecord("2b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b", folders_[0]);
  // Writing to an explicit path lets the file name and the id inside it disagree. The file is
  // present, so the answer is 500 rather than 404.
  ASSERT_FALSE(records::WritePrivate(RecordPath(kID), wrong));
  EXPECT_EQ(View(kID).status(), 500);
  EXPECT_EQ(View(kID).body(), "无法读取主机上的 CLI 会话记录\n");
}

TEST_F(MetadataTest, ReadingRepairsOldArchivesAndInterruptedTurns) {
  Record r = NewRecord(kID, folders_[0]);
  // Here deleted stands without the purged mark that a tombstone carries. Such a record is read as
  // an archived conversation, not as a purged one.
  r.deleted = true;
  // Nothing in this Area is running the turn, so a stored status of running can only be left over
  // from before and is turned into interrupted.
  r.turns.push_back({.id = "t1", .prompt = "p", .status = "running"});
  Put(r);
  auto w = View(kID);
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = Body(w);
  EXPECT_EQ(v["archived"], true);
  EXPECT_EQ(v["turns"][0]["status"], "interrupted");
  EXPECT_EQ(v["turns"][0]["error"], "主机服务重新启动。请检查本轮结果后再发送消息。");
  // The read writes its repair back: the old deleted key is gone from the file and archived stands
  // in its place, so the next read finds a record already in order.
  json::Value file = FileJSON(kID);
  EXPECT_FALSE(file.contains("deleted"));
  EXPECT_EQ(file["archived"], true);
  EXPECT_EQ(file["turns"][0]["status"], "interrupted");
  EXPECT_FALSE(file["generation"].get<std::string>().empty());
}

TEST_F(MetadataTest, TerminalRouteNeedsAConversationTerminal) {
  Put(NewRecord(kID, folders_[0]));
  // t1 is a terminal without a conversation and t2 carries one. Together with an unknown id they
  // give the route's three outcomes: 404, 409 and 200.
  terminals_ = {json::Value{{"id", "t1"}, {"title", "Claude"}, {"cli_session_id", ""}},
                json::Value{{"id", "t2"}, {"title", "Claude"}, {"cli_session_id", kID}}};
  EXPECT_EQ(Call(&Area::TerminalSessionMetadata, "none", R"({"pinned":true})").status(), 404);
  auto w = Call(&Area::TerminalSessionMetadata, "t1", R"({"pinned":true})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "此终端没有共享 Claude Code 会话\n");
  // No account check on the terminal route.
  LockAccount();
  w = Call(&Area::TerminalSessionMetadata, "t2", R"({"title":"终端名"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  // The route was given the terminal's id, but the change lands in the record that the terminal's
  // cli_session_id names.
  EXPECT_EQ(FileJSON(kID)["custom_title"], "终端名");
}

TEST_F(MetadataTest, TerminalListMergesTheConversationKeys) {
  Record r = NewRecord(kID, folders_[0]);
  r.custom_title = "我的会话";
  r.pinned = true;
  r.metadata_set = true;
  Put(r);
  const std::string unreadable = "3b6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b";
  // A directory at the record's path exists but cannot be read as a file, which makes the record
  // unreadable without depending on file permissions.
  ASSERT_TRUE(std::filesystem::create_directories(RecordPath(unreadable)));
  terminals_ = {json::Value{{"id", "t1"}, {"title", "Claude"}, {"cli_session_id", kID}},
                json::Value{{"id", "t2"}, {"title", "Claude"}, {"cli_session_id", unreadable}},
                json::Value{{"id", "t3"}, {"title", "终端"}, {"cli_session_id", ""}}};
  std::vector<json::Value> list = area().TerminalSummaries();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["title"], "我的会话");
  EXPECT_EQ(list[0]["custom_title"], "我的会话");
  EXPECT_EQ(list[0]["pinned"], true);
  EXPECT_EQ(list[0]["metadata_set"], true);
  // One unreadable record must not fail the whole list. Its terminal keeps its own title and gets
  // no conversation keys.
  EXPECT_EQ(list[1]["title"], "Claude");
  EXPECT_FALSE(list[1].contains("custom_title"));
  // A terminal with no conversation passes through unchanged, with no keys added.
  EXPECT_EQ(list[2], terminals_[2]);
}

TEST_F(MetadataTest, OpeningInATerminalBindsTheRecordOnce) {
  Put(NewRecord(kID, folders_[0]));
  auto w = Call(&Area::OpenTerminal, kID, "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"terminal_id\":\"term-1\"}\n");
  ASSERT_EQ(opened_args_.size(), 1u);
  json::Value file = FileJSON(kID);
  // Claude Code loads the terminal's own channel, then the session.
  const std::string connection = file["connection"].get<std::string>();
  // 36 characters is the length of a UUID in text form. The value is made during the opening, so
  // the test takes it from the file and builds the expected arguments from it.
  ASSERT_EQ(connection.size(), 36u);
  std::vector<std::string> args = TerminalChannelArgs(
      connection, R"({"cli_id":"11111111-2222-4333-8444-555555555555","resume":false,)"
                  R"("codex":false,"account_resume":false})");
  // The first launch has nothing to resume, so it passes resume as false and gives the session its
  // id with --session-id. The later launch uses --resume with that id.
  args.insert(args.end(), {"--session-id", "11111111-2222-4333-8444-555555555555"});
  EXPECT_EQ(opened_args_[0], args);
  EXPECT_EQ(file["guest_workspace"], folders_[0]);
  // The programs were checked (and installed when missing) before.
  ASSERT_FALSE(channel_calls_.empty());
  EXPECT_EQ(channel_calls_.back().action, "view");
  EXPECT_EQ(channel_calls_.back().request["connection"], connection);
  // The terminal table names the connection's state to the notification watch.
  EXPECT_EQ(area().ConnectionOf(kID), connection);
  EXPECT_EQ(area().ConnectionOf("00000000-0000-4000-8000-00000000000f"), "");
  EXPECT_EQ(file["terminal"], true);
  EXPECT_EQ(file["terminal_id"], "term-1");
  // Set by the opening even though this launch itself ran with resume false; it is what makes the
  // next launch resume.
  EXPECT_EQ(file["resume"], true);
  // A watcher writes the record once the terminal has ended. Reading the file before this wait
  // could still find terminal_running.
  area().WaitTurns();
  // The terminal (already ended here) no longer runs the conversation.
  EXPECT_FALSE(FileJSON(kID).contains("terminal_running"));
  // The terminal id outlives the run, so the next opening can look for that terminal among the
  // listed ones and return to it.
  EXPECT_EQ(FileJSON(kID)["terminal_id"], "term-1");
  EXPECT_EQ(startups_finished_.load(), 1);
  EXPECT_EQ(activities_.load(), 0);
  // The terminal that carries it answers again.
  w = Call(&Area::OpenTerminal, kID, "{}");
  EXPECT_EQ(w.body(), "{\"terminal_id\":\"term-1\"}\n");
  EXPECT_EQ(opened_args_.size(), 1u);
  // Once that terminal is gone, a new one resumes the session.
  terminals_.clear();
  w = Call(&Area::OpenTerminal, kID, "{}");
  EXPECT_EQ(w.body(), "{\"terminal_id\":\"term-2\"}\n");
  // The arguments end with the flag followed by the session id, so the flag is the last but one.
  EXPECT_EQ(opened_args_.back()[opened_args_.back().size() - 2], "--resume");
  // A new launch gets a new connection id, so the earlier one no longer matches the record.
  EXPECT_NE(FileJSON(kID)["connection"], connection);
  // The terminal list names it by the conversation.
  ASSERT_TRUE(
      area().UpdateSessionMetadata(kID, std::string("终端里的会话"), std::nullopt, nullptr));
  // Index 0 is term-2, because the list was cleared before it opened.
  EXPECT_EQ(area().TerminalSummaries()[0]["title"], "终端里的会话");
}

TEST_F(MetadataTest, OpeningRefusals) {
  Record r = NewRecord(kID, folders_[0]);
  r.archived = true;
  Put(r);
  auto w = Call(&Area::OpenTerminal, kID, "{}");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "此会话已归档或删除，请先从已归档会话恢复\n");
  r.archived = false;
  Put(r);
  // Makes the scripted terminal opener fail with this text, which the route passes on unchanged.
  open_error_ = "环境尚未就绪";
  w = Call(&Area::OpenTerminal, kID, "{}");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "环境尚未就绪\n");
  // A failed opening must not leave a terminal id behind, or the record would point at a terminal
  // that was not started.
  EXPECT_FALSE(FileJSON(kID).contains("terminal_id"));
}

TEST_F(MetadataTest, ANewTerminalConversationTakesItsPolicyAndTheTerminalsAccount) {
  // The account the scripted opener reports having used. The record has to take it from there,
  // since the cases below ask for no account by name.
  open_account_ = {"acct-1", "guest-1", "subject-1"};
  default_policy_ = "ask";
  // An explicit choice overrides the default: true stores allow and false stores wait. Only an
  // unset choice takes default_policy_, here ask.
  struct Case {
    const char* name;
    std::optional<bool> auto_handoff;
    const char* policy;
  } cases[] = {
      {"the accounts' scheduling policy", std::nullopt, "ask"},
      {"an automatic hand-over", true, "allow"},
      {"no automatic hand-over", false, "wait"},
  };
  for (const Case& c : cases) {
    auto opened = area().OpenNewTerminalConversation(base::Context::Background(), folders_[1],
                                                     "", c.auto_handoff);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
    // The call returns the terminal's id, so the conversation's id has to be looked up through the
    // terminal that carries it.
    std::string id;
    for (const json::Value& t : terminals_)
      if (t["id"] == *opened) id = t["cli_session_id"].get<std::string>();
    ASSERT_TRUE(IsRecordID(id)) << c.name;
    json::Value file = FileJSON(id);
    EXPECT_EQ(file["switch_policy"], c.policy) << c.name;
    EXPECT_EQ(file["workspace"], folders_[1]) << c.name;
    EXPECT_EQ(file["terminal_id"], *opened) << c.name;
    EXPECT_EQ(file["launcher"], "claude") << c.name;
    EXPECT_EQ(file["account"], (json::Value{{"ID", "acct-1"}, {"GuestID", "guest-1"},
                                           {"Subject", "subject-1"}}))
        << c.name;
    EXPECT_EQ(ModeOf(RecordPath(id)), 0600u) << c.name;
  }
  // The account named by the request is the one the terminal is asked for.
  default_policy_ = "";
  ASSERT_TRUE(area().OpenNewTerminalConversation(base::Context::Background(), folders_[0],
                                                 "acct-2", std::nullopt));
  EXPECT_EQ(opened_accounts_.back(), "acct-2");
  auto listed = area().store().Summaries(folders_, false);
  ASSERT_TRUE(listed);
  // Three conversations from the cases in folders_[1] and one in folders_[0] make four. The folder
  // therefore singles out the last one in the loop that follows.
  EXPECT_EQ(listed->size(), 4u);
  for (const Summary& s : *listed)
    if (s.workspace == folders_[0]) EXPECT_FALSE(FileJSON(s.id).contains("switch_policy"));
  // Watchers of the ended terminals may still be writing records, so the test waits for them
  // before the fixture goes away.
  area().WaitTurns();
}

TEST_F(MetadataTest, ANewTerminalConversationThatDoesNotOpenLeavesNoRecord) {
  open_error_ = "所选 Claude 账号需要重新登录";
  auto opened = area().OpenNewTerminalConversation(base::Context::Background(), folders_[0],
                                                   "acct-1", true);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "所选 Claude 账号需要重新登录");
  // Outside the projects, or locked: refused before any record.
  opened = area().OpenNewTerminalConversation(base::Context::Background(), root_.path(), "",
                                              std::nullopt);
  EXPECT_EQ(opened.error().message(), "项目未授权或已不可用");
  // Cleared so that the next refusal cannot come from the opener and has to come from the lock.
  open_error_.clear();
  LockAccount();
  opened = area().OpenNewTerminalConversation(base::Context::Background(), folders_[0], "",
                                              std::nullopt);
  EXPECT_EQ(opened.error().message(), kLocked);
  // Callers can recognise the locked state by the error's identity, not just by its text.
  EXPECT_TRUE(base::Is(opened.error(), ErrLocked()));
  EXPECT_TRUE(opened_args_.empty());
  // The directory may be empty or may not have been created, and both are fine. The error code
  // keeps is_empty from throwing when the directory is missing, and the second condition then
  // covers that case.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(config_.path() + "/mobile-cli-sessions", ec) ||
              !std::filesystem::exists(config_.path() + "/mobile-cli-sessions"));
  auto listed = area().store().Summaries(folders_, false);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(MetadataTest, ContinuingLeavesThePauseThroughTheLiveTerminalsChannel) {
  Record r = NewRecord(kID, folders_[0]);
  // The pause is kept in two places, the record and the live terminal's entry, and both have to
  // change together.
  r.paused = true;
  r.terminal = true;
  r.terminal_id = "term-9";
  r.connection = "conn-1";
  Put(r);
  terminals_.push_back(json::Value{
      {"id", "term-9"}, {"title", "Claude"}, {"cli_session_id", kID}, {"paused", true}});

  // The guest's refusal is the answer, and the record stays paused.
  channel_reply_ = [](const base::Context&, const ChannelCall&) {
    // The channel call itself succeeds with status 0; the refusal is in the JSON. So the guest's
    // own text is answered, not a general channel failure.
    return ChannelAttempt{0, R"({"error":"会话连接已变化，请重新打开终端"})", {}, false};
  };
  auto w = Call(&Area::ContinueTerminal, kID, "{}");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "会话连接已变化，请重新打开终端\n");
  // The pause may be cleared only after the guest has agreed. Clearing it first would leave the
  // record saying running while the guest refused.
  EXPECT_EQ(FileJSON(kID)["paused"], true);
  EXPECT_EQ(terminals_[0]["paused"], true);

  // Without a scripted reply the fixture's default answers, and the same request now succeeds.
  channel_reply_ = nullptr;
  w = Call(&Area::ContinueTerminal, kID, "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"terminal_id\":\"term-9\"}\n");
  // The terminal that runs it takes typed text again.
  EXPECT_EQ(terminals_[0]["paused"], false);
  ASSERT_FALSE(channel_calls_.empty());
  const ChannelCall& call = channel_calls_.back();
  EXPECT_EQ(call.action, "rpc");
  // The request names both the session and the connection stored in the record, which lets the
  // guest refuse a request meant for a connection that has since changed.
  EXPECT_EQ(call.request, (json::Value{{"action", "continue"},
                                       {"cli_id", "11111111-2222-4333-8444-555555555555"},
                                       {"connection", "conn-1"}}));
  // The record drops the key altogether, while the terminal's entry keeps it with the value false.
  EXPECT_FALSE(FileJSON(kID).contains("paused"));
  // Continuing in a live terminal must not launch a second one for the same conversation.
  EXPECT_TRUE(opened_args_.empty());

  // While a job holds op nothing changes.
  {
    // The inner block releases op_ again before the later steps, which need it.
    std::lock_guard busy(op_);
    w = Call(&Area::ContinueTerminal, kID, "{}");
  }
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "环境正在执行其他操作\n");

  // Without a live terminal the pause is cleared and a terminal opens; the
  // guest is asked nothing but whether its programs are there.
  terminals_.clear();
  // A fresh record replaces the earlier one, so no terminal id or connection from term-9 is left
  // to lead back to the old path.
  r = NewRecord(kID, folders_[0]);
  r.paused = true;
  Put(r);
  channel_calls_.clear();
  w = Call(&Area::ContinueTerminal, kID, "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"terminal_id\":\"term-1\"}\n");
  // Exactly one call, so no rpc continue was sent; there is no running terminal to receive it.
  ASSERT_EQ(channel_calls_.size(), 1u);
  EXPECT_EQ(channel_calls_[0].action, "view");
  EXPECT_FALSE(FileJSON(kID).contains("paused"));
  area().WaitTurns();  // the ended terminal's watcher has written the record

  // r is still the copy made above, and storing it overwrites what the route wrote. That is why
  // the test waits first: a watcher finishing later could write over the archived mark.
  r.archived = true;
  Put(r);
  w = Call(&Area::ContinueTerminal, kID, "{}");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "此会话已归档或删除，请先从已归档会话恢复\n");
  // Well-formed id with no record behind it.
  w = Call(&Area::ContinueTerminal, "00000000-0000-4000-8000-00000000000f", "{}");
  EXPECT_EQ(w.status(), 404);
}

TEST_F(MetadataTest, EveryAuthorisationIsCheckedUnderTheAccountsLock) {
  Record r = NewRecord(kID, folders_[0]);
  Put(r);
  // The order matters: a purge needs an archived record, and afterwards kID is a tombstone. The
  // remaining calls therefore work on a new conversation.
  EXPECT_EQ(Call(&Area::SessionMetadata, kID, R"({"title":"新名字"})").status(), 200);
  EXPECT_EQ(Call(&Area::ArchiveSession, kID, "{}").status(), 200);
  EXPECT_EQ(Call(&Area::PurgeSessionRoute, kID, R"({"confirm":true})").status(), 200);
  auto session = area().NewMobileSession(base::Context::Background(), folders_[1]);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(Call(&Area::ContinueTerminal, session->id, "{}").status(), 200);
  EXPECT_FALSE(area().AnswerApproval(base::Context::Background(), session->id,
                                     "00000000-0000-4000-8000-000000000001",
                                     "00000000-0000-4000-8000-000000000002", true));
  area().WaitTurns();
  // The fixture notes at each authorisation check whether the accounts' lock was held. The list is
  // read under mu_, after the background work has ended.
  std::lock_guard lock(mu_);
  // Guards the loop below, which would pass without checking anything if the list were empty. Six
  // is one check for each of the six operations called above.
  ASSERT_GE(authorized_held_.size(), 6u);
  for (size_t i = 0; i < authorized_held_.size(); ++i)
    EXPECT_TRUE(authorized_held_[i]) << "check " << i;
  // And nothing keeps it afterwards.
  EXPECT_TRUE(account_mu_.try_lock());
  // A successful try_lock takes the mutex, so it has to be given back.
  account_mu_.unlock();
}

// ---- Archive and restore ------------------------------------------------------------------

TEST_F(MetadataTest, DeleteArchivesAndRestoreBringsBack) {
  Record r = NewRecord(kID, folders_[0]);
  // Archiving also ends a pause, so a restored conversation does not come back paused. The
  // finished turn is there to show that both steps keep the history.
  r.paused = true;
  r.turns.push_back({.id = "t1", .prompt = "p", .text = "answer", .status = "completed"});
  Put(r);
  auto w = Call(&Area::ArchiveSession, kID, "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");
  json::Value file = FileJSON(kID);
  EXPECT_EQ(file["archived"], true);
  EXPECT_FALSE(file.contains("paused"));
  EXPECT_EQ(file["turns"][0]["text"], "answer");
  // The second argument selects the archived list. The same call with false further down gives the
  // active one, where the conversation must reappear.
  auto list = area().store().Summaries(folders_, true);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);

  w = Call(&Area::RestoreSession, kID, "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  file = FileJSON(kID);
  EXPECT_FALSE(file.contains("archived"));
  EXPECT_EQ(file["turns"][0]["text"], "answer");
  list = area().store().Summaries(folders_, false);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(MetadataTest, ArchiveRemovesTheTerminalThatCarriesTheConversation) {
  Record r = NewRecord(kID, folders_[0]);
  // For a terminal to be removed, the record has to name it and the terminal has to name the
  // conversation in return. The second half of the test breaks that second link.
  r.terminal = true;
  r.terminal_id = "t2";
  Put(r);
  terminals_ = {json::Value{{"id", "t2"}, {"cli_session_id", kID}}};
  ASSERT_FALSE(area().SetSessionArchived(kID, true, nullptr));
  EXPECT_EQ(removed_, std::vector<std::string>{"t2"});
  // A terminal that carries another conversation stays.
  ASSERT_FALSE(area().SetSessionArchived(kID, false, nullptr));
  // Same terminal id, but it now carries another conversation. Going by the record's terminal_id
  // alone would close it, so removed_ has to stay at one entry.
  terminals_ = {json::Value{{"id", "t2"}, {"cli_session_id", "other"}}};
  ASSERT_FALSE(area().SetSessionArchived(kID, true, nullptr));
  EXPECT_EQ(removed_.size(), 1u);
}

TEST_F(MetadataTest, AnEndedContextChangesNothing) {
  Put(NewRecord(kID, folders_[0]));
  // Cancelled before the call starts, so the context has to be looked at before the record is
  // written.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(area().SetSessionArchived(kID, true, &ctx), base::ErrCanceled()));
  EXPECT_FALSE(FileJSON(kID).contains("archived"));
}

// ---- Purge -------------------------------------------------------------------------------

class PurgeTest : public MetadataTest {
 protected:
  // Sets up a conversation that has run under three sessions: two past executions, each with its
  // own account and config, and the current one described by the record's own fields. A purge has
  // to reach all three. The base SetUp goes first because the record needs the folders it
  // prepares.
  void SetUp() override {
    MetadataTest::SetUp();
    Record r = NewRecord(kID, folders_[1]);
    // The current session was not started yet, so it may have no history. This is where
    // expect_history false for the third purge call comes from.
    r.resume = false;
    r.guest_config = "cfg-now";
    r.account = {"acct-now", "guest-now", "sub"};
    r.executions = {{"21111111-2222-4333-8444-555555555555", {"acct-1", "guest-1", ""}, "cfg-1"},
                    {"31111111-2222-4333-8444-555555555555", {"acct-2", "guest-2", ""}, "cfg-2"}};
    r.custom_title = "title";
    r.turns.push_back({.id = "t1", .prompt = "p", .text = "x", .status = "completed"});
    Put(r);
  }
  // Sessions the guest was asked to purge, in the order of the calls. It takes mu_ itself, so
  // callers must not hold that lock.
  std::vector<std::string> PurgedIDs() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const ChannelCall& c : channel_calls_)
      if (c.action == "purge") out.push_back(c.request["cli_id"]);
    return out;
  }
};

TEST_F(PurgeTest, NeedsConfirmationAndAnArchivedRecord) {
  auto w = Call(&Area::PurgeSessionRoute, kID, R"({"confirm":false})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "需要确认永久删除该会话及 Claude Code 原始历史\n");
  // A missing confirm counts as no confirmation, the same as false.
  w = Call(&Area::PurgeSessionRoute, kID, R"({})");
  EXPECT_EQ(w.status(), 400);
  // Confirmed, but the record has not been archived yet. The archive step is a separate condition,
  // and none of these refusals may reach the guest.
  w = Call(&Area::PurgeSessionRoute, kID, R"({"confirm":true})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "请先归档会话，再从已归档会话中永久删除\n");
  EXPECT_TRUE(channel_calls_.empty());
}

TEST_F(PurgeTest, AFailedGuestStepLeavesTheRecordBeingPurged) {
  ASSERT_FALSE(area().SetSessionArchived(kID, true, nullptr));
  channel_reply_ = [](const base::Context&, const ChannelCall& c) {
    // The second of the three sessions refuses. The purge stops there, so the list below holds
    // 2111… and 3111… but not the current 1111….
    if (c.request["cli_id"] == "31111111-2222-4333-8444-555555555555")
      return ChannelAttempt{0, R"({"ok":false,"error":"会话通道尚未退出，请稍后重试"})", {}, false};
    return ChannelAttempt{0, R"({"ok":true})", {}, false};
  };
  auto w = Call(&Area::PurgeSessionRoute, kID, R"({"confirm":true})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "会话通道尚未退出，请稍后重试\n");
  json::Value file = FileJSON(kID);
  EXPECT_EQ(file["archived"], true);
  // Marks a purge that was begun and not finished. Part of the history may already be gone, which
  // is why the restore below is refused until the purge has been completed.
  EXPECT_EQ(file["deleting"], true);
  EXPECT_EQ(PurgedIDs(), (std::vector<std::string>{"21111111-2222-4333-8444-555555555555",
                                                   "31111111-2222-4333-8444-555555555555"}));
  w = Call(&Area::RestoreSession, kID, "{}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "永久删除尚未完成，请先重试删除\n");

  // The retry starts again from the first execution and finishes.
  channel_calls_.clear();
  channel_reply_ = nullptr;
  w = Call(&Area::PurgeSessionRoute, kID, R"({"confirm":true})");
  ASSERT_EQ(w.status(), 200) << w.body();
  // 2111… is asked again although it answered ok in the first run. The purge does not resume where
  // it stopped, so purging a session twice has to be harmless for the guest. The current session
  // comes last.
  EXPECT_EQ(PurgedIDs(), (std::vector<std::string>{"21111111-2222-4333-8444-555555555555",
                                                   "31111111-2222-4333-8444-555555555555",
                                                   "11111111-2222-4333-8444-555555555555"}));
  // Taken after PurgedIDs has returned, since that locks mu_ too.
  std::lock_guard lock(mu_);
  const json::Value& first = channel_calls_[0].request;
  EXPECT_EQ(first["config"], "cfg-1");
  // The guest is sent the account's guest id, guest-1, and not the host's acct-1.
  EXPECT_EQ(first["account"], "guest-1");
  EXPECT_EQ(first["workspace"], folders_[1]);
  EXPECT_EQ(first["expect_history"], true);
  // The third call uses the record's own guest_config and account, while the first two used those
  // stored with their executions.
  const json::Value& current = channel_calls_[2].request;
  EXPECT_EQ(current["config"], "cfg-now");
  EXPECT_EQ(current["account"], "guest-now");
  EXPECT_EQ(current["expect_history"], false);
}

TEST_F(PurgeTest, AFinishedPurgeLeavesTheTombstone) {
  ASSERT_FALSE(area().SetSessionArchived(kID, true, nullptr));
  ASSERT_EQ(Call(&Area::PurgeSessionRoute, kID, R"({"confirm":true})").status(), 200);
  json::Value file = FileJSON(kID);
  // The full key list shows what a purge drops, among it the titles, the account and the guest
  // config. The comparison includes the order in which the keys are written, which is not
  // alphabetical.
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace", "generation", "deleted", "purged",
                                            "revision", "updated_at", "turns", "cli_id",
                                            "executions"}));
  EXPECT_EQ(file["turns"], json::Value::array());
  // Past executions keep just their session id; the account and config stored with them are gone.
  EXPECT_EQ(file["executions"][0], json::Value({{"cli_id", "21111111-2222-4333-8444-555555555555"}}));
  EXPECT_EQ(ModeOf(RecordPath(kID)), 0600);
  EXPECT_EQ(View(kID).status(), 404);
  EXPECT_EQ(Call(&Area::SessionMetadata, kID, R"({"pinned":true})").status(), 404);
  // A further purge does nothing and succeeds.
  channel_calls_.clear();
  EXPECT_EQ(Call(&Area::PurgeSessionRoute, kID, R"({"confirm":true})").status(), 200);
  EXPECT_TRUE(channel_calls_.empty());
}

TEST_F(PurgeTest, WithoutChannelProgramsThePurgeLeavesTheRecordRestorable) {
  ASSERT_FALSE(area().SetSessionArchived(kID, true, nullptr));
  // The fixture's Area is destroyed before its replacement is built, so two of them do not work on
  // the same records at once.
  area_.reset();
  Core c = MakeCore();
  c.channel_available = [] { return false; };
  area_ = std::make_unique<Area>(std::move(c));
  auto w = Call(&Area::PurgeSessionRoute, kID, R"({"confirm":true})");
  EXPECT_EQ(w.body(), "电脑未能准备会话通道，聊天记录已保留。\n");
  // Whether the channel can be used is checked before the record is marked as being purged.
  // Marking it first would block the restore below, although nothing had been deleted.
  EXPECT_FALSE(FileJSON(kID).contains("deleting"));
  EXPECT_TRUE(channel_calls_.empty());
  EXPECT_EQ(Call(&Area::RestoreSession, kID, "{}").status(), 200);
}

TEST_F(PurgeTest, BusyLockedOrOutsideTheProjects) {
  ASSERT_FALSE(area().SetSessionArchived(kID, true, nullptr));
  {
    std::lock_guard hold(op_);
    auto w = Call(&Area::PurgeSessionRoute, kID, R"({"confirm":true})");
    EXPECT_EQ(w.body(), "环境正在执行其他操作\n");
  }
  // Removes folders_[1], the workspace of the record made in SetUp, while the record itself stays
  // in place.
  folders_.erase(folders_.begin() + 1);
  auto w = Call(&Area::PurgeSessionRoute, kID, R"({"confirm":true})");
  EXPECT_EQ(w.body(), "项目未授权或已不可用\n");
  // The folder is still missing at this point, yet the answer changes to the locked text. The lock
  // is therefore checked ahead of the project.
  LockAccount();
  w = Call(&Area::PurgeSessionRoute, kID, R"({"confirm":true})");
  EXPECT_EQ(w.body(), "Tolv 已锁定，请重新解锁后操作\n");
  EXPECT_TRUE(channel_calls_.empty());
}

// ---- The channel call ---------------------------------------------------------------------

TEST_F(MetadataTest, ChannelInstallsMissingProgramsOnceAndNamesFailures) {
  json::Value reply;
  int attempts = 0;
  channel_reply_ = [&](const base::Context&, const ChannelCall&) {
    ++attempts;
    // Status 75 reports that the programs are missing. The call installs them and tries again, and
    // the second attempt gets the good reply.
    if (attempts == 1) return ChannelAttempt{75, "", {}, false};
    return ChannelAttempt{0, R"({"ok":true,"extra":1})", {}, false};
  };
  ASSERT_FALSE(area().RunCLIChannel(base::Context::Background(), "view", json::Value::object(),
                                    reply));
  EXPECT_EQ(installs_.load(), 1);
  EXPECT_EQ(reply["ok"], true);

  struct Case {
    ChannelAttempt attempt;
    std::string text;
  };
  // Maps the outcome of an attempt to the text the user sees. Status 76 means an install is
  // already under way, and 75 after an install gives the general failure instead of another round.
  // A status of 0 is not enough either: a reply that is not JSON counts as a failed read.
  const Case cases[] = {
      {{76, "", {}, false}, "Claude Code 正在安装或更新，请等待完成后重试"},
      {{75, "", {}, false}, "电脑未能读取会话状态，聊天记录已保留。"},  // still missing after install
      {{255, "", {}, true}, "电脑暂时无法连接运行环境，聊天记录已保留。"},
      {{0, "not json", {}, false}, "电脑未能读取会话状态，聊天记录已保留。"},
  };
  for (const Case& c : cases) {
    channel_reply_ = [&](const base::Context&, const ChannelCall&) { return c.attempt; };
    base::Error err = area().RunCLIChannel(base::Context::Background(), "view",
                                           json::Value::object(), reply);
    EXPECT_EQ(err.message(), c.text);
  }
}

TEST_F(MetadataTest, ChannelAttemptsEndAtTheirLimitAndWhenTheAccountLocks) {
  // Short limit for a reply that waits until its context ends. Without a limit on the attempt this
  // call would not return.
  channel_attempt_ = 100ms;
  channel_reply_ = [](const base::Context& ctx, const ChannelCall&) {
    ctx.wait();
    return ChannelAttempt{-1, "", ctx.err(), false};
  };
  json::Value reply;
  base::Error err =
      area().RunCLIChannel(base::Context::Background(), "view", json::Value::object(), reply);
  EXPECT_EQ(err.message(), "电脑读取运行环境超时，暂时无法获取会话状态。");

  // Now far longer than the test should take, so the limit cannot be what ends the next call.
  channel_attempt_ = 60s;
  // The limit is taken when an Area is built, so the old one is dropped and the next area() call
  // makes one with 60 seconds.
  area_.reset();
  // Locks the account from another thread about 100 ms later, while the main thread is waiting
  // inside the channel call.
  std::thread locker([this] {
    std::this_thread::sleep_for(100ms);
    LockAccount();
  });
  const auto start = std::chrono::steady_clock::now();
  err = area().RunCLIChannel(base::Context::Background(), "view", json::Value::object(), reply);
  locker.join();
  EXPECT_TRUE(err);
  // Well under the 60 second limit, so it was the lock that ended the waiting call. The wide
  // margin leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The account is locked before this call begins, so it gets the locked text.
  err = area().RunCLIChannel(base::Context::Background(), "view", json::Value::object(), reply);
  EXPECT_EQ(err.message(), "Tolv 已锁定，请重新解锁后操作");
}

}  // namespace
}  // namespace tolv::agents::conversations
