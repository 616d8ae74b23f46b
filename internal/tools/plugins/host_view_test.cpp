// The manifest check of a plugin whose pages or desktop applications may
// be shown: the fixture guest plugin, and each way it is refused.
#include "internal/tools/plugins/host_view.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "tests/support/paths.h"

namespace tolv::tools::plugins {
namespace {

namespace fs = std::filesystem;

// Works on a copy of the fixture in a temporary folder, so Rewrite changes the copy and leaves the
// fixture as it was.
class HostViewTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns from that function alone; the macro stops this one
    // too, before it uses Path.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    fs::create_directories(Path("plugins"));
    fs::copy(TOLV_DESKTOP_APPS_FIXTURE, Path("plugins/viewer-kit"), fs::copy_options::recursive);
    manifest_ = platform::testing::ReadFile(Path("plugins/viewer-kit/plugin.json"));
  }
  // Starts from the text saved in SetUp, so a second call drops the first change. The text must
  // contain from, or replace throws.
  void Rewrite(const std::string& from, const std::string& to) {
    std::string text = manifest_;
    text.replace(text.find(from), from.size(), to);
    platform::testing::WriteFile(Path("plugins/viewer-kit/plugin.json"), text, 0644);
  }
  std::string manifest_;
};

TEST_F(HostViewTest, TheFixturePluginIsFoundWithItsApplications) {
  // Loaded directly first, to print the parse error that HostViewManifest would drop.
  auto loaded = LoadManifest(Path("plugins/viewer-kit"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto m = HostViewManifest(dir_, "viewer-kit", "0.3.0", true, "");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->contribution().desktop_apps.size(), 3u);
  EXPECT_EQ(m->contribution().desktop_apps[0].title, "Viewer");
  EXPECT_TRUE(HostViewManifest(dir_, "viewer-kit", "0.3.0", true, "other, notes"));
}

TEST_F(HostViewTest, EachRuleRefusesThePlugin) {
  EXPECT_FALSE(HostViewManifest(dir_, "", "0.3.0", true, ""));
  EXPECT_FALSE(HostViewManifest(dir_, ".viewer-kit", "0.3.0", true, ""));
  // This path leads to the real folder, but the slashes in the id are refused before anything is
  // read.
  EXPECT_FALSE(HostViewManifest(dir_, "../plugins/viewer-kit", "0.3.0", true, ""));
  EXPECT_FALSE(HostViewManifest(dir_, "missing", "0.3.0", true, ""));
  EXPECT_FALSE(HostViewManifest(dir_, "viewer-kit", "0.3.0", true, "a, viewer-kit"));
  EXPECT_FALSE(HostViewManifest(dir_, "viewer-kit", "0.1.0", true, ""));  // engine floor
  EXPECT_FALSE(HostViewManifest(dir_, "viewer-kit", "0.3.0", false, ""));  // no guest plugins
  // Folder and id still agree here; the name inside the manifest is what differs.
  Rewrite(R"("name": "viewer-kit")", R"("name": "other-kit")");
  EXPECT_FALSE(HostViewManifest(dir_, "viewer-kit", "0.3.0", true, ""));
}

}  // namespace
}  // namespace tolv::tools::plugins
