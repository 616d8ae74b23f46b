// Phone turns end to end over fake Claude Code: the guest command runs in a
// local bash as the stand-in guest would run it (pipe runner, login shell,
// identity binding), and fake Claude Code plays its script.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/agents/conversations/area.h"
#include "internal/agents/conversations/test_util.h"
#include "tests/support/paths.h"

namespace tolv::agents::conversations {
namespace {

using namespace std::chrono_literals;
using platform::testing::ReadFile;

constexpr const char* kTurnID = "0c6f1a4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kSession = "11111111-2222-4333-8444-555555555555";

std::string RequestID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}

class TurnTest : public testing::ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    const std::string bin = home_.path() + "/bin";
    std::filesystem::create_directory(bin);
    std::filesystem::create_symlink(TOLV_FAKE_CLAUDE, bin + "/claude");
    std::ofstream(home_.path() + "/.bash_profile") << "export PATH=" << bin << ":$PATH\n";
    Record r = NewRecord(kTurnID, folders_[0]);
    r.title.clear();
    Put(r);
  }

  void Script(const std::string& json) {
    std::ofstream(claude_dir_.path() + "/script.json") << json;
  }
  std::string Recorded(const std::string& name) { return ReadFile(claude_dir_.path() + "/" + name); }

  base::Result<View> Send(int n, const std::string& text) {
    return area().SubmitMobileTurn(base::Context::Background(), kTurnID, RequestID(n), text);
  }
  // The live or stored record.
  Record Current() {
    std::lock_guard lock(area().store().mu);
    auto r = area().store().RecordLocked(kTurnID);
    return r ? **r : Record{};
  }
  // Waits until the last turn satisfies pred.
  bool WaitFor(const std::function<bool(const Turn&)>& pred, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Record r = Current();
      if (!r.turns.empty() && pred(r.turns.back())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  Turn Finished() {
    area().WaitTurns();
    Record r = Current();
    return r.turns.empty() ? Turn{} : r.turns.back();
  }
};

TEST(TurnArgs, ClaudeCodesArgumentsForApprovalsAndResume) {
  TurnInput t{.workspace = "/w", .session_id = "sid", .prompt = "p", .resume = false};
  EXPECT_EQ(ClaudeArgs(t, true),
            (std::vector<std::string>{
                "--print", "--output-format", "stream-json", "--verbose",
                "--include-partial-messages", "--safe-mode", "--setting-sources", "user",
                "--disable-slash-commands", "--input-format", "stream-json", "--permission-mode",
                "manual", "--permission-prompts", "host", "--permission-prompt-tool", "stdio",
                "--session-id", "sid"}));
  t.resume = true;
  std::vector<std::string> plain = ClaudeArgs(t, false);
  EXPECT_EQ(plain.size(), 11u);
  EXPECT_EQ(plain[9], "--resume");
}

TEST(TurnArgs, LaunchCommands) {
  EXPECT_EQ(*MobileLaunchArgs(" claude "), std::vector<std::string>{"claude"});
  EXPECT_EQ(*MobileLaunchArgs("work-2"), (std::vector<std::string>{"ccs", "work-2"}));
  for (const char* bad : {"claude --dangerously-skip-permissions", "/usr/bin/claude", "a;b"}) {
    auto r = MobileLaunchArgs(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "移动会话支持 claude 或 ccs 配置名，请在主机检查 Claude 启动命令");
  }
}

TEST_F(TurnTest, TheTurnRunsOverSSHWithTheProjectsFolders) {
  extra_dirs_[folders_[0]] = {folders_[1], folders_[2]};
  Script(R"([{"init": true}, {"text": "你好，"}, {"text": "世界"}, {"result": ""}])");
  auto view = Send(1, "  say\n hello  ");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_TRUE(view->active);
  EXPECT_EQ(view->title, "say hello");
  Turn t = Finished();
  EXPECT_EQ(t.status, "completed") << t.error;
  EXPECT_EQ(t.text, "你好，世界");
  ASSERT_EQ(ssh_args_.size(), 1u);
  const std::vector<std::string>& ssh = ssh_args_[0];
  ASSERT_EQ(ssh.size(), 4u);
  EXPECT_EQ(ssh[0], "-T");
  EXPECT_EQ(ssh[1], "vuvu-standin");
  EXPECT_EQ(ssh[2], "--");
  EXPECT_TRUE(ssh[3].starts_with("exec ")) << ssh[3];
  EXPECT_EQ(wrapped_, 1);
  EXPECT_TRUE(routed_.empty());

  auto args = json::Parse(Recorded("args.json"));
  ASSERT_TRUE(args);
  std::vector<std::string> argv = args->get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 7u);
  std::vector<std::string> tail(argv.end() - 6, argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--session-id", kSession, "--add-dir", folders_[1],
                                            "--add-dir", folders_[2]}));
  EXPECT_EQ(argv[1], "--print");
  EXPECT_EQ(Recorded("cwd"), folders_[0]);
  EXPECT_NE(Recorded("stdin.log").find("say\\n hello"), std::string::npos);

  json::Value file = FileJSON(kTurnID);
  EXPECT_EQ(file["resume"], true);
  EXPECT_EQ(file["turns"][0]["status"], "completed");
  EXPECT_EQ(file["turns"][0]["text"], "你好，世界");
  EXPECT_EQ(file["launcher"], "claude");
  EXPECT_EQ(activities_.load(), 0);
  EXPECT_TRUE(area().store().active.empty());

  // The next turn resumes the session.
  Script(R"([{"result": "again"}])");
  ASSERT_TRUE(Send(2, "more"));
  EXPECT_EQ(Finished().text, "again");
  args = json::Parse(Recorded("args.json"));
  argv = args->get<std::vector<std::string>>();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--resume"), argv.end());
}

