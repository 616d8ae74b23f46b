/*
 * Checks the id and name rules as plain tables, then the record store against real files in a
 * temporary directory. The store tests write records either through the public functions or, for
 * malformed ones, directly with Put, and read them back with ReadSavedDownload. A base::Error
 * counts as true when it holds an error, so ASSERT_FALSE around a call means that the call
 * succeeded.
 */
#include "internal/browser/browser/saved_download.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/records/private.h"

namespace tolv::browser::browser {
namespace {

using platform::testing::TempDirTest;

// Lower case on purpose of the tests below: the record check compares ids byte for byte, so the
// upper-case spelling is a different id there.
constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Both letter cases pass. The refused forms fail either on length (38 with braces, 32 without
// dashes, 35 with a digit cut off, 0) or, at the right length of 36, on one character: the final
// 'g' or the underscore at index 8.
TEST(DownloadIDTest, Forms) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {kID, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b_d9cb-469f-a165-70867728950e", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDownloadID(c.id), c.ok) << c.id;
}

// The lengths 1024 and 1025 sit on both sides of the limit. The NUL case passes its length of 3
// explicitly, since a plain literal would end at the NUL and become the valid name "a". Three dots
// are allowed because only "." and ".." are compared as whole names.
TEST(DownloadNameTest, Rule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"report.pdf", true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\rb", false},
      {"a\nb", false},
      {"...", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDownloadName(c.name), c.ok) << c.name.size();
}

class SavedDownloadTest : public TempDirTest {
 protected:
  // Writes the body unchecked, so a test can store what the public writers would not produce. The
  // folder is made private first, which leaves the mode of the file as the thing under test.
  void Put(const std::string& id, const std::string& body, mode_t mode = 0600) {
    ASSERT_FALSE(platform::EnsurePrivateDir(dir_ + "/browser-downloads"));
    platform::testing::WriteFile(SavedDownloadPath(dir_, id), body, mode);
  }
};

// The valid case also carries an unknown member, which must be ignored. In "id differs" the two
// ids are equal but for letter case, so each has a valid form and the byte comparison alone
// refuses the record.
TEST_F(SavedDownloadTest, ReadChecksTheRecord) {
  struct Case {
    const char* what;
    std::string body;
    mode_t mode;
    std::string error;  // empty: the read succeeds
  } cases[] = {
      {"valid",
       R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"a.txt","path":"/x/a.txt","saved_at":"2026-01-02T03:04:05.5Z","extra":1})",
       0600, ""},
      {"id differs",
       R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"a.txt","path":"/x/a.txt"})", 0600,
       "下载位置记录无效"},
      {"relative path",
       R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"a.txt","path":"x/a.txt"})", 0600,
       "下载位置记录无效"},
      {"bad name", R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"..","path":"/x/a.txt"})",
       0600, "下载位置记录无效"},
      {"readable by others",
       R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"a","path":"/a"})", 0644,
       platform::ErrAccessibleToOthers().message()},
  };
  for (const auto& c : cases) {
    Put(kID, c.body, c.mode);
    auto rec = ReadSavedDownload(dir_, kID);
    if (c.error.empty()) {
      ASSERT_TRUE(rec) << c.what << ": " << rec.error().message();
      EXPECT_EQ(rec->name, "a.txt");
      EXPECT_EQ(rec->saved_at, "2026-01-02T03:04:05.5Z");
    } else {
      ASSERT_FALSE(rec) << c.what;
      EXPECT_EQ(rec.error().message(), c.error) << c.what;
    }
  }
}

TEST_F(SavedDownloadTest, ReadRefusesBadIDsAndReportsMissingRecords) {
  // Refused on its form, before any path is built from it; the error is therefore not that of a
  // missing file.
  auto bad = ReadSavedDownload(dir_, "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "下载标识无效");
  auto missing = ReadSavedDownload(dir_, kID);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
}

// The text before the padding is 75 bytes long, so the cut at 16384 falls inside the run of 'x'
// and leaves a string without its closing quote. The whole body would be valid JSON; only the
// limit makes it fail.
TEST_F(SavedDownloadTest, OversizedRecordDoesNotDecode) {
  std::string body = R"({"id":")" + std::string(kID) + R"(","name":"a","path":"/a","pad":")" +
                     std::string(kSavedDownloadMaxBytes, 'x') + "\"}";
  Put(kID, body);
  EXPECT_FALSE(ReadSavedDownload(dir_, kID));
}

// Goes through the three outcomes in order: keep_existing with nothing stored writes,
// keep_existing with a valid record leaves the first path, and without the flag the second record
// replaces it.
TEST_F(SavedDownloadTest, RememberStampsAndKeepsExisting) {
  SavedDownload first{"", kID, "a.txt", "/x/a.txt", ""};
  ASSERT_FALSE(RememberDownload(dir_, true, first));
  auto got = ReadSavedDownload(dir_, kID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(base::ParseRFC3339(got->saved_at));
  // The mask drops the file-type bits, so only the permissions are compared.
  EXPECT_EQ(platform::testing::ModeOf(SavedDownloadPath(dir_, kID)) & 0777, 0600u);

  SavedDownload second{"", kID, "b.txt", "/y/b.txt", ""};
  ASSERT_FALSE(RememberDownload(dir_, true, second));
  EXPECT_EQ(ReadSavedDownload(dir_, kID)->path, "/x/a.txt");
  ASSERT_FALSE(RememberDownload(dir_, false, second));
  EXPECT_EQ(ReadSavedDownload(dir_, kID)->path, "/y/b.txt");
}

// The second writer fails although it runs in the same process, because it opens the lock file
// anew. It goes through all its attempts first, so this test takes about a second.
TEST_F(SavedDownloadTest, RememberGivesUpWhileAnotherWriterHoldsTheLock) {
  ASSERT_FALSE(platform::EnsurePrivateDir(dir_ + "/browser-downloads"));
  auto holder = platform::FileLock::Open(dir_ + "/browser-downloads/.lock");
  ASSERT_TRUE(holder);
  ASSERT_FALSE(holder->Lock(true));
  auto err = RememberDownload(dir_, false, SavedDownload{"", kID, "a", "/a", ""});
  EXPECT_EQ(err.message(), "下载位置正在更新，请重试");
  // Giving up must not leave a record behind.
  EXPECT_FALSE(ReadSavedDownload(dir_, kID));
}

// Neither remote-downloads nor the folder below it exists beforehand, so this also shows that the
// write makes the whole path. The old stamp must come back unchanged, unlike with
// RememberDownload.
TEST_F(SavedDownloadTest, WriteKeepsTheStamp) {
  SavedDownload rec{"ab", kID, "a", "/a", "2020-05-06T07:08:09.1Z"};
  ASSERT_FALSE(WriteSavedDownload(dir_ + "/remote-downloads/ab", rec));
  auto got = ReadSavedDownload(dir_ + "/remote-downloads/ab", kID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->saved_at, rec.saved_at);
  EXPECT_EQ(got->instance_id, "ab");
}

}  // namespace
}  // namespace tolv::browser::browser
