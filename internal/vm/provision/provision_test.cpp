// The scripts a run assembles, and what a run does before anything reaches
// the guest.
#include "internal/vm/provision/runner.h"

#include <stdlib.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/guest/components/components.h"
#include "internal/foundation/json/codec.h"
#include "internal/guest/guestpayload/payload.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::vm::provision {
namespace {

// The three values here are spelled out again as ScriptSettings in the tests that look for a
// rendered script as a whole. Change one here and those searches find nothing until the settings
// there are changed with it.
tolv::network::netconfig::Config TestConfig() {
  tolv::network::netconfig::Config c;
  c.timezone = "Etc/UTC";
  c.locale = "en_US.UTF-8";
  c.browser_language = "en-US";
  return c;
}

// An absent text gives npos, the largest size_t. An EXPECT_LT on two results therefore fails when
// the left text is missing but passes when the right one is, so the right side needs a check of
// its own against npos.
size_t Find(const std::string& text, std::string_view what) { return text.find(what); }

TEST(ProvisionScriptTest, StartIsTheStartScriptInTheEnvironmentDirectory) {
  const tolv::network::netconfig::Config config = TestConfig();
  const std::string script = AssembleScript(Kind::kStart, config, nullptr, "/work/my env");
  guest::components::ScriptSettings s{.timezone = "Etc/UTC", .locale = "en_US.UTF-8",
                               .browser_language = "en-US"};
  // The expected text is rendered from the same settings and no profile, so a start script that
  // was cut or altered on its way into the assembled one is not found.
  const size_t start = Find(script, guest::components::StartScript(s));
  ASSERT_NE(start, std::string::npos) << "the start script is carried whole";
  // The quotes belong to the expected text: the space in "my env" would otherwise split the path
  // into two words for cd.
  const size_t cd = Find(script, "if cd -- '/work/my env' 2>/dev/null; then");
  ASSERT_NE(cd, std::string::npos);
  EXPECT_LT(cd, start) << "the working directory is entered before the script runs";
  EXPECT_NE(Find(script, "is not in the guest; working in $HOME."), std::string::npos);
  EXPECT_EQ(Find(script, ToolStep()), std::string::npos) << "a start installs no tools";
}

TEST(ProvisionScriptTest, SetupInstallsTheToolsAfterTheSetupScriptAndGoesOn) {
  const std::string script = AssembleScript(Kind::kSetup, TestConfig(), nullptr, "");
  // SetupScript gets the same null profile as the assembly above; with a profile the two texts
  // could differ and the search would miss.
  const size_t setup = Find(script, guest::components::SetupScript(nullptr));
  const size_t tools = Find(script, ToolStep());
  ASSERT_NE(setup, std::string::npos);
  ASSERT_NE(tools, std::string::npos);
  EXPECT_LT(setup, tools);
  // This also proves that the library is there at all: a missing one gives npos, which is not less
  // than tools.
  EXPECT_LT(Find(script, guest::guestpayload::ToolLibrary()), tools)
      << "the tool functions are defined before the step uses them";
  EXPECT_EQ(Find(script, "These tools were not updated:"), std::string::npos)
      << "a tool that cannot be installed does not fail setup";
  // Setup and update-tools word a missed tool differently, and the wording tells which outcome was
  // assembled: this one goes on, the other text belongs to the run that fails.
  EXPECT_NE(Find(script, "Setup goes on without these tools:"), std::string::npos);
  EXPECT_NE(Find(script, "cd -- \"$HOME\""), std::string::npos)
      << "without an environment directory the run works in the home";
}

TEST(ProvisionScriptTest, UpdateToolsAppliesTheComponentsThenFailsForAMissedTool) {
  guest::components::ScriptSettings s{.timezone = "Etc/UTC", .locale = "en_US.UTF-8",
                               .browser_language = "en-US"};
  const std::string script = AssembleScript(Kind::kUpdateTools, TestConfig(), nullptr, "/w");
  const size_t tools = Find(script, ToolStep());
  // The parentheses are searched together with the script, so nothing may stand between them and
  // it. What the start script changes in its shell, such as a variable or the directory, or an
  // exit in it, stays inside the subshell and cannot skip the verdict by ending the outer shell
  // directly.
  const size_t start = Find(script, "(\n" + guest::components::StartScript(s) + ")\n");
  const size_t verdict = Find(script, "These tools were not updated:");
  ASSERT_NE(tools, std::string::npos);
  ASSERT_NE(start, std::string::npos) << "the components run in a subshell of their own";
  ASSERT_NE(verdict, std::string::npos);
  // Tools, components, verdict: the missed tool is reported last, so that the text which fails the
  // run comes only after the components have had their turn.
  EXPECT_LT(tools, start);
  EXPECT_LT(start, verdict);
}

TEST(ProvisionScriptTest, TheCommandsSettingsReachTheGuest) {
  ::setenv("TOLV_SETUP_PROGRESS", "1", 1);
  ::setenv("TOLV_INSTALL_TLS12_COMPAT", "1", 1);
  ::setenv("TOLV_DEBIAN_MIRROR_ORDER", "ustc", 1);
  // The variables are read while the script is assembled, on this computer, and become part of its
  // text. They may be unset directly afterwards, and must be before the second assembly, since
  // they belong to the whole test process.
  const std::string with = AssembleScript(Kind::kSetup, TestConfig(), nullptr, "");
  ::unsetenv("TOLV_SETUP_PROGRESS");
  ::unsetenv("TOLV_INSTALL_TLS12_COMPAT");
  ::unsetenv("TOLV_DEBIAN_MIRROR_ORDER");
  const std::string without = AssembleScript(Kind::kSetup, TestConfig(), nullptr, "");
  // The exports have to be the very first lines, in this order, so that every later command of the
  // script inherits them.
  EXPECT_TRUE(with.starts_with("export TOLV_SETUP_PROGRESS=1\nexport TOLV_INSTALL_TLS12_COMPAT=1\n"));
  EXPECT_NE(Find(with, guest::components::DebianMirrorStep("ustc", guest::components::BuiltinDebianSources())),
            std::string::npos);
  // The search leaves out "export", so the setting is caught in whatever form it might be written.
  EXPECT_EQ(Find(without, "TOLV_SETUP_PROGRESS=1"), std::string::npos);
  // Without an order in the environment the mirror step is not dropped; it is assembled with an
  // empty order and the same built-in sources.
  EXPECT_NE(Find(without, guest::components::DebianMirrorStep("", guest::components::BuiltinDebianSources())),
            std::string::npos);
}

TEST(ProvisionScriptTest, AProfileRewritesTheToolStepAndTheScripts) {
  auto profile = guest::guestprofile::New({.hostname = "dev-box", .username = "robin07",
                                    .browser_username = "sage12"});
  // New can refuse a profile, and the dereferences below need a value, so the test ends here if
  // there is none.
  ASSERT_TRUE(profile) << profile.error().message();
  const std::string script = AssembleScript(Kind::kUpdateTools, TestConfig(), &*profile, "");
  EXPECT_EQ(Find(script, "/home/tolv-browser"), std::string::npos);
  // Finding the profile's home keeps the check above from passing merely because the script names
  // no browser home.
  EXPECT_NE(Find(script, "/home/sage12"), std::string::npos);
}

// The places of the built-in browser account's name left in a text (its
// line each), not counting longer names that begin with it.
std::vector<std::string> BuiltinBrowserAccountLines(const std::string& text) {
  std::vector<std::string> out;
  // The search resumes one character after each hit, skipped or not, so the loop moves on even
  // after a longer name. A line holding the name twice is listed twice.
  for (size_t at = text.find("tolv-browser"); at != std::string::npos;
       at = text.find("tolv-browser", at + 1)) {
    const size_t end = at + std::string_view("tolv-browser").size();
    // The character after the name decides: "tolv-browser-x" and "tolv-browser2" are other names
    // and are skipped, while "tolv-browser:" and "/home/tolv-browser/" count, as does a name at
    // the very end of the text. The cast is needed because isalnum is undefined for negative
    // values, which bytes outside ASCII can have as plain char.
    if (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                              text[end] == '_' || text[end] == '-')) {
      continue;
    }
    // A missing newline stands for the start or the end of the text. For "a\ntolv-browser x\n" the
    // name is at 2, from is 1 and to is 16, so the line is the 14 characters from position 2.
    const size_t from = text.rfind('\n', at);
    const size_t to = text.find('\n', at);
    out.push_back(text.substr(from == std::string::npos ? 0 : from + 1,
                              (to == std::string::npos ? text.size() : to) -
                                  (from == std::string::npos ? 0 : from + 1)));
  }
  return out;
}

