/*
 * Checks the life of an External plugin: expanding its command, finding the program, building the
 * environment, starting, failing, restarting and withdrawing. The plain functions are tested on
 * tables of inputs; the rest makes a plugin folder with a fixture server and starts it for real.
 * Make returns the object unstarted, because the environment callback and the start limit have to
 * be set before Start. The failure tests look at the exact message and the error's type, and where
 * a server was launched, also at whether its process has gone.
 */
#include "internal/tools/hosttools/external.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/tools/hosttools/plugin_problems.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/support/paths.h"

namespace tolv::tools::hosttools {
namespace {

using namespace testing;  // the plugin-folder helpers of test_util.h

// A file that cannot be opened gives "", which ProcessGone takes as a server that never recorded
// its id.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True once no process of that id is left (waits up to 5 s).
bool ProcessGone(const std::string& pid_file) {
  const std::string text = ReadText(pid_file);
  if (text.empty()) return false;
  const int pid = std::stoi(text);
  for (int i = 0; i < 100; i++) {
    // Signal 0 sends nothing and just probes the id. A child that has ended but was not waited for
    // still exists for this probe, so true also means that it was reaped.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ExternalTest : public platform::testing::TempDirTest {
 protected:
  // Leaves the plugin unstarted, unlike the helper of the call tests. A manifest that does not
  // load gives nullptr after a recorded failure.
  std::shared_ptr<External> Make(const std::string& name, const mcp::Value& behaviour, const std::string& manifest = "",
                                 const std::string& project = "") {
    std::string dir = MakeFixturePlugin(Path("plugins"), name, behaviour, manifest);
    auto m = plugins::LoadManifest(dir);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return nullptr;
    return std::make_shared<External>(*m, dir, project);
  }
  // Expects the first content item to have a text; an absent content gives "".
  std::string Text(const mcp::Value& result) {
    if (!result.is_object() || !result.contains("content")) return "";
    return result["content"][0]["text"].get<std::string>();
  }
};

TEST(ExternalCommand, ExpandAndUse) {
  struct Case {
    std::vector<std::string> command;
    std::string project;
    std::vector<std::string> want;  // empty with fails
    bool fails;
  };
  // The folder goes in at each occurrence and untrimmed, so " /p " turns
  // "${PROJECT_DIR}:${PROJECT_DIR}" into " /p : /p ". A blank folder is an error when an argument
  // needs it. The first word, the program, is not expanded, which is why the fifth row passes
  // without a folder.
  const std::vector<Case> cases = {
      {{"server", "--root", "${PROJECT_DIR}/src"}, "/p", {"server", "--root", "/p/src"}, false},
      {{"server", "${PROJECT_DIR}:${PROJECT_DIR}"}, " /p ", {"server", " /p : /p "}, false},
      {{"server", "--root", "${PROJECT_DIR}/src"}, "", {}, true},
      {{"server", "--root", "${PROJECT_DIR}/src"}, " \t", {}, true},
      {{"${PROJECT_DIR}/bin", "x"}, "", {"${PROJECT_DIR}/bin", "x"}, false},
      {{}, "", {}, false},
  };
  for (const Case& c : cases) {
    auto got = ExpandCommand(c.command, c.project);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrNoProjectDir()));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(CommandUsesProjectDir({"server", "--root", "${PROJECT_DIR}/src"}));
  // Agrees with the expansion: a placeholder in the program's own place does not make the command
  // depend on the project.
  EXPECT_FALSE(CommandUsesProjectDir({"${PROJECT_DIR}/server"}));
  EXPECT_FALSE(CommandUsesProjectDir({}));
}

TEST(ExternalCommand, WithEnvReplacesByTheExactName) {
  // Names differ by letter case, so "Path" stays beside "PATH" and both reach the child.
  EXPECT_EQ(WithEnv({"Path=a", "X=1"}, {"PATH=b"}), (std::vector<std::string>{"Path=a", "X=1", "PATH=b"}));
  EXPECT_EQ(WithEnv({"HOME=/h", "X=1"}, {"home=/y"}), (std::vector<std::string>{"HOME=/h", "X=1", "home=/y"}));
  // The old entry is taken out and the new one goes to the end; the order of the others is kept.
  EXPECT_EQ(WithEnv({"HOME=/h", "X=1"}, {"HOME=/y"}), (std::vector<std::string>{"X=1", "HOME=/y"}));
  EXPECT_EQ(WithEnv({"A=1"}, {}), (std::vector<std::string>{"A=1"}));
  // B=2 gives way to B=4, b=3 is another name, and "C", which has no equals sign, is passed on as
  // it is.
  EXPECT_EQ(WithEnv({"A=1", "B=2"}, {"b=3", "C", "B=4"}), (std::vector<std::string>{"A=1", "b=3", "C", "B=4"}));
}

TEST(ExternalCommand, InstallHints) {
  // The folder and a lower-case ".exe" are ignored, and so is the letter case of the name: "UVX"
  // gets a hint. "NODE.EXE" gets none, because its upper-case ending is not taken off.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"node", "install Node.js from " + std::string(kNodeDownloadPage) + " and reload plugins"},
      {"/usr/bin/npx.exe", "install Node.js from " + std::string(kNodeDownloadPage) + " and reload plugins"},
      {"UVX", "install uv from " + std::string(kUvDownloadPage) + " and reload plugins"},
      {"python3.exe", "install Python 3 from " + std::string(kPythonDownloadPage) + " and reload plugins"},
      {"NODE.EXE", ""},
      {"deno", ""},
  };
  for (const auto& [program, hint] : cases) EXPECT_EQ(ProgramInstallHint(program), hint) << program;
  EXPECT_EQ(MissingProgramError("x", "node").message(),
            "plugin x: node was not found on PATH (" + ProgramInstallHint("node") + ")");
  // Without a hint the message ends after PATH, with no empty brackets.
  EXPECT_EQ(MissingProgramError("x", "NODE.EXE").message(), "plugin x: NODE.EXE was not found on PATH");
}

TEST_F(ExternalTest, StartListsToolsAndAnnouncedPromptsOnly) {
  // Holds a repeated name, a blank one and a good one, so that a single list covers what is
  // dropped.
  mcp::Value prompts = mcp::Value::array({{{"name", "p"}, {"description", "first"}},
                                          {{"name", "p"}, {"description", "second"}},
                                          {{"name", "  "}},
                                          {{"name", "q"}}});
  // The server has prompts here but does not announce them, so they must not show up.
  auto quiet = Make("quiet", {{"tools", {FixtureTool("echo")}}, {"prompts", prompts}});
  ASSERT_FALSE(quiet->Start(base::Context::Background()));
  EXPECT_TRUE(quiet->Running());
  EXPECT_EQ(quiet->Tools(), (std::vector<std::string>{"echo"}));
  // No prompts announced: only the default prompt.
  EXPECT_EQ(quiet->Prompts(), (std::vector<std::string>{"quiet"}));

  auto loud = Make("loud", {{"tools", {FixtureTool("echo")}}, {"prompts", prompts}, {"announce_prompts", true}});
  ASSERT_FALSE(loud->Start(base::Context::Background()));
  std::vector<PromptInfo> listed = loud->PromptList();
  // Four entries come down to two: the second "p" and the blank name are left out. The default
  // prompt, named after the plugin, makes the third.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "p");
  EXPECT_EQ(listed[0].description, "first");
  EXPECT_EQ(listed[1].name, "q");
  EXPECT_EQ(listed[2].name, "loud");
}

TEST_F(ExternalTest, StartFailuresLeaveNoProcess) {
  struct Case {
    std::string name;
    mcp::Value behaviour;
    std::string want;
    // The server that never answers is given up on sooner; the others keep
    // the whole limit, since their failure needs the server's answer.
    std::optional<std::chrono::nanoseconds> start_limit;
  };
  const std::vector<Case> cases = {
      {"words",
       {{"tools", {FixtureTool("echo"), FixtureTool("y", "Runs in the vm.")}}},
       "plugin words: tool y mentions \"vm\"; tools describe only what they do",
       std::nullopt},
      {"asks",
       {{"tools", {FixtureTool("echo")}},
        {"announce_prompts", true},
        {"prompts", {{{"name", "p"}, {"description", "Open the guest."}}}}},
       "plugin asks: prompt p mentions \"guest\"; prompts describe only what they do",
       std::nullopt},
      {"mute",
       {{"silent", true}},
       "plugin mute: context deadline exceeded",
       std::chrono::seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const and each case gets its own pid file.
    mcp::Value behaviour = c.behaviour;
    const std::string pid_file = Path(c.name + ".pid");
    behaviour["pid_file"] = pid_file;
    auto ext = Make(c.name, behaviour);
    // Has to be set before Start, which works with this limit.
    if (c.start_limit) ext->start_limit = *c.start_limit;
    base::Error err = ext->Start(base::Context::Background());
    ASSERT_TRUE(err);
    // The first two cases fail after the server has answered, on the wording of its lists; the
    // last fails because no answer comes. The cleanup has to work on both paths.
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(ext->Running());
    EXPECT_TRUE(ext->Tools().empty());
    // The server writes its id itself, so this fails too when it was never launched. A failed
    // Start must not leave a running child behind.
    EXPECT_TRUE(ProcessGone(pid_file));
  }
}

TEST_F(ExternalTest, ProgramLookup) {
  mcp::Value behaviour = {{"tools", {FixtureTool("echo")}}};
  // A bare name that is a file in the plugin folder runs that file.
  auto own = Make("own", behaviour, PluginManifest("own", mcp::Value::array({"srv"})));
  std::filesystem::copy_file(TOLV_MCP_PLUGIN_SERVER, own->dir() + "/srv");
  // The copy has to be executable by its owner, or it could not be started as a program.
  std::filesystem::permissions(own->dir() + "/srv", std::filesystem::perms::owner_all);
  EXPECT_FALSE(own->Start(base::Context::Background()));
  EXPECT_TRUE(own->Running());

  // A folder of that name does not count: the name goes to the search path.
  auto folder = Make("folder", behaviour, PluginManifest("folder", mcp::Value::array({"srv-none"})));
  // The folder exists under the very name of the command, so a lookup that tested for existence
  // alone would pick it.
  std::filesystem::create_directories(folder->dir() + "/srv-none");
  base::Error err = folder->Start(base::Context::Background());
  ASSERT_TRUE(err);
  const auto* missing = base::As<MissingProgramError>(err);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->program(), "srv-none");
  EXPECT_EQ(err.message(), "plugin folder: srv-none was not found on PATH");
  // The error can be recognised both by its own type, which carries the program's name, and by the
  // general not-found error it wraps.
  EXPECT_TRUE(base::Is(err, proc::ErrNotFound()));

  // Missing on the child's own search path, with the hint.
  auto node = Make("web", behaviour, PluginManifest("web", mcp::Value::array({"node", "main.js"})));
  // The child's PATH replaces the one of the test process, so the result is the same on a machine
  // where Node.js is installed.
  node->env = [](const base::Context&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"PATH=/nonexistent"};
  };
  err = node->Start(base::Context::Background());
  ASSERT_NE(base::As<MissingProgramError>(err), nullptr) << err.message();
  EXPECT_EQ(err.message(), "plugin web: node was not found on PATH (" + ProgramInstallHint("node") + ")");
}

