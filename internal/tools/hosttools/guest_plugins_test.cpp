#include "internal/tools/hosttools/guest_plugins.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "internal/foundation/crypto/crypto.h"
#include "internal/tools/hosttools/start_errors.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::tools::hosttools {
namespace {

using namespace std::chrono_literals;
using testing::WriteTestFile;

// A guest runner that runs in a local shell and keeps each command's script
// (the text after "sh -c"), with a look at the home taken before each run.
class RecordingGuestRunner final : public GuestRunner {
 public:
  explicit RecordingGuestRunner(std::string home)
      : home_(home), inner_(NewLocalGuestRunner(std::move(home))) {}

  base::Result<GuestCommandResult> Run(const base::Context& ctx, const GuestCommand& cmd) override {
    {
      std::lock_guard lock(mu_);
      scripts_.push_back(cmd.argv.size() > 2 ? cmd.argv[2] : cmd.argv[0]);
    }
    auto r = inner_->Run(ctx, cmd);
    if (after_run) after_run(cmd);
    return r;
  }
  base::Result<proc::Command> Process(const std::vector<std::string>& argv) override {
    return inner_->Process(argv);
  }

  std::vector<std::string> Scripts() {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    scripts_.clear();
  }
  std::function<void(const GuestCommand&)> after_run;

 private:
  std::string home_;
  std::shared_ptr<GuestRunner> inner_;
  std::mutex mu_;
  std::vector<std::string> scripts_;
};

// A server stand-in that prints its arguments, folder and environment as
// JSON and exits.
constexpr std::string_view kShowEnvServer =
    "#!/usr/bin/python3\n"
    "import json, os, sys\n"
    "print(json.dumps({'argv': sys.argv[1:], 'cwd': os.getcwd(), 'env': dict(os.environ)}))\n";

std::string GuestPluginManifest(const std::string& name, const std::string& command,
                                const std::string& settings = "") {
  return R"({"name":")" + name +
         R"(","version":"1.0.0","description":"d","permissions":[],"kind":"guest",)"
         R"("engines":{"tolv":">=0.2.0"},"contributes":{)" +
         settings + R"("mcpServers":[{"id":"main","command":)" + command + "}]}}";
}

class GuestPluginsTest : public ::testing::Test {
 protected:
  GuestPluginsTest() : config_("tolv-guest-plugins-config"), home_("tolv-guest-plugins-home") {
    runner_ = std::make_shared<RecordingGuestRunner>(home_.path());
  }

  std::string PluginDir(const std::string& name) { return config_.path() + "/plugins/" + name; }
  std::string Guest(const std::string& rel) {
    return home_.path() + "/.local/share/plugins/" + rel;
  }

  // A guest plugin "echo-kit" whose server is the file show-env.
  plugins::Manifest EchoKit(const std::string& settings = "") {
    const std::string dir = PluginDir("echo-kit");
    WriteTestFile(
        dir + "/plugin.json",
        GuestPluginManifest("echo-kit", R"(["show-env","--in","${PROJECT_DIR}/x"])", settings));
    WriteTestFile(dir + "/i18n.json", "{}");
    WriteTestFile(dir + "/show-env", std::string(kShowEnvServer));
    WriteTestFile(dir + "/lib/util.txt", "util\n");
    auto m = plugins::LoadManifest(dir);
    if (!m) {
      ADD_FAILURE() << m.error().message();
      return {};
    }
    return *m;
  }

  std::unique_ptr<GuestPlugins> Make(std::vector<std::string> settings = {}) {
    GuestPluginsEnv env;
    env.config_dir = config_.path();
    env.runner = runner_;
    env.guest_project_dir = [] { return std::string("/work/project"); };
    if (!settings.empty()) {
      env.settings_env = [settings](const base::Context&, const plugins::Manifest&)
          -> base::Result<std::vector<std::string>> { return settings; };
    }
    env.state = [] { return GuestPluginsEnv::State{true, false}; };
    return std::make_unique<GuestPlugins>(std::move(env));
  }

  // Runs a start command to its end: its standard output as JSON.
  nlohmann::json RunServer(proc::Command cmd) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto out = proc::Run(ctx, std::move(cmd));
    cancel();
    EXPECT_TRUE(out.has_value()) << out.error().message();
    if (!out) return nullptr;
    return nlohmann::json::parse(out->out, nullptr, false);
  }

  platform::testing::TempDir config_;
  platform::testing::TempDir home_;
  std::shared_ptr<RecordingGuestRunner> runner_;
};

