// The scripts a run assembles, and what a run does before anything reaches
// the guest.
#include "internal/vm/provision/runner.h"

#include <stdlib.h>

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/components/components.h"
#include "internal/guestpayload/payload.h"
#include "internal/guestprofile/rewrite.h"
#include "internal/platform/test_temp_dir.h"

namespace tolv::vm::provision {
namespace {

netconfig::Config TestConfig() {
  netconfig::Config c;
  c.timezone = "Etc/UTC";
  c.locale = "en_US.UTF-8";
  c.browser_language = "en-US";
  return c;
}

size_t Find(const std::string& text, std::string_view what) { return text.find(what); }

TEST(ProvisionScriptTest, StartIsTheStartScriptInTheEnvironmentDirectory) {
  const netconfig::Config config = TestConfig();
  const std::string script = AssembleScript(Kind::kStart, config, nullptr, "/work/my env");
  components::ScriptSettings s{.timezone = "Etc/UTC", .locale = "en_US.UTF-8",
                               .browser_language = "en-US"};
  const size_t start = Find(script, components::StartScript(s));
  ASSERT_NE(start, std::string::npos) << "the start script is carried whole";
  const size_t cd = Find(script, "if cd -- '/work/my env' 2>/dev/null; then");
  ASSERT_NE(cd, std::string::npos);
  EXPECT_LT(cd, start) << "the working directory is entered before the script runs";
  EXPECT_NE(Find(script, "is not in the guest; working in $HOME."), std::string::npos);
  EXPECT_EQ(Find(script, ToolStep()), std::string::npos) << "a start installs no tools";
}

TEST(ProvisionScriptTest, SetupInstallsTheToolsAfterTheSetupScriptAndGoesOn) {
  const std::string script = AssembleScript(Kind::kSetup, TestConfig(), nullptr, "");
  const size_t setup = Find(script, components::SetupScript(nullptr));
  const size_t tools = Find(script, ToolStep());
  ASSERT_NE(setup, std::string::npos);
  ASSERT_NE(tools, std::string::npos);
  EXPECT_LT(setup, tools);
  EXPECT_LT(Find(script, guestpayload::ToolLibrary()), tools)
      << "the tool functions are defined before the step uses them";
  EXPECT_EQ(Find(script, "These tools were not updated:"), std::string::npos)
      << "a tool that cannot be installed does not fail setup";
  EXPECT_NE(Find(script, "Setup goes on without these tools:"), std::string::npos);
  EXPECT_NE(Find(script, "cd -- \"$HOME\""), std::string::npos)
      << "without an environment directory the run works in the home";
}

TEST(ProvisionScriptTest, UpdateToolsAppliesTheComponentsThenFailsForAMissedTool) {
  components::ScriptSettings s{.timezone = "Etc/UTC", .locale = "en_US.UTF-8",
                               .browser_language = "en-US"};
  const std::string script = AssembleScript(Kind::kUpdateTools, TestConfig(), nullptr, "/w");
  const size_t tools = Find(script, ToolStep());
  const size_t start = Find(script, "(\n" + components::StartScript(s) + ")\n");
  const size_t verdict = Find(script, "These tools were not updated:");
  ASSERT_NE(tools, std::string::npos);
  ASSERT_NE(start, std::string::npos) << "the components run in a subshell of their own";
  ASSERT_NE(verdict, std::string::npos);
  EXPECT_LT(tools, start);
  EXPECT_LT(start, verdict);
}

TEST(ProvisionScriptTest, TheCommandsSettingsReachTheGuest) {
  ::setenv("TOLV_SETUP_PROGRESS", "1", 1);
  ::setenv("TOLV_INSTALL_TLS12_COMPAT", "1", 1);
  ::setenv("TOLV_DEBIAN_MIRROR_ORDER", "ustc", 1);
  const std::string with = AssembleScript(Kind::kSetup, TestConfig(), nullptr, "");
  ::unsetenv("TOLV_SETUP_PROGRESS");
  ::unsetenv("TOLV_INSTALL_TLS12_COMPAT");
  ::unsetenv("TOLV_DEBIAN_MIRROR_ORDER");
  const std::string without = AssembleScript(Kind::kSetup, TestConfig(), nullptr, "");
  EXPECT_TRUE(with.starts_with("export TOLV_SETUP_PROGRESS=1\nexport TOLV_INSTALL_TLS12_COMPAT=1\n"));
  EXPECT_NE(Find(with, components::DebianMirrorStep("ustc", components::BuiltinDebianSources())),
            std::string::npos);
  EXPECT_EQ(Find(without, "TOLV_SETUP_PROGRESS=1"), std::string::npos);
  EXPECT_NE(Find(without, components::DebianMirrorStep("", components::BuiltinDebianSources())),
            std::string::npos);
}

TEST(ProvisionScriptTest, AProfileRewritesTheToolStepAndTheScripts) {
  auto profile = guestprofile::New({.hostname = "dev-box", .username = "robin07",
                                    .browser_username = "sage12"});
  ASSERT_TRUE(profile) << profile.error().message();
  const std::string script = AssembleScript(Kind::kUpdateTools, TestConfig(), &*profile, "");
  EXPECT_EQ(Find(script, "/home/tolv-browser"), std::string::npos);
  EXPECT_NE(Find(script, "/home/sage12"), std::string::npos);
}

// The places of the built-in browser account's name left in a text (its
// line each), not counting longer names that begin with it.
std::vector<std::string> BuiltinBrowserAccountLines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = text.find("tolv-browser"); at != std::string::npos;
       at = text.find("tolv-browser", at + 1)) {
    const size_t end = at + std::string_view("tolv-browser").size();
    if (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                              text[end] == '_' || text[end] == '-')) {
      continue;
    }
    const size_t from = text.rfind('\n', at);
    const size_t to = text.find('\n', at);
    out.push_back(text.substr(from == std::string::npos ? 0 : from + 1,
                              (to == std::string::npos ? text.size() : to) -
                                  (from == std::string::npos ? 0 : from + 1)));
  }
  return out;
}

