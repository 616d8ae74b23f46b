// The guest configuration program, run here under a temporary HOME through
// the same input the service sends into the guest.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/tools/hosttools/guest_config.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/mcp/jsonrpc.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::tools::hosttools {
namespace {

namespace fs = std::filesystem;

class ConfigureTest : public platform::testing::TempDirTest {
 protected:
  // A guest runner: sh -c under the temporary HOME.
  GuestInputFunc Runner() {
    return [this](const base::Context& ctx, const std::string& command, std::string_view input, int64_t) {
      proc::Command c;
      c.name = "sh";
      c.args = {"-c", command};
      c.env = {"HOME=" + dir_};
      c.in = proc::Input::Data(std::string(input));
      auto out = proc::Run(ctx, std::move(c));
      GuestRun run;
      if (out) {
        run.out = out->out;
      } else {
        run.error = out.error();
        if (auto* e = base::As<proc::ExitError>(out.error())) run.err = e->stderr_tail();
      }
      return run;
    };
  }
  base::Error Run(const std::string& action, bool host_mode = true, const std::string& token = "t0ken") {
    return WriteHostToolsConfigMode(base::Context::Background(), Runner(), token, action, host_mode);
  }
  json::Value Json(const std::string& rel) {
    auto v = json::Parse(platform::testing::ReadFile(Path(rel)));
    return v ? *v : json::Value();
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::trunc) << text;
  }
  bool Exists(const std::string& rel) { return fs::exists(fs::symlink_status(Path(rel))); }
  struct timespec Stamp(const std::string& rel) {
    struct stat st {};
    ::stat(Path(rel).c_str(), &st);
    return st.st_mtim;
  }
  const json::Value kEntry = json::Value{{"type", "http"},
                                         {"url", "http://127.0.0.1:18962/"},
                                         {"headers", json::Value{{"Authorization", "Bearer t0ken"}}}};
};

