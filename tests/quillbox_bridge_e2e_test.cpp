// quillbox-invoke running native actions: scripted dialogs, the stand-in
// tolv-client recording every transfer's command line, the files that
// exportTheme and saveRecoveryKey write, and refusals that happen before
// any dialog or process.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "shell/src/sidecar/test_support.h"
#include "tests/fixtures/quillbox-invoke/invoke_client.h"
#include "tests/fixtures/shell_sandbox.h"
#include "tests/support/paths.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using tolv::platform::testing::ModeOf;
using tolv::platform::testing::ReadFile;
using tolv::shell::testing::Eventually;

const std::string kUuid = "01234567-89ab-cdef-abcd-ef0123456789";

class QuillboxBridgeE2E : public tolv::testing::ShellSandboxTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ShellSandboxTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MakeCloudFolders());
    ASSERT_NO_FATAL_FAILURE(MakeResources(FAKE_TOLV_CLIENT_PATH));
    ASSERT_NO_FATAL_FAILURE(MakeBin());
    Script("out {\"done\":true,\"n\":1}\n");
  }

  void Script(const std::string& text) { std::ofstream(Path("script")) << text; }

  // A program on the runner's PATH that appends its arguments to a file.
  void FakeProgram(const std::string& name) {
    const std::string path = bin_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << Path(name + ".log") << "'\n";
    ::chmod(path.c_str(), 0755);
  }

  // Runs the runner over the request lines (none with an id); gives the
  // answer lines, events left out.
  std::vector<json> Invoke(const std::vector<json>& requests) {
    std::vector<json> lines = tolv::shell::testing::InvokeLines<json>(
        QUILLBOX_INVOKE_PATH, {"--resource-dir", resources_},
        {"HOME=" + home_, "PATH=" + bin_ + ":/usr/bin:/bin",
         "FAKE_TOLV_CLIENT_LOG=" + Path("client.log"), "FAKE_TOLV_CLIENT_SCRIPT=" + Path("script")},
        requests);
    std::erase_if(lines, [](const json& j) { return j.contains("event"); });
    return lines;
  }

  // Each command line the stand-in client was started with.
  std::vector<json> ClientRuns() {
    std::vector<json> runs;
    std::ifstream in(Path("client.log"));
    for (std::string line; std::getline(in, line);) runs.push_back(json::parse(line));
    return runs;
  }

  static json Ok(json result) { return {{"ok", true}, {"result", std::move(result)}}; }
  static json Err(const std::string& text) { return {{"ok", false}, {"error", text}}; }
  static json Action(const std::string& name, json payload) {
    return {{"action", name}, {"payload", std::move(payload)}};
  }
  static json Answers(json answers) { return {{"harness", "dialog"}, {"answers", answers}}; }
  static json Paths(std::vector<std::string> paths) { return {{"paths", paths}}; }

};

