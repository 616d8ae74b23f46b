// Phone conversations against a running guest: tolv-fullmode-harness with
// the real workbench account and the stand-in guest, whose /usr/local/bin
// holds fake Claude Code. A turn is a real `ssh -T` into the guest running
// the pipe runner, the login shell and the identity binding. Every wait is a
// generous bound, not a measure of speed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using e2e::ProcessesNaming;
using e2e::ReadAll;
using nlohmann::json;

constexpr char kConversationsPassword[] = "conversations e2e 8";

class ConversationsTest : public e2e::FullModeTest {
 protected:
  ConversationsTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest's files need root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    home_ = h_.root() + "/guest-home";
    ASSERT_TRUE(std::filesystem::create_directories(home_));
    usr_local_ = (std::filesystem::temp_directory_path() /
                  ("tolv-conv-usr-local-" + std::to_string(::getpid())))
                     .string();
    std::filesystem::remove_all(usr_local_);
    std::filesystem::create_directories(usr_local_ + "/bin");
    std::filesystem::copy_file(TOLV_FAKE_CLAUDE, usr_local_ + "/bin/claude");
    ::chmod((usr_local_ + "/bin/claude").c_str(), 0755);
    for (const char* name : {"A", "B"}) {
      const std::string dir = h_.root() + "/work/" + name;
      ASSERT_TRUE(std::filesystem::create_directories(dir));
      folders_.push_back(dir);
    }
    // The project is known through projects.json.
    json projects = {{"paths", folders_},
                     {"groups", {{{"workspace", folders_[0]}, {"name", "演示"}, {"folders", folders_}}}}};
    ASSERT_NO_FATAL_FAILURE(WriteConfig("projects.json", projects));
    ASSERT_NO_FATAL_FAILURE(
        WriteConfig("standin-guest.json", {{"home", home_}, {"usr_local", usr_local_}}));
    ASSERT_NO_FATAL_FAILURE(WriteConfig(
        "harness.json", {{"account", "real"}, {"terminals", "real"}, {"projects", "real"}}));
    ASSERT_NO_FATAL_FAILURE(BeforeServe());
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(CreateAccount(kConversationsPassword));
  }
  void TearDown() override {
    FullModeTest::TearDown();
    if (!usr_local_.empty()) std::filesystem::remove_all(usr_local_);
  }

  // Called once the harness is prepared, before the service starts.
  virtual void BeforeServe() {}

  void Script(const std::string& text) {
    std::filesystem::create_directories(home_ + "/.fake-claude");
    std::ofstream(home_ + "/.fake-claude/script.json") << text;
  }
  std::string Recorded(const std::string& name) { return ReadAll(home_ + "/.fake-claude/" + name); }
  // The record of the fake as JSON once it is there (null if it never is).
  json RecordedJSON(const std::string& name) {
    if (!Eventually([&] { return !Recorded(name).empty(); })) return nullptr;
    return json::parse(Recorded(name), nullptr, false);
  }
  // Opens the conversation in a terminal: the terminal's id.
  std::string OpenInTerminal(const std::string& id) {
    e2e::Reply r = Post("/api/cli/sessions/" + id + "/open", json::object());
    EXPECT_EQ(r.status, 200) << r.body;
    json opened = Parse(r);
    return opened.is_object() && opened["terminal_id"].is_string() ? opened["terminal_id"] : "";
  }
  // DELETE /api/terminals/{id}, as the workbench page closes a terminal.
  void CloseTerminal(const std::string& terminal) {
    e2e::Request del;
    del.method = "DELETE";
    del.target = "/api/terminals/" + terminal;
    auto control = h_.ReadControl();
    ASSERT_TRUE(control);
    del.headers = {{"Origin", control->origin}, {"Cookie", cookie_}};
    auto closed = h_.Send(del);
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->status, 200) << closed->body;
  }

  // The conversation's view once its last turn satisfies pred.
  json WaitTurn(const std::string& id, const std::function<bool(const json&)>& pred) {
    json view;
    Eventually([&] {
      view = Parse(Get("/api/mobile/cli/sessions/" + id));
      return view.is_object() && !view["turns"].empty() && pred(view["turns"].back());
    });
    return view;
  }

  std::string home_;
  std::string usr_local_;
  std::vector<std::string> folders_;
};