TEST(ProvisionScriptTest, SetupForAProfileCreatesTheProfilesBrowserAccount) {
  auto profile = guest::guestprofile::New({.hostname = "dev-box", .username = "robin07",
                                    .browser_username = "sage12"});
  ASSERT_TRUE(profile) << profile.error().message();
  const std::string script = AssembleScript(Kind::kSetup, TestConfig(), &*profile, "");
  // The base package part makes the account; its programs' own tables of
  // the built-in names are translated where they look accounts up.
  EXPECT_EQ(BuiltinBrowserAccountLines(guest::guestprofile::Linux(&*profile, guest::components::BasePackageScript())),
            std::vector<std::string>{})
      << "a built-in account name the rewriting does not reach";
  // This looks in the assembled script, not in the package part alone, so it also shows that the
  // assembly applies the profile to that part.
  EXPECT_NE(Find(script, "useradd --create-home --home-dir /home/sage12 --shell /bin/bash sage12"),
            std::string::npos);
}

// The stamp a start script records and compares (the guest's quick-way
// check names it).
std::string StampOf(const std::string& script) {
  const std::string key = "[ \"$tolv_start_applied\" = ";
  const size_t at = script.find(key);
  // An empty result means that the script compares no stamp; the update-tools test relies on that.
  // Otherwise the 64 characters right after the key are taken, fewer if the text ends sooner.
  if (at == std::string::npos) return {};
  return script.substr(at + key.size(), 64);
}