TEST_F(QuillboxBridgeE2E, TransfersRunTheClientWithTheirCommandLines) {
  const std::string save_to = Path("saved file.pdf");
  const std::string zip = Path("diag.zip");
  const std::string folder = Path("project");
  const json reply = {{"done", true}, {"n", 1}};
  auto lines = Invoke({
      Action("desktopFileAction", {{"id", "{" + kUuid + "}"}}),
      Action("browserDownloadAction",
             {{"id", kUuid}, {"operation", " open "}, {"connection_id", " c1 "}}),
      Action("browserDownloadAction", {{"id", kUuid}, {"operation", "reveal"}}),
      Answers({Paths({save_to}), Paths({zip}), Paths({folder})}),
      Action("saveBrowserDownload", {{"id", kUuid}, {"name", "..\\report?.pdf"}}),
      Action("exportDiagnostics", {{"connection_id", "c2"}}),
      Action("shareLocalProject", {{"mode", "write"}, {"connection_id", "c3"}}),
      Action("clipboardSyncRelease", {{"files", "URN:UUID:" + kUuid}}),
      {{"harness", "dialogs"}},
  });
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], Ok(reply));
  EXPECT_EQ(lines[1], Ok(reply));
  EXPECT_EQ(lines[2], Ok(reply));
  EXPECT_EQ(lines[4], Ok(reply));
  EXPECT_EQ(lines[5], Ok(reply));
  EXPECT_EQ(lines[6], Ok(reply));
  EXPECT_EQ(lines[7], Ok({{"ok", true}}));  // the command's own reply is not passed on
  EXPECT_EQ(lines[8]["result"], json::parse(R"J([
    {"kind":"save","title":"将下载另存为到本机","multiple":false,"suggestedName":"report_.pdf","defaultExtension":"","filter":null},
    {"kind":"save","title":"导出诊断包","multiple":false,"suggestedName":"tolv-diagnostics.zip","defaultExtension":"zip","filter":["诊断包 (*.zip)","*.zip"]
},
    {"kind":"folder","title":"选择要共享给QuillBox的本机项目文件夹（云端可读写）","multiple":false,"suggestedName":"","defaultExtension":"","filter":null}
  ])J"));

  using Args = std::vector<std::string>;
  const std::vector<Args> want = {
      {"desktop-file", "--json", "--connection", "local", "{" + kUuid + "}"},
      {"browser-file", "--json", "--connection", "c1", "open", kUuid},
      {"browser-file", "--json", "--connection", "local", "reveal", kUuid},
      {"browser-file", "--json", "--connection", "local", "save", kUuid, save_to},
      {"diagnostics", "--json", "--connection", "c2", zip},
      {"share-project", "--json", "--connection", "c3", "write", folder},
      {"clipboard-files", "--json", "--connection", "local", "release", "URN:UUID:" + kUuid},
  };
  auto runs = ClientRuns();
  ASSERT_EQ(runs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(runs[i]["args"].get<Args>(), want[i]) << i;
    EXPECT_EQ(runs[i]["tolv_config"], home_ + "/.quillbox/cloud-workspace/tolv-client-config.json");
    EXPECT_EQ(runs[i]["program"], resources_ + "/tolv-client");
  }
}

TEST_F(QuillboxBridgeE2E, TheRunningClientsConnectionIsTheDefault) {
  Script(
      "@serve out {\"status\":\"ready\",\"url\":\"http://127.0.0.1:5000/\","
      "\"connection_id\":\" served-1 \"}\n"
      "@serve sleep 60000\n"
      "@prepare-update exit 0\n"
      "out {\"done\":true}\n");
  auto lines = Invoke({
      {{"harness", "startServe"}, {"managedConfig", Path("tunnel.json")}},
      Action("desktopFileAction", {{"id", kUuid}}),
      Action("desktopFileAction", {{"id", kUuid}, {"connection_id", "mine"}}),
      Answers({{{"cancel", true}}}),
      Action("shareLocalProject", {{"mode", "read"}}),
  });
  ASSERT_EQ(lines.size(), 5u);
  ASSERT_EQ(lines[0], Ok(nullptr));
  EXPECT_EQ(lines[1], Ok({{"done", true}}));
  EXPECT_EQ(lines[2], Ok({{"done", true}}));
  // The folder dialog was shown (the running client's connection counts)
  // and cancelled.
  EXPECT_EQ(lines[4], Ok({{"canceled", true}}));
  std::vector<std::vector<std::string>> args;
  for (const json& run : ClientRuns()) args.push_back(run["args"]);
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[1], (std::vector<std::string>{"desktop-file", "--json", "--connection", "served-1",
                                               kUuid}));
  EXPECT_EQ(args[2],
            (std::vector<std::string>{"desktop-file", "--json", "--connection", "mine", kUuid}));
}