TEST_F(TurnTest, AnAccountsTurnGoesThroughItsRoute) {
  Record r = NewRecord(kTurnID, folders_[0]);
  r.account.ID = "acct-1";
  Put(r);
  Script(R"([{"result": "ok"}])");
  ASSERT_TRUE(Send(1, "hi"));
  EXPECT_EQ(Finished().status, "completed");
  EXPECT_EQ(routed_, std::vector<std::string>{"acct-1"});
  EXPECT_EQ(wrapped_, 0);
}

TEST_F(TurnTest, ALongResultIsCutOnACharacterBoundary) {
  Script(R"([{"init": true}, {"text": "streamed"}, {"result": "汉", "repeat": 66667}])");
  ASSERT_TRUE(Send(1, "long"));
  Turn t = Finished();
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.text.size(), 131070u);
  EXPECT_TRUE(t.truncated);
  EXPECT_TRUE(base::ValidUTF8(t.text));
}

TEST_F(TurnTest, StreamedTextStopsAtTheLimit) {
  std::string steps = R"([{"init": true})";
  const std::string chunk(50000, 'x');
  for (int i = 0; i < 3; ++i) steps += R"(, {"text": ")" + chunk + R"("})";
  steps += R"(, {"text": "after"}, {"result": ""}])";
  Script(steps);
  ASSERT_TRUE(Send(1, "stream"));
  Turn t = Finished();
  EXPECT_EQ(t.text.size(), kMaxTurnText);
  EXPECT_TRUE(t.truncated);
  EXPECT_EQ(t.text.find("after"), std::string::npos);
}

