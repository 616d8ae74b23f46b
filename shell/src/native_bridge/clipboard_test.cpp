/*
 * Runs the clipboard functions against a FakeClipboard and checks both the reply and what the
 * clipboard holds afterwards. Set plays another program copying: it moves the revision on but does
 * not count in writes, so writes shows exactly what the function under test stored. The plain read
 * and write, the sync pair with its ClipboardSyncMemory, and the content read that turns copied
 * files into a FileSelectionCache entry are covered in that order. Many replies are compared as
 * dumped text, which also pins the key order of the ordered JSON.
 */
#include "shell/src/native_bridge/clipboard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "shell/src/native_bridge/fake_clipboard.h"
#include "shell/src/native_bridge/file_selections.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;

// Both messages are compared in full with what the functions return, so a change of wording there
// has to be made here too.
constexpr char kTooLongText[] = "剪贴板文本不能超过 2 MB。";
constexpr char kBusyText[] = "无法访问系统剪贴板，请稍后重试。";

// A clipboard-files command that is never expected to run.
base::Result<Json> NoClipboardFiles(std::vector<std::string> words) {
  // ADD_FAILURE marks the test as failed without leaving the function, so a result must still be
  // returned to the caller.
  ADD_FAILURE() << "clipboard-files " << ::testing::PrintToString(words);
  return base::Fail("unexpected");
}

TEST(ClipboardLineEndsTest, OnlyCrLfPairsBecomeLf) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a\nb", "a\nb"},
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\rb"},        // a lone CR stays
      {"a\r\r\nb", "a\r\nb"},  // only the CR next to the LF goes
      {"a\r\n\r\nb\r\n", "a\n\nb\n"},
      {"\r\n", "\n"},
      {"a\n\rb", "a\n\rb"},  // LF CR is not a pair
      {"\r", "\r"},
      {"终\r\n端", "终\n端"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClipboardLineEnds(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(ClipboardReadTest, TextUpToTheFirstNulAndAlwaysUtf8) {
  FakeClipboard cb;
  // The explicit length 5 keeps the NUL inside the held string; a bare literal would end at "ab"
  // and the cut would go untested.
  struct Case {
    std::string held, read;
  } cases[] = {
      {"", ""},
      {"plain\r\ntext", "plain\r\ntext"},  // read as held
      {std::string("ab\0cd", 5), "ab"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    cb.Set(c.held);
    auto r = ClipboardRead(cb);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, Json(c.read));
  }
  // A busy clipboard reads as empty text with success, whereas a write to it is an error.
  cb.SetBusy(true);
  EXPECT_EQ(*ClipboardRead(cb), Json(""));
}

TEST(ClipboardWriteTest, LimitsAndLineEnds) {
  const std::string at_limit(kClipboardTextLimit, 'x');
  // 2 MB of three-byte characters plus one: the limit counts UTF-8 bytes.
  std::string wide;
  while (wide.size() < kClipboardTextLimit) wide += "字";
  // The loop above stops at the first multiple of three bytes that reaches the limit, so "wide
  // over" is too long only while the limit itself is not a multiple of three.
  struct Case {
    const char* name;
    Json payload;
    const char* error;    // nullptr: accepted
    std::string written;  // the clipboard's text afterwards
  } cases[] = {
      {"lf", {{"text", "a\nb"}}, nullptr, "a\nb"},
      {"crlf", {{"text", "a\r\nb\r\n"}}, nullptr, "a\nb\n"},
      {"lone cr", {{"text", "a\rb"}}, nullptr, "a\rb"},
      {"spaces kept", {{"text", "  x  "}}, nullptr, "  x  "},
      {"at limit", {{"text", at_limit}}, nullptr, at_limit},
      {"limit after line ends", {{"text", at_limit + "\r\n"}}, kTooLongText, "old"},
      {"one byte over", {{"text", at_limit + "y"}}, kTooLongText, "old"},
      {"wide over", {{"text", wide}}, kTooLongText, "old"},
      {"empty", {{"text", ""}}, nullptr, ""},
      {"absent", Json::object(), nullptr, ""},
      {"not a string", {{"text", 5}}, nullptr, ""},
      {"payload not an object", Json::array({"text"}), nullptr, ""},
  };
  for (const Case& c : cases) {
    FakeClipboard cb;
    // The file list makes the two outcomes visible: a refused write leaves "/f" in place, an
    // accepted one drops it, even when the text written is empty.
    cb.Set("old", {"/f"});
    auto r = ClipboardWrite(cb, c.payload);
    auto after = cb.Get();
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      EXPECT_EQ(after.writes, 0) << c.name;
      EXPECT_EQ(after.files, std::vector<std::string>{"/f"}) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, Json(true)) << c.name;
      EXPECT_EQ(after.writes, 1) << c.name;
      EXPECT_TRUE(after.files.empty()) << c.name;
    }
    EXPECT_EQ(after.text, c.written) << c.name;
  }
}

