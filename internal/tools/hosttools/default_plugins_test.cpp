#include "internal/tools/hosttools/default_plugins.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/tools/plugins/archive.h"
#include "internal/foundation/records/private.h"

namespace tolv::tools::hosttools {
namespace {

namespace fs = std::filesystem;

// An embedded set with use-tolv at a higher version than the built-in one.
constexpr std::pair<std::string_view, std::string_view> kNewerSet[] = {
    {"use-tolv/plugin.json",
     R"({"name":"use-tolv","version":"0.2.0","description":"d","permissions":[],"engines":{"tolv":">=0.2.0"},)"
     R"("kind":"host","contributes":{"mcpServers":[{"id":"control","command":["python3","server.py"]}]}})"},
    {"use-tolv/server.py", "print('new')\n"},
};

class DefaultPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_); }

  DefaultPluginsEnv Env(plugins::DefaultSet set = {}) {
    DefaultPluginsEnv env;
    env.deploys = true;
    env.config_dir = temp_.path();
    env.version = "0.2.5";
    env.set = set;
    env.stop_tools = [this] { ++stops_; };
    env.record_on = [this](const std::string& name, bool on) {
      recorded_.push_back(name + (on ? ":on" : ":off"));
      return base::Error();
    };
    return env;
  }

  DefaultPluginRecords Records() {
    DefaultPluginRecords r;
    EXPECT_FALSE(records::ReadPrivateLenient(temp_.path() + "/default-plugins.json", r, -1));
    return r;
  }

  std::string Plugins() { return temp_.path() + "/plugins"; }

  std::vector<std::string> Removed() {
    std::vector<std::string> out;
    if (!fs::exists(temp_.path() + "/plugins-removed")) return out;
    for (const auto& e : fs::directory_iterator(temp_.path() + "/plugins-removed")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  platform::testing::TempDir temp_{"tolv-default-plugins"};
  int stops_ = 0;
  std::vector<std::string> recorded_;
};

TEST_F(DefaultPluginsTest, FirstStartInstallsBothAndRecordsThem) {
  DefaultPluginState state(Env());
  state.Ensure();
  const std::regex utc(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)");
  auto r = Records();
  ASSERT_EQ(r.plugins.size(), 2u);
  for (const auto& [name, version] : {std::pair{"tolv-plugin", "0.1.1"}, std::pair{"use-tolv", "0.1.0"}}) {
    const DefaultPluginRecord& rec = r.plugins.at(name);
    EXPECT_EQ(rec.installed_version, version);
    auto archive = plugins::ArchivePlugin(Plugins() + "/" + name, name);
    ASSERT_TRUE(archive);
    EXPECT_EQ(rec.deployed_sha256, archive->digest);
    EXPECT_FALSE(rec.dismissed);
    EXPECT_TRUE(std::regex_match(rec.updated_at, utc)) << rec.updated_at;
  }
  EXPECT_FALSE(platform::CheckPrivateFile(temp_.path() + "/default-plugins.json"));
  for (const auto& e : fs::directory_iterator(Plugins())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".installing-default-")) << e.path();
  }
  // A second pass changes nothing.
  const auto before = fs::last_write_time(temp_.path() + "/default-plugins.json");
  state.Ensure();
  EXPECT_EQ(fs::last_write_time(temp_.path() + "/default-plugins.json"), before);
}

TEST_F(DefaultPluginsTest, NothingWithoutDeploysOrWithAnUnreadableRecord) {
  DefaultPluginsEnv off = Env();
  off.deploys = false;
  DefaultPluginState(off).Ensure();
  EXPECT_FALSE(fs::exists(Plugins()));
  EXPECT_FALSE(fs::exists(temp_.path() + "/default-plugins.json"));

  ASSERT_FALSE(platform::WritePrivateFile(temp_.path() + "/default-plugins.json", "not json"));
  DefaultPluginState(Env()).Ensure();
  EXPECT_FALSE(fs::exists(Plugins()));
  std::ifstream in(temp_.path() + "/default-plugins.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "not json");
}

TEST_F(DefaultPluginsTest, UpgradeOnlyUnchangedCopiesAndAdoptUnknownFolders) {
  DefaultPluginState(Env()).Ensure();
  // An unchanged older copy is replaced, the old one set aside.
  DefaultPluginState newer(Env(plugins::DefaultSet(kNewerSet)));
  newer.Ensure();
  auto r = Records();
  EXPECT_EQ(r.plugins.at("use-tolv").installed_version, "0.2.0");
  EXPECT_EQ(r.plugins.at("tolv-plugin").installed_version, "0.1.1") << "other records are kept";
  auto removed = Removed();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed[0].starts_with("use-tolv-")) << removed[0];
  std::ifstream server(Plugins() + "/use-tolv/server.py");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(server)), {}), "print('new')\n");

  // An edited copy stays, and the update is offered.
  fs::remove_all(Plugins());
  fs::remove(temp_.path() + "/default-plugins.json");
  DefaultPluginState(Env()).Ensure();
  std::ofstream(Plugins() + "/use-tolv/notes.txt") << "mine";
  newer.Ensure();
  EXPECT_EQ(Records().plugins.at("use-tolv").installed_version, "0.1.0");
  EXPECT_TRUE(fs::exists(Plugins() + "/use-tolv/notes.txt"));
  EXPECT_EQ(newer.UpdateVersion("use-tolv", "0.1.0"), "0.2.0");
  EXPECT_EQ(newer.UpdateVersion("use-tolv", ""), "0.2.0");
  EXPECT_EQ(newer.UpdateVersion("use-tolv", "0.2.0"), "");
  EXPECT_EQ(newer.UpdateVersion("other", "0.0.1"), "");

  // A folder without a record is adopted with no digest, and never upgraded.
  fs::remove(temp_.path() + "/default-plugins.json");
  DefaultPluginState(Env()).Ensure();
  auto adopted = Records().plugins.at("use-tolv");
  EXPECT_EQ(adopted.installed_version, "0.1.0");
  EXPECT_EQ(adopted.deployed_sha256, "");
  newer.Ensure();
  EXPECT_EQ(Records().plugins.at("use-tolv").installed_version, "0.1.0");
  EXPECT_TRUE(fs::exists(Plugins() + "/use-tolv/notes.txt"));
}