TEST(ProvisionScriptTest, SetupForAProfileCreatesTheProfilesBrowserAccount) {
  auto profile = guestprofile::New({.hostname = "dev-box", .username = "robin07",
                                    .browser_username = "sage12"});
  ASSERT_TRUE(profile) << profile.error().message();
  const std::string script = AssembleScript(Kind::kSetup, TestConfig(), &*profile, "");
  // The base package part makes the account; its programs' own tables of
  // the built-in names are translated where they look accounts up.
  EXPECT_EQ(BuiltinBrowserAccountLines(guestprofile::Linux(&*profile, components::BasePackageScript())),
            std::vector<std::string>{})
      << "a built-in account name the rewriting does not reach";
  EXPECT_NE(Find(script, "useradd --create-home --home-dir /home/sage12 --shell /bin/bash sage12"),
            std::string::npos);
}

TEST(ProvisionRunTest, AConfigurationThatDoesNotLoadStopsTheRunBeforeTheGuest) {
  platform::testing::TempDir dir("tolv-provision");
  int outputs = 0;
  Options opts{.config_path = dir.path() + "/missing/config.json",
               .workdir = dir.path(),
               .out = [&](std::string_view) { ++outputs; }};
  // An SSH program that would fail the test if it ran.
  Seams seams{.ssh_program = "/nonexistent/ssh-must-not-run"};
  base::Error err = provision::Run(base::Context::Background(), Kind::kStart,
                        {.ssh_config = dir.path() + "/ssh.config", .alias = "vuvu-x"}, opts, seams);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("ssh-must-not-run"), std::string::npos) << err.message();
  EXPECT_EQ(outputs, 0);
}

}  // namespace
}  // namespace tolv::vm::provision
