/*
 * Runs the theme and recovery key checks, then the three dialog actions, against real files in a
 * temporary folder, with a fake in place of the file dialogs. A test queues the user's choice with
 * Answer before the call; a call with nothing queued takes the cancel path. Afterwards the tests
 * compare the returned JSON or error text, what is left in the folder, and the dialog requests
 * recorded in shown.
 */
#include "shell/src/native_bridge/theme_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "shell/src/native_bridge/fake_dialogs.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;
using platform::testing::ModeOf;
using platform::testing::ReadFile;
using platform::testing::WriteFile;
using testing::FakeDialogs;

// size must be at least head.size(): the subtraction is unsigned and would wrap to a huge count
// otherwise. The 35-byte object used below gets 262109 spaces to reach 262144, and JSON allows
// such trailing whitespace.
std::string Padded(std::string head, size_t size) {
  // A valid theme object padded with spaces to exactly `size` bytes.
  head.append(size - head.size(), ' ');
  return head;
}

TEST(ThemeCheckTest, SizeThenFormat) {
  const std::string ok = R"({"format":"tolv-theme","version":1})";
  struct Case {
    std::string text;
    std::string want;  // empty: accepted
  };
  // The pair at the limit and one byte over it pins the boundary as inclusive. Version 1.0 must be
  // refused by its type, because nlohmann compares numbers across types and finds 1.0 equal to 1.
  const Case cases[] = {
      {ok, ""},
      {R"({"format":"tolv-theme","version":1,"colors":{"a":"#fff"}})", ""},
      {Padded(ok, kThemeFileLimit), ""},
      {Padded(ok, kThemeFileLimit + 1), std::string(kThemeTooLargeText)},
      // Too large wins over a broken form.
      {std::string(kThemeFileLimit + 1, '{'), std::string(kThemeTooLargeText)},
      {R"({"format":"tolv-theme","version":1.0})", std::string(kThemeFormatText)},
      {R"({"format":"tolv-theme","version":"1"})", std::string(kThemeFormatText)},
      {R"({"format":"tolv-theme","version":2})", std::string(kThemeFormatText)},
      {R"({"format":"tolv-theme"})", std::string(kThemeFormatText)},
      {R"({"format":"Tolv-theme","version":1})", std::string(kThemeFormatText)},
      {R"({"format":["tolv-theme"],"version":1})", std::string(kThemeFormatText)},
      {R"({"version":1})", std::string(kThemeFormatText)},
      {R"([{"format":"tolv-theme","version":1}])", std::string(kThemeFormatText)},
      {R"({"format":"tolv-theme","version":1} x)", std::string(kThemeFormatText)},
      {"", std::string(kThemeFormatText)},
  };
  for (const Case& c : cases) {
    base::Error err = CheckThemeText(c.text);
    // The text is cut to 80 characters so that a failing limit case does not print a quarter of a
    // megabyte.
    EXPECT_EQ(err.message(), c.want) << c.text.substr(0, 80);
  }
}

TEST(RecoveryKeyCheckTest, LettersDigitsHyphenUnderscore) {
  struct Case {
    std::string key;
    bool ok;
  };
  // Both length boundaries are here, 256 accepted and 257 refused, with the empty key as the lower
  // end. The Cyrillic word shows that letters outside ASCII do not count as letters, and "a\nb"
  // that a line break inside the key is refused rather than trimmed.
  const Case cases[] = {
      {"Ab-9_z", true},
      {std::string(256, 'k'), true},
      {std::string(257, 'k'), false},
      {"", false},
      {"abc=", false},
      {"a+b", false},
      {"a b", false},
      {"ключ", false},
      {"a\nb", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRecoveryKey(c.key).ok(), c.ok) << c.key;
    if (!c.ok) {
      EXPECT_EQ(CheckRecoveryKey(c.key).message(), kRecoveryKeyFormatText);
    }
  }
}

// Shares one temporary folder and one dialog fake within a test. Requests pile up in
// dialogs_.shown over all calls of that test, so counts there cover the earlier calls too.
class ThemeFilesTest : public platform::testing::TempDirTest {
 protected:
  // Nothing but the target may be left in the folder (no temporary file).
  void ExpectOnlyEntry(const std::string& name) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, but comparing with a list of one name needs no sorting: an
    // extra entry changes the length and fails.
    EXPECT_EQ(names, std::vector<std::string>{name});
  }
  FakeDialogs dialogs_;
};