TEST(ProvisionStartTest, TheStampFollowsEveryInputOfTheFullStart) {
  auto profile = guest::guestprofile::New({.hostname = "dev-box", .username = "robin07",
                                    .browser_username = "sage12"});
  ASSERT_TRUE(profile) << profile.error().message();
  tolv::network::netconfig::Config other_zone = TestConfig();
  other_zone.timezone = "Asia/Shanghai";
  tolv::network::netconfig::Config other_language = TestConfig();
  other_language.browser_language = "zh-CN";
  // Each case differs from "as before" in one input, so a clash of stamps points at the single
  // input that was left out.
  struct Case {
    std::string name;
    tolv::network::netconfig::Config config;
    // Not owned; it points into the profile made at the top of the test, which outlives the cases.
    const guest::guestprofile::Profile* profile;
    std::string workdir;
    std::vector<std::pair<const char*, const char*>> env;
  };
  const std::vector<Case> cases = {
      {"as before", TestConfig(), nullptr, "/w", {}},
      {"time zone", other_zone, nullptr, "/w", {}},
      {"browser language", other_language, nullptr, "/w", {}},
      {"profile", TestConfig(), &*profile, "/w", {}},
      {"working directory", TestConfig(), nullptr, "/elsewhere", {}},
      {"guest theme", TestConfig(), nullptr, "/w", {{"TOLV_GUEST_THEME", "dark"}}},
      {"Debian mirror", TestConfig(), nullptr, "/w", {{"TOLV_DEBIAN_MIRROR_ORDER", "nju"}}},
  };
  std::map<std::string, std::string> seen;
  for (const Case& c : cases) {
    // The variables cover both assemblies and are unset before the first check, because a failing
    // ASSERT leaves the test at once and would otherwise hand them on to later tests.
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    const std::string script = AssembleScript(Kind::kStart, c.config, c.profile, c.workdir);
    const std::string again = AssembleScript(Kind::kStart, c.config, c.profile, c.workdir);
    for (const auto& [k, v] : c.env) ::unsetenv(k);
    // Anything that varied from call to call, such as a time or a random name, would show here; in
    // the stamp it would keep a recorded value from ever matching again.
    EXPECT_EQ(script, again) << c.name << ": the same inputs make the same start";
    const std::string stamp = StampOf(script);
    // A script without a stamp gives an empty string and stops here, so a missing stamp is not
    // mistaken for a clash in the map.
    ASSERT_EQ(stamp.size(), 64u) << c.name;
    // Nothing is inserted when the stamp is already known; the iterator then points at the earlier
    // entry, whose case name goes into the failure message. The seven cases must leave seven
    // entries.
    auto [it, fresh] = seen.emplace(stamp, c.name);
    EXPECT_TRUE(fresh) << c.name << " has the stamp of " << it->second;
    EXPECT_NE(script.find("\"revision\":\"" + guest::components::CurrentRevision() + "\""), std::string::npos)
        << c.name << ": the quick way asks for this build's revision in the manifest";
  }
}