TEST_F(QuillboxBridgeE2E, TheRunnersErrorsAreTheActionsErrors) {
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"out {\"message\":\" 连接不存在 \",\"error\":\"x\"}\nerr stderr text\nexit 3\n",
       "连接不存在"},
      {"out {\"error\":\"下载已过期\"}\nexit 1\n", "下载已过期"},
      {"out not json\nerr 服务未运行\nexit 2\n", "服务未运行"},
      {"exit 2\n", "QuillBox后台未能完成该操作，请稍后重试。"},
      {"out not json\n", "QuillBox后台未返回有效状态，请重试。"},
      {"bytes 8388609\n", "QuillBox后台响应超过允许大小。"},
  };
  for (const Case& c : cases) {
    Script(c.script);
    auto lines = Invoke({Action("clipboardSyncRelease", {{"files", kUuid}})});
    ASSERT_EQ(lines.size(), 1u) << c.script;
    EXPECT_EQ(lines[0], Err(c.want)) << c.script;
  }
  fs::remove(resources_ + "/tolv-client");
  auto lines = Invoke({Action("desktopFileAction", {{"id", kUuid}})});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Err("未找到 tolv-client 组件，请重新安装QuillBox。"));
}

TEST_F(QuillboxBridgeE2E, ThemeAndRecoveryKeyFilesAreWrittenAsSent) {
  const std::string theme =
      "{\n\t\"format\": \"tolv-theme\",\n\t\"version\": 1,\n\t\"name\": \"深色\"\n}\r\n";
  const std::string theme_path = Path("out/theme.json");
  const std::string key_path = Path("out/recovery.txt");
  fs::create_directories(Path("out"));
  std::ofstream(Path("in.json")) << theme;
  auto lines = Invoke({
      Answers({Paths({theme_path}), Paths({key_path}), Paths({Path("in.json")})}),
      Action("exportTheme", {{"text", theme}, {"filename", "我的:主题?.json"}}),
      Action("saveRecoveryKey", {{"key", "  ABCD-efgh_1234 "}}),
      Action("importTheme", json::object()),
      Action("importTheme", json::object()),
      {{"harness", "dialogs"}},
  });
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], Ok(true));
  EXPECT_EQ(lines[2], Ok(true));
  EXPECT_EQ(lines[3], Ok(theme));
  EXPECT_EQ(lines[4], Ok(""));  // cancelled
  EXPECT_EQ(ReadFile(theme_path), theme);
  EXPECT_EQ(ReadFile(key_path), "ABCD-efgh_1234\n");
  EXPECT_EQ(ModeOf(key_path), 0600u);
  // Nothing but the two files was left beside them.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(Path("out"))) ++entries;
  EXPECT_EQ(entries, 2u);
  const json& shown = lines[5]["result"];
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0]["suggestedName"], "我的_主题_.json");
  EXPECT_EQ(shown[1], json::parse(R"J({"kind":"save","title":"保存账户恢复密钥","multiple":false,
      "suggestedName":"账户恢复密钥.txt","defaultExtension":"txt","filter":["文本文件 (*.txt)","*.txt"]
})J"));
  EXPECT_EQ(shown[2], json::parse(R"J({"kind":"open","title":"导入主题","multiple":false,
      "suggestedName":"","defaultExtension":"","filter":["Tolv 主题 (*.json)","*.json"]
})J"));
}