TEST(GuestPluginFolderTest, NamesFreeOfReservedWords) {
  const struct {
    std::string plugin, folder;
  } cases[] = {
      {"tolv-plugin", "plugin-studio"},
      {"vm-tools", "plugin-" + crypto::Sha256Hex("vm-tools").substr(0, 12)},
      {"guest-notes", "plugin-" + crypto::Sha256Hex("guest-notes").substr(0, 12)},
      {"echo-kit", "echo-kit"},
      {"vmware-kit", "vmware-kit"},  // "vm" is a whole word only
  };
  for (const auto& c : cases) EXPECT_EQ(GuestPluginFolder(c.plugin), c.folder) << c.plugin;
}

TEST(GuestPluginSettingsFileTest, EveryEntryOneQuotedWord) {
  EXPECT_EQ(GuestPluginSettingsFile({"A=1", "B=it's \"quoted\" $HOME"}),
            "set -- 'A=1' 'B=it'\"'\"'s \"quoted\" $HOME' \"$@\"\n");
  EXPECT_EQ(GuestPluginSettingsFile({}), "set -- \"$@\"\n");
}

TEST(NeutralCatalogTextTest, ReservedWordsEmptyTheText) {
  EXPECT_EQ(NeutralCatalogText("Cleans the disk."), "Cleans the disk.");
  EXPECT_EQ(NeutralCatalogText("Runs in the Guest."), "");
  EXPECT_EQ(NeutralCatalogText("虚拟机助手"), "");
  EXPECT_EQ(NeutralCatalogText(""), "");
  plugins::I18n i18n = {
      {"en", {"Disk", "For the VM"}}, {"fr", {"Tolv", "tolv"}}, {"zh-CN", {"", "清理磁盘"}}};
  plugins::I18n want = {{"en", {"Disk", ""}}, {"zh-CN", {"", "清理磁盘"}}};
  plugins::I18n got = NeutralCatalogI18n(i18n);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [lang, t] : want) {
    EXPECT_EQ(got[lang].display_name, t.display_name) << lang;
    EXPECT_EQ(got[lang].description, t.description) << lang;
  }
}

TEST_F(GuestPluginsTest, PackIsStableLeavesOutTheManifestAndRefusesLinks) {
  EchoKit();
  auto a = PackPluginWithExtra(PluginDir("echo-kit"), {{"market-catalog.json", "{}\n"}});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->digest, crypto::Sha256Hex(a->tar));
  // Touching times changes nothing.
  std::filesystem::last_write_time(PluginDir("echo-kit") + "/show-env",
                                   std::filesystem::file_time_type::clock::now() - 1h);
  auto b = PackPluginWithExtra(PluginDir("echo-kit"), {{"market-catalog.json", "{}\n"}});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->tar, b->tar);

  // The entries as tar lists them: no manifest at the top, modes as packed.
  platform::testing::TempDir out("tolv-guest-pack");
  WriteTestFile(out.path() + "/p.tar", a->tar);
  auto listed = proc::Run(base::Context::Background(),
                          proc::Command{.name = "tar", .args = {"-tvf", out.path() + "/p.tar"}});
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  std::vector<std::string> lines;
  std::istringstream in(listed->out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line.substr(0, 10) + " " + line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"drwxr-xr-x lib/", "-rwxr-xr-x lib/util.txt",
                                      "-rwxr-xr-x show-env", "-rw-r--r-- market-catalog.json"}));

  // Past 100 MiB (a sparse file: the size is checked before reading).
  WriteTestFile(PluginDir("echo-kit") + "/big.bin", "");
  std::filesystem::resize_file(PluginDir("echo-kit") + "/big.bin", kMaxGuestPluginTar);
  auto big = PackPluginWithExtra(PluginDir("echo-kit"));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "the plugin is too large");
  std::filesystem::remove(PluginDir("echo-kit") + "/big.bin");

  std::filesystem::create_symlink("/etc/passwd", PluginDir("echo-kit") + "/lib/l");
  auto linked = PackPluginWithExtra(PluginDir("echo-kit"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "lib/l is not a plain file");
}