TEST(ProvisionStartTest, TheStartScriptIsOneShellScriptWithBothWays) {
  auto profile = guest::guestprofile::New({.hostname = "dev-box", .username = "robin07",
                                    .browser_username = "sage12"});
  ASSERT_TRUE(profile) << profile.error().message();
  const std::vector<const guest::guestprofile::Profile*> profiles = {nullptr, &*profile};
  // Both texts are checked, since rewriting for a profile could break the shell syntax of a script
  // that was sound without one.
  for (const guest::guestprofile::Profile* p : profiles) {
    const std::string script = AssembleScript(Kind::kStart, TestConfig(), p, "/w");
    proc::Command bash;
    bash.name = "/bin/bash";
    // With -n bash parses its input and runs none of it, so a syntax error in either way is found
    // although a real start would take only one of them.
    bash.args = {"-n"};
    bash.in = proc::Input::Data(script);
    auto ran = proc::Run(base::Context::Background(), std::move(bash));
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message());
    // The quick way keeps the start's closing steps and is rewritten for
    // the profile like the start script.
    guest::components::ScriptSettings s{.timezone = "Etc/UTC", .locale = "en_US.UTF-8",
                                 .browser_language = "en-US", .profile = p};
    // The profile goes in with the settings, and the result must stand in the assembled script as
    // it is. The quick way is thus already rewritten when QuickStartScript returns it.
    const std::string quick = QuickStartScript(s);
    EXPECT_NE(script.find(quick), std::string::npos);
    EXPECT_NE(quick.find("wait-services.py"), std::string::npos);
    EXPECT_NE(quick.find("Services ready. Timezone=%s Locale=%s Browser=%s"), std::string::npos);
    EXPECT_NE(quick.find("systemctl restart browser-display.service browser-window-manager.service "
                         "browser-session.service"),
              std::string::npos);
    EXPECT_EQ(quick.find("apt-get"), std::string::npos) << "the quick way installs nothing";
    if (p != nullptr) {
      EXPECT_NE(quick.find("-o robin07 -g pulse-access /run/audio-output"), std::string::npos);
      // The spaces around the name limit the search to the account as a word of its own; names
      // such as tolv_start_quick are meant to stay.
      EXPECT_EQ(quick.find(" tolv "), std::string::npos);
    }
  }
}

