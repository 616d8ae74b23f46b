// The shared clipboard actions with pictures and files: a file list goes to
// the service once per copy, a selection from the workbench becomes a file
// list, and pictures cross as base64 PNG.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/base64.h"
#include "shell/src/native_bridge/clipboard.h"
#include "shell/src/native_bridge/fake_clipboard.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;

const Json kAllFormats = {{"formats", {"text", "png", "files"}}};
constexpr char kFirstId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kSecondId[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A stand-in for the clipboard-files command: records the words of every
// run and answers from a queue (the last answer repeats).
struct ScriptedFiles {
  std::vector<std::vector<std::string>> runs;
  std::vector<base::Result<Json>> answers;

  ClipboardFilesRun Runner() {
    return [this](std::vector<std::string> words) -> base::Result<Json> {
      runs.push_back(std::move(words));
      if (answers.empty()) return base::Fail("no answer");
      base::Result<Json> answer = answers.front();
      if (answers.size() > 1) answers.erase(answers.begin());
      return answer;
    };
  }
};

std::string PngBytes(size_t size = 64) {
  std::string png = "\x89PNG\r\n\x1a\n";
  png.resize(size, 'p');
  return png;
}

std::vector<std::string> Cache(std::string_view action, std::string_view cache_id) {
  return {"cache", Json{{"action", action}, {"cache_id", cache_id}}.dump()};
}

std::string Base64(std::string_view bytes) {
  return base::Base64Encode(bytes, base::Base64Alphabet::Std);
}

TEST(ClipboardShareTest, CopiedFilesAreSentOncePerCopy) {
  FakeClipboard cb;
  ClipboardSyncMemory memory;
  ScriptedFiles files;
  files.answers = {Json{{"files", kFirstId}}, Json{{"files", kSecondId}}};
  cb.Set("/h/a\n/h/b", {" /h/a", "/h/b"});

  auto first = ClipboardSyncRead(cb, kAllFormats, memory, files.Runner());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (Json{{"revision", 1}, {"files", kFirstId}}));
  ASSERT_EQ(files.runs.size(), 1u);
  EXPECT_EQ(files.runs[0], (std::vector<std::string>{"send", "/h/a", "/h/b"}));

  // Reading the same copy again sends nothing.
  EXPECT_EQ(*ClipboardSyncRead(cb, kAllFormats, memory, files.Runner()), *first);
  EXPECT_EQ(files.runs.size(), 1u);

  // A reader that does not take files gets the text, and sends nothing.
  EXPECT_EQ(*ClipboardSyncRead(cb, {{"formats", {"text", "png"}}}, memory, files.Runner()),
            (Json{{"revision", 1}, {"text", "/h/a\n/h/b"}}));
  EXPECT_EQ(ClipboardSyncRead(cb, Json::object(), memory, files.Runner())->dump(),
            R"({"revision":1,"text":"/h/a\n/h/b"})");
  EXPECT_EQ(files.runs.size(), 1u);

  // Copying the same files again is a new copy: their bytes may differ.
  cb.Set("/h/a\n/h/b", {"/h/a", "/h/b"});
  EXPECT_EQ(*ClipboardSyncRead(cb, kAllFormats, memory, files.Runner()),
            (Json{{"revision", 2}, {"files", kSecondId}}));
  EXPECT_EQ(files.runs.size(), 2u);
}

TEST(ClipboardShareTest, FilesThatCannotBeSentAreReadAsTextUntilTheNextCopy) {
  struct Case {
    const char* name;
    base::Result<Json> answer;
  } cases[] = {
      {"command failed", base::Fail("无法连接剪贴板会话")},
      {"no id", Json{{"ok", true}}},
      {"not an id", Json{{"files", "../x"}}},
      {"an id without hyphens", Json{{"files", "0f8fad5bd9cb469fa16570867728950e"}}},
      {"not an object", Json::array({kFirstId})},
  };
  for (Case& c : cases) {
    FakeClipboard cb;
    ClipboardSyncMemory memory;
    ScriptedFiles files;
    files.answers = {c.answer};
    cb.Set("/h/folder", {"/h/folder"});
    for (int read = 0; read < 2; ++read) {
      auto r = ClipboardSyncRead(cb, kAllFormats, memory, files.Runner());
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, (Json{{"revision", 1}, {"text", "/h/folder"}})) << c.name;
    }
    // Tried once for this copy, and again for the next.
    EXPECT_EQ(files.runs.size(), 1u) << c.name;
    cb.Set("/h/folder", {"/h/folder"});
    (void)ClipboardSyncRead(cb, kAllFormats, memory, files.Runner());
    EXPECT_EQ(files.runs.size(), 2u) << c.name;
  }
}

