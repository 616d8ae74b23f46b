// Saving an uploaded file into a host folder: cleaned, whole or not at all.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/files/fileinput/broken_body_test_util.h"
#include "internal/files/fileinput/fileinput.h"
#include "internal/foundation/imaging/test_util.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/files/metaclean/metaclean.h"
#include "internal/foundation/web/http.h"

namespace tolv::files::fileinput {
namespace {

// The CRC-32 that PNG chunks carry, worked out bit by bit. Subtracting the low bit from zero gives
// a mask of all ones or all zeros, so the polynomial is applied just when that bit was set.
uint32_t Crc32(std::string_view data) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// PNG stores its numbers with the high byte first: 13 becomes 00 00 00 0d.
std::string BE32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return out;
}

// A small PNG that carries a text chunk with a camera's note before its end.
std::string PNGWithNote(std::string_view note) {
  imaging::testing::PNGSpec spec;
  spec.width = 2;
  spec.height = 2;
  spec.color_type = PNG_COLOR_TYPE_GRAY;
  spec.bit_depth = 8;
  spec.rows.assign(2, std::vector<uint8_t>(2, 7));
  std::vector<uint8_t> bytes = imaging::testing::MakePNG(spec);
  std::string png(bytes.begin(), bytes.end());
  // Chunk type, keyword, a NUL and the text, in the layout PNG sets for tEXt.
  const std::string body = "tEXt" + std::string("Comment") + std::string(1, '\0') + std::string(note);
  // The length leaves out the four type bytes, while the checksum covers them.
  const std::string chunk = BE32(static_cast<uint32_t>(body.size() - 4)) + body + BE32(Crc32(body));
  // The closing IEND chunk has no data and takes 12 bytes: length, type and checksum of four each.
  // The note goes in just before it.
  const size_t iend = png.size() - 12;
  return png.substr(0, iend) + chunk + png.substr(iend);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder that doesn't exist counts as empty. Hidden names are listed too, so a leftover part
// file would show; sorting is needed because the iterator's order is unspecified.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Small enough that a body one byte over it is cheap to build.
constexpr int64_t kLimit = 64 * 1024;
constexpr std::string_view kBig = "附件太大";

class SaveCleanedFileTest : public ::testing::Test {
 protected:
  std::expected<SavedFile, FileRefusal> Save(std::string_view name, web::Body* body,
                                             int64_t length) {
    return SaveCleanedFile(dir_.path(), ".media", name, body, length, kLimit, kBig, false);
  }
  std::string media() const { return dir_.path() + "/.media"; }
  platform::testing::TempDir dir_{"saved-file"};
};

TEST_F(SaveCleanedFileTest, APictureIsSavedCleanedOfItsMetadata) {
  const std::string png = PNGWithNote("taken at home, 39.9N 116.4E");
  // Makes sure the note really is in the input; otherwise its absence further down would prove
  // nothing.
  ASSERT_NE(png.find("39.9N"), std::string::npos);
  web::StringBody body(png);
  auto saved = Save("photo.png", &body, static_cast<int64_t>(png.size()));
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(saved->name, "photo.png");
  EXPECT_FALSE(saved->unclean);
  const std::string kept = ReadFile(media() + "/photo.png");
  EXPECT_EQ(saved->size, static_cast<int64_t>(kept.size()));
  EXPECT_EQ(kept.find("39.9N"), std::string::npos);
  // The same cleaning as every other file input.
  auto expected = metaclean::SanitizeBytes("photo.png", png);
  ASSERT_TRUE(expected);
  EXPECT_EQ(kept, *expected);
  struct stat st {};
  ASSERT_EQ(::stat(media().c_str(), &st), 0);
  // The folder and the file are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((media() + "/photo.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SaveCleanedFileTest, ATakenNameGetsANumberAndAFileWithoutLengthIsSavedWhole) {
  for (int i = 0; i < 3; ++i) {
    web::StringBody body("note " + std::to_string(i));
    // Each text is six bytes long; the third is sent without a declared length.
    auto saved = Save("notes.txt", &body, i == 2 ? -1 : 6);
    ASSERT_TRUE(saved) << saved.error().text;
  }
  // A space sorts before a dot, so the numbered names come first.
  EXPECT_EQ(Entries(media()),
            (std::vector<std::string>{"notes (2).txt", "notes (3).txt", "notes.txt"}));
  EXPECT_EQ(ReadFile(media() + "/notes (3).txt"), "note 2");
  web::StringBody dotted("x");
  auto saved = Save(".env", &dotted, 1);
  ASSERT_TRUE(saved);
  web::StringBody again("y");
  saved = Save(".env", &again, 1);
  ASSERT_TRUE(saved);
  // The dot at position 0 starts no extension, so the number goes to the end.
  EXPECT_EQ(saved->name, ".env (2)");
}

TEST_F(SaveCleanedFileTest, RefusalsLeaveNothingInTheFolder) {
  struct Case {
    std::string name;
    std::string data;
    int64_t length;
    bool broken;
    int status;
    std::string text;
  };
  // The first big.bin is refused for its declared length alone, with no data behind it; the second
  // declares none and is caught while it is read.
  const std::vector<Case> cases = {
      {"a/b.txt", "x", 1, false, 400, "文件名无效"},
      {"..", "x", 1, false, 400, "文件名无效"},
      {"", "x", 1, false, 400, "文件名无效"},
      {"big.bin", "", kLimit + 1, false, 413, std::string(kBig)},
      {"big.bin", std::string(kLimit + 1, 'z'), -1, false, 413, std::string(kBig)},
      {"cut.bin", std::string(9000, 'c'), 20000, true, 400, "文件上传未完成，没有保存"},
      {"cut.bin", std::string(9000, 'c'), -1, true, 400, "文件上传未完成，没有保存"},
      // The declared length is more than the body holds.
      {"short.bin", std::string(100, 's'), 200, false, 400, "文件上传未完成，没有保存"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.length));
    std::unique_ptr<web::Body> body;
    if (c.broken) {
      body = std::make_unique<testing::BrokenBody>(c.data);
    } else {
      body = std::make_unique<web::StringBody>(c.data);
    }
    auto saved = Save(c.name, body.get(), c.length);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().status, c.status);
    EXPECT_EQ(saved.error().text, c.text);
    // Bad names are refused before .media is made, the other cases after it. Both must list as
    // empty.
    EXPECT_EQ(Entries(media()), std::vector<std::string>{});
  }
}

TEST_F(SaveCleanedFileTest, AFolderThatIsALinkIsNotFollowed) {
  const std::string elsewhere = dir_.path() + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  // mkdirat finds the link and reports EEXIST; opening it without following links then fails.
  std::filesystem::create_directory_symlink(elsewhere, media());
  web::StringBody body("x");
  auto saved = Save("a.txt", &body, 1);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "无法保存文件，请检查项目文件夹");
  EXPECT_EQ(Entries(elsewhere), std::vector<std::string>{});
  // The missing top folder is refused before the body is touched, so the same body can be passed
  // again.
  auto missing = SaveCleanedFile(dir_.path() + "/gone", ".media", "a.txt", &body, 1, kLimit,
                                 kBig, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 409);
}

}  // namespace
}  // namespace tolv::files::fileinput