TEST_F(GuestPluginsTest, CopiesOnceThenOnlyReadsTheDigest) {
  plugins::Manifest m = EchoKit();
  auto plugins = Make();
  auto first = plugins->Command(base::Context::Background(), PluginDir("echo-kit"), m);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  std::vector<std::string> scripts = runner_->Scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find(".digest"), std::string::npos);
  EXPECT_EQ(scripts[1], GuestPluginScript("copy_plugin.sh"));
  auto packed = PackPluginWithExtra(PluginDir("echo-kit"));
  std::ifstream digest(Guest("echo-kit/.digest"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(digest), {}), packed->digest);
  EXPECT_FALSE(std::filesystem::exists(Guest("echo-kit/plugin.json")));
  EXPECT_FALSE(std::filesystem::exists(Guest("echo-kit.new")));

  runner_->Clear();
  auto second = plugins->Command(base::Context::Background(), PluginDir("echo-kit"), m);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  scripts = runner_->Scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].find("tar"), std::string::npos);

  // A change on the host copies again, whole.
  WriteTestFile(PluginDir("echo-kit") + "/lib/util.txt", "changed\n");
  runner_->Clear();
  ASSERT_TRUE(plugins->Command(base::Context::Background(), PluginDir("echo-kit"), m).has_value());
  EXPECT_EQ(runner_->Scripts().size(), 2u);
  std::ifstream util(Guest("echo-kit/lib/util.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(util), {}), "changed\n");

  // The server runs in its folder with the expanded command.
  nlohmann::json shown = RunServer(std::move(*second));
  EXPECT_EQ(shown["argv"], (nlohmann::json{"--in", "/work/project/x"}));
  EXPECT_EQ(shown["cwd"], Guest("echo-kit"));
}

TEST_F(GuestPluginsTest, SettingsArriveIntactThroughAPrivateShortLivedFile) {
  plugins::Manifest m = EchoKit();
  const std::string value = "it's \"quoted\" $HOME `x`";
  auto plugins = Make({"ECHO_TOKEN=" + value, "ECHO_MODE=a"});
  struct stat written {};
  bool seen = false;
  runner_->after_run = [&](const GuestCommand& cmd) {
    if (cmd.argv.size() > 2 && cmd.argv[2] == GuestPluginScript("write_settings.sh")) {
      seen = ::stat(Guest("echo-kit.env").c_str(), &written) == 0;
      EXPECT_EQ(cmd.input.find(value), std::string::npos) << "the value travels quoted";
      for (const std::string& word : cmd.argv)
        EXPECT_EQ(word.find("ECHO_TOKEN"), std::string::npos);
    }
  };
  auto cmd = plugins->Command(base::Context::Background(), PluginDir("echo-kit"), m);
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
  ASSERT_TRUE(seen);
  EXPECT_EQ(written.st_mode & 0777, 0600u);
  for (const std::string& word : cmd->args) EXPECT_EQ(word.find("ECHO_TOKEN"), std::string::npos);
  struct stat parent {};
  ASSERT_EQ(::stat((home_.path() + "/.local/share/plugins").c_str(), &parent), 0);
  EXPECT_EQ(parent.st_mode & 0777, 0700u);

  nlohmann::json shown = RunServer(std::move(*cmd));
  EXPECT_FALSE(std::filesystem::exists(Guest("echo-kit.env")));
  ASSERT_TRUE(shown.is_object());
  const nlohmann::json& env = shown["env"];
  EXPECT_EQ(env.value("ECHO_TOKEN", ""), value);
  EXPECT_EQ(env.value("ECHO_MODE", ""), "a");
  std::set<std::string> names;
  for (const auto& [name, v] : env.items()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG",
                                          "ECHO_TOKEN", "ECHO_MODE"}));
  EXPECT_EQ(env.value("HOME", ""), home_.path());
  EXPECT_EQ(env.value("LANG", ""), "C.UTF-8");
  EXPECT_EQ(shown["argv"], (nlohmann::json{"--in", "/work/project/x"}));

  // A start without settings removes a stale file too.
  WriteTestFile(Guest("echo-kit.env"), "set -- 'STALE=1' \"$@\"\n");
  auto bare = Make()->Command(base::Context::Background(), PluginDir("echo-kit"), m);
  ASSERT_TRUE(bare.has_value());
  nlohmann::json plain = RunServer(std::move(*bare));
  EXPECT_FALSE(plain["env"].contains("STALE"));
  EXPECT_FALSE(std::filesystem::exists(Guest("echo-kit.env")));
}