TEST_F(TurnTest, ApprovalsAreAllowedOrDenied) {
  Script(R"([{"init": true},
             {"tool": {"id": "tool-1", "name": "Bash", "input": {"command": "ls"}}},
             {"permission": {"tool": "Bash", "input": {"command": "ls"}}},
             {"tool_result": {"id": "tool-1"}},
             {"permission": {"tool": "Write", "input": {"path": "x"}}},
             {"permission": {"tool": "Edit", "input": {}}},
             {"result": "done", "denials": ["Write", "Edit"]}])");
  approval_wait_ = 3s;
  ASSERT_TRUE(Send(1, "work"));
  auto answer = [&](bool allow) {
    ASSERT_TRUE(WaitFor([](const Turn& t) { return t.approval.has_value(); }));
    Turn t = Current().turns.back();
    auto view = area().AnswerApproval(base::Context::Background(), kTurnID, RequestID(1),
                                      t.approval->id, allow);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_FALSE(view->turns.back().approval.has_value());
    // The same approval cannot be answered twice.
    auto again = area().AnswerApproval(base::Context::Background(), kTurnID, RequestID(1),
                                       t.approval->id, allow);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "这项请求已结束或由其他设备处理，请重新读取会话");
  };
  answer(true);
  answer(false);
  Turn t = Finished();
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.denied_tools, (std::vector<std::string>{"Write", "Edit"}));
  ASSERT_EQ(t.tools.size(), 1u);
  EXPECT_EQ(t.tools[0].status, "completed");
  EXPECT_EQ(t.tools[0].name, "Bash");
  EXPECT_EQ(Recorded("decisions.log"), "allow Bash\ndeny Write\ndeny Edit\n");
}

TEST_F(TurnTest, AnUnansweredApprovalIsDenied) {
  approval_wait_ = 300ms;
  Script(R"([{"init": true}, {"permission": {"tool": "Bash"}}, {"result": "r"}])");
  ASSERT_TRUE(Send(1, "wait"));
  Turn t = Finished();
  EXPECT_EQ(t.status, "completed");
  EXPECT_FALSE(t.approval.has_value());
  EXPECT_EQ(Recorded("decisions.log"), "deny Bash\n");
}

TEST_F(TurnTest, AStoppedTurnEndsStoppedAndKeepsItsText) {
  Script(R"([{"init": true}, {"text": "partial"}, {"stall": true}])");
  ASSERT_TRUE(Send(1, "stop me"));
  ASSERT_TRUE(WaitFor([](const Turn& t) { return t.text == "partial"; }));
  auto view = area().StopMobileTurn(kTurnID, RequestID(1));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->turns.back().status, "stopping");
  EXPECT_TRUE(base::Is(area().StopMobileTurn(kTurnID, RequestID(9)).error(), ErrRecordNotFound()));
  Turn t = Finished();
  EXPECT_EQ(t.status, "stopped");
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.text, "partial");
  EXPECT_EQ(FileJSON(kTurnID)["turns"][0]["status"], "stopped");
}

TEST_F(TurnTest, AResultBeforeTheStopStillReplacesTheStreamedText) {
  Script(R"([{"init": true}, {"text": "partial"}, {"result": "final", "keep_input": true},
             {"mark": "sent"}, {"stall": true}])");
  ASSERT_TRUE(Send(1, "stop after the result"));
  for (int i = 0; i < 1000 && !std::filesystem::exists(claude_dir_.path() + "/sent"); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(claude_dir_.path() + "/sent"));
  ASSERT_TRUE(area().StopMobileTurn(kTurnID, RequestID(1)));
  Turn t = Finished();
  EXPECT_EQ(t.status, "stopped");
  EXPECT_EQ(t.text, "final");
}

TEST_F(TurnTest, ArchivingDeniesTheOpenApprovalAndWaitsForTheTurn) {
  Script(R"([{"init": true}, {"permission": {"tool": "Bash"}}, {"stall": true}])");
  ASSERT_TRUE(Send(1, "archive me"));
  ASSERT_TRUE(WaitFor([](const Turn& t) { return t.approval.has_value(); }));
  ASSERT_FALSE(area().SetSessionArchived(kTurnID, true, nullptr));
  // The archive answered after the turn's end.
  json::Value file = FileJSON(kTurnID);
  EXPECT_EQ(file["archived"], true);
  EXPECT_EQ(file["turns"][0]["status"], "stopped");
  EXPECT_FALSE(file["turns"][0].contains("approval"));
  EXPECT_TRUE(area().store().active.empty());
  area().WaitTurns();
  EXPECT_EQ(activities_.load(), 0);
}