TEST_F(QuillboxBridgeE2E, BadInputIsRefusedBeforeAnyDialogOrProcess) {
  const std::string big(262145, ' ');
  struct Case {
    json request;
    std::string want;
  };
  const Case cases[] = {
      {Action("exportTheme", {{"text", big}}), "主题文件不能超过 256 KB。"},
      {Action("exportTheme", {{"text", R"({"format":"tolv-theme","version":"1"})"}}),
       "主题文件格式无效。"},
      {Action("saveRecoveryKey", {{"key", "abc="}}), "恢复密钥格式无效。"},
      {Action("saveRecoveryKey", {{"key", std::string(257, 'a')}}), "恢复密钥格式无效。"},
      {Action("shareLocalProject", {{"mode", "admin"}, {"connection_id", "c"}}),
       "请在云端工作台重新选择共享权限模式。"},
      {Action("shareLocalProject", {{"mode", "read"}}), "当前QuillBox连接尚未就绪，请稍后重试。"},
      {Action("saveBrowserDownload", {{"id", "nope"}}), "下载标识无效。"},
      {Action("browserDownloadAction", {{"id", kUuid}, {"operation", "delete"}}), "下载操作无效。"},
      {Action("desktopFileAction", {{"id", kUuid + "0"}}), "文件打开标识无效。"},
      {Action("uploadHostFiles", {{"target", "terminal"}, {"id", "0123456789ABCDEF"}}),
       "文件上传目标无效。"},
      {Action("clipboardSyncRelease", {{"files", 7}}), "剪贴板文件标识无效。"},
      {Action("accountDevice", {{"operation", "login"}}),
       "QuillBox桌面端请使用主界面账号登录或恢复密钥。"},
      {Action("AppUpdate", json::object()), "当前桌面端暂不支持该原生操作（AppUpdate）。"},
  };
  std::vector<json> requests;
  // Answers are queued: a dialog shown by mistake would take one.
  requests.push_back(Answers({Paths({Path("x")})}));
  for (const Case& c : cases) requests.push_back(c.request);
  requests.push_back({{"harness", "dialogs"}});
  auto lines = Invoke(requests);
  ASSERT_EQ(lines.size(), requests.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i + 1], Err(cases[i].want)) << cases[i].request.dump().substr(0, 200);
  }
  EXPECT_EQ(lines.back(), Ok(json::array()));
  EXPECT_TRUE(ClientRuns().empty());
  EXPECT_FALSE(fs::exists(Path("x")));
}

TEST_F(QuillboxBridgeE2E, FixedRepliesAndLinks) {
  FakeProgram("xdg-open");
  auto lines = Invoke({
      Action("appUpdate", json::object()),
      Action("remoteInput", {{"returnFocus", "true"}}),
      Action("remoteInput", {{"returnFocus", true}}),
      Action("workbenchReady", nullptr),
      Action("appReference", json::object()),
      Action("guestInstallReference", json::object()),
      Action("openExternalUrl", {{"url", " https://www.lanternmoth.example/help "}}),
      Action("openExternalUrl", {{"url", "http://www.lanternmoth.example/"}}),
      Action("openNotificationSettings", json::object()),
  });
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0]["result"]["currentVersion"], "0.1.2");
  EXPECT_EQ(lines[1], Ok(false));
  EXPECT_EQ(lines[2], Ok({{"returnedFocus", false}}));
  EXPECT_EQ(lines[3], Ok(true));
  EXPECT_EQ(lines[4], Ok(true));
  EXPECT_EQ(lines[5], Ok(true));
  EXPECT_EQ(lines[6], Ok({{"opened", "https://www.lanternmoth.example/help"}}));
  EXPECT_EQ(lines[7]["ok"], false);
  // No notification settings program on this PATH.
  EXPECT_EQ(lines[8], Err("无法打开系统通知设置。"));
  const std::string want =
      "https://www.lanternmoth.example/\nhttps://www.lanternmoth.example/\n"
      "https://www.lanternmoth.example/help\n";
  EXPECT_TRUE(Eventually([&] { return ReadFile(Path("xdg-open.log")).size() >= want.size(); }));
  std::string opened = ReadFile(Path("xdg-open.log"));
  // The three openers ran detached, in any order.
  std::vector<std::string> got;
  std::istringstream in(opened);
  for (std::string l; std::getline(in, l);) got.push_back(l);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"https://www.lanternmoth.example/",
                                           "https://www.lanternmoth.example/",
                                           "https://www.lanternmoth.example/help"}));

  FakeProgram("gnome-control-center");
  lines = Invoke({Action("openNotificationSettings", json::object())});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Ok(true));
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(Path("gnome-control-center.log")) == "notifications\n"; }));
}

