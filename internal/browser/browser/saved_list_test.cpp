// The saved-download list and the writing of a downloaded file.
#include "internal/browser/browser/saved_list.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/browser/browser/saved_download.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/http.h"

namespace tolv::browser::browser {
namespace {

class SavedListTest : public platform::testing::TempDirTest {
 protected:
  // Makes distinct valid ids from small numbers: ID(149) is
  // "00000095-0000-4000-8000-000000000000". The 36 characters and the closing NUL fit the buffer
  // of 40.
  std::string ID(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
    return buf;
  }
  nlohmann::json List() {
    web::ResponseRecorder w;
    ServeSavedDownloads(w, dir_);
    EXPECT_EQ(w.status(), 200) << w.body();
    // Exceptions are off, so a body that is not JSON gives a discarded value and fails the
    // caller's comparison.
    return nlohmann::json::parse(w.body(), nullptr, false);
  }
};

TEST_F(SavedListTest, TheNewestHundredValidRecordsNewestFirst) {
  EXPECT_EQ(List(), nlohmann::json::array()) << "no store folder";
  for (int i = 0; i < 150; ++i) {
    char at[40];
    // Each record is one second later than the one before: i = 149 gives 00:02:29.5. Creation
    // order and time order are therefore the same.
    std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02d.5Z", i / 60, i % 60);
    ASSERT_FALSE(WriteSavedDownload(dir_, SavedDownload{"", ID(i), "f.txt", "/tmp/f" + std::to_string(i), at}));
  }
  // Left out: an id that differs from its name, a relative path, a record
  // that is not private.
  const std::string store = dir_ + "/browser-downloads/";
  // The three bad records carry stamps from 2027, later than all the valid ones. If one were let
  // through, it would come first in the list and displace ID(149).
  platform::testing::WriteFile(store + ID(500) + ".json",
                               R"({"id":")" + ID(501) + R"(","name":"x","path":"/x","saved_at":"2027-01-01T00:00:00Z"})", 0600);
  platform::testing::WriteFile(store + ID(502) + ".json",
                               R"({"id":")" + ID(502) + R"(","name":"x","path":"x","saved_at":"2027-01-01T00:00:00Z"})", 0600);
  platform::testing::WriteFile(store + ID(503) + ".json",
                               R"({"id":")" + ID(503) + R"(","name":"x","path":"/x","saved_at":"2027-01-01T00:00:00Z"})", 0644);
  nlohmann::json list = List();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0]["id"], ID(149));
  // Of the records 0 to 149, the newest hundred are 149 down to 50.
  EXPECT_EQ(list[99]["id"], ID(50));
}

// The steps build on each other: the first save replaces "old", and from then on each refused save
// must leave "new bytes" in place.
TEST_F(SavedListTest, ASaveReplacesTheTargetOnlyWhenWhole) {
  const std::string target = Path("report.txt");
  platform::testing::WriteFile(target, "old", 0600);
  base::BytesSource whole("new bytes");
  // "new bytes" is exactly 9 bytes long, so the declared length matches.
  EXPECT_FALSE(SaveDownloadedStream(target, whole, 9));
  EXPECT_EQ(platform::testing::ReadFile(target), "new bytes");
  base::BytesSource short_body("cut");
  // Only 3 of the 10 declared bytes arrive, so the copy counts as incomplete although the reader
  // reported no error.
  EXPECT_EQ(SaveDownloadedStream(target, short_body, 10).message(),
            "保存未完成，原文件未覆盖；请检查空间或连接后重试");
  EXPECT_EQ(platform::testing::ReadFile(target), "new bytes");
  // The directory holds the target alone, which shows that the temporary file was removed after
  // both saves.
  EXPECT_EQ(platform::testing::ListDir(dir_), std::vector<std::string>{"report.txt"});
  ::mkdir(Path("folder").c_str(), 0700);
  base::BytesSource any("x");
  // With -1 the length is not checked, so the refusal can come only from the kind of target.
  EXPECT_EQ(SaveDownloadedStream(Path("folder"), any, -1).message(), "请选择普通文件保存位置");
  ASSERT_EQ(::symlink(target.c_str(), Path("link").c_str()), 0);
  // The link leads to a regular file and is still refused, because the link itself is examined.
  EXPECT_EQ(SaveDownloadedStream(Path("link"), any, -1).message(), "请选择普通文件保存位置");
  EXPECT_EQ(platform::testing::ReadFile(target), "new bytes");
}

}  // namespace
}  // namespace tolv::browser::browser