TEST_F(ThemeFilesTest, ExportWritesTheTextAsSentBesideTheTarget) {
  // The line breaks and indentation matter: parsing the theme and dumping it again would give
  // other bytes, so the comparison below proves that the text is written as it came.
  const std::string text = "{\n  \"format\": \"tolv-theme\",\n  \"version\": 1,\n  \"x\": [1]\n}\n";
  const std::string target = Path("theme.json");
  WriteFile(target, "old", 0644);
  dialogs_.Answer({target});
  // The suggested name is trimmed and its ":" and "?" each become "_", so "  my:theme?.json " is
  // offered as "my_theme_.json". The write itself goes to the path the dialog answers, not to this
  // name.
  auto r = ExportTheme(dialogs_, nullptr, Json{{"text", text}, {"filename", "  my:theme?.json "}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Json(true));
  EXPECT_EQ(ReadFile(target), text);
  ExpectOnlyEntry("theme.json");
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  DialogRequest want;
  want.kind = DialogKind::Save;
  want.title = "导出主题";
  want.suggested_name = "my_theme_.json";
  want.default_extension = "json";
  want.filter = FileFilter{"Tolv 主题 (*.json)", "*.json"};
  EXPECT_EQ(dialogs_.shown[0], want);
}

TEST_F(ThemeFilesTest, ExportRefusesBeforeAnyDialogAndAnswersFalseOnCancel) {
  // Four ways to have no valid theme: no "text", a "text" that is a number, a text that fails the
  // format check, and a payload that is a string instead of an object. All give the same format
  // error.
  for (const Json& payload :
       {Json::object(), Json{{"text", 5}},
        Json{{"text", R"({"format":"tolv-theme","version":1.0})"}}, Json("text")}) {
    auto r = ExportTheme(dialogs_, nullptr, payload);
    ASSERT_FALSE(r) << payload.dump();
    EXPECT_EQ(r.error().message(), kThemeFormatText);
  }
  EXPECT_TRUE(dialogs_.shown.empty());

  // Nothing is queued, so the dialog is cancelled, which is a successful false and not an error.
  // The payload has no "filename" either, which brings out the default name checked below.
  auto canceled =
      ExportTheme(dialogs_, nullptr, Json{{"text", R"({"format":"tolv-theme","version":1})"}});
  ASSERT_TRUE(canceled);
  EXPECT_EQ(*canceled, Json(false));
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].suggested_name, "tolv-theme.json");
}

