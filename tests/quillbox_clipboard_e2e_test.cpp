// quillbox-invoke running the clipboard actions and local file selections:
// another program's copies set on the runner's clipboard, the stand-in
// tolv-client recording what an upload is given, and the selections' clock
// moved by the runner.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/quillbox-invoke/invoke_client.h"
#include "tests/fixtures/shell_sandbox.h"
#include "tests/support/paths.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr size_t kLimit = 2097152;
const std::string kTooLong = "剪贴板文本不能超过 2 MB。";
const std::string kBusy = "无法访问系统剪贴板，请稍后重试。";
const std::string kExpired = "文件选择已过期，请重新复制或选择文件。";
const std::string kNotRegular = "请选择普通文件，暂不支持文件夹或符号链接。";

class QuillboxClipboardE2E : public tolv::testing::ShellSandboxTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ShellSandboxTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MakeResources(FAKE_TOLV_CLIENT_PATH));
    // The default script has the client print an upload result. The stream is a temporary that
    // closes at the end of the statement, so the text is written out before a runner starts.
    std::ofstream(Path("script")) << "out {\"uploaded\":true}\n";
    tolv::platform::testing::WriteFile(Path("a.txt"), "a", 0644);
    tolv::platform::testing::WriteFile(Path("b.txt"), "b", 0644);
  }

  std::unique_ptr<tolv::shell::testing::InvokeSession> Runner() {
    return std::make_unique<tolv::shell::testing::InvokeSession>(
        QUILLBOX_INVOKE_PATH, std::vector<std::string>{"--resource-dir", resources_},
        std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin",
                                 "FAKE_TOLV_CLIENT_LOG=" + Path("client.log"),
                                 "FAKE_TOLV_CLIENT_SCRIPT=" + Path("script")});
  }

  // The answers to the requests, asked in order of one runner.
  std::vector<Json> Invoke(const std::vector<Json>& requests) {
    // Harness requests take an index too, so in the tests below a[0] answers the first request, a
    // Copy.
    auto runner = Runner();
    std::vector<Json> answers;
    for (const Json& r : requests) answers.push_back(runner->Ask(r));
    EXPECT_EQ(runner->Finish(), 0) << runner->err();
    return answers;
  }

  // The argument lists the stand-in client was started with.
  std::vector<Json> ClientArgs() {
    // A missing log gives an empty list, which stands for a client that was not started.
    std::vector<Json> runs;
    std::ifstream in(Path("client.log"));
    for (std::string line; std::getline(in, line);) runs.push_back(Json::parse(line)["args"]);
    return runs;
  }

  static Json Ok(Json result) { return {{"ok", true}, {"result", std::move(result)}}; }
  static Json Err(const std::string& text) { return {{"ok", false}, {"error", text}}; }
  static Json Action(const std::string& name, Json payload = Json::object()) {
    return {{"action", name}, {"payload", std::move(payload)}};
  }
  static Json Clipboard() { return {{"harness", "clipboard"}}; }
  // Stands for a copy made by another program; the first one in a runner gives revision 1.
  static Json Copy(const std::string& text, std::vector<std::string> files = {}) {
    return {{"harness", "clipboard"}, {"set", {{"text", text}, {"files", files}}}};
  }
  static Json Held(bool busy) { return {{"harness", "clipboard"}, {"busy", busy}}; }
  static Json Content(const std::string& text, std::vector<std::string> files, int revision) {
    return Ok({{"text", text}, {"files", files}, {"revision", revision}});
  }
  static Json Upload(const std::string& selection) {
    return Action("uploadHostFiles",
                  {{"target", "browser"}, {"selection", selection}, {"connection_id", "c1"}});
  }
  // For a result without a selection it records a failure and returns an empty id, so the test
  // goes on and a following upload is refused.
  static std::string SelectionOf(const Json& answer) {
    EXPECT_TRUE(answer["ok"] == true && answer["result"].contains("fileSelection"))
        << answer.dump();
    return answer["result"].value("fileSelection", "");
  }

};