// A stand-in guest for the start's own steps: sudo runs its command as it
// is (the wait for the browser just succeeds), systemctl and getent only
// note their arguments.
class StartStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/bin");
    Tool("sudo",
         "[ \"$1\" = -n ] && shift\n"
         "[ \"$1\" = python3 ] && { echo wait >>\"$TOLV_TEST_LOG\"; exit 0; }\n"
         "exec \"$@\"\n");
    Tool("systemctl", "echo \"systemctl $*\" >>\"$TOLV_TEST_LOG\"\n");
    // Writes nothing to the log; status 2 is how getent says that a key was not found.
    Tool("getent", "exit 2\n");
    Tool("loginctl", "echo \"loginctl $*\" >>\"$TOLV_TEST_LOG\"\n");
  }
  void Tool(const std::string& name, const std::string& body) {
    const std::string path = dir_.path() + "/bin/" + name;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before it is made executable.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  // Runs a script with bash; the stand-in tools' notes.
  std::string Run(const std::string& script) {
    ::unlink(Log().c_str());
    proc::Command bash;
    bash.name = "/bin/bash";
    bash.env_mode = proc::EnvMode::Replace;
    bash.env = {"PATH=" + dir_.path() + "/bin:/usr/bin:/bin", "TOLV_TEST_LOG=" + Log(), "HOME=" + dir_.path()};
    bash.dir = dir_.path();
    bash.in = proc::Input::Data(script);
    auto ran = proc::Run(base::Context::Background(), std::move(bash));
    // A failure is noted but the log is still returned; the ASSERT forms cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message());
    std::ifstream in(Log());
    // The log was removed before the run, so this holds the notes of this run alone, and is empty
    // when no tool wrote one.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Log() const { return dir_.path() + "/log"; }
  std::string Marker() const { return dir_.path() + "/services-early"; }
  bool Exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }

  platform::testing::TempDir dir_{"tolv-provision"};
};

// The tests compare these names as one text, so their order counts as well.
constexpr std::string_view kBrowserUnits =
    "browser-display.service browser-window-manager.service browser-session.service";

// The browser services started ahead of the start are noted (and the
// login's user manager lingers from then on); the quick way
// of that boot's start then starts them (nothing to do for ones already
// up) instead of restarting them, and takes the note away, so that a later
// start of the same boot restarts them as every start does.
TEST_F(StartStepsTest, TheQuickWayLeavesServicesStartedAheadRunning) {
  // The directory does not exist yet, so the first run finds nobody lingering and has to ask for
  // it.
  const std::string linger = dir_.path() + "/linger";
  // The script writes to the log itself, which makes Run return the login's name with its newline,
  // for example "dev\n". That newline ends the loginctl line in the text expected below.
  const std::string user = Run("id -un >\"$TOLV_TEST_LOG\"");
  const std::string early = Run(EarlyServicesCommand(Marker(), linger));
  EXPECT_EQ(early, "loginctl enable-linger " + user + "systemctl --no-block start " + std::string(kBrowserUnits) +
                       "\n");
  EXPECT_TRUE(Exists(Marker()));
  // A login that lingers already is not asked again.
  std::filesystem::create_directories(linger);
  // The entry's name must be the bare login, so the newline from id is cut off: "dev\n" becomes
  // the file "dev".
  std::ofstream(linger + "/" + user.substr(0, user.size() - 1)) << "";
  EXPECT_EQ(Run(EarlyServicesCommand(Marker(), linger)),
            "systemctl --no-block start " + std::string(kBrowserUnits) + "\n");

  const std::string quick =
      QuickStartScript({.timezone = "Etc/UTC", .locale = "en_US.UTF-8", .browser_language = "en-US"}, Marker());
  struct Case {
    std::string name;
    bool ahead;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"started ahead", true, "systemctl start " + std::string(kBrowserUnits) + "\n"},
      {"not started ahead", false, "systemctl restart " + std::string(kBrowserUnits) + "\n"},
  };
  for (const Case& c : cases) {
    // Each case sets the note itself, because the quick script takes it away: what an earlier run
    // left cannot be relied on.
    if (c.ahead) {
      std::ofstream(Marker()) << "";
    } else {
      ::unlink(Marker().c_str());
    }
    const std::string log = Run(quick);
    EXPECT_NE(log.find(c.want), std::string::npos) << c.name << ":\n" << log;
    // The wanted line alone would not rule out a restart next to a start. Comparing the two truth
    // values demands a restart exactly when nothing was started ahead.
    EXPECT_EQ(log.find("restart browser-") != std::string::npos, !c.ahead) << c.name << ":\n" << log;
    EXPECT_NE(log.find("wait\n"), std::string::npos) << c.name << ": the start still waits for the browser";
    EXPECT_FALSE(Exists(Marker())) << c.name;
  }
}

