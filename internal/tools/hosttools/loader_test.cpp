/*
 * Writes small Python plugins into a temporary folder, loads them for real and checks which ones
 * run, which are reported and which are skipped in silence. Options gives the settings the tests
 * share, and Plugin writes one plugin folder; a test then adds its own callbacks before it loads.
 * The servers are real processes, so python3 must be on the machine.
 */
#include "internal/tools/hosttools/loader.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::tools::hosttools {
namespace {

using namespace testing;  // the plugin-folder helpers of test_util.h

std::vector<std::string> Messages(const std::vector<base::Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.message());
  return out;
}

std::vector<std::string> Names(const PluginLoadResult& r) {
  std::vector<std::string> out;
  for (const auto& p : r.plugins) out.push_back(p->Name());
  return out;
}

class LoaderTest : public platform::testing::TempDirTest {
 protected:
  // The built-in names are taken from the start, as in a real endpoint, and the version 1.0.0 is
  // what the manifests' engine ranges are held against.
  LoadOptions Options() {
    LoadOptions o;
    o.dir = Path("plugins");
    o.taken_tools = ReservedToolNames();
    o.taken_prompts = {kReservedPrompt};
    o.version = "1.0.0";
    return o;
  }
  // Each tool name becomes a fixture tool in the plugin's data. Without a manifest argument,
  // MakeFixturePlugin gets an empty string and settles the manifest itself.
  void Plugin(const std::string& name, const std::vector<std::string>& tools, const std::string& manifest = "") {
    mcp::Value list = mcp::Value::array();
    for (const auto& t : tools) list.push_back(FixtureTool(t));
    MakeFixturePlugin(Path("plugins"), name, {{"tools", list}}, manifest);
  }
  static std::string Server() { return R"({"id":"main","command":["python3","server.py"]})"; }
};

TEST_F(LoaderTest, MissingFolderAndFileInsteadOfFolder) {
  // The same path is tried twice: first missing, which is no error, then as a plain file, which
  // cannot be opened as a folder and gives exactly one.
  PluginLoadResult none = LoadPlugins(base::Context::Background(), Options());
  EXPECT_TRUE(none.plugins.empty());
  EXPECT_TRUE(none.errors.empty());
  WriteTestFile(Path("plugins"), "not a folder");
  PluginLoadResult file = LoadPlugins(base::Context::Background(), Options());
  EXPECT_TRUE(file.plugins.empty());
  EXPECT_EQ(file.errors.size(), 1u);
}