TEST_F(GuestPluginsTest, EndsTheLeftoverServerButNotAProcessThatReusedItsId) {
  plugins::Manifest m = EchoKit();
  auto plugins = Make();
  auto first = plugins->Command(base::Context::Background(), PluginDir("echo-kit"), m);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  std::filesystem::create_directories(home_.path() + "/elsewhere");

  auto sleeper = [](const std::string& dir) {
    proc::Command c{.name = "sleep", .args = {"300"}};
    c.dir = dir;
    return proc::Start(base::Context::Background(), std::move(c));
  };
  const struct {
    const char* name;
    std::string dir;
    bool ended;
  } cases[] = {{"leftover in the plugin folder", Guest("echo-kit"), true},
               {"reused id in another folder", home_.path() + "/elsewhere", false}};
  for (const auto& c : cases) {
    auto child = sleeper(c.dir);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    WriteTestFile(Guest("echo-kit.pid"), std::to_string((*child)->pid()) + "\n");
    auto cmd = plugins->Command(base::Context::Background(), PluginDir("echo-kit"), m);
    ASSERT_TRUE(cmd.has_value()) << c.name;
    (void)RunServer(std::move(*cmd));
    const base::Error waited = (*child)->WaitFor(c.ended ? 10s : 500ms);
    EXPECT_EQ(base::Is(waited, base::ErrDeadlineExceeded()), !c.ended)
        << c.name << ": " << waited.message();
    EXPECT_EQ((*child)->exited(), c.ended) << c.name;
    if (c.ended) EXPECT_EQ((*child)->status().signal, SIGTERM) << c.name;
    (void)(*child)->Kill();
    (void)(*child)->Wait();
    // The note names the newest server.
    std::ifstream note(Guest("echo-kit.pid"));
    std::string pid;
    note >> pid;
    EXPECT_NE(pid, std::to_string((*child)->pid())) << c.name;
  }
}

TEST_F(GuestPluginsTest, RefusalsComeBeforeAnyCopy) {
  plugins::Manifest m = EchoKit(
      R"("settings":[{"id":"token","title":"Token","type":"secret","env":"ECHO_TOKEN","required":true}],)");
  GuestPluginsEnv env;
  env.config_dir = config_.path();
  env.runner = runner_;
  env.guest_project_dir = [] { return std::string("/p"); };
  env.settings_env = [](const base::Context&,
                        const plugins::Manifest& mm) -> base::Result<std::vector<std::string>> {
    return base::Fail(base::Error(
        std::make_shared<MissingSettingsError>(mm.name, std::vector<std::string>{"Token"})));
  };
  GuestPlugins missing(std::move(env));
  auto refused = missing.Command(base::Context::Background(), PluginDir("echo-kit"), m);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(base::As<MissingSettingsError>(refused.error()), nullptr) << refused.error().message();

  // No project open for a command that needs one.
  GuestPluginsEnv none;
  none.config_dir = config_.path();
  none.runner = runner_;
  GuestPlugins no_project(std::move(none));
  auto unexpanded = no_project.Command(base::Context::Background(), PluginDir("echo-kit"), m);
  ASSERT_FALSE(unexpanded.has_value());
  EXPECT_TRUE(base::Is(unexpanded.error(), ErrNoProjectDir())) << unexpanded.error().message();

  // A link inside the folder.
  std::filesystem::create_symlink("show-env", PluginDir("echo-kit") + "/alias");
  auto linked = Make()->Command(base::Context::Background(), PluginDir("echo-kit"), m);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "alias is not a plain file");

  EXPECT_TRUE(runner_->Scripts().empty());
  EXPECT_FALSE(std::filesystem::exists(Guest("")));
}