TEST(ClipboardWriteTest, AHeldClipboardKeepsItsContent) {
  FakeClipboard cb;
  cb.Set("old");
  cb.SetBusy(true);
  ClipboardSyncMemory memory;
  // Pass 0 tries the plain write and pass 1 the sync write, on the same clipboard, so the checks
  // after the loop cover both.
  for (int sync = 0; sync < 2; ++sync) {
    auto r = sync ? ClipboardSyncWrite(cb, Json{{"text", "new"}}, memory, NoClipboardFiles)
                  : ClipboardWrite(cb, Json{{"text", "new"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kBusyText);
  }
  cb.SetBusy(false);
  EXPECT_EQ(cb.Get().text, "old");
  // Revision 1 comes from the Set above; a write that got through would have moved it on.
  EXPECT_EQ(cb.Get().revision, 1u);
}

TEST(ClipboardSyncTest, ReadGivesRevisionAndText) {
  FakeClipboard cb;
  cb.Set("one\r\ntwo");
  ClipboardSyncMemory memory;
  auto r = ClipboardSyncRead(cb, Json::object(), memory, NoClipboardFiles);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"({"revision":1,"text":"one\r\ntwo"})");
  EXPECT_EQ(*ClipboardRevision(cb), Json(1));
  cb.Set("x");
  EXPECT_EQ(*ClipboardRevision(cb), Json(2));
  EXPECT_EQ(*ClipboardSyncCancel(), Json(true));
}

// Both sides are compared after CRLF becomes LF: held "a\r\nb" against "a\nb" is equal, so nothing
// is written and the reply is {"revision":1}. A lone CR is a real difference, so "a\rb" over
// "a\nb" is written and answers 2. A missing or non-string text succeeds without touching the
// clipboard, unlike ClipboardWrite, which stores empty text for it.
TEST(ClipboardSyncTest, WritesOnlyWhatDiffersBeyondLineEnds) {
  struct Case {
    const char* name;
    std::string held;
    Json payload;
    bool writes;
    const char* error = nullptr;
  } cases[] = {
      {"same", "a\nb", {{"text", "a\nb"}}, false},
      {"crlf against lf", "a\nb", {{"text", "a\r\nb"}}, false},
      {"lf against crlf", "a\r\nb", {{"text", "a\nb"}}, false},
      {"lone cr differs", "a\nb", {{"text", "a\rb"}}, true},
      {"other text", "a", {{"text", "b"}}, true},
      {"empty over text", "a", {{"text", ""}}, true},
      {"empty over empty", "", {{"text", ""}}, false},
      {"absent", "a", Json::object(), false},
      {"not a string", "a", {{"text", nullptr}}, false},
      {"extra keys ignored", "a", {{"revision", 9}, {"text", "a"}}, false},
      {"too long", "a", {{"text", std::string(kClipboardTextLimit + 1, 'x')}}, false, kTooLongText},
  };
  for (const Case& c : cases) {
    FakeClipboard cb;
    cb.Set(c.held);
    ClipboardSyncMemory memory;
    auto r = ClipboardSyncWrite(cb, c.payload, memory, NoClipboardFiles);
    auto after = cb.Get();
    // Checked before the error branch, so the refused payload is also shown to write nothing.
    EXPECT_EQ(after.writes, c.writes ? 1 : 0) << c.name;
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    // The revision is read after the write.
    EXPECT_EQ(r->dump(), R"({"revision":)" + std::to_string(after.revision) + "}") << c.name;
    EXPECT_EQ(after.revision, c.writes ? 2u : 1u) << c.name;
    // The payload is const, and operator[] on a const object needs the key to exist; the cases
    // that write all carry a string under "text".
    if (c.writes) {
      EXPECT_EQ(after.text, ClipboardLineEnds(c.payload["text"].get<std::string>())) << c.name;
    }
  }
}

class ClipboardContentTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so it is called explicitly, and before Path is used.
    TempDirTest::SetUp();
    platform::testing::WriteFile(Path("a"), "a", 0644);
    platform::testing::WriteFile(Path("b"), "b", 0644);
  }
  // Fresh for each test, but shared by all the cases inside one test.
  FakeClipboard cb_;
  FileSelectionCache cache_;
};