TEST_F(QuillboxBridgeE2E, UploadsSendTheChosenFilesOnce) {
  const std::string a = Path("a.txt"), b = Path("b c.bin");
  std::ofstream(a) << "a";
  std::ofstream(b) << "bb";
  tolv::shell::testing::InvokeSession session(
      QUILLBOX_INVOKE_PATH, {"--resource-dir", resources_},
      {"HOME=" + home_, "PATH=" + bin_ + ":/usr/bin:/bin",
       "FAKE_TOLV_CLIENT_LOG=" + Path("client.log"), "FAKE_TOLV_CLIENT_SCRIPT=" + Path("script")});
  // Answers as plain JSON values, to compare with those built here.
  struct {
    tolv::shell::testing::InvokeSession& s;
    json Ask(const json& request) { return json::parse(s.Ask(request).dump()); }
    int Finish() { return s.Finish(); }
  } runner{session};
  EXPECT_EQ(runner.Ask(Answers({Paths({b, a})})), Ok(nullptr));
  json chosen = runner.Ask(Action("chooseUploadFiles", {{"multiple", true}}));
  ASSERT_EQ(chosen["ok"], true) << chosen.dump();
  EXPECT_EQ(chosen["result"]["count"], 2);
  const std::string id = chosen["result"]["fileSelection"];
  // A refused target leaves the selection alone; then it is used once.
  EXPECT_EQ(
      runner.Ask(Action("uploadHostFiles",
                        {{"target", "terminal"}, {"id", "0123456789abcdeF"}, {"selection", id}})),
      Err("文件上传目标无效。"));
  EXPECT_EQ(runner.Ask(Action("uploadHostFiles", {{"target", "terminal"},
                                                  {"id", "0123456789abcdef"},
                                                  {"selection", " " + id + " "}})),
            Ok({{"done", true}, {"n", 1}}));
  EXPECT_EQ(runner.Ask(Action("uploadHostFiles",
                              {{"target", "browser"}, {"selection", id}, {"connection_id", "c9"}})),
            Err("文件选择已过期，请重新复制或选择文件。"));
  // Cancelled (no answer queued): nothing is filed.
  EXPECT_EQ(runner.Ask(Action("chooseUploadFiles", {{"multiple", "true"}})),
            Ok({{"canceled", true}}));
  json shown = runner.Ask({{"harness", "dialogs"}});
  EXPECT_EQ(runner.Finish(), 0);

  ASSERT_EQ(shown["result"].size(), 2u);
  EXPECT_EQ(shown["result"][0],
            json::parse(R"J({"kind":"open","title":"选择要上传到QuillBox的本机文件",
      "multiple":true,"suggestedName":"","defaultExtension":"","filter":null})J"));
  EXPECT_EQ(shown["result"][1]["multiple"], false);
  auto runs = ClientRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], json({"upload-files", "--json", "--connection", "local", "terminal",
                                   "0123456789abcdef", b, a}));
}

class QuillboxBridgeSlowE2E : public QuillboxBridgeE2E {};

TEST_F(QuillboxBridgeE2E, CommandsGetThePathsOwnBytesAndRepliesLossyText) {
  // "/proj-" followed by the byte 0xff, which is not UTF-8.
  std::string folder_hex;
  for (unsigned char c : Path("proj-")) {
    folder_hex.push_back("0123456789abcdef"[c >> 4]);
    folder_hex.push_back("0123456789abcdef"[c & 15]);
  }
  folder_hex += "ff";
  auto lines = Invoke({
      Answers({{{"pathsHex", {folder_hex}}}, {{"pathsHex", {folder_hex}}}}),
      Action("shareLocalProject", {{"mode", "read"}, {"connection_id", "c"}}),
      Action("chooseFolder", json::object()),
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["ok"], true) << lines[1].dump();
  EXPECT_EQ(lines[2], Ok(Path("proj-") + "\xef\xbf\xbd"));
  auto runs = ClientRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args_hex"].back(), folder_hex);
}

// The release command's time limit is 10 s: a client that does not answer
// is ended and the runner's time-out text is the action's error.
TEST_F(QuillboxBridgeSlowE2E, AClientThatDoesNotAnswerIsEndedAtTheTimeLimit) {
  Script("pidfile " + Path("pid") + "\nsleep 30000\nout {}\n");
  auto lines = Invoke({Action("clipboardSyncRelease", {{"files", kUuid}})});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Err("QuillBox本机桥接操作超时，请稍后重试。"));
  EXPECT_TRUE(tolv::shell::testing::ProcessGone(std::stoi(ReadFile(Path("pid")))));
}

}  // namespace