TEST_F(GuestPluginsTest, AFailedGuestStepSaysWhatItPrinted) {
  plugins::Manifest m = EchoKit();
  // The guest's copy stands in for a full disk.
  class FullDisk final : public GuestRunner {
   public:
    explicit FullDisk(std::shared_ptr<GuestRunner> inner) : inner_(std::move(inner)) {}
    base::Result<GuestCommandResult> Run(const base::Context& ctx,
                                         const GuestCommand& cmd) override {
      GuestCommand changed = cmd;
      if (cmd.argv.size() > 2 && cmd.argv[2] == GuestPluginScript(script))
        changed.argv = {"sh", "-c",
                        "cat >/dev/null; echo 'tar: write error: No space left' >&2; exit 2"};
      return inner_->Run(ctx, changed);
    }
    std::string script;

   private:
    std::shared_ptr<GuestRunner> inner_;
  };
  auto full = std::make_shared<FullDisk>(runner_);
  GuestPluginsEnv env;
  env.config_dir = config_.path();
  env.runner = full;
  env.guest_project_dir = [] { return std::string("/p"); };
  env.settings_env = [](const base::Context&,
                        const plugins::Manifest&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"A=1"};
  };
  GuestPlugins plugins(std::move(env));
  const struct {
    std::string script, message;
  } cases[] = {
      {"copy_plugin.sh", "copying the plugin: exit status 2: tar: write error: No space left"},
      {"write_settings.sh",
       "writing the plugin's settings: exit status 2: tar: write error: No space left"},
  };
  for (const auto& c : cases) {
    full->script = c.script;
    auto failed = plugins.Command(base::Context::Background(), PluginDir("echo-kit"), m);
    ASSERT_FALSE(failed.has_value()) << c.script;
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

// ---- The studio's market catalogue ------------------------------------------------

plugins::MarketEntry CatalogMarketEntry(const std::string& name, const std::string& kind = "host") {
  plugins::MarketEntry e;
  e.name = name;
  e.display_name = name + " tool";
  e.version = "2.0.0";
  e.description = "Does " + name + ".";
  e.kind = kind;
  return e;
}

HostPluginView InstalledPluginView(const std::string& name, const std::string& version,
                                   const std::string& kind = "guest") {
  HostPluginView v;
  v.name = name;
  v.version = version;
  v.kind = kind;
  v.display_name = name;
  v.description = "Installed " + name + ".";
  v.supported = true;
  v.contributes = HostContributesView{};
  v.contributes->views.push_back({});
  return v;
}

TEST_F(GuestPluginsTest, CatalogueIsNeutralSortedAndMarksInstalledPlugins) {
  plugins::MarketEntry guest_word = CatalogMarketEntry("disk-clean");
  guest_word.description = "Cleans the guest disk.";
  guest_word.i18n = {{"zh-CN", {"磁盘清理", "清理客机磁盘"}}};
  guest_word.permissions = std::vector<std::string>{"files"};
  guest_word.categories = {"system", "nonsense", "system"};
  plugins::MarketEntry viewer = CatalogMarketEntry("viewer", "guest");
  viewer.contributes = plugins::Contributes{};
  viewer.contributes->views.push_back({});
  viewer.platforms = {"darwin"};
  const auto fetched =
      std::chrono::system_clock::time_point(std::chrono::seconds(1798000000)) + 250ms;

  GuestPluginsEnv env;
  env.config_dir = config_.path();
  env.market_cached = [&](const base::Context&) {
    return HostMarket::Listing{
        {viewer, CatalogMarketEntry("tolv-plugin"), CatalogMarketEntry("use-tolv"),
         CatalogMarketEntry("vm-helper"), guest_word},
        fetched,
        {}};
  };
  bool asked = false;
  env.market_entries = [&](const base::Context&) {
    asked = true;
    return HostMarket::Listing{};
  };
  env.installed = [] {
    HostPluginView builtin = InstalledPluginView("commands", "");
    builtin.built_in = true;
    return std::vector<HostPluginView>{builtin, InstalledPluginView("viewer", "1.0.0"),
                                       InstalledPluginView("alpha", "0.3.0", "host"),
                                       InstalledPluginView("tolv-plugin", "0.1.0")};
  };
  GuestPlugins plugins(std::move(env));
  base::Context bg = base::Context::Background();
  const std::string text = plugins.CatalogJSON(&bg);
  EXPECT_FALSE(asked) << "a cached list is used as it is";
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("tolv-plugin"), std::string::npos);
  EXPECT_EQ(text.find("use-tolv"), std::string::npos);
  EXPECT_EQ(text.find("vm-helper"), std::string::npos);
  const nlohmann::json want = nlohmann::json::parse(R"({
    "plugins": [
      {"name": "alpha", "display_name": "alpha", "version": "0.3.0", "description": "Installed alpha.",
       "permissions": [], "target": "local", "installed": true, "installed_version": "0.3.0",
       "supported": true, "has_view": true},
      {"name": "disk-clean", "display_name": "disk-clean tool", "version": "2.0.0",
       "i18n": {"zh-CN": {"displayName": "磁盘清理"}}, "categories": ["system"], "permissions": ["files"],
       "target": "local", "installed": false, "supported": true, "has_mcp": true},
      {"name": "viewer", "display_name": "viewer tool", "version": "2.0.0", "description": "Does viewer.",
       "permissions": [], "target": "workspace", "installed": true, "installed_version": "1.0.0",
       "supported": false, "has_view": true}
    ],
    "updated_at": "2026-12-23T04:26:40Z"
  })");
  EXPECT_EQ(nlohmann::json::parse(text), want) << text;
  EXPECT_NE(text.find("{\n  \"plugins\": [\n    {\n      \"name\": \"alpha\""), std::string::npos)
      << text;
}