TEST(ClipboardShareTest, ASelectionFromTheWorkbenchBecomesTheFileList) {
  FakeClipboard cb;
  ClipboardSyncMemory memory;
  ScriptedFiles files;
  files.answers = {Json{{"paths", {"/cache/e1/a.txt", "/cache/e1/dir"}}, {"cache_id", "e1"}}};
  cb.Set("old");

  auto w = ClipboardSyncWrite(cb, {{"files", kFirstId}}, memory, files.Runner());
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(*w, (Json{{"revision", 2}}));
  // The host cache entry is published once the clipboard holds it.
  ASSERT_EQ(files.runs.size(), 2u);
  EXPECT_EQ(files.runs[0], (std::vector<std::string>{"receive", kFirstId}));
  EXPECT_EQ(files.runs[1], Cache("publish", "e1"));
  EXPECT_EQ(cb.Get().files, (std::vector<std::string>{"/cache/e1/a.txt", "/cache/e1/dir"}));

  // Reading them back names the same selection without sending them, also
  // when the clipboard announces its new owner later with another revision:
  // the write's revision is answered, so the workbench does not send them
  // back.
  EXPECT_EQ(*ClipboardSyncRead(cb, kAllFormats, memory, files.Runner()),
            (Json{{"revision", 2}, {"files", kFirstId}}));
  cb.Set("/cache/e1/a.txt\n/cache/e1/dir", {"/cache/e1/a.txt", "/cache/e1/dir"});
  EXPECT_EQ(*ClipboardSyncRead(cb, kAllFormats, memory, files.Runner()),
            (Json{{"revision", 2}, {"files", kFirstId}}));
  // A reader that takes no files leaves them with the clipboard.
  (void)ClipboardSyncRead(cb, {{"formats", {"text"}}}, memory, files.Runner());
  EXPECT_EQ(files.runs.size(), 2u);

  // Once the clipboard holds something else, the entry is handed back,
  // and the same list is a new copy.
  cb.Set("other");
  (void)ClipboardSyncRead(cb, kAllFormats, memory, files.Runner());
  ASSERT_EQ(files.runs.size(), 3u);
  EXPECT_EQ(files.runs[2], Cache("release", "e1"));
  cb.Set("", {"/cache/e1/a.txt", "/cache/e1/dir"});
  files.answers = {Json{{"files", kSecondId}}};
  EXPECT_EQ(*ClipboardSyncRead(cb, kAllFormats, memory, files.Runner()),
            (Json{{"revision", 5}, {"files", kSecondId}}));
  EXPECT_EQ(files.runs.back()[0], "send");

  // Text from the workbench replacing received files hands them back too.
  files.answers = {Json{{"paths", {"/cache/e2/b"}}, {"cache_id", "e2"}}};
  ASSERT_TRUE(ClipboardSyncWrite(cb, {{"files", kFirstId}}, memory, files.Runner()));
  const size_t before = files.runs.size();
  ASSERT_TRUE(ClipboardSyncWrite(cb, {{"text", "typed"}}, memory, files.Runner()));
  ASSERT_EQ(files.runs.size(), before + 1);
  EXPECT_EQ(files.runs.back(), Cache("release", "e2"));
  EXPECT_EQ(cb.Get().text, "typed");
}

TEST(ClipboardShareTest, ARefusedSelectionLeavesTheClipboardAlone) {
  const std::string kBadId = "剪贴板文件标识无效。";
  struct Case {
    const char* name;
    Json files;
    base::Result<Json> answer;
    std::string error;
    size_t runs;  // a failed arrival's cache entry is released
  } cases[] = {
      {"not an id", "abc", Json::object(), kBadId, 0},
      {"not a string", 7, Json::object(), kBadId, 0},
      {"receive failed", kFirstId, base::Fail("剪贴板文件传递中断，请重新复制"),
       "剪贴板文件传递中断，请重新复制", 1},
      {"no paths", kFirstId, Json{{"cache_id", "e1"}}, std::string(kClipboardFilesFailedText),
       2},
      {"empty paths", kFirstId, Json{{"paths", Json::array()}},
       std::string(kClipboardFilesFailedText), 1},
      {"a path not a text", kFirstId, Json{{"paths", {"/a", 1}}, {"cache_id", "e1"}},
       std::string(kClipboardFilesFailedText), 2},
  };
  for (Case& c : cases) {
    FakeClipboard cb;
    ClipboardSyncMemory memory;
    ScriptedFiles files;
    files.answers = {c.answer};
    cb.Set("old");
    auto w = ClipboardSyncWrite(cb, {{"files", c.files}}, memory, files.Runner());
    ASSERT_FALSE(w.has_value()) << c.name;
    EXPECT_EQ(w.error().message(), c.error) << c.name;
    ASSERT_EQ(files.runs.size(), c.runs) << c.name;
    if (c.runs == 2) EXPECT_EQ(files.runs[1], Cache("release", "e1")) << c.name;
    EXPECT_EQ(cb.Get().text, "old") << c.name;
    EXPECT_EQ(cb.Get().revision, 1u) << c.name;
  }
  // A clipboard that refuses the list: its error, and the id is not kept.
  FakeClipboard cb;
  ClipboardSyncMemory memory;
  ScriptedFiles files;
  files.answers = {Json{{"paths", {"/cache/a"}}, {"cache_id", "e3"}}};
  cb.SetBusy(true);
  auto w = ClipboardSyncWrite(cb, {{"files", kFirstId}}, memory, files.Runner());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "无法访问系统剪贴板，请稍后重试。");
  EXPECT_TRUE(memory.id.empty());
  ASSERT_EQ(files.runs.size(), 2u);
  EXPECT_EQ(files.runs[1], Cache("release", "e3"));
}