// The limit itself is accepted: 2097152 characters pass and one more is refused, leaving text and
// revision alone. CRLF becomes LF, while a lone CR stays. The revisions run: copy 1, first write
// 2, two refusals still 2, the full-length write 3, the empty one 4.
TEST_F(QuillboxClipboardE2E, WritesKeepTheLimitAndUseLineFeeds) {
  const std::string at_limit(kLimit, 'x');
  auto a = Invoke({
      Copy("old"),
      Action("clipboardWrite", {{"text", "one\r\ntwo\rthree\n"}}),
      Clipboard(),
      Action("clipboardWrite", {{"text", at_limit + "y"}}),
      Clipboard(),
      Action("clipboardSyncWrite", {{"text", at_limit + "y"}}),
      Clipboard(),
      Action("clipboardWrite", {{"text", at_limit}}),
      Action("clipboardWrite", Json::object()),
      Clipboard(),
      Action("clipboardRead"),
  });
  EXPECT_EQ(a[1], Ok(true));
  EXPECT_EQ(a[2], Content("one\ntwo\rthree\n", {}, 2));
  EXPECT_EQ(a[3], Err(kTooLong));
  EXPECT_EQ(a[4], Content("one\ntwo\rthree\n", {}, 2));
  EXPECT_EQ(a[5], Err(kTooLong));
  EXPECT_EQ(a[6], Content("one\ntwo\rthree\n", {}, 2));
  EXPECT_EQ(a[7], Ok(true));
  // A missing text empties the clipboard.
  EXPECT_EQ(a[8], Ok(true));
  EXPECT_EQ(a[9], Content("", {}, 4));
  EXPECT_EQ(a[10], Ok(""));
}

// Texts are compared with CRLF counted as LF, so the first write matches what is there and is
// skipped: the revision stays 1 and the CRLF survives. A lone CR makes a different text, so that
// write goes through and gives revision 2. A text that is not a string, here 7, changes nothing
// and answers with the current revision.
TEST_F(QuillboxClipboardE2E, SyncWriteLeavesAnEqualTextAlone) {
  auto a = Invoke({
      Copy("x\r\ny"),
      Action("clipboardSyncRead", {{"revision", 0}}),
      Action("clipboardSyncWrite", {{"text", "x\ny"}}),
      Clipboard(),
      Action("clipboardSyncWrite", {{"text", 7}}),
      Action("clipboardSyncWrite", {{"text", "x\ry"}}),
      Clipboard(),
      Action("clipboardRevision"),
      Action("clipboardSyncCancel", {{"text", "ignored"}}),
  });
  EXPECT_EQ(a[1], Ok({{"revision", 1}, {"text", "x\r\ny"}}));
  EXPECT_EQ(a[2], Ok({{"revision", 1}}));
  EXPECT_EQ(a[3], Content("x\r\ny", {}, 1));
  EXPECT_EQ(a[4], Ok({{"revision", 1}}));
  EXPECT_EQ(a[5], Ok({{"revision", 2}}));
  EXPECT_EQ(a[6], Content("x\ry", {}, 2));
  EXPECT_EQ(a[7], Ok(2));
  EXPECT_EQ(a[8], Ok(true));
}

// A held clipboard is an error for writing but an empty text for reading, so a reader cannot tell
// it from an empty one. The revision of 1 in a[5] shows that both writes left it alone.
TEST_F(QuillboxClipboardE2E, AClipboardHeldElsewhereReadsEmptyAndRefusesWrites) {
  auto a = Invoke({
      Copy("kept"),
      Held(true),
      Action("clipboardRead"),
      Action("clipboardWrite", {{"text", "new"}}),
      Action("clipboardSyncWrite", {{"text", "new"}}),
      Held(false),
  });
  EXPECT_EQ(a[2], Ok(""));
  EXPECT_EQ(a[3], Err(kBusy));
  EXPECT_EQ(a[4], Err(kBusy));
  EXPECT_EQ(a[5], Content("kept", {}, 1));
}