TEST_F(ExternalTest, EnvironmentAndStartErrorsInOrder) {
  mcp::Value behaviour = {{"tools", {FixtureTool("pid")}}};
  // Set in the test process itself, to show that the child does not simply inherit the whole
  // environment.
  platform::testing::ScopedEnv app("TOLV_SECRET_TEST", std::string("x"));
  auto ext = Make("env", behaviour);
  ext->env = [](const base::Context&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"API_TOKEN=t1"};
  };
  ASSERT_FALSE(ext->Start(base::Context::Background()));
  // The fixture's tool reports the variables named in "env"; one that is not set comes back as
  // null.
  auto r = ext->CallForModel(base::Context::Background(), "pid", R"({"env":["API_TOKEN","TOLV_SECRET_TEST"]})");
  ASSERT_TRUE(r) << r.error().message();
  auto seen = json::Parse(Text(*r));
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["env"]["API_TOKEN"], "t1");
  EXPECT_TRUE((*seen)["env"]["TOLV_SECRET_TEST"].is_null());

  // The settings error passes through unchanged; others are the plugin's.
  auto settings = Make("mail", behaviour);
  settings->env = [](const base::Context&) -> base::Result<std::vector<std::string>> {
    // This error already names the plugin, so a second "plugin mail:" in front would repeat it.
    // The plain error of the next case does get the prefix.
    return base::Fail(base::Error(std::make_shared<MissingSettingsError>("mail", std::vector<std::string>{"Account"})));
  };
  base::Error err = settings->Start(base::Context::Background());
  ASSERT_NE(base::As<MissingSettingsError>(err), nullptr);
  EXPECT_EQ(err.message(), "plugin mail needs these settings: Account");
  auto broken = Make("broken", behaviour);
  broken->env = [](const base::Context&) -> base::Result<std::vector<std::string>> {
    return base::Fail("secrets file is damaged");
  };
  EXPECT_EQ(broken->Start(base::Context::Background()).message(), "plugin broken: secrets file is damaged");

  // The project folder is looked at before the settings.
  auto project = Make("proj", behaviour,
                      PluginManifest("proj", mcp::Value::array({"python3", "server.py", "fixture.json", "${PROJECT_DIR}"})));
  // Both things are wrong now, the missing folder and the settings, and the error that comes out
  // shows which is looked at first.
  project->env = settings->env;
  err = project->Start(base::Context::Background());
  ASSERT_NE(base::As<MissingProjectDirError>(err), nullptr) << err.message();
  EXPECT_TRUE(base::Is(err, ErrNoProjectDir()));
  EXPECT_EQ(err.message(), "plugin proj requires an open project folder (${PROJECT_DIR})");

  auto other = Make("other", behaviour, PluginManifest("other", mcp::Value::array({"python3", "server.py"}),
                                                       R"("platforms":["darwin"],)"));
  // The manifest lists darwin alone, so the start is refused with the name of the running system.
  EXPECT_EQ(other->Start(base::Context::Background()).message(), "plugin other does not support linux");
}