TEST_F(ConfigureTest, AddWritesTheEntryOnceAndNoRelayWithoutDesktop) {
  ASSERT_FALSE(Run("add"));
  EXPECT_EQ(Json(".claude.json")["mcpServers"]["computer"], kEntry);
  const std::string text = platform::testing::ReadFile(Path(".claude.json"));
  EXPECT_NE(text.find("\n  \"mcpServers\": {\n    \"computer\""), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(Path(".claude.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Exists(".local/share/mcp-relay/relay.py"));
  EXPECT_FALSE(Exists(".config/mcp-relay/computer.json"));
  // The deny rule, journaled.
  EXPECT_EQ(Json(".claude/settings.json")["permissions"]["deny"], json::Value::array({"mcp__terminal__run_in_terminal"}));
  EXPECT_EQ(Json(".config/mcp-relay/host-mode.json")["rules"][Path(".claude/settings.json")]["deny"],
            json::Value::array({"mcp__terminal__run_in_terminal"}));

  const auto before = Stamp(".claude.json");
  const auto settings = Stamp(".claude/settings.json");
  ::usleep(20000);
  ASSERT_FALSE(Run("add"));
  EXPECT_EQ(Stamp(".claude.json").tv_nsec, before.tv_nsec);
  EXPECT_EQ(Stamp(".claude/settings.json").tv_nsec, settings.tv_nsec);
}

TEST_F(ConfigureTest, DesktopFoldersGetTheRelay) {
  fs::create_directories(Path(".config/Claude"));
  fs::create_directories(Path(".local/share/desktop-profiles/p1/code"));
  fs::create_directories(Path(".local/share/desktop-profiles/p1/data"));
  fs::create_directories(Path(".local/share/workbench/claude-accounts/a/config"));
  ASSERT_FALSE(Run("add"));
  EXPECT_EQ(platform::testing::ReadFile(Path(".local/share/mcp-relay/relay.py")), RelayProgram());
  json::Value relay = {{"command", "/usr/bin/python3"},
                       {"args", json::Value::array({Path(".local/share/mcp-relay/relay.py"),
                                                     Path(".config/mcp-relay/computer.json")})}};
  EXPECT_EQ(Json(".config/Claude/claude_desktop_config.json")["mcpServers"]["computer"], relay);
  EXPECT_EQ(Json(".local/share/desktop-profiles/p1/data/claude_desktop_config.json")["mcpServers"]["computer"], relay);
  EXPECT_EQ(Json(".local/share/desktop-profiles/p1/code/.claude.json")["mcpServers"]["computer"], kEntry);
  EXPECT_EQ(Json(".local/share/workbench/claude-accounts/a/config/.claude.json")["mcpServers"]["computer"], kEntry);
  EXPECT_EQ(Json(".config/mcp-relay/computer.json"),
            (json::Value{{"url", "http://127.0.0.1:18962/"}, {"headers", kEntry["headers"]}}));
  struct stat st {};
  ASSERT_EQ(::stat(Path(".config/mcp-relay/computer.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Json(".local/share/desktop-profiles/p1/code/settings.json")["permissions"]["deny"][0],
            "mcp__terminal__run_in_terminal");

  ASSERT_FALSE(Run("remove", false, ""));
  EXPECT_FALSE(Json(".claude.json").contains("mcpServers"));
  EXPECT_FALSE(Json(".config/Claude/claude_desktop_config.json").contains("mcpServers"));
  EXPECT_FALSE(Json(".claude/settings.json").contains("permissions"));
  EXPECT_FALSE(Exists(".config/mcp-relay"));
  EXPECT_FALSE(Exists(".local/share/mcp-relay"));
}

TEST_F(ConfigureTest, WithoutHostModeNoDenyRule) {
  ASSERT_FALSE(Run("add", false));
  EXPECT_EQ(Json(".claude.json")["mcpServers"]["computer"], kEntry);
  EXPECT_FALSE(Exists(".claude/settings.json"));
  // Host mode on, then off again: only the rule this program added goes.
  Write(".claude/settings.json", R"({"permissions":{"deny":["Read"]},"theme":"dark"})");
  ASSERT_FALSE(Run("add", true));
  EXPECT_EQ(Json(".claude/settings.json")["permissions"]["deny"],
            json::Value::array({"Read", "mcp__terminal__run_in_terminal"}));
  ASSERT_FALSE(Run("add", false));
  EXPECT_EQ(Json(".claude/settings.json"), json::Parse(R"({"permissions":{"deny":["Read"]},"theme":"dark"})").value());
  EXPECT_FALSE(Exists(".config/mcp-relay/host-mode.json"));
}

TEST_F(ConfigureTest, UsersOwnServerIsKept) {
  const std::string own = R"({"mcpServers":{"computer":{"type":"http","url":"http://example.test/"}}})";
  Write(".claude.json", own);
  ASSERT_FALSE(Run("add"));
  EXPECT_EQ(Json(".claude.json"), json::Parse(own).value());
  EXPECT_FALSE(Exists(".claude/settings.json"));  // not our entry: no rule
  ASSERT_FALSE(Run("remove", false, ""));
  EXPECT_EQ(Json(".claude.json"), json::Parse(own).value());
  // A file that does not parse is skipped.
  Write(".claude.json", "{half");
  ASSERT_FALSE(Run("add"));
  EXPECT_EQ(platform::testing::ReadFile(Path(".claude.json")), "{half");
}

TEST_F(ConfigureTest, LinkedJournalIsRefused) {
  fs::create_directories(Path("elsewhere"));
  fs::create_directories(Path(".config/mcp-relay"));
  fs::create_symlink(Path("elsewhere/j.json"), Path(".config/mcp-relay/host-mode.json"));
  base::Error err = Run("add");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().ends_with(": Invalid host permission journal path")) << err.message();
  EXPECT_FALSE(Exists("elsewhere/j.json"));
}

TEST_F(ConfigureTest, RemoveDeletesTheEndpointFileWithoutDesktop) {
  fs::create_directories(Path(".config/Claude"));
  ASSERT_FALSE(Run("add"));
  ASSERT_TRUE(Exists(".config/mcp-relay/computer.json"));
  fs::remove_all(Path(".config/Claude"));
  ASSERT_FALSE(Run("remove", false, ""));
  EXPECT_FALSE(Exists(".config/mcp-relay/computer.json"));
  EXPECT_FALSE(Exists(".local/share/mcp-relay/relay.py"));
}

TEST_F(ConfigureTest, LegacyBashDenialIsTakenBackOnce) {
  // An older version denied "Bash" and journaled it; the user added a second.
  Write(".claude/settings.json", R"({"permissions":{"deny":["Bash","Bash"]}})");
  Write(".config/mcp-relay/host-mode.json",
        mcp::Compact(json::Value{{"rules", json::Value{{Path(".claude/settings.json"),
                                                        json::Value{{"deny", json::Value::array({"Bash"})}}}}}}));
  ASSERT_FALSE(Run("add", false));
  EXPECT_EQ(Json(".claude/settings.json")["permissions"]["deny"], json::Value::array({"Bash"}));
  EXPECT_FALSE(Exists(".config/mcp-relay/host-mode-bash-migration.json"));
  EXPECT_FALSE(Exists(".config/mcp-relay/host-mode.json"));
}

// Settings this program owns rules in but cannot read or clean up fail the
// run with their own text and are left as they are.
TEST_F(ConfigureTest, OwnedSettingsThatCannotBeCleanedUp) {
  ASSERT_FALSE(Run("add"));
  const struct {
    const char* settings;
    const char* error;
  } cases[] = {
      {"{half", "Client settings are being written; retry permission cleanup"},
      {"[1]", "Cannot clean up invalid client permissions"},
      {R"({"permissions":"all"})", "Cannot clean up invalid client permissions"},
      {R"({"permissions":{"deny":"Bash"}})", "Cannot clean up invalid client permission rules"},
  };
  for (const auto& c : cases) {
    Write(".claude/settings.json", c.settings);
    base::Error err = Run("add", false);
    ASSERT_TRUE(err) << c.settings;
    EXPECT_TRUE(err.message().ends_with(std::string(": ") + c.error)) << err.message();
    EXPECT_EQ(platform::testing::ReadFile(Path(".claude/settings.json")), c.settings);
  }
}

// The journal is written before the settings file: a run that dies while
// writing the settings leaves the rule recorded, and the next run
// completes it.
TEST_F(ConfigureTest, JournalComesBeforeTheSettings) {
  std::string input = HostToolsConfigInputMode(mcp::Compact(kEntry), true);
  const std::string last = "sys.exit(main())\n";
  ASSERT_TRUE(input.ends_with(last));
  input.resize(input.size() - last.size());
  input +=
      "_write = write_file\n"
      "def write_file(path, data, expected=NOT_READ):\n"
      "    if path.endswith('settings.json'):\n"
      "        raise OSError(5, 'interrupted', path)\n"
      "    return _write(path, data, expected)\n" + last;
  GuestRun run = Runner()(base::Context::Background(), "exec python3 - computer add", input, kConfigOutputLimit);
  ASSERT_TRUE(run.error);
  EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
  EXPECT_FALSE(Exists(".claude/settings.json"));
  EXPECT_EQ(Json(".config/mcp-relay/host-mode.json")["rules"][Path(".claude/settings.json")]["deny"],
            json::Value::array({"mcp__terminal__run_in_terminal"}));
  ASSERT_FALSE(Run("add"));
  EXPECT_EQ(Json(".claude/settings.json")["permissions"]["deny"], json::Value::array({"mcp__terminal__run_in_terminal"}));
}

}  // namespace
}  // namespace tolv::tools::hosttools