TEST(ClipboardShareTest, PicturesBothWays) {
  const std::string png = PngBytes();
  FakeClipboard cb;
  ClipboardSyncMemory memory;
  ScriptedFiles files;
  cb.SetPng(png);
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_EQ(*ClipboardSyncRead(cb, kAllFormats, memory, files.Runner()),
              (Json{{"revision", 1}, {"png", Base64(png)}}));
  }
  // Fetched once for its revision, not on every poll.
  EXPECT_EQ(cb.PngReads(), 1);
  // A reader that does not take pictures gets the (empty) text.
  EXPECT_EQ(*ClipboardSyncRead(cb, {{"formats", {"text"}}}, memory, files.Runner()),
            (Json{{"revision", 1}, {"text", ""}}));

  const std::string other = PngBytes(100);
  auto w = ClipboardSyncWrite(cb, {{"png", Base64(other)}}, memory, files.Runner());
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(*w, (Json{{"revision", 2}}));
  EXPECT_EQ(cb.Get().png, other);
  EXPECT_EQ(cb.Get().writes, 1);
  // The same picture again writes nothing.
  EXPECT_EQ(*ClipboardSyncWrite(cb, {{"png", Base64(other)}}, memory, files.Runner()),
            (Json{{"revision", 2}}));
  EXPECT_EQ(cb.Get().writes, 1);
  EXPECT_EQ(*ClipboardSyncRead(cb, kAllFormats, memory, files.Runner()),
            (Json{{"revision", 2}, {"png", Base64(other)}}));
  // The clipboard announcing its owner again keeps the write's revision;
  // another picture gets its own.
  cb.SetPng(other);
  EXPECT_EQ(*ClipboardSyncRead(cb, kAllFormats, memory, files.Runner()),
            (Json{{"revision", 2}, {"png", Base64(other)}}));
  cb.SetPng(png);
  EXPECT_EQ(*ClipboardSyncRead(cb, kAllFormats, memory, files.Runner()),
            (Json{{"revision", 4}, {"png", Base64(png)}}));
  EXPECT_TRUE(files.runs.empty());
}

TEST(ClipboardShareTest, OnlyAPngOfAtMost20MiBCrosses) {
  const std::string at_limit = PngBytes(kClipboardPngLimit);
  const std::string over = PngBytes(kClipboardPngLimit + 1);
  struct Case {
    const char* name;
    Json value;
    bool written;
  } cases[] = {
      {"at the limit", Base64(at_limit), true},
      {"over the limit", Base64(over), false},
      {"not base64", "%%%%", false},
      {"unpadded", Base64(PngBytes(65)).substr(0, Base64(PngBytes(65)).size() - 1), false},
      {"not a png", Base64("GIF89a-picture"), false},
      {"only the signature", Base64("\x89PNG\r\n\x1a\n"), false},
      {"empty", "", false},
      {"not a string", 5, false},
  };
  for (const Case& c : cases) {
    FakeClipboard cb;
    ClipboardSyncMemory memory;
    ScriptedFiles files;
    cb.Set("old");
    auto w = ClipboardSyncWrite(cb, {{"png", c.value}}, memory, files.Runner());
    if (c.written) {
      ASSERT_TRUE(w.has_value()) << c.name << ": " << w.error().message();
      EXPECT_EQ(cb.Get().png.size(), at_limit.size()) << c.name;
    } else {
      ASSERT_FALSE(w.has_value()) << c.name;
      EXPECT_EQ(w.error().message(), kClipboardPictureText) << c.name;
      EXPECT_EQ(cb.Get().text, "old") << c.name;
      EXPECT_EQ(cb.Get().writes, 0) << c.name;
    }
  }
  // Read the other way: a picture over the limit or not a PNG is not shared.
  for (const std::string& held : {over, std::string("GIF89a-picture")}) {
    FakeClipboard cb;
    ClipboardSyncMemory memory;
    ScriptedFiles files;
    cb.SetPng(held);
    EXPECT_EQ(*ClipboardSyncRead(cb, kAllFormats, memory, files.Runner()),
              (Json{{"revision", 1}, {"text", ""}}));
  }
}

}  // namespace
}  // namespace tolv::shell