// The full way starts the services again itself: the note of an earlier
// start ahead goes, so no later quick start of the boot skips its restart.
TEST_F(StartStepsTest, TheFullWayTakesTheNoteAway) {
  std::ofstream(Marker()) << "";
  StartChecks checks;
  // No such file exists yet, so there is no recorded stamp to match and the run must take the full
  // way.
  checks.stamp = dir_.path() + "/start-applied";
  checks.manifest = dir_.path() + "/components.json";
  // The lists are emptied so that files and programs of the machine running the test have no part
  // in the choice.
  checks.markers.clear();
  checks.programs.clear();
  checks.files.clear();
  checks.early = Marker();
  // Both ways are reduced to one note each, so the log tells which was taken. The exact comparison
  // below also shows that the quick one did not run as well.
  const std::string log = Run(StartRun("", "echo full >>\"$TOLV_TEST_LOG\"\n", "echo quick >>\"$TOLV_TEST_LOG\"\n",
                                       guest::components::CurrentRevision(), checks));
  EXPECT_EQ(log, "full\n");
  EXPECT_FALSE(Exists(Marker()));
  EXPECT_TRUE(Exists(checks.stamp)) << "the full start recorded its stamp";
}

// The connection step runs at setup and at the head of every start, before
// the start chooses its way, and stays out of the start's stamp, so that an
// instance prepared before it gets the step at its next quick start.
TEST(ProvisionStartTest, SetupAndEveryStartRunTheConnectionStep) {
  const std::string step = ConnectionStep();
  // These two checks keep the searches below meaningful: an empty step would be found at the start
  // of any script.
  ASSERT_NE(step.find("loginctl enable-linger"), std::string::npos);
  ASSERT_NE(step.find("/etc/pam.d/sshd"), std::string::npos);
  const std::string start = AssembleScript(Kind::kStart, TestConfig(), nullptr, "/w");
  EXPECT_TRUE(start.starts_with(step)) << start.substr(0, 400);
  EXPECT_LT(start.find(step), start.find("tolv_start_quick=1\n"));
  EXPECT_EQ(StampOf(start), StampOf(start.substr(step.size()))) << "the step is not part of the stamp";
  const std::string setup = AssembleScript(Kind::kSetup, TestConfig(), nullptr, "");
  const size_t in_setup = setup.find(step);
  ASSERT_NE(in_setup, std::string::npos);
  EXPECT_LT(in_setup, setup.find(guest::components::SetupScript(nullptr)));
  EXPECT_EQ(AssembleScript(Kind::kUpdateTools, TestConfig(), nullptr, "/w").find(step), std::string::npos);
}

// Where no virtual machine's own systemd runs (this machine, the stand-in
// guest), the step changes nothing and says nothing.
TEST(ProvisionStartTest, TheConnectionStepLeavesAMachineWithoutItsOwnSystemdAlone) {
  struct stat st {};
  // This directory exists where systemd is the running init. The step would then change the
  // machine under test, so the test is skipped there.
  if (::stat("/run/systemd/system", &st) == 0) GTEST_SKIP() << "this machine runs systemd: the step would act here";
  proc::Command bash;
  bash.name = "/bin/bash";
  // Under -e, -u and pipefail a failing command or an unset variable ends the script with an
  // error. The echo appended to the step therefore also proves that both of its variables are set
  // even where it did nothing.
  bash.args = {"--noprofile", "--norc", "-euo", "pipefail"};
  bash.in = proc::Input::Data(ConnectionStep() + "echo \"done $tolv_conn_linger$tolv_conn_pam\"\n");
  auto ran = proc::Run(base::Context::Background(), std::move(bash));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->out.starts_with("done ")) << ran->out;
  // The first newline must also be the last character. "done \n" has it at 5 with a size of 6; one
  // more line of output would put an earlier newline in front.
  EXPECT_EQ(ran->out.find('\n'), ran->out.size() - 1) << "nothing else on standard output: " << ran->out;
  EXPECT_EQ(ran->err, "");
}

