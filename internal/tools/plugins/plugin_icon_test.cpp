/*
 * Tests reading a plugin's icon from real files in a temporary folder. Manifest writes a
 * plugin.json for plugin "x" that names an icon, a case then puts something at that path, and
 * ReadIcon must return the bytes or the "not exist" error. The type and category rules are checked
 * directly, without files.
 */
#include "internal/tools/plugins/plugin_icon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/tools/plugins/market.h"

namespace tolv::tools::plugins {
namespace {

// Creates the parent folders first, so a case can name a nested path at once. Binary mode keeps
// the byte count exact for the size cases.
void PutFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class PluginIconTest : public platform::testing::TempDirTest {
 protected:
  void Put(const std::string& rel, const std::string& bytes) { PutFile(Path(rel), bytes); }
  // The icon path is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
  void Manifest(const std::string& icon) {
    Put("x/plugin.json", R"({"name":"x","version":"1.0.0","description":"d","permissions":[],"command":["s"],"icon":")" + icon + R"("})");
  }
};

TEST_F(PluginIconTest, SizeLimitAndLinksAndIrregularEntries) {
  struct Case {
    std::string name;
    std::function<void(const std::string& x)> setup;
    bool readable;
  };
  // The limit is 256 * 1024 = 262144 bytes, and one more is refused. The link leads to a readable
  // file, so its refusal is due to the link itself.
  const std::vector<Case> cases = {
      {"at the limit", [](const std::string& x) { PutFile(x + "/icon.png", std::string(262144, 'a')); }, true},
      {"one byte over", [](const std::string& x) { PutFile(x + "/icon.png", std::string(262145, 'a')); }, false},
      {"a link to a good file",
       [](const std::string& x) {
         PutFile(x + "/real.png", "png");
         ASSERT_EQ(::symlink("real.png", (x + "/icon.png").c_str()), 0);
       },
       false},
      {"a folder", [](const std::string& x) { std::filesystem::create_directories(x + "/icon.png"); }, false},
      {"a pipe", [](const std::string& x) { ASSERT_EQ(::mkfifo((x + "/icon.png").c_str(), 0600), 0); }, false},
      {"missing", [](const std::string&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty folder: a link or pipe left at icon.png would affect the next one.
    std::filesystem::remove_all(Path("x"));
    Manifest("icon.png");
    c.setup(Path("x"));
    auto icon = ReadIcon(Path("x"));
    if (c.readable) {
      ASSERT_TRUE(icon) << icon.error().message();
      EXPECT_EQ(icon->bytes.size(), 262144u);
      EXPECT_EQ(icon->content_type, "image/png");
    } else {
      ASSERT_FALSE(icon);
      // The caller cannot tell a refused file from a missing one, since both give the same error.
      EXPECT_TRUE(base::Is(icon.error(), base::ErrNotExist())) << icon.error().message();
    }
  }
}

TEST_F(PluginIconTest, NoIconAndNoManifest) {
  // The folder does not exist yet, so this covers a missing manifest; the next step covers a
  // manifest without an icon.
  auto none = ReadIcon(Path("x"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrNotExist()));
  Put("x/plugin.json", R"({"name":"x","version":"1.0.0","description":"d","permissions":[],"command":["s"]})");
  auto no_icon = ReadIcon(Path("x"));
  ASSERT_FALSE(no_icon);
  EXPECT_TRUE(base::Is(no_icon.error(), base::ErrNotExist()));
  Manifest("img/Logo.SVG");
  Put("x/img/Logo.SVG", "<svg/>");
  auto svg = ReadIcon(Path("x"));
  ASSERT_TRUE(svg) << svg.error().message();
  EXPECT_EQ(svg->bytes, "<svg/>");
  EXPECT_EQ(svg->content_type, "image/svg+xml");
}

TEST(PluginIconType, ByTheLastElementsExtension) {
  // "a.svg/icon" shows that a dot in a folder name does not count, and "x.svg.png" that the last
  // extension decides.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"img/Logo.SVG", "image/svg+xml"}, {"icon", "image/png"},  {"a.svg/icon", "image/png"},
      {"a/b.png", "image/png"},          {".svg", "image/svg+xml"}, {"x.svg.png", "image/png"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(IconType(path), type) << path;
}

TEST(PluginCategories, KnownOnesOnceInOrder) {
  EXPECT_EQ(ShownCategories({"files", "misc", "files", "desktop"}), (std::vector<std::string>{"files", "desktop"}));
}

}  // namespace
}  // namespace tolv::tools::plugins