constexpr char kRequest1[] = "1a000000-0000-4000-8000-000000000001";
constexpr char kRequest2[] = "1a000000-0000-4000-8000-000000000002";

TEST_F(ConversationsTest, APhoneTurnRunsClaudeCodeInTheGuestWithApprovals) {
  StartGuest();
  e2e::Reply r = Post("/api/mobile/cli/sessions", {{"workspace", folders_[0]}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Parse(r)["id"];

  Script(R"([{"init": true}, {"text": "第一段"},
             {"permission": {"tool": "Bash", "input": {"command": "ls"}}},
             {"result": "完成"}])");
  r = Post("/api/mobile/cli/sessions/" + id + "/messages",
           {{"request_id", kRequest1}, {"text", "看看目录"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json view = WaitTurn(id, [](const json& t) { return t.contains("approval"); });
  ASSERT_TRUE(view["turns"].back().contains("approval")) << view.dump();
  EXPECT_EQ(view["turns"].back()["text"], "第一段");
  const json approval = view["turns"].back()["approval"];
  EXPECT_EQ(approval["tool"], "Bash");
  EXPECT_EQ(approval["input"], (json{{"command", "ls"}}));

  r = Post("/api/mobile/cli/sessions/" + id + "/approval",
           {{"request_id", kRequest1}, {"approval_id", "00000000-0000-4000-8000-000000000000"},
            {"allow", true}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "这项请求已结束或由其他设备处理，请重新读取会话\n");
  r = Post("/api/mobile/cli/sessions/" + id + "/approval",
           {{"request_id", kRequest1}, {"approval_id", approval["id"]}});
  EXPECT_EQ(r.status, 400);
  r = Post("/api/mobile/cli/sessions/" + id + "/approval",
           {{"request_id", kRequest1}, {"approval_id", approval["id"]}, {"allow", true}});
  ASSERT_EQ(r.status, 200) << r.body;

  view = WaitTurn(id, [](const json& t) { return t["status"] != "running"; });
  const json& turn = view["turns"].back();
  EXPECT_EQ(turn["status"], "completed") << view.dump();
  EXPECT_EQ(turn["text"], "完成");
  EXPECT_EQ(view["title"], "看看目录");
  EXPECT_EQ(Recorded("decisions.log"), "allow Bash\n");
  EXPECT_EQ(Recorded("cwd"), folders_[0]);
  json args = json::parse(Recorded("args.json"), nullptr, false);
  ASSERT_TRUE(args.is_array());
  std::vector<std::string> argv = args.get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
            (std::vector<std::string>{"--session-id", view["cli_id"], "--add-dir", folders_[1]}));

  // The list, then the phone's delete archives, and the record stays.
  json list = Parse(Get("/api/mobile/cli/sessions"));
  ASSERT_EQ(list["sessions"].size(), 1u) << list.dump();
  EXPECT_EQ(list["sessions"][0]["id"], id);
  r = Post("/api/mobile/cli/sessions/" + id + "/delete", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Parse(Get("/api/mobile/cli/sessions"))["sessions"].empty());
  EXPECT_EQ(Parse(Get("/api/mobile/cli/sessions?archived=1"))["sessions"].size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(Config("mobile-cli-sessions/" + id + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A 1x1 PNG whose text chunk tells where it was taken.
constexpr char kPlacedPNG[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x00\x00\x00\x00\x3a\x7e\x9b\x55\x00\x00\x00\x1d\x74\x45\x58\x74\x43\x6f\x6d\x6d\x65"
    "\x6e\x74\x00\x74\x61\x6b\x65\x6e\x20\x61\x74\x20\x33\x39\x2e\x39\x4e\x20\x31\x31\x36\x2e\x34"
    "\x45\x87\xfa\xae\xff\x00\x00\x00\x0a\x49\x44\x41\x54\x78\x9c\x63\x68\x00\x00\x00\x82\x00\x81"
    "\x77\xcd\x72\xb6\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

TEST_F(ConversationsTest, AnAttachedPictureReachesTheGuestCleanedAndTheNextMessageNamesIt) {
  StartGuest();
  e2e::Reply r = Post("/api/mobile/cli/sessions", {{"workspace", folders_[0]}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Parse(r)["id"];
  const std::string png(kPlacedPNG, sizeof kPlacedPNG - 1);
  ASSERT_NE(png.find("39.9N"), std::string::npos);

  r = PostBytes("/api/mobile/cli/sessions/" + id + "/media?name=photo.png", png);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string path = folders_[0] + "/.tolv-media/photo.png";
  json saved = Parse(r);
  EXPECT_EQ(saved["name"], "photo.png");
  EXPECT_EQ(saved["path"], path);
  EXPECT_EQ(saved["pending"], json::array({path}));
  const std::string kept = ReadAll(path);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.find("39.9N"), std::string::npos);
  EXPECT_EQ(kept.substr(0, 8), png.substr(0, 8));
  // A file that is not whole is refused, and nothing of it stays.
  r = PostBytes("/api/mobile/cli/sessions/" + id + "/media?name=broken.png", png.substr(0, 40));
  EXPECT_GE(r.status, 400) << r.body;
  EXPECT_FALSE(std::filesystem::exists(folders_[0] + "/.tolv-media/broken.png"));
  r = PostBytes("/api/mobile/cli/sessions/" + id + "/media?name=../escape.png", png);
  EXPECT_EQ(r.status, 400) << r.body;

  Script(R"([{"init": true}, {"result": "一张灰色的图"}])");
  r = Post("/api/mobile/cli/sessions/" + id + "/messages",
           {{"request_id", kRequest1}, {"text", "图里是什么"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json view = WaitTurn(id, [](const json& t) { return t["status"] != "running"; });
  const json& turn = view["turns"].back();
  EXPECT_EQ(turn["status"], "completed") << view.dump();
  EXPECT_EQ(turn["prompt"], "图里是什么\n\n附件：\n- " + path);
  EXPECT_EQ(view["title"], "图里是什么");
  // Claude Code in the guest was given the path, in its workspace, where
  // the guest sees the same file.
  EXPECT_NE(Recorded("stdin.log").find("- " + path), std::string::npos) << Recorded("stdin.log");
  EXPECT_EQ(Recorded("cwd"), folders_[0]);
}

// `tolv shell` of the service's configuration, fed this input: its exit
// status and output.
e2e::ServeHarness::CommandResult RunTolvShell(const e2e::ServeHarness& h,
                                              std::vector<std::string> args, std::string input) {
  e2e::ServeHarness::CommandResult res;
  auto out = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  proc::Command cmd;
  cmd.name = TOLV_PATH;
  cmd.args = std::move(args);
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = h.env();
  cmd.dir = h.root();
  cmd.in = proc::Input::Data(std::move(input));
  auto sink = proc::Sink::To([out, mu](std::string_view d) {
    std::lock_guard lock(*mu);
    out->append(d);
  });
  cmd.out = sink;
  cmd.err = sink;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  auto child = proc::Start(ctx, std::move(cmd));
  if (!child) {
    res.out = "start: " + child.error().message();
    return res;
  }
  (void)(*child)->Wait();
  res.code = (*child)->status().code;
  std::lock_guard lock(*mu);
  res.out = *out;
  return res;
}

TEST_F(ConversationsTest, TheHostCommandLineTypesIntoAGuestShellThroughTolvShell) {
  // Before the environment runs there is nothing to attach to.
  auto before = RunTolvShell(h_, {"shell"}, "exit\n");
  EXPECT_EQ(before.code, 1) << before.out;
  EXPECT_NE(before.out.find("环境尚未就绪或正在执行其他操作"), std::string::npos) << before.out;

  StartGuest();
  // A session alone, or a wrong proof, is refused.
  e2e::Reply r = Send("GET", "/api/host-cli", "", {{"X-Tolv-Local-CLI", std::string(64, '0')}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Local CLI authentication required\n");

  auto run = RunTolvShell(h_, {"shell", folders_[0]},
                          "echo host-cli-$((6*7)) $PWD\nexit 3\n");
  EXPECT_EQ(run.code, 3) << run.out;
  EXPECT_NE(run.out.find("host-cli-42 " + folders_[0]), std::string::npos) << run.out;
  // The page's terminal table never saw it.
  json terminals = Parse(Get("/api/terminals"));
  EXPECT_TRUE(terminals.is_array() && terminals.empty()) << terminals.dump();
  // A folder that is no project is refused.
  auto other = RunTolvShell(h_, {"shell", h_.root()}, "exit\n");
  EXPECT_EQ(other.code, 1) << other.out;
  EXPECT_NE(other.out.find("项目未授权或已不可用"), std::string::npos) << other.out;
}

TEST_F(ConversationsTest, StoppingATurnEndsItsGuestProcess) {
  StartGuest();
  e2e::Reply r = Post("/api/mobile/cli/sessions", {{"workspace", folders_[1]}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Parse(r)["id"];
  Script(R"([{"init": true}, {"text": "working"}, {"stall": true}])");
  r = Post("/api/mobile/cli/sessions/" + id + "/messages",
           {{"request_id", kRequest2}, {"text", "long job"}});
  ASSERT_EQ(r.status, 200) << r.body;
  WaitTurn(id, [](const json& t) { return t["text"] == "working"; });
  r = Post("/api/mobile/cli/sessions/" + id + "/stop", {{"request_id", kRequest2}});
  ASSERT_EQ(r.status, 200) << r.body;
  json view = WaitTurn(id, [](const json& t) { return t["status"] == "stopped"; });
  EXPECT_EQ(view["turns"].back()["status"], "stopped") << view.dump();
  EXPECT_EQ(view["turns"].back()["text"], "working");
  EXPECT_TRUE(Eventually([&] { return ProcessesNaming("--include-partial-messages").empty(); }));
}

TEST_F(ConversationsTest, AConversationOpensInATerminalAndClosingItArchives) {
  StartGuest();
  e2e::Reply r = Post("/api/mobile/cli/sessions", {{"workspace", folders_[0]}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json session = Parse(r);
  const std::string id = session["id"];
  r = Post("/api/cli/sessions/" + id + "/metadata", {{"title", "终端会话"}});
  ASSERT_EQ(r.status, 200) << r.body;

  r = Post("/api/cli/sessions/" + id + "/open", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string terminal = Parse(r)["terminal_id"];
  ASSERT_FALSE(terminal.empty());
  // Claude Code runs in the terminal with the conversation's session.
  ASSERT_TRUE(Eventually([&] { return !Recorded("args.json").empty(); }));
  json args = json::parse(Recorded("args.json"), nullptr, false);
  ASSERT_TRUE(args.is_array()) << Recorded("args.json");
  EXPECT_EQ(args.back(), session["cli_id"]);
  EXPECT_EQ(args[args.size() - 2], "--session-id");

  json list = Parse(Get("/api/terminals"));
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], terminal);
  EXPECT_EQ(list[0]["cli_session_id"], id);
  EXPECT_EQ(list[0]["title"], "终端会话");
  EXPECT_EQ(list[0]["custom_title"], "终端会话");
  EXPECT_EQ(list[0]["metadata_set"], true);
  // Opening again names the same terminal.
  r = Post("/api/cli/sessions/" + id + "/open", json::object());
  EXPECT_EQ(Parse(r)["terminal_id"], terminal);

  ASSERT_NO_FATAL_FAILURE(CloseTerminal(terminal));
  EXPECT_EQ(Parse(Get("/api/terminals")), json::array());
  json view = Parse(Get("/api/cli/sessions/" + id));
  EXPECT_EQ(view["archived"], true) << view.dump();
}

// The slug Claude Code names a project's history folder by.
std::string HistorySlug(const std::string& folder) {
  std::string slug = folder;
  for (char& c : slug)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  return slug;
}

constexpr char kRequest3[] = "1a000000-0000-4000-8000-000000000003";

TEST_F(ConversationsTest, AReopenedConversationResumesThroughItsChannelAndPurgeClearsTheHistory) {
  StartGuest();
  e2e::Reply r = Post("/api/mobile/cli/sessions", {{"workspace", folders_[0]}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Parse(r)["id"];
  Script(R"([{"init": true}, {"result": "好"}])");
  r = Post("/api/mobile/cli/sessions/" + id + "/messages",
           {{"request_id", kRequest3}, {"text", "开始"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json view = WaitTurn(id, [](const json& t) { return t["status"] != "running"; });
  ASSERT_EQ(view["turns"].back()["status"], "completed") << view.dump();
  const std::string cli_id = view["cli_id"];

  // The terminal's Claude Code starts its channel from the programs the
  // service installed in the guest; the start-up task finds it ready and
  // asks for the continuation, which arrives once as a channel event.
  const std::string terminal = OpenInTerminal(id);
  ASSERT_FALSE(terminal.empty());
  json event = RecordedJSON("channel.log");
  ASSERT_TRUE(event.is_object()) << Recorded("channels") << Recorded("channel.log");
  EXPECT_EQ(event["params"]["meta"]["kind"], "resume");
  EXPECT_TRUE(event["params"]["content"].get<std::string>().starts_with(
      "The user has reopened this same conversation from their phone."));
  const json record = json::parse(ReadAll(Config("mobile-cli-sessions/" + id + ".json")));
  EXPECT_EQ(event["server"], record["connection"]);
  EXPECT_TRUE(Eventually([&] {
    json list = Parse(Get("/api/terminals"));
    return list.size() == 1 && list[0]["cli_starting"] == false;
  }));
  bool installed = false;
  for (const auto& e : std::filesystem::directory_iterator(home_ + "/.local/share/workbench/cli-channel"))
    installed = installed || e.path().string().ends_with(".terminal.py");
  EXPECT_TRUE(installed);

  // Closing the terminal archives; the purge then deletes the guest's
  // history of the session and leaves the tombstone.
  ASSERT_NO_FATAL_FAILURE(CloseTerminal(terminal));
  const std::string history = ".claude/projects/" + HistorySlug(folders_[0]) + "/" + cli_id;
  e2e::GuestOutcome made = InGuest("mkdir -p ~/" + history + " && echo '{}' > ~/" + history + ".jsonl");
  ASSERT_EQ(made.code, 0) << made.err;
  ASSERT_TRUE(std::filesystem::exists(home_ + "/" + history + ".jsonl"));
  // A monitor pass may hold the environment's lock for a moment: the purge
  // then says so and is asked again.
  r = e2e::SendWhenFree([&] { return Post("/api/cli/sessions/" + id + "/purge", {{"confirm", true}}); },
                        "环境正在执行其他操作\n", 400);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(std::filesystem::exists(home_ + "/" + history + ".jsonl"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/" + history));
  EXPECT_EQ(Get("/api/cli/sessions/" + id).status, 404);
  const json tombstone = json::parse(ReadAll(Config("mobile-cli-sessions/" + id + ".json")));
  EXPECT_EQ(tombstone["turns"], json::array());
  EXPECT_EQ(tombstone["purged"], true);
}

// A conversation that runs in the guest outside the service's terminals (a
// channel of a guest desktop's terminal) keeps its project: the removal
// asks the guest which sessions run.
TEST_F(ConversationsTest, ProjectRemovalWaitsForAConversationThatRunsInTheGuest) {
  StartGuest();
  e2e::Reply r = Post("/api/mobile/cli/sessions", {{"workspace", folders_[0]}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string cli_id = Parse(r)["cli_id"];
  const std::string running = "请先结束此项目正在运行的会话，再移除项目。会话历史会保留。\n";
  // Nothing runs: the check gets past the conversations (and installs the
  // channel programs in the guest on the way).
  r = RemoveProject(folders_[1]);
  ASSERT_NE(r.body, running);
  const std::string first_answer = r.body;
  ASSERT_FALSE(first_answer.starts_with("暂时无法核对运行中的会话")) << first_answer;

  const std::string start =
      "f=$(ls ~/.local/share/workbench/cli-channel/*.terminal.py); "
      "setsid sh -c '(sleep 600 & echo $! > ~/desk.input; wait) | python3 \"$0\" desk-1 \"$1\"' "
      "\"$f\" "
      "'{\"cli_id\":\"" + cli_id + "\"}' >/dev/null 2>&1 </dev/null &";
  e2e::GuestOutcome started = InGuest(start);
  ASSERT_EQ(started.code, 0) << started.err;
  const std::string state = home_ + "/.local/share/workbench/cli-channel/state/desk-1/state.json";
  ASSERT_TRUE(Eventually([&] {
    json v = json::parse(ReadAll(state), nullptr, false);
    return v.is_object() && v.contains("pid") && v["closed"] == false;
  })) << ReadAll(state);

  r = RemoveProject(folders_[1]);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, running);
  EXPECT_EQ(json::parse(ReadAll(Config("projects.json")))["paths"], json(folders_));

  // Once its Claude Code closed the channel's input, the next removal asks
  // again and gets as far as before.
  e2e::GuestOutcome stopped = InGuest("kill $(cat ~/desk.input)");
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  ASSERT_TRUE(Eventually([&] {
    json v = json::parse(ReadAll(state), nullptr, false);
    return v.is_object() && v["closed"] == true;
  })) << ReadAll(state);
  r = RemoveProject(folders_[1]);
  EXPECT_EQ(r.body, first_answer);
}

// Codex on this computer takes the tasks that Claude Code in the guest's
// terminal sends with its channel tool, and answers them through the
// guest's mailbox.
class CodexDelegateTest : public ConversationsTest {
 protected:
  // The host's codex is found on the service's search path.
  void BeforeServe() override {
    codex_bin_ = h_.root() + "/codex-bin";
    ASSERT_TRUE(std::filesystem::create_directories(codex_bin_));
    std::filesystem::copy_file(TOLV_FAKE_CODEX, codex_bin_ + "/codex");
    ::chmod((codex_bin_ + "/codex").c_str(), 0755);
    h_.SetEnv("PATH", codex_bin_ + ":/usr/bin:/bin");
    h_.SetEnv("CONVERSATIONS_E2E_MARK", "kept-from-codex");
    WriteConfig("codex-window.enabled", json::object());
  }
  std::string CodexRecorded(const std::string& name) {
    return ReadAll(codex_bin_ + "/fake-codex/" + name);
  }

  std::string codex_bin_;
};

TEST_F(CodexDelegateTest, ATaskFromTheGuestTerminalIsAnsweredByCodexOnThisComputer) {
  StartGuest();
  std::filesystem::create_directories(home_ + "/.fake-claude");
  std::ofstream(home_ + "/.fake-claude/terminal.json")
      << R"([{"codex": "列出项目里的文件", "wait": 90}])";
  e2e::Reply r = Post("/api/mobile/cli/sessions", {{"workspace", folders_[0]}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Parse(r)["id"];
  const std::string terminal = OpenInTerminal(id);
  ASSERT_FALSE(terminal.empty());
  json result = RecordedJSON("codex.log");
  ASSERT_TRUE(result.is_object()) << Recorded("channels") << Recorded("codex.log");
  EXPECT_EQ(result["is_error"], false) << result.dump();
  json answer = json::parse(result["text"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(answer.is_object()) << result.dump();
  EXPECT_EQ(answer["status"], "completed");
  EXPECT_NE(answer["answer"].get<std::string>().find("列出项目里的文件"), std::string::npos)
      << answer.dump();

  // Codex ran here as an app server, in a private folder of its own, on
  // the project's host folder, without the service's own environment.
  json args = json::parse(CodexRecorded("args.json"), nullptr, false);
  ASSERT_TRUE(args.is_array()) << CodexRecorded("args.json");
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"app-server", "--listen", "stdio://"}));
  EXPECT_NE(args.dump().find(folders_[0]), std::string::npos);
  const std::string codex_cwd = CodexRecorded("cwd");
  EXPECT_TRUE(std::filesystem::path(codex_cwd).filename().string().starts_with("conversation-"))
      << codex_cwd;
  json env = json::parse(CodexRecorded("env.json"), nullptr, false);
  ASSERT_TRUE(env.is_object());
  EXPECT_FALSE(env.contains("CONVERSATIONS_E2E_MARK")) << env.dump();
  EXPECT_NE(CodexRecorded("asks.log").find("\\u5217"), std::string::npos) << CodexRecorded("asks.log");

  // Closing the terminal ends the delegate and its Codex, whose folder goes.
  ASSERT_NO_FATAL_FAILURE(CloseTerminal(terminal));
  EXPECT_TRUE(Eventually([&] { return ProcessesNaming(codex_bin_ + "/codex").empty(); }));
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(codex_cwd); })) << codex_cwd;
}

}  // namespace
}  // namespace tolv