TEST_F(TurnTest, ResumeAndSingleTurnFollowTheInitEvent) {
  struct Case {
    const char* script;
    bool resume;
    bool single;
  };
  const Case cases[] = {
      {R"([{"result": "r"}])", false, false},
      {R"([{"init": "99999999-2222-4333-8444-555555555555"}, {"result": "r"}])", false, false},
      {R"([{"single_turn": true}, {"result": "r"}])", false, false},
      {R"([{"init": true}, {"single_turn": true}, {"result": "r"}])", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    Put(NewRecord(kTurnID, folders_[0]));
    Script(c.script);
    ASSERT_TRUE(Send(++n, "x"));
    EXPECT_EQ(Finished().status, "completed") << c.script;
    json::Value file = FileJSON(kTurnID);
    EXPECT_EQ(file["resume"], c.resume) << c.script;
    EXPECT_EQ(file.value("single_turn", false), c.single) << c.script;
  }
  auto refused = Send(++n, "another");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "此配置只能进行单轮对话，请新建会话");
}

TEST_F(TurnTest, AFailedRunAndAFailedFinalWrite) {
  Script(R"([{"init": true}, {"text": "so far"}, {"exit": 3}])");
  ASSERT_TRUE(Send(1, "fail"));
  Turn t = Finished();
  EXPECT_EQ(t.status, "failed");
  EXPECT_NE(t.error.find("exit status 3"), std::string::npos) << "[" << t.error << "]";
  EXPECT_EQ(t.text, "so far");

  // The record's file cannot be replaced while the turn runs.
  Script(R"([{"init": true}, {"sleep": 1}, {"result": "kept"}])");
  ASSERT_TRUE(Send(2, "write"));
  std::filesystem::remove(RecordPath(kTurnID));
  std::filesystem::create_directories(RecordPath(kTurnID) + "/blocker");
  area().WaitTurns();
  {
    std::lock_guard lock(area().store().mu);
    ASSERT_EQ(area().store().active.size(), 1u);
    const Turn& last = area().store().active.begin()->second->record->turns.back();
    EXPECT_EQ(last.status, "failed");
    EXPECT_EQ(last.error, "本轮结果未能保存，请检查主机磁盘后重新读取会话");
    EXPECT_EQ(last.text, "kept");
  }
  // The next read writes it again and drops the run.
  std::filesystem::remove_all(RecordPath(kTurnID));
  Record r = Current();
  EXPECT_TRUE(area().store().active.empty());
  json::Value file = FileJSON(kTurnID);
  EXPECT_EQ(file["turns"][1]["text"], "kept");
  EXPECT_EQ(file["turns"][1]["status"], "failed");
}