TEST(ProvisionStartTest, UpdateToolsDropsTheStampSoTheNextStartIsFull) {
  const std::string script = AssembleScript(Kind::kUpdateTools, TestConfig(), nullptr, "/w");
  const size_t drop = script.find("sudo -n rm -f /etc/workbench/start-applied\n");
  ASSERT_NE(drop, std::string::npos);
  // The stamp goes before the tools are touched, so an update that breaks off midway has already
  // removed it and the next start cannot take the quick way on the strength of the old one.
  EXPECT_LT(drop, script.find(ToolStep()));
  EXPECT_EQ(StampOf(script), "") << "update-tools always applies the components in full";
}

// A run's SSH process goes through the shared connection when it is given
// one (never making it), else connects on its own as the guest link does.
TEST(ProvisionRunTest, TheRunsSSHGoesThroughTheSharedConnectionWhenThereIsOne) {
  platform::testing::TempDir dir("tolv-provision");
  const Guest guest{.ssh_config = dir.path() + "/ssh.config", .alias = "vuvu-x"};
  std::ofstream(guest.ssh_config) << "Host vuvu-x\n  HostName 127.0.0.1\n  Port 2222\n  User robin07\n";
  EXPECT_EQ(ConfigUser(guest.ssh_config), "robin07");
  // A configuration that cannot be read gives an empty user, not an error.
  EXPECT_EQ(ConfigUser(dir.path() + "/missing"), "");
  // Collects the values of the -o options about connection sharing, in their order. The bound i +
  // 1 keeps the look at the value inside the list, and an empty list ends the loop at once.
  auto options = [](const proc::Command& cmd) {
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < cmd.args.size(); ++i) {
      if (cmd.args[i] == "-o" && cmd.args[i + 1].starts_with("Control")) out.push_back(cmd.args[i + 1]);
    }
    return out;
  };
  const std::vector<std::string> tail = {"-T", "vuvu-x", "--", "true"};
  const proc::Command own = SSHCommand(guest, {}, true, tail);
  // ssh takes "none" as no sharing at all, so a ControlPath from the configuration file has no
  // effect on this run.
  EXPECT_EQ(options(own), std::vector<std::string>{"ControlPath=none"});
  const proc::Command shared = SSHCommand(guest, {}, true, tail, dir.path() + "/ssh.mux");
  // ControlMaster=no lets ssh use a connection at this path but keeps it from becoming the master
  // itself.
  EXPECT_EQ(options(shared), (std::vector<std::string>{"ControlMaster=no", "ControlPath=" + dir.path() + "/ssh.mux"}));
  // Guards the step back by four from the end. The tail has to close the command, since what
  // follows the host is the command for the guest.
  ASSERT_GE(shared.args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(shared.args.end() - 4, shared.args.end()), tail);
  for (const proc::Command* cmd : {&own, &shared}) {
    auto f = std::find(cmd->args.begin(), cmd->args.end(), "-F");
    ASSERT_NE(f, cmd->args.end());
    EXPECT_EQ(*(f + 1), guest.ssh_config);
  }
}

