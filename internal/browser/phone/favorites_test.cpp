/*
 * Runs the favorites store on a real file in a temporary directory, with a counter in place of
 * random ids so that expected ids can be written out. One test walks through accepted changes,
 * each building on the file the previous one left. The other collects the refusals and compares
 * the file's bytes before and after.
 */
#include "internal/browser/phone/favorites.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::browser::phone {
namespace {

// Reads in binary mode, so the comparisons see the exact bytes on disk.
std::string FavoritesFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FavoriteStoreTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir_{"tolv-favorites"};
  int next_ = 0;
  // The store comes last because its initializer uses dir_ and its id function uses next_; members
  // are initialized in declaration order. The first id is 23 zeros and a 1, which with the
  // terminator fits the 32 bytes.
  FavoriteStore store_{dir_.Path("favorites.json"), [this] {
                         char buf[32];
                         std::snprintf(buf, sizeof buf, "%024x", ++next_);
                         return std::string(buf);
                       }};
  base::Result<Favorites> Do(FavoriteChange c) { return store_.Change(c); }
};

TEST_F(FavoriteStoreTest, SaveReplaceAndFolders) {
  auto empty = store_.Read();
  ASSERT_TRUE(empty.has_value());
  // A file that does not exist yet reads as two empty lists, not as an error.
  EXPECT_EQ(*json::Encode(*empty), "{\"items\":[],\"folders\":[]}");

  ASSERT_TRUE(Do({"save", "", "One", " https://a.example/x ", ""}));
  // The first address had spaces around it. After trimming, both are equal, so this save replaces
  // the entry and asks for no new id; the counter stays at 1.
  auto twice = Do({"save", "", "Two", "https://a.example/x", ""});
  ASSERT_TRUE(twice.has_value());
  ASSERT_EQ(twice->items.size(), 1u);
  EXPECT_EQ(twice->items[0].title, "Two");
  EXPECT_EQ(twice->items[0].id, "000000000000000000000001");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Path("favorites.json").c_str(), &st), 0);
  // The low nine mode bits must allow reading and writing to the owner and nothing to group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto folder = Do({"save_folder", "", "Work", "", ""});
  ASSERT_TRUE(folder.has_value());
  const std::string fid = folder->folders[0].id;
  // The upper-case scheme must be accepted too, although ValidAddress compares with lower-case
  // words.
  ASSERT_TRUE(Do({"save", "", "In", "HTTP://b.example", fid}));
  auto moved = Do({"delete_folder", fid, "", "", ""});
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(moved->folders.empty());
  ASSERT_EQ(moved->items.size(), 2u);
  EXPECT_EQ(moved->items[1].folder_id, "");  // moved to the top level
  // Deleting an id that is not stored succeeds and leaves both favorites in place.
  auto unknown = Do({"delete", "ffffffffffffffffffffffff", "", "", ""});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->items.size(), 2u);
  auto gone = Do({"delete", moved->items[0].id, "", "", ""});
  ASSERT_TRUE(gone.has_value());
  ASSERT_EQ(gone->items.size(), 1u);
  EXPECT_EQ(gone->items[0].title, "In");
}

TEST_F(FavoriteStoreTest, RefusalsWriteNothing) {
  // A title of exactly 1000 bytes is the longest one accepted; the first case below has 1001 and
  // is refused.
  ASSERT_TRUE(Do({"save", "", std::string(1000, 't'), "https://ok.example", ""}));
  const std::string before = FavoritesFileText(dir_.Path("favorites.json"));
  const std::string title_text = "请输入名称；名称过长时请缩短后重试";
  const std::string url_text = "收藏地址须为不含用户名和密码的 HTTP(S) 网址";
  struct Case {
    FavoriteChange change;
    std::string want;
  } cases[] = {
      {{"save", "", std::string(1001, 't'), "https://ok.example", ""}, title_text},
      {{"save", "", "   ", "https://ok.example", ""}, title_text},
      {{"save", "", "t", "ftp://ok.example", ""}, url_text},
      {{"save", "", "t", "https://", ""}, url_text},
      {{"save", "", "t", "https://u:p@ok.example", ""}, url_text},
      {{"save", "", "t", "https://ok.example/" + std::string(16384, 'a'), ""}, url_text},
      {{"save", "", "t", "https://ok.example", "nofolder"}, "所选收藏夹已不存在，请重新选择"},
      {{"save", "nosuchid", "t", "https://ok.example", ""}, "收藏已不存在，请重新打开收藏夹"},
      {{"save_folder", "nosuchid", "t", "", ""}, "收藏夹已不存在，请重新打开收藏夹"},
      {{"save_folder", "", "", "", ""}, title_text},
      {{"rename", "", "t", "", ""}, "未知收藏操作"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.change);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // One comparison after the loop covers all the cases, since a write by any of them would have to
  // leave these same bytes.
  EXPECT_EQ(FavoritesFileText(dir_.Path("favorites.json")), before);

  const std::string broken = "{\"items\": [";
  // The returned error converts to false on success, hence ASSERT_FALSE. The cut-off JSON must
  // then fail both reading and saving.
  ASSERT_FALSE(platform::WritePrivateFile(dir_.Path("favorites.json"), broken, {}));
  EXPECT_EQ(store_.Read().error().message(), "收藏文件无法读取，请保留文件并修复后重试");
  EXPECT_EQ(Do({"save", "", "t", "https://ok.example", ""}).error().message(),
            "收藏文件无法读取，请保留文件并修复后重试");
  // The save must not have replaced the damaged file with a fresh document, so its content can
  // still be repaired by hand.
  EXPECT_EQ(FavoritesFileText(dir_.Path("favorites.json")), broken);
}

}  // namespace
}  // namespace tolv::browser::phone