TEST_F(TurnTest, SubmissionChecks) {
  Script(R"([{"init": true}, {"stall": true}])");
  ASSERT_TRUE(Send(1, "first"));
  ASSERT_TRUE(WaitFor([](const Turn& t) { return t.status == "running"; }));
  struct Case {
    int n;
    const char* text;
    std::string want;  // "" when the current view is the answer
  };
  const Case cases[] = {
      {1, "first", ""},
      {1, "other", "同一发送编号已用于另一条消息"},
      {2, "second", "已有轮次在运行，请等待或停止后重试"},
  };
  for (const Case& c : cases) {
    auto r = Send(c.n, c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  ASSERT_TRUE(area().StopMobileTurn(kTurnID, RequestID(1)));
  EXPECT_EQ(Finished().status, "stopped");
  {
    std::lock_guard hold(op_);
    EXPECT_EQ(Send(3, "busy").error().message(), "环境正在执行其他操作");
  }
  LockAccount();
  EXPECT_EQ(Send(3, "locked").error().message(), "Tolv 已锁定，请重新解锁后操作");
  Unlock();
  ASSERT_FALSE(area().SetSessionArchived(kTurnID, true, nullptr));
  EXPECT_EQ(Send(3, "archived").error().message(), "此会话已归档，请先撤销归档");
  claude_command_ = "claude --yolo";
  EXPECT_EQ(Send(3, "cmd").error().message(),
            "移动会话支持 claude 或 ccs 配置名，请在主机检查 Claude 启动命令");
}

TEST_F(TurnTest, ANewConversationTakesItsFirstTurn) {
  auto refused = area().NewMobileSession(base::Context::Background(), "/not/a/project");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "项目未授权或已不可用");
  LockAccount();
  EXPECT_EQ(area().NewMobileSession(base::Context::Background(), folders_[1]).error().message(),
            "Tolv 已锁定，请重新解锁后操作");
  Unlock();
  auto view = area().NewMobileSession(base::Context::Background(), folders_[1]);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_TRUE(IsRecordID(view->id));
  EXPECT_TRUE(IsRecordID(view->cli_id));
  EXPECT_EQ(view->workspace, folders_[1]);
  EXPECT_EQ(testing::ModeOf(RecordPath(view->id)), 0600);

  Script(R"([{"init": true}, {"result": "first answer"}])");
  auto sent =
      area().SubmitMobileTurn(base::Context::Background(), view->id, RequestID(1), "hello");
  ASSERT_TRUE(sent) << sent.error().message();
  area().WaitTurns();
  json::Value file = FileJSON(view->id);
  EXPECT_EQ(file["title"], "hello");
  EXPECT_EQ(file["resume"], true);
  EXPECT_EQ(file["turns"][0]["text"], "first answer");
  EXPECT_EQ(Recorded("cwd"), folders_[1]);
  auto list = area().store().Summaries(folders_, false);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

// ---- Attachments ------------------------------------------------------------------

class MediaTest : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    // The service's saving, as it reaches this area: the body kept whole
    // in the folder, or the refusal the test sets.
    Core c = MakeCore();
    c.save_media = [this](const std::string& folder, std::string_view subfolder,
                          const std::string& name, base::Reader* body, int64_t,
                          int64_t limit, std::string_view)
        -> std::expected<SavedMedia, MediaRefusal> {
      saves_.push_back({folder, std::string(subfolder), name, std::to_string(limit)});
      if (refusal_) return std::unexpected(*refusal_);
      std::string data;
      char buf[4096];
      for (;;) {
        auto got = body->Read(buf, sizeof buf);
        if (!got) return std::unexpected(MediaRefusal{"cut", 400});
        if (*got == 0) break;
        data.append(buf, *got);
      }
      std::filesystem::create_directories(folder + "/" + std::string(subfolder));
      std::ofstream(folder + "/" + std::string(subfolder) + "/" + name) << data;
      return SavedMedia{name, static_cast<int64_t>(data.size()), name.ends_with(".heic")};
    };
    area_ = std::make_unique<Area>(std::move(c));
  }
  web::ResponseRecorder Upload(const std::string& id, const std::string& query,
                               const std::string& data) {
    web::Request r;
    r.method = "POST";
    r.path = "/api/mobile/cli/sessions/" + id + "/media";
    r.raw_query = query;
    r.target = r.path + "?" + query;
    r.SetPathValue("id", id);
    web::StringBody b(data);
    r.content_length = static_cast<int64_t>(data.size());
    r.body = &b;
    r.ctx = base::Context::Background();
    web::ResponseRecorder w;
    area().SessionMedia(w, r);
    return w;
  }
  std::vector<std::vector<std::string>> saves_;
  std::optional<MediaRefusal> refusal_;
};