TEST_F(ThemeFilesTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string theme = R"({"format":"tolv-theme","version":1})";
  // The parent folder does not exist, so no temporary file can be created beside the target.
  dialogs_.Answer({Path("missing/theme.json")});
  auto r = ExportTheme(dialogs_, nullptr, Json{{"text", theme}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kThemeWriteText);

  // A folder in the way: the rename fails and the temporary file goes.
  std::filesystem::create_directory(Path("theme.json"));
  dialogs_.Answer({Path("theme.json")});
  r = ExportTheme(dialogs_, nullptr, Json{{"text", theme}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kThemeWriteText);
  // This covers the first failure as well: had the export created the "missing" folder, it would
  // be listed here.
  ExpectOnlyEntry("theme.json");
}

TEST_F(ThemeFilesTest, RecoveryKeyIsSavedTrimmedWithOneLineFeedAndPrivate) {
  const std::string target = Path("key.txt");
  // The old content is longer than the new and readable by others. Overwriting in place without
  // truncating would leave a tail, and keeping the old mode would leave the key readable, so both
  // checks below depend on this start.
  WriteFile(target, "an older, longer key file\r\n", 0644);
  dialogs_.Answer({target});
  auto r = SaveRecoveryKey(dialogs_, nullptr, Json{{"key", " \tAbc-123_x\n"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Json(true));
  EXPECT_EQ(ReadFile(target), "Abc-123_x\n");
  EXPECT_EQ(ModeOf(target), 0600u);
  ExpectOnlyEntry("key.txt");
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  DialogRequest want;
  want.kind = DialogKind::Save;
  want.title = "保存账户恢复密钥";
  want.suggested_name = "账户恢复密钥.txt";
  want.default_extension = "txt";
  want.filter = FileFilter{"文本文件 (*.txt)", "*.txt"};
  EXPECT_EQ(dialogs_.shown[0], want);
}

TEST_F(ThemeFilesTest, RecoveryKeyRefusalsAndCancel) {
  // The number 12 is refused although the text "12" would pass the character check: the key has to
  // be a JSON string.
  for (const Json& payload : {Json::object(), Json{{"key", "a=b"}}, Json{{"key", 12}},
                              Json{{"key", std::string(257, 'a')}}}) {
    auto r = SaveRecoveryKey(dialogs_, nullptr, payload);
    ASSERT_FALSE(r) << payload.dump();
    EXPECT_EQ(r.error().message(), kRecoveryKeyFormatText);
  }
  EXPECT_TRUE(dialogs_.shown.empty());
  // A single character is the shortest key accepted, so this call gets past the check and reaches
  // the dialog.
  auto canceled = SaveRecoveryKey(dialogs_, nullptr, Json{{"key", "k"}});
  ASSERT_TRUE(canceled);
  EXPECT_EQ(*canceled, Json(false));

  dialogs_.Answer({Path("no/such/dir/key.txt")});
  auto failed = SaveRecoveryKey(dialogs_, nullptr, Json{{"key", "k"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kRecoveryKeyWriteText);
}

TEST_F(ThemeFilesTest, ImportReadsUtf8TextUpToTheLimit) {
  // The content is not JSON, yet the import below succeeds: ImportTheme checks size and encoding
  // and leaves the theme format to its caller.
  const std::string exact(kThemeFileLimit, 'a');
  WriteFile(Path("exact.json"), exact, 0644);
  WriteFile(Path("big.json"), exact + "a", 0644);
  // The length 6 is given because the text holds zero bytes, at which a plain C string would end.
  // The byte 0xFF cannot occur in UTF-8.
  WriteFile(Path("utf16.json"), std::string("\xff\xfe{\0}\0", 6), 0644);
  WriteFile(Path("locked.json"), "{}", 0000);
  // A plain blocking open of a FIFO for reading waits until a writer appears, and none does here.
  // An import that opened it that way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(Path("fifo.json").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string want_error;
  };
  const Case cases[] = {
      {Path("big.json"), std::string(kThemeTooLargeText)},
      {Path("utf16.json"), std::string(kThemeNotUtf8Text)},
      {Path("fifo.json"), std::string(kThemeUnreadableText)},
      {Path("missing.json"), std::string(kThemeUnreadableText)},
      {dir_, std::string(kThemeUnreadableText)},
  };
  for (const Case& c : cases) {
    dialogs_.Answer({c.path});
    auto r = ImportTheme(dialogs_, nullptr);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want_error) << c.path;
  }
  // Root may read a file whatever its mode bits say, so the mode 0000 case proves something only
  // for other users.
  if (::geteuid() != 0) {
    dialogs_.Answer({Path("locked.json")});
    auto r = ImportTheme(dialogs_, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kThemeUnreadableText);
  }

  dialogs_.Answer({Path("exact.json")});
  auto r = ImportTheme(dialogs_, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Json(exact));
  auto canceled = ImportTheme(dialogs_, nullptr);
  ASSERT_TRUE(canceled);
  EXPECT_EQ(*canceled, Json(""));
  DialogRequest want;
  want.kind = DialogKind::Open;
  want.title = "导入主题";
  want.filter = FileFilter{"Tolv 主题 (*.json)", "*.json"};
  // Only the last request, that of the cancelled import, is compared; the earlier imports left
  // theirs in the same list.
  EXPECT_EQ(dialogs_.shown.back(), want);
}

}  // namespace
}  // namespace tolv::shell