TEST_F(ClipboardContentTest, CopiedFilesBecomeASelection) {
  // Three entries go in and two come out: the blank one is not counted, which is why the reply
  // says 2.
  cb_.Set(Path("a") + "\n" + Path("b"), {" " + Path("a") + "\t", "", Path("b")});
  auto r = ClipboardReadContent(cb_, cache_);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->contains("fileSelection")) << r->dump();
  // The selection's id is taken from the reply itself, so only the shape of the reply and the
  // count are fixed here.
  EXPECT_EQ(r->dump(),
            R"({"fileSelection":")" + (*r)["fileSelection"].get<std::string>() + R"(","count":2})");
  auto paths = cache_.Take((*r)["fileSelection"].get<std::string>());
  ASSERT_TRUE(paths.has_value());
  // Surrounding white space dropped, empty entries skipped, order kept.
  EXPECT_EQ(*paths, (std::vector<std::string>{Path("a"), Path("b")}));
}

TEST_F(ClipboardContentTest, OtherwiseTheText) {
  std::vector<std::string> hundred(100, Path("a"));
  std::vector<std::string> over(101, Path("a"));
  // One byte over the path limit, counting the leading slash.
  std::string too_long = "/" + std::string(kClipboardMaxPathBytes, 'p');
  // Two kinds of bad entry behave differently. Blank and overlong ones are skipped and the rest
  // still forms a selection, while a folder or a missing file turns the whole reply into text. Too
  // many files are not cut down to 100 either: 101 give the text. Repeated paths are accepted, as
  // the list of 100 names the same file each time.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool selection;
  } cases[] = {
      {"no files", {}, false},
      {"100 files", hundred, true},
      {"101 files", over, false},
      {"a folder among them", {Path("a"), dir_}, false},
      {"a missing file", {Path("missing")}, false},
      {"only blank entries", {" ", "\t"}, false},
      {"an overlong entry skipped", {too_long, Path("b")}, true},
  };
  for (const Case& c : cases) {
    cb_.Set("the text", c.files);
    auto r = ClipboardReadContent(cb_, cache_);
    ASSERT_TRUE(r.has_value()) << c.name;
    if (c.selection) {
      EXPECT_TRUE(r->contains("fileSelection")) << c.name << ": " << r->dump();
    } else {
      EXPECT_EQ(r->dump(), R"({"text":"the text"})") << c.name;
    }
  }
  // The clipboard still holds the last case's text and files, yet while busy it reads as empty
  // text rather than as an error.
  cb_.SetBusy(true);
  EXPECT_EQ(ClipboardReadContent(cb_, cache_)->dump(), R"({"text":""})");
}

}  // namespace
}  // namespace tolv::shell