TEST(ProvisionRunTest, AConfigurationThatDoesNotLoadStopsTheRunBeforeTheGuest) {
  platform::testing::TempDir dir("tolv-provision");
  int outputs = 0;
  // The configuration path lies in a directory that does not exist, while the working directory
  // does, so only loading the configuration can fail this early.
  Options opts{.config_path = dir.path() + "/missing/config.json",
               .workdir = dir.path(),
               .out = [&](std::string_view) { ++outputs; }};
  // An SSH program that would fail the test if it ran.
  Seams seams{.ssh_program = "/nonexistent/ssh-must-not-run"};
  base::Error err = provision::Run(base::Context::Background(), Kind::kStart,
                        {.ssh_config = dir.path() + "/ssh.config", .alias = "vuvu-x"}, opts, seams);
  ASSERT_TRUE(err);
  // The program's path is chosen to be recognisable: had the run got as far as starting ssh, a
  // message about the failed start could name it.
  EXPECT_EQ(err.message().find("ssh-must-not-run"), std::string::npos) << err.message();
  EXPECT_EQ(outputs, 0);
}

// A script that fails reports its own last words, not its bare exit
// status; markers the failure texts know still win. The guest is a
// stand-in SSH program that reads the script, prints what the case says
// and ends with status 1.
TEST(ProvisionRunTest, AFailedScriptReportsItsLastMeaningfulLine) {
  platform::testing::TempDir dir("tolv-provision");
  // A configuration that loads is needed here, or the run would end before ssh and report that
  // failure instead of the script's words.
  std::ofstream(dir.path() + "/config.json") << *json::Encode(tolv::network::netconfig::DefaultConfig());
  struct Case {
    std::string printed;
    std::string want;  // in the error's message
    // Text that would show the wrong choice, such as the bare exit status in place of the script's
    // words, or the last line where a known marker should decide.
    std::string not_want;
  };
  const std::vector<Case> cases = {
      {"Working directory: /w\nInstalling the browser services\nThe guest browser did not become ready "
       "within 180 s\n\n",
       "启动环境失败：The guest browser did not become ready within 180 s。", "退出码"},
      // Progress markers, blank lines, colours and an "Error: " prefix are
      // not the reason's words.
      {"step one\nError: \033[31mwait-services failed\033[0m\nTOLV_SETUP_PROGRESS phase=x\n   \n",
       "启动环境失败：wait-services failed。", "TOLV_"},
      // A known marker still decides.
      {"writing /var/cache/x\nwrite error: No space left on device\nthe step gave up\n", "磁盘",
       "the step gave up"},
      // No words at all: the exit status, as before.
      {"\n\n", "退出码 1", "。。"},
  };
  for (const Case& c : cases) {
    const std::string ssh = dir.path() + "/ssh";
    {
      // The block closes the stream, so the program is wholly written before it is made executable
      // and started.
      std::ofstream f(ssh);
      // The program reads its input to the end first, so the run can hand over the whole script
      // without a broken pipe. With '%s' printf prints percent signs and backslashes of the case's
      // text as they are.
      f << "#!/bin/sh\n/bin/cat >/dev/null\nprintf '%s' '";
      // Within single quotes the shell takes everything literally except the quote itself, which
      // is written by closing, adding an escaped quote and opening again: it's becomes 'it'\''s'.
      for (char ch : c.printed) {
        if (ch == '\'') f << "'\\''";
        else f << ch;
      }
      f << "'\nexit 1\n";
    }
    ASSERT_EQ(::chmod(ssh.c_str(), 0755), 0);
    std::string relayed;
    Options opts{.config_path = dir.path() + "/config.json",
                 .workdir = "",
                 .out = [&](std::string_view d) { relayed += d; }};
    Seams seams{.dial = [](const base::Context&, std::string_view, std::string_view)
                    -> base::Result<std::unique_ptr<web::Conn>> {
                  return base::Fail(base::Error::New("no network in this test"));
                },
                .ssh_program = ssh};
    base::Error err = provision::Run(base::Context::Background(), Kind::kStart,
                                     {.ssh_config = dir.path() + "/ssh.config", .alias = "vuvu-x"}, opts, seams);
    ASSERT_TRUE(err) << c.printed;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find(c.not_want), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace tolv::vm::provision