TEST_F(ExternalTest, LifecycleKeepsOrForgetsTheNames) {
  auto never = Make("never", {{"tools", {FixtureTool("echo")}}});
  // Both calls must be harmless on a plugin that was never started.
  never->Withdraw();
  never->Close();
  EXPECT_FALSE(never->Running());

  mcp::Value behaviour = {{"tools", {FixtureTool("pid"), FixtureTool("echo")}}};
  auto ext = Make("life", behaviour, "", "/first");
  ASSERT_FALSE(ext->Start(base::Context::Background()));
  auto first = ext->CallForModel(base::Context::Background(), "pid", "{}");
  ASSERT_TRUE(first);
  ext->Close();
  EXPECT_FALSE(ext->Running());
  // Close ends the server but keeps the names, so the tools can still be listed while the plugin
  // is stopped.
  EXPECT_EQ(ext->Tools(), (std::vector<std::string>{"pid", "echo"}));
  // A plugin closed on purpose is not started again by a call, unlike one whose server died.
  EXPECT_TRUE(base::Is(ext->CallForModel(base::Context::Background(), "echo", "{}").error(), ErrExtensionNotRunning()));

  ASSERT_FALSE(ext->Restart(base::Context::Background(), std::string("/second")));
  EXPECT_EQ(ext->ProjectDir(), "/second");
  auto second = ext->CallForModel(base::Context::Background(), "pid", "{}");
  ASSERT_TRUE(second);
  // The texts hold the process ids, so a difference means that Restart launched a new server.
  EXPECT_NE(Text(*first), Text(*second));

  ext->Withdraw();
  EXPECT_FALSE(ext->Running());
  // Withdraw forgets the names as well, which is the difference from Close.
  EXPECT_TRUE(ext->Tools().empty());
  EXPECT_TRUE(ext->Prompts().empty());
}

}  // namespace
}  // namespace tolv::tools::hosttools