TEST_F(LoaderTest, TheFolderTable) {
  // Loaded.
  Plugin("alpha", {"search", "alpha_tool"});
  // A platform list that includes linux is enough to load; the test expects to run on Linux.
  Plugin("both", {"both_tool"}, PluginManifest("both", mcp::Value::array({"python3", "server.py"}),
                                               R"("platforms":["windows","linux"],)"));
  Plugin("linux", {"linux_tool"}, PluginManifest("linux", mcp::Value::array({"python3", "server.py"}),
                                                 R"("platforms":["linux"],)"));
  // Errors.
  Plugin("bravo", {"search"});
  // Its tool name is free, but its prompt name is taken, so this covers the second name check,
  // after the server has started.
  Plugin("commands", {"cmd_tool"});
  Plugin("unknown", {"x"}, R"({"name":"unknown","version":"1.0.0","description":"d","permissions":[],"command":["s"],"colour":1})");
  // The folder Notes holds a manifest named notes: the comparison minds the case.
  Plugin("Notes", {"x"}, PluginManifest("notes"));
  Plugin("project", {"p_tool"},
         PluginManifest("project", mcp::Value::array({"python3", "server.py", "fixture.json", "${PROJECT_DIR}"})));
  // Skipped without a word.
  std::filesystem::create_directories(Path("plugins/empty"));
  WriteTestFile(Path("plugins/loose.txt"), "x");
  Plugin("darwin", {"d"}, PluginManifest("darwin", mcp::Value::array({"python3", "server.py"}), R"("platforms":["darwin"],)"));
  // Two servers in one manifest are valid to read but not supported, so the plugin is skipped and
  // not reported.
  Plugin("two", {"t"}, R"({"name":"two","version":"1.0.0","description":"d","permissions":[],"kind":"host",)"
                       R"("engines":{"tolv":">=0.1.0"},)"
                       R"("contributes":{"mcpServers":[)" + Server() + "," +
                           R"({"id":"other","command":["python3","server.py"]}]}})");
  // Options sets no guest_command, so a guest plugin cannot run in this test and is skipped.
  Plugin("guest", {"g"}, R"({"name":"guest","version":"1.0.0","description":"d","permissions":[],"kind":"guest",)"
                         R"("engines":{"tolv":">=0.1.0"},)"
                         R"("contributes":{"mcpServers":[)" + Server() + "]}}");
  std::string newer = PluginManifest("newer");
  // The 7 characters of the engine range are swapped for one that version 1.0.0 cannot meet. If
  // the manifest helper stopped writing that range, find would return npos and replace would
  // throw.
  newer.replace(newer.find(">=0.1.0"), 7, ">=9.0.0");
  Plugin("newer", {"n"}, newer);
  Plugin("off", {"o"});
  // The link points at a plugin that loads, so skipping it shows that links are not followed.
  std::filesystem::create_symlink(Path("plugins/alpha"), Path("plugins/zlink"));

  LoadOptions o = Options();
  o.off = {"off"};
  PluginLoadResult r = LoadPlugins(base::Context::Background(), o);
  // The order is that of the sorted folder names, not of the creation above. project is listed
  // although it did not start.
  EXPECT_EQ(Names(r), (std::vector<std::string>{"alpha", "both", "linux", "project"}));
  std::vector<std::string> errors = Messages(r.errors);
  ASSERT_EQ(errors.size(), 5u) << base::JoinStrings(errors, "\n");
  // Capitals sort before small letters, so Notes comes first. bravo loses search because alpha
  // sorts before it.
  EXPECT_EQ(errors[0], "Notes: the directory must be named after the plugin, notes");
  EXPECT_EQ(errors[1], "plugin bravo: tool name search is already in use");
  EXPECT_EQ(errors[2], "plugin commands: prompt name commands is already in use");
  EXPECT_EQ(errors[3], "plugin project requires an open project folder (${PROJECT_DIR})");
  // Only the start is compared, since the rest is the manifest reader's own wording.
  EXPECT_TRUE(errors[4].starts_with("unknown: plugin.json: ")) << errors[4];
  EXPECT_NE(base::As<MissingProjectDirError>(r.errors[3]), nullptr);

  // project waits for an open project folder, so it is the one plugin here without a running
  // server.
  for (const auto& p : r.plugins) EXPECT_EQ(p->Running(), p->Name() != "project") << p->Name();
  EXPECT_EQ(r.plugins[0]->Tools(), (std::vector<std::string>{"search", "alpha_tool"}));

  std::vector<LoadProblem> problems = LoadProblems(r.errors);
  std::vector<std::string> named;
  for (const auto& p : problems) named.push_back(p.plugin);
  // The names come by different ways: project from its typed error, bravo and commands from the
  // "plugin <name>: ..." text.
  EXPECT_EQ(named, (std::vector<std::string>{"Notes", "bravo", "commands", "project", "unknown"}));
}

TEST_F(LoaderTest, GuestOnlyAndGuestBuilder) {
  Plugin("host", {"h"});
  Plugin("guest", {"g"}, R"({"name":"guest","version":"1.0.0","description":"d","permissions":[],"kind":"guest",)"
                         R"("engines":{"tolv":">=0.1.0"},)"
                         R"("contributes":{"mcpServers":[)" + Server() + "]}}");
  LoadOptions o = Options();
  // With guest_only the host plugin is dropped without an error, even though it could run.
  o.guest_only = true;
  std::vector<std::string> built;
  const std::string dir = Path("plugins/guest");
  // The plugin keeps a copy of this function, but the captures are references. built and dir are
  // declared before r, so they outlive the plugins in it.
  o.guest_command = [&](const base::Context&, const std::string& folder,
                        const plugins::Manifest& m) -> base::Result<proc::Command> {
    built.push_back(m.name);
    EXPECT_EQ(folder, dir);
    proc::Command c;
    c.name = "python3";
    c.args = {dir + "/server.py", dir + "/fixture.json"};
    return c;
  };
  PluginLoadResult r = LoadPlugins(base::Context::Background(), o);
  EXPECT_EQ(Names(r), (std::vector<std::string>{"guest"}));
  EXPECT_TRUE(r.errors.empty()) << base::JoinStrings(Messages(r.errors), "\n");
  // One entry shows that the builder ran once, for the guest alone.
  EXPECT_EQ(built, (std::vector<std::string>{"guest"}));
  ASSERT_EQ(r.plugins.size(), 1u);
  EXPECT_TRUE(r.plugins[0]->Running());
  EXPECT_TRUE(r.plugins[0]->Guest());
}