// A path listed twice stays twice: the count is 3 and the client gets b, a, b. The first upload
// uses the selection up, so repeating it gives the same error as an empty id.
TEST_F(QuillboxClipboardE2E, CopiedFilesAreUploadedOnceByTheirSelection) {
  const std::string a_txt = Path("a.txt"), b_txt = Path("b.txt");
  auto runner = Runner();
  EXPECT_EQ(runner->Ask(Copy("text beside the files", {b_txt, a_txt, b_txt})),
            Content("text beside the files", {b_txt, a_txt, b_txt}, 1));
  Json filed = runner->Ask(Action("clipboardReadContent"));
  const std::string id = SelectionOf(filed);
  EXPECT_EQ(filed["result"]["count"], 3);

  EXPECT_EQ(runner->Ask(Upload(id)), Ok({{"uploaded", true}}));
  EXPECT_EQ(runner->Ask(Upload(id)), Err(kExpired));
  EXPECT_EQ(runner->Ask(Upload("")), Err(kExpired));
  EXPECT_EQ(runner->Finish(), 0) << runner->err();
  // Only the first upload started the client, with the paths in order.
  EXPECT_EQ(ClientArgs(),
            std::vector<Json>({Json::array({"upload-files", "--json", "--connection", "c1",
                                            "browser", "", b_txt, a_txt, b_txt})}));
}

// The shared clipboard's files cross through the clipboard-files command:
// a copy is sent once, a selection from the workbench is received and
// becomes the clipboard's file list, and a handed-back one is released.
TEST_F(QuillboxClipboardE2E, SharedFilesGoThroughTheClipboardFilesCommand) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string guest_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const Json formats = {{"formats", {"text", "png", "files"}}};
  const std::string a_txt = Path("a.txt"), b_txt = Path("b.txt");
  // Replaces the script for the client runs that follow, so it must be called before the request
  // that starts them.
  auto script = [&](const std::string& line) { std::ofstream(Path("script")) << line << "\n"; };
  auto runner = Runner();
  runner->Ask(Copy("paths", {a_txt, b_txt}));
  script(R"(out {"files":")" + id + R"("})");
  const Json shared = Ok({{"revision", 1}, {"files", id}});
  EXPECT_EQ(runner->Ask(Action("clipboardSyncRead", formats)), shared);
  // Answered from what the first read remembered for revision 1: the log at the end holds one send
  // for the two reads.
  EXPECT_EQ(runner->Ask(Action("clipboardSyncRead", formats)), shared);

  script(R"(out {"paths":[")" + Path("cache/x.txt") + R"("],"cache_id":"e1"})");
  EXPECT_EQ(runner->Ask(Action("clipboardSyncWrite", {{"files", guest_id}})),
            Ok({{"revision", 2}}));
  EXPECT_EQ(runner->Ask(Clipboard()), Content(Path("cache/x.txt"), {Path("cache/x.txt")}, 2));
  // Read back, it is the guest's selection: nothing is sent.
  EXPECT_EQ(runner->Ask(Action("clipboardSyncRead", formats)),
            Ok({{"revision", 2}, {"files", guest_id}}));

  // A receive that fails leaves the clipboard as it was, with its text.
  script("err 剪贴板文件传递中断，请重新复制\nexit 1");
  Json failed = runner->Ask(Action("clipboardSyncWrite", {{"files", id}}));
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  EXPECT_EQ(runner->Ask(Clipboard()), Content(Path("cache/x.txt"), {Path("cache/x.txt")}, 2));

  script(R"(out {"ok":true})");
  EXPECT_EQ(runner->Ask(Action("clipboardSyncRelease", {{"files", id}})), Ok({{"ok", true}}));
  EXPECT_EQ(runner->Finish(), 0) << runner->err();

  // The expected log is one send, a receive and its publish, then a receive with no publish
  // because that run failed, then the release. Reading back the guest's selection adds no run.
  const std::vector<std::string> head{"clipboard-files", "--json", "--connection", "local"};
  auto with = [&](std::vector<std::string> rest) {
    Json args = Json(head);
    for (auto& r : rest) args.push_back(r);
    return args;
  };
  // The received entry is published to the host cache once the clipboard
  // holds it.
  EXPECT_EQ(ClientArgs(),
            std::vector<Json>({with({"send", a_txt, b_txt}), with({"receive", guest_id}),
                               with({"cache", R"({"action":"publish","cache_id":"e1"})"}),
                               with({"receive", id}), with({"release", id})}));
}

