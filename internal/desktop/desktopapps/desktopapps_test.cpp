#include "internal/desktop/desktopapps/desktopapps.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/tools/plugins/archive.h"

namespace tolv::desktop::desktopapps {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first; an existing file is overwritten, which is how a test
// alters the plugin after its digest was taken.
void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Writes a fresh plugin for each test and keeps the digest of its untouched contents in digest_.
class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_);
    dir_ = temp_.path() + "/plugins/codex-app";
    // Two apps in one plugin: "codex" with an apt source and "other" with a deb source. That lets
    // a test ask for an app that is not the reviewed one although the contents match.
    Write(dir_ + "/plugin.json",
          R"({"name":"codex-app","version":"1.0.0","description":"d","permissions":[],)"
          R"("engines":{"tolv":">=0.2.1"},"kind":"guest","contributes":{"desktopApps":[)"
          R"({"id":"codex","title":"Codex","source":{"type":"apt","repository":"https://pkg.example.com/apt",)"
          R"("suite":"stable","components":["main"],"key":"https://pkg.example.com/key.gpg",)"
          R"("fingerprint":"0123456789ABCDEF0123456789ABCDEF01234567","package":"codex"},)"
          R"("command":["/usr/bin/codex"]},)"
          R"({"id":"other","title":"Other","source":{"type":"deb","resolve":["resolve.sh"],)"
          R"("hosts":["dl.example.com"]},"command":["/opt/other/run"]}]}})");
    Write(dir_ + "/resolve.sh", "echo 1.0\n");
    // The digest is computed here instead of being written out, so editing the manifest above
    // needs no other change.
    auto archive = tools::plugins::ArchivePlugin(dir_, "codex-app");
    ASSERT_TRUE(archive) << archive.error().message();
    digest_ = archive->digest;
  }

  // Fills in only the app's id and source type. A type that differs from the manifest's shows
  // whether the app was taken from this target or read again from the unpacked copy.
  desktopAppTarget Target(const std::string& app, const std::string& type) {
    tools::plugins::DesktopApp desktop;
    desktop.id = app;
    desktop.source.type = type;
    return {"codex-app", dir_, desktop, "0123456789abcdef01234567"};
  }

  // A builder that names the folder and app it was given, and records it.
  ScriptBuilder Builder(bool fail = false) {
    return [this, fail](const desktopAppTarget& t) -> base::Result<std::string> {
      built_dir_ = t.dir;
      // Has to be noted during the call: on a match the folder is gone once
      // prepareDesktopAppInstall returns.
      dir_existed_ = fs::exists(t.dir + "/resolve.sh");
      if (fail) return base::Fail(std::string("builder failed"));
      return "install " + t.app.id + " from " + t.dir;
    };
  }

  // Lists entries of the system temporary folder that carry the prefix prepareDesktopAppInstall
  // uses; the two must change together, or this finds nothing and the checks pass idly.
  static std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      if (e.path().filename().string().starts_with("desktop-install-")) out.push_back(e.path());
    }
    return out;
  }

  platform::testing::TempDir temp_{"tolv-desktopapps"};
  std::string dir_, digest_, built_dir_;
  bool dir_existed_ = false;
};

// An unknown plugin yields an empty app id, so no digest is compared and no warning name is set,
// yet the install still gets its script and APT id.
TEST_F(PrepareTest, NoEntryMeansNoHostsAndNoName) {
  auto review = ReviewFor(reviewedDesktopApps(), "unknown-plugin");
  EXPECT_TRUE(review.appID.empty() && review.digests.empty() && review.httpsHosts.empty());
  auto got = prepareDesktopAppInstall(review.appID, review.digests, review.httpsHosts,
                                      Target("codex", "apt"), Builder(), "0.2.5");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->script, "install codex from " + dir_);
  EXPECT_TRUE(got->hosts.empty());
  EXPECT_TRUE(got->unreviewed_plugin.empty());
  EXPECT_EQ(got->apt_app_id, "0123456789abcdef01234567");
}