TEST_F(MediaTest, AnAttachmentIsSavedInTheWorkspaceAndNamedByTheNextMessageOnly) {
  auto w = Upload(kTurnID, "name=photo.jpg", "jpeg bytes");
  ASSERT_EQ(w.status(), 200) << w.body();
  const std::string path = folders_[0] + "/.tolv-media/photo.jpg";
  auto reply = json::Parse(w.body());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["name"], "photo.jpg");
  EXPECT_EQ((*reply)["path"], path);
  EXPECT_EQ((*reply)["size"], 10);
  EXPECT_EQ((*reply)["pending"], json::Value::array({path}));
  EXPECT_EQ(w.sent_header().Get("X-Tolv-Metadata-Warning"), "");
  ASSERT_EQ(saves_.size(), 1u);
  EXPECT_EQ(saves_[0], (std::vector<std::string>{folders_[0], ".tolv-media", "photo.jpg",
                                                 std::to_string(kMaxMedia)}));
  EXPECT_EQ(ReadFile(path), "jpeg bytes");
  w = Upload(kTurnID, "name=scan.heic", "heic");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.sent_header().Get("X-Tolv-Metadata-Warning"), "metadata-may-remain");

  Script(R"([{"init": true}, {"result": "看到了"}])");
  auto view = Send(1, "这张图里是什么");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->title, "这张图里是什么");
  const std::string prompt = "这张图里是什么\n\n附件：\n- " + path + "\n- " + folders_[0] +
                             "/.tolv-media/scan.heic";
  ASSERT_EQ(view->turns.size(), 1u);
  EXPECT_EQ(view->turns[0].prompt, prompt);
  EXPECT_EQ(Finished().status, "completed");
  // Claude Code in the guest got the paths with the text.
  EXPECT_NE(Recorded("stdin.log").find("附件：\\n- " + path), std::string::npos)
      << Recorded("stdin.log");
  // The same message again is the one sent; the next names none.
  auto again = Send(1, "这张图里是什么");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->turns.size(), 1u);
  Script(R"([{"result": "ok"}])");
  auto next = Send(2, "谢谢");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->turns.back().prompt, "谢谢");
  Finished();
}

TEST_F(MediaTest, RefusalsTakeNoAttachment) {
  struct Case {
    std::string id;
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"00000000-0000-4000-8000-00000000dead", "name=a.png", 404, "404 page not found\n"},
      {kTurnID, "", 400, "需要附件的文件名\n"},
      {kTurnID, "name=", 400, "需要附件的文件名\n"},
  };
  for (const Case& c : cases) {
    auto w = Upload(c.id, c.query, "x");
    EXPECT_EQ(w.status(), c.status) << c.query;
    EXPECT_EQ(w.body(), c.body) << c.query;
  }
  LockAccount();
  auto w = Upload(kTurnID, "name=a.png", "x");
  EXPECT_EQ(w.status(), 423);
  EXPECT_EQ(w.body(), "Tolv 已锁定，请重新解锁后操作\n");
  Unlock();
  // The saving's refusal is answered as it is.
  refusal_ = MediaRefusal{"附件不能超过 100 MB", 413};
  w = Upload(kTurnID, "name=a.png", "x");
  EXPECT_EQ(w.status(), 413);
  EXPECT_EQ(w.body(), "附件不能超过 100 MB\n");
  refusal_.reset();
  EXPECT_TRUE(saves_.size() == 1u);
  // Sixteen wait for a message at most.
  for (size_t i = 0; i < kMaxPendingMedia; ++i)
    ASSERT_EQ(Upload(kTurnID, "name=f" + std::to_string(i) + ".txt", "x").status(), 200);
  w = Upload(kTurnID, "name=one-more.txt", "x");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "每条消息最多附加 16 个文件，请先发送消息\n");
  EXPECT_EQ(saves_.size(), 1u + kMaxPendingMedia);
  ASSERT_FALSE(area().SetSessionArchived(kTurnID, true, nullptr));
  w = Upload(kTurnID, "name=a.png", "x");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "此会话已归档，请先撤销归档\n");
  EXPECT_EQ(saves_.size(), 1u + kMaxPendingMedia);
}

}  // namespace
}  // namespace tolv::agents::conversations