TEST_F(DefaultPluginsTest, DismissRestoreAndTheRemovedView) {
  DefaultPluginState state(Env());
  state.Ensure();
  auto aside = SetAsideHostPlugin(temp_.path(), "use-tolv", std::chrono::system_clock::now());
  ASSERT_TRUE(aside) << aside.error().message();
  state.MarkDismissed("use-tolv", true);
  state.MarkDismissed("nope", true);
  EXPECT_TRUE(state.Dismissed("use-tolv"));
  EXPECT_FALSE(state.Dismissed("tolv-plugin"));
  EXPECT_FALSE(state.Dismissed("nope"));
  EXPECT_EQ(Records().plugins.count("nope"), 0u);
  state.Ensure();
  EXPECT_FALSE(fs::exists(Plugins() + "/use-tolv")) << "a dismissed default plugin is not reinstalled";

  auto views = state.DismissedViews({"tolv-plugin"});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].name, "use-tolv");
  EXPECT_TRUE(views[0].supported);
  EXPECT_EQ(views[0].categories, (std::vector<std::string>{"productivity", "system"}));
  ASSERT_TRUE(views[0].contributes);
  EXPECT_EQ(views[0].contributes->mcp_servers.size(), 1u);
  auto text = json::Encode(views[0]);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"name":"use-tolv","display_name":"Use Tolv","version":"0.1.0",)")) << *text;
  EXPECT_NE(text->find(R"("contributes":{"views":[],"uri_handlers":[],"mcp_servers":[{"id":"control"}],"desktop_apps":[]},"supported":true})"),
            std::string::npos)
      << *text;
  EXPECT_TRUE(state.DismissedViews({"tolv-plugin", "use-tolv"}).empty());

  ASSERT_FALSE(state.Restore("use-tolv", false));
  EXPECT_TRUE(fs::exists(Plugins() + "/use-tolv/server.py"));
  EXPECT_FALSE(Records().plugins.at("use-tolv").dismissed);
  EXPECT_EQ(recorded_, (std::vector<std::string>{"use-tolv:on"}));
  EXPECT_EQ(state.Restore("use-tolv", false).message(), "这个插件已经安装");
  EXPECT_EQ(stops_, 0);
  const size_t removed = Removed().size();
  ASSERT_FALSE(state.Restore("use-tolv", true));
  EXPECT_EQ(stops_, 1) << "the running host tools are closed before the folder moves";
  EXPECT_EQ(Removed().size(), removed + 1);
  EXPECT_EQ(state.Restore("nope", false).message(), "没有找到这个默认插件");

  DefaultPluginsEnv elsewhere = Env();
  elsewhere.platform = {"beos", "beos-x64"};
  EXPECT_EQ(DefaultPluginState(elsewhere).Restore("use-tolv", true).message(), "这个插件不支持此系统");
  DefaultPluginsEnv old = Env();
  old.version = "0.1.0";
  EXPECT_EQ(DefaultPluginState(old).Restore("use-tolv", true).message(), "需要更新 Tolv 才能安装这个插件");
}

TEST_F(DefaultPluginsTest, SetAsideNeverReplacesAnEarlierCopy) {
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(Plugins() + "/notes");
    auto where = SetAsideHostPlugin(temp_.path(), "notes", now);
    ASSERT_TRUE(where) << where.error().message();
    got.push_back(fs::path(*where).filename());
  }
  EXPECT_EQ(got[1], got[0] + "-2");
  EXPECT_EQ(got[2], got[0] + "-3");
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(^notes-\d{8}-\d{6}$)"))) << got[0];
  struct stat st {};
  ASSERT_EQ(::stat((temp_.path() + "/plugins-removed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(SetAsideHostPlugin(temp_.path(), "missing", now));
}

}  // namespace
}  // namespace tolv::tools::hosttools