TEST_F(PrepareTest, ShippedTableReviewsNothing) {
  const auto& table = reviewedDesktopApps();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("codex-app").appID, "codex");
  EXPECT_EQ(table.at("antigravity-app").appID, "antigravity");
  // Digests or hosts added to the shipped table make this loop fail, so the test has to change
  // along with the table.
  for (const auto& [name, review] : table) {
    EXPECT_TRUE(review.digests.empty()) << name;
    EXPECT_TRUE(review.httpsHosts.empty()) << name;
  }
  // So the reviewed app of a shipped entry is always unreviewed contents.
  auto r = table.at("codex-app");
  auto got = prepareDesktopAppInstall(r.appID, r.digests, r.httpsHosts, Target("codex", "apt"),
                                      Builder(), "0.2.5");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->hosts.empty());
  EXPECT_EQ(got->unreviewed_plugin, "codex-app");
}

// The digest matches here; the differing app id alone withholds the hosts. As no comparison takes
// place, the plugin isn't reported as unreviewed either.
TEST_F(PrepareTest, AnotherAppIdGetsNothing) {
  auto got = prepareDesktopAppInstall("codex", {digest_}, {"downloads.vendor.example"},
                                      Target("other", "deb"), Builder(), "0.2.5");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->hosts.empty());
  EXPECT_TRUE(got->unreviewed_plugin.empty());
  EXPECT_EQ(got->apt_app_id, "") << "a deb source has no APT id";
  EXPECT_EQ(built_dir_, dir_);
}

TEST_F(PrepareTest, OneChangedByteWithholdsTheHosts) {
  // Changes 1.0 to 1.1 after digest_ was taken, so the archive made during the call has another
  // digest.
  Write(dir_ + "/resolve.sh", "echo 1.1\n");
  auto got = prepareDesktopAppInstall("codex", {digest_}, {"downloads.vendor.example"},
                                      Target("codex", "apt"), Builder(), "0.2.5");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->hosts.empty());
  EXPECT_EQ(got->unreviewed_plugin, "codex-app");
  EXPECT_EQ(got->script, "install codex from " + dir_) << "built from the live folder";
}

TEST_F(PrepareTest, AMatchBuildsFromTheTemporaryCopy) {
  // The matching digest stands second, so the search has to go beyond the first entry. The target
  // says "archive" while the manifest says "apt", which the APT id check below relies on.
  auto got = prepareDesktopAppInstall("codex", {std::string(64, '0'), digest_},
                                      {"downloads.vendor.example"}, Target("codex", "archive"),
                                      Builder(), "0.2.5");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->hosts, std::vector<std::string>{"downloads.vendor.example"});
  EXPECT_TRUE(got->unreviewed_plugin.empty());
  // The app was read again from the unpacked copy: its source is "apt".
  EXPECT_EQ(got->apt_app_id, "0123456789abcdef01234567");
  // The copy lies at temporary folder/plugin name, so the prefix is on the parent and the plugin's
  // name on the last part.
  EXPECT_TRUE(fs::path(built_dir_).parent_path().filename().string().starts_with("desktop-install-"))
      << built_dir_;
  EXPECT_EQ(fs::path(built_dir_).filename(), "codex-app");
  EXPECT_TRUE(dir_existed_);
  EXPECT_FALSE(fs::exists(built_dir_)) << "the temporary folder is gone after the call";
  EXPECT_TRUE(Leftovers().empty());
}

// The builder fails after unpacking, which exercises the cleanup on an error return. dir_existed_
// proves that the copy was really there first.
TEST_F(PrepareTest, TheTemporaryFolderGoesAlsoWhenTheBuilderFails) {
  auto got = prepareDesktopAppInstall("codex", {digest_}, {"h.example"}, Target("codex", "apt"),
                                      Builder(true), "0.2.5");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "builder failed");
  EXPECT_TRUE(dir_existed_);
  EXPECT_FALSE(fs::exists(built_dir_));
  EXPECT_TRUE(Leftovers().empty());
}

// "ghost" passes both the id and the digest comparison, but the manifest lists only "codex" and
// "other". The error must come before the builder and still remove the copy.
TEST_F(PrepareTest, ReviewedAppMissingFromTheCopy) {
  auto got = prepareDesktopAppInstall("ghost", {digest_}, {"h.example"}, Target("ghost", "apt"),
                                      Builder(), "0.2.5");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "插件未提供已审核的桌面应用");
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace tolv::desktop::desktopapps