// One unsuitable entry drops the whole file list. The reply then holds the text beside the files
// and no selection, and it is not an error.
TEST_F(QuillboxClipboardE2E, RefusedCopiedFilesReadAsText) {
  const std::string folder = Path("folder");
  fs::create_directories(folder);
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The same regular file 101 times, so it is the number of entries that gets this list refused,
  // and repeats count.
  std::vector<std::string> over(101, Path("a.txt"));
  auto a = Invoke({
      Copy("with a folder", {Path("a.txt"), folder}),
      Action("clipboardReadContent"),
      Copy("with a fifo", {fifo}),
      Action("clipboardReadContent"),
      Copy("too many", over),
      Action("clipboardReadContent"),
      Copy("plain"),
      Action("clipboardReadContent"),
  });
  EXPECT_EQ(a[1], Ok({{"text", "with a folder"}}));
  EXPECT_EQ(a[3], Ok({{"text", "with a fifo"}}));
  EXPECT_EQ(a[5], Ok({{"text", "too many"}}));
  EXPECT_EQ(a[7], Ok({{"text", "plain"}}));
}

TEST_F(QuillboxClipboardE2E, SelectionsExpireAndSixteenAreHeld) {
  auto runner = Runner();
  runner->Ask(Copy("", {Path("a.txt")}));
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(SelectionOf(runner->Ask(Action("clipboardReadContent"))));
    runner->Ask({{"harness", "selectionClock"}, {"advanceSeconds", 1}});
  }
  // The seventeenth drops the one that expires first.
  ids.push_back(SelectionOf(runner->Ask(Action("clipboardReadContent"))));
  EXPECT_EQ(runner->Ask(Upload(ids[0])), Err(kExpired));
  EXPECT_EQ(runner->Ask(Upload(ids[1])), Ok({{"uploaded", true}}));
  // Ten minutes after filing: ids[2] was filed 14 s before ids[16], so it is
  // past its time while ids[16] is not yet.
  runner->Ask({{"harness", "selectionClock"}, {"advanceSeconds", 600 - 14}});
  // The loop files ids[i] at i seconds and ends at 16, when ids[16] is filed. Adding 586 makes it
  // 602: ids[2] is then exactly 600 s old and refused, while ids[16] is 586 s old and accepted.
  EXPECT_EQ(runner->Ask(Upload(ids[2])), Err(kExpired));
  EXPECT_EQ(runner->Ask(Upload(ids[16])), Ok({{"uploaded", true}}));
  EXPECT_EQ(runner->Finish(), 0) << runner->err();
  EXPECT_EQ(ClientArgs().size(), 2u);
}

// The prepared answers are used in order, one per choice. Cancelling is a normal reply and no
// error; one unsuitable file refuses the whole choice, where a clipboard read would fall back to
// text. The first selection outlives both later choices and can still be uploaded.
TEST_F(QuillboxClipboardE2E, ChosenFilesBecomeASelectionOrAreRefused) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto runner = Runner();
  runner->Ask({{"harness", "dialog"},
               {"answers", Json::array({{{"paths", {Path("a.txt"), Path("b.txt")}}},
                                        {{"cancel", true}},
                                        {{"paths", {Path("a.txt"), fifo}}}})}});
  Json chosen = runner->Ask(Action("chooseUploadFiles", {{"multiple", true}}));
  EXPECT_EQ(chosen["result"]["count"], 2) << chosen.dump();
  EXPECT_EQ(runner->Ask(Action("chooseUploadFiles")), Ok({{"canceled", true}}));
  EXPECT_EQ(runner->Ask(Action("chooseUploadFiles", {{"multiple", true}})), Err(kNotRegular));
  EXPECT_EQ(runner->Ask(Upload(SelectionOf(chosen))), Ok({{"uploaded", true}}));
  EXPECT_EQ(runner->Finish(), 0) << runner->err();
  EXPECT_EQ(ClientArgs().size(), 1u);
}

}  // namespace