TEST_F(GuestPluginsTest, WithTheMarketUnreachableTheCatalogueListsTheInstalledPlugins) {
  GuestPluginsEnv env;
  env.config_dir = config_.path();
  env.market_cached = [](const base::Context&) { return HostMarket::Listing{}; };
  int asked = 0;
  env.market_entries = [&](const base::Context& ctx) {
    asked++;
    EXPECT_TRUE(ctx.deadline().has_value());
    return HostMarket::Listing{{}, {}, base::Error::New("unreachable")};
  };
  env.installed = [] {
    return std::vector<HostPluginView>{InstalledPluginView("echo-kit", "1.2.0")};
  };
  GuestPlugins plugins(std::move(env));
  base::Context bg = base::Context::Background();
  nlohmann::json got = nlohmann::json::parse(plugins.CatalogJSON(&bg));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(got["updated_at"], "");
  ASSERT_EQ(got["plugins"].size(), 1u);
  EXPECT_EQ(got["plugins"][0]["name"], "echo-kit");
  EXPECT_EQ(got["plugins"][0]["installed"], true);
  EXPECT_EQ(got["plugins"][0]["version"], "1.2.0");
  // Without a context the market is not asked.
  (void)plugins.CatalogJSON(nullptr);
  EXPECT_EQ(asked, 1);
}

TEST_F(GuestPluginsTest, TheStudioCarriesItsCatalogueAndARefreshReplacesIt) {
  const std::string dir = PluginDir("tolv-plugin");
  WriteTestFile(dir + "/plugin.json",
                GuestPluginManifest("tolv-plugin", R"(["python3","server.py"])"));
  WriteTestFile(dir + "/server.py", "print('studio')\n");
  auto m = plugins::LoadManifest(dir);
  ASSERT_TRUE(m.has_value()) << m.error().message();

  std::string version = "1.0.0";
  GuestPluginsEnv env;
  env.config_dir = config_.path();
  env.runner = runner_;
  bool ready = true;
  env.state = [&] { return GuestPluginsEnv::State{ready, false}; };
  env.installed = [&] {
    return std::vector<HostPluginView>{InstalledPluginView("echo-kit", version)};
  };
  GuestPlugins plugins(std::move(env));
  ASSERT_TRUE(plugins.Command(base::Context::Background(), dir, *m).has_value());
  auto read = [&] {
    std::ifstream in(Guest("plugin-studio/market-catalog.json"));
    return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr,
                                 false);
  };
  EXPECT_EQ(read()["plugins"][0]["installed_version"], "1.0.0");

  version = "1.1.0";
  plugins.RefreshCatalogAsync();
  plugins.WaitRefreshes();
  EXPECT_EQ(read()["plugins"][0]["installed_version"], "1.1.0");

  // Not ready: nothing runs.
  ready = false;
  runner_->Clear();
  plugins.RefreshCatalogAsync();
  plugins.WaitRefreshes();
  EXPECT_TRUE(runner_->Scripts().empty());
}

}  // namespace
}  // namespace tolv::tools::hosttools