// The service's close ends a guest plugin's server even when nothing closes
// the plugin itself; the start's own context does not.
TEST_F(LoaderTest, AGuestServerEndsWithItsLifeNotWithItsStart) {
  Plugin("guest", {"g"}, R"({"name":"guest","version":"1.0.0","description":"d","permissions":[],"kind":"guest",)"
                         R"("engines":{"tolv":">=0.1.0"},)"
                         R"("contributes":{"mcpServers":[)" + Server() + "]}}");
  LoadOptions o = Options();
  const std::string dir = Path("plugins/guest");
  o.guest_command = [&](const base::Context&, const std::string&, const plugins::Manifest&) -> base::Result<proc::Command> {
    proc::Command c;
    c.name = "python3";
    c.args = {dir + "/server.py", dir + "/fixture.json"};
    return c;
  };
  auto [life, end_life] = base::WithCancel(base::Context::Background());
  // The two contexts are kept apart on purpose: life is to bound the server, while start below
  // covers the loading alone.
  o.guest_life = life;
  PluginLoadResult r;
  {
    auto [start, end_start] = base::WithCancel(base::Context::Background());
    r = LoadPlugins(start, o);
    // The start's context ends before the first call, so a server tied to it would already fail
    // that call.
    end_start();
  }
  ASSERT_EQ(r.plugins.size(), 1u) << base::JoinStrings(Messages(r.errors), "\n");
  auto call = [&] { return r.plugins[0]->CallForModel(base::Context::Background(), "g", "{}"); };
  auto before = call();
  EXPECT_TRUE(before) << before.error().message();

  end_life();
  bool ended = false;
  // The server's end is not immediate, so the call is repeated up to 200 times with 50 ms between,
  // about 10 seconds, until it fails.
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = !call();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended) << "the server still answers after its life ended";
  r.plugins[0]->Close();
}

TEST_F(LoaderTest, SettingsReachTheServerAndMissingOnesAreReported) {
  Plugin("mail", {"m"});
  Plugin("web", {"w"});
  LoadOptions o = Options();
  o.settings_env = [](const base::Context&, const plugins::Manifest& m) -> base::Result<std::vector<std::string>> {
    // The error is returned from inside the environment callback, so the test also shows that its
    // type survives the plugin's start.
    if (m.name == "mail")
      return base::Fail(base::Error(std::make_shared<MissingSettingsError>("mail", std::vector<std::string>{"Account"})));
    return std::vector<std::string>{"WEB_KEY=1"};
  };
  o.uses_secrets = [](const plugins::Manifest& m) { return m.name == "web"; };
  FolderPluginLoader loader;
  LoadResult r = loader.LoadPlugins(base::Context::Background(), o);
  // mail fails without harming web, which is loaded after it.
  ASSERT_EQ(r.plugins.size(), 1u);
  EXPECT_EQ(r.plugins[0]->Name(), "web");
  EXPECT_TRUE(r.plugins[0]->UsesSecrets());
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(base::As<MissingSettingsError>(r.errors[0]), nullptr);
  std::vector<LoadProblem> problems = loader.Problems();
  // Problems is filled by the load above and must name the plugin and carry the full text, as the
  // plugin list shows both.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].plugin, "mail");
  EXPECT_EQ(problems[0].message, "plugin mail needs these settings: Account");
  for (auto& p : r.plugins) p->Close();
}

}  // namespace
}  // namespace tolv::tools::hosttools
