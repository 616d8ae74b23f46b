// The default plugins end to end: the full-mode service with its own
// default plugins ("plugins": "real") installs both at its first start and
// records them; an unreadable record leaves everything alone at the next
// start.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"
#include "internal/tools/plugins/archive.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::ModeOf;
using e2e::ReadAll;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs the full-mode service with its own default plugins and checks what its starts leave in the
// config folder. SetUp only writes the harness setting; each test calls Serve itself, so the
// setting is in place before the first start. Restart then starts the service again over the same
// folder, which is how the second test sees what a damaged record does.
class DefaultPluginsE2ETest : public e2e::FullModeTest {
 protected:
  DefaultPluginsE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"plugins", "real"}}));
  }
  void Restart() {
    ASSERT_TRUE(h_.Terminate());
    ASSERT_EQ(h_.Start({"serve"}), "");
  }
};

TEST_F(DefaultPluginsE2ETest, FirstStartInstallsAndRecordsBoth) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  for (const char* name : {"tolv-plugin", "use-tolv"}) {
    const std::string dir = Config(std::string("plugins/") + name);
    // The mask drops file type bits but keeps setuid, setgid and sticky, so 0100755 compares as
    // 0755 while 04755 fails.
    EXPECT_EQ(ModeOf(dir + "/server.py") & 07777, 0755u) << name;
    EXPECT_EQ(ModeOf(dir + "/plugin.json") & 07777, 0644u) << name;
  }
  for (const auto& e : fs::directory_iterator(Config("plugins"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".installing-default-")) << e.path();
  }
  EXPECT_FALSE(platform::CheckPrivateFile(Config("default-plugins.json")));
  const json records = json::parse(ReadAll(Config("default-plugins.json")));
  ASSERT_EQ(records["plugins"].size(), 2u);
  // Whole seconds with a literal Z: fractions or a +00:00 offset fail, though digits are not
  // range-checked.
  const std::regex utc(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)");
  for (const auto& [name, version] : {std::pair{"tolv-plugin", "0.1.1"}, std::pair{"use-tolv", "0.1.0"}}) {
    const json& r = records["plugins"][name];
    EXPECT_EQ(r["installed_version"], version);
    // The digest is recomputed from the installed folder, so the record has to match what is on
    // disk.
    auto archive = tools::plugins::ArchivePlugin(Config(std::string("plugins/") + name), name);
    ASSERT_TRUE(archive) << archive.error().message();
    EXPECT_EQ(r["deployed_sha256"], archive->digest) << name;
    EXPECT_TRUE(std::regex_match(r["updated_at"].get<std::string>(), utc)) << r.dump();
  }
}

TEST_F(DefaultPluginsE2ETest, AnUnreadableRecordLeavesThePluginsAlone) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  // With the folder gone, a start that installed again would show by bringing it back.
  fs::remove_all(Config("plugins/use-tolv"));
  ASSERT_FALSE(platform::WritePrivateFile(Config("default-plugins.json"), "not json"));
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_FALSE(fs::exists(Config("plugins/use-tolv")));
  // The damaged record must also survive byte for byte, not be replaced by a fresh one.
  EXPECT_EQ(ReadAll(Config("default-plugins.json")), "not json");
  // The event log's redaction writes the dotted file name as a host name.
  EXPECT_TRUE(e2e::Eventually([&] {
    // Polled, as the event may reach the log after Start has returned.
    return ReadAll(Config("logs/events.jsonl"))
               .find("cannot be read; bundled plugins are left as they are") != std::string::npos;
  })) << ReadAll(Config("logs/events.jsonl"));
}

}  // namespace
}  // namespace tolv
