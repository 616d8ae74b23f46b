/*
 * Drives run_command through a test endpoint the way a client would, and checks the environment,
 * buffer and shell helpers directly. The fixture lays out a project folder with a link into a
 * protected folder, while an approval log answers in the user's place and records each request.
 * The commands are real processes, so the host needs tools such as awk, env and sleep, and the
 * timing checks measure real time. The last test covers shell and interpreter lookup and uses no
 * fixture.
 */
#include "internal/tools/hosttools/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/tools/hosttools/interpreters_linux.h"
#include "internal/tools/hosttools/test_util.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/process_probe.h"

namespace tolv::tools::hosttools {
namespace {

using testing::ErrorText;
using testing::Value;

// Gives the same letters as the awk loop in the output test, where 97 is 'a'. Each letter depends
// on its index, so a slice taken at the wrong offset is very likely to differ.
std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + i % 26);
  return s;
}

class RunCommandTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // Has to run first, since the folders below are made inside the temporary directory.
    TempDirTest::SetUp();
    ASSERT_EQ(::mkdir(Path("project").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Path("config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Path("config/inner").c_str(), 0700), 0);
    // Makes the protected folder reachable by a path that looks like part of the project, so only
    // a check on the resolved path can refuse it.
    ASSERT_EQ(::symlink(Path("config").c_str(), Path("project/link").c_str()), 0);
    // Resolved because approval records hold resolved paths, and the temporary directory may
    // itself lie behind a link.
    project_ = *paths::Resolve(Path("project"));
    auto c = std::make_shared<Command>();
    // With any folder allowed, a refused dir in these tests comes from protected_dirs. jobs stays
    // unset, which is what makes background calls fail.
    c->allow_any_dir = true;
    c->dirs = [this] { return std::vector<std::string>{project_}; };
    c->default_dir = [this] { return project_; };
    c->protected_dirs = [this] { return std::vector<std::string>{Path("config")}; };
    // Must come before the endpoint gets the Command, whose fields are read at the first Register.
    log_.Attach(*c);
    endpoint_ = std::make_unique<testing::Endpoint>(c);
  }
  Value Run(Value args) { return endpoint_->Tool("run_command", std::move(args)); }

  std::string project_;
  testing::ApprovalLog log_;
  std::unique_ptr<testing::Endpoint> endpoint_;
};

TEST_F(RunCommandTest, RefusalsBeforeAnythingRuns) {
  struct Case {
    Value args;
    std::string error;
    // How many approvals the call may raise: 0 when a check refuses it beforehand, 1 for the
    // background case, which is refused only after the question.
    size_t asked;
  } cases[] = {
      {{{"command", " "}}, "command is empty", 0},
      {{{"command", "true"}, {"env", {{"A=B", "1"}}}}, "invalid environment variable name \"A=B\"", 0},
      {{{"command", "true"}, {"shell", "PowerShell "}},
       "unsupported shell \"PowerShell \"; use default, bash, sh, or zsh", 0},
      {{{"command", "true"}, {"shell", "cmd"}}, "unsupported shell \"cmd\"; use default, bash, sh, or zsh", 0},
      {{{"command", "true"}, {"dir", Path("config")}}, kProtectedDirError + *paths::Resolve(Path("config")), 0},
      {{{"command", "true"}, {"dir", Path("project/link/inner")}},
       kProtectedDirError + *paths::Resolve(Path("config/inner")), 0},
      {{{"command", "true"}, {"dir", "link/../link"}}, kProtectedDirError + *paths::Resolve(Path("config")), 0},
      {{{"command", "true"}, {"background", true}}, "background commands are not available", 1},
  };
  for (auto& c : cases) {
    // The log is shared by all cases, so each one is judged by the increase and not by the total.
    size_t before = log_.asked();
    Value r = Run(c.args);
    EXPECT_EQ(ErrorText(r), c.error) << c.args;
    EXPECT_EQ(log_.asked() - before, c.asked) << c.args;
  }
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "x".
  EXPECT_EQ(ValidateCommandEnv({{"A", std::string("x\0y", 3)}}).message(), "environment variable \"A\" contains NUL byte");
  EXPECT_EQ(ValidateCommandEnv({{"", "1"}}).message(), "invalid environment variable name \"\"");
}

// The single output pipe is what makes "outerr" certain. The folder "." is taken from the default
// folder, and the limit of -5 is recorded as 0 while the run itself gets the default of 120
// seconds.
TEST_F(RunCommandTest, ExitCodeOutputOrderAndApprovalRecord) {
  Value r = Run({{"command", "printf out; printf err >&2; exit 3"}, {"dir", "."}, {"timeout_seconds", -5},
                 {"stdin", ""}, {"env", {{"X", "1"}}}});
  // Comparing the whole object also shows that optional keys such as truncated and timed_out are
  // absent.
  EXPECT_EQ(r["structuredContent"], (Value{{"exit_code", 3}, {"output", "outerr"}}));
  EXPECT_EQ(r["content"][0]["text"], R"({"exit_code":3,"output":"outerr"})");
  ASSERT_EQ(log_.commands.size(), 1u);
  const auto& req = log_.commands[0];
  EXPECT_EQ(req.command, "printf out; printf err >&2; exit 3");
  EXPECT_EQ(req.dir, project_);
  EXPECT_EQ(req.project, project_);
  EXPECT_EQ(req.timeout_seconds, 0);
  EXPECT_EQ(req.env, (std::map<std::string, std::string>{{"X", "1"}}));

  Value in = Run({{"command", "cat; pwd"}, {"stdin", "fed\n"}, {"dir", "~"}});
  EXPECT_EQ(in["structuredContent"]["output"], "fed\n" + *paths::Resolve(platform::HomeDir()) + "\n");

  log_.deny = true;
  EXPECT_EQ(ErrorText(Run({{"command", "touch " + Path("project/nope")}})), "the user did not allow it");
  // Polls for 200 ms and expects the file never to appear, so a command started in spite of the
  // denial would be noticed even if it ran late.
  EXPECT_FALSE(e2e::Eventually([&] { return ::access(Path("project/nope").c_str(), F_OK) == 0; },
                                   std::chrono::milliseconds(200)));
}

TEST_F(RunCommandTest, ChildEnvironment) {
  // These change the test process's own environment, which BaseEnv reads for each command. The
  // mixed case shows that the prefixes match in any case.
  platform::testing::ScopedEnv a("TOLV_SECRET_T", "1"), b("burrowkit_x", "1"), c("Vuvu_Y", "1"),
      d("xpc_service_name", "1"), keep("KEEP_ME_T", "yes");
  Value r = Run({{"command", "env"}});
  std::string out = r["structuredContent"]["output"];
  for (const char* name : {"TOLV_SECRET_T=", "burrowkit_x=", "Vuvu_Y=", "xpc_service_name="})
    EXPECT_EQ(out.find(name), std::string::npos) << name;
  EXPECT_NE(out.find("KEEP_ME_T=yes"), std::string::npos);

  // Names are case-sensitive: an extra variable replaces only its own name.
  platform::testing::ScopedEnv home("HOME", "/home/keep");
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> present;
  } cases[] = {
      {{{"home", "/y"}}, {"HOME=/home/keep", "home=/y"}},
      {{{"HOME", "/y"}}, {"HOME=/y"}},
      {{{"path", "/x"}}, {"path=/x"}},
  };
  for (const auto& c : cases) {
    Value args = {{"command", "/usr/bin/env"}, {"env", Value::object()}};
    for (const auto& [k, v] : c.env) args["env"][k] = v;
    std::string env = Run(args)["structuredContent"]["output"];
    std::vector<std::string> lines;
    // Splits at white space, so a variable whose value contains blanks falls into several pieces.
    // The expected entries contain none.
    for (auto line : base::AsciiFields(env)) lines.emplace_back(line);
    for (const auto& want : c.present) EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << env;
    // Exactly one of each shows that an extra variable replaces its namesake instead of adding a
    // second entry.
    int homes = 0, paths = 0;
    for (const auto& line : lines) {
      homes += line.starts_with("HOME=") ? 1 : 0;
      paths += line.starts_with("PATH=") ? 1 : 0;
    }
    EXPECT_EQ(homes, 1) << env;
    EXPECT_EQ(paths, 1) << env;  // path=/x is a variable of its own
  }

  // The extras are visited in sorted order: "=C:", HOME, NEW, PATH, home. HOME is replaced in its
  // place. "=C:" matches nothing, because an entry starting with '=' has no name, and PATH differs
  // from "Path", so these are appended along with the rest.
  EXPECT_EQ(MergeEnv({"=C:=C:\\x", "Path=/a", "HOME=/h"},
                     {{"PATH", "/b"}, {"=C:", "y"}, {"NEW", "1"}, {"home", "/y"}, {"HOME", "/z"}}),
            (std::vector<std::string>{"=C:=C:\\x", "Path=/a", "HOME=/z", "=C:=y", "NEW=1", "PATH=/b", "home=/y"}));
  EXPECT_TRUE(SameEnvName("HOME", "HOME"));
  EXPECT_FALSE(SameEnvName("HOME", "home"));
  EXPECT_EQ(WithoutAppEnv({"=x", "TOLV_A=1", "__cfbundleidentifier=z", "A=1"}), (std::vector<std::string>{"=x", "A=1"}));
}

TEST_F(RunCommandTest, OutputIsCappedHeadAndTail) {
  Value r = Run({{"command", "awk 'BEGIN{for(i=0;i<100000;i++) printf \"%c\", 97+(i%26)}'"}});
  std::string all = Pattern(100000);
  // Of 100000 letters the limit keeps 16384 + 49152 = 65536. The tail therefore starts at index
  // 50848, and 34464 letters in the middle are dropped.
  std::string want = all.substr(0, 16384) + "\n[... output truncated ...]\n" + all.substr(100000 - 49152);
  EXPECT_EQ(r["structuredContent"]["output"].get<std::string>(), want);
  EXPECT_EQ(r["structuredContent"]["truncated"], true);

  // A limit of 8 splits into 2 head bytes and 6 tail bytes. Eight bytes fit exactly and are not
  // truncated; the ninth, "i", pushes out "c" and leaves "ab" and "defghi".
  CappedBuffer small(8);
  small.Write("ab");
  small.Write("cdefgh");
  EXPECT_EQ(small.String(), "abcdefgh");
  EXPECT_FALSE(small.Truncated());
  small.Write("i");
  EXPECT_EQ(small.String(), "ab\n[... output truncated ...]\ndefghi");
  EXPECT_TRUE(small.Truncated());
}

TEST_F(RunCommandTest, TimeLimitAndLingeringChildren) {
  // Timed from the approval, the moment before the command starts: the
  // client's own start is no part of it.
  Value r = Run({{"command", "echo begun; sleep 30"}, {"timeout_seconds", 1}});
  auto took = std::chrono::steady_clock::now() - log_.last_command_time();
  ASSERT_EQ(log_.commands.size(), 1u);
  // The sleep would take 30 seconds, so returning within 3 shows that the 1-second limit ended it.
  // The text echoed before that must still be in the result.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(r["structuredContent"], (Value{{"exit_code", -1}, {"output", "begun\n"}, {"timed_out", true}}));

  // The shell exits at once, but the sleep left in the background still holds the output pipe. The
  // call waits out the 2-second delay, hence the lower bound of 1.9 seconds, and still reports the
  // shell's own exit code 0. The unusual duration makes the process easy to find by its command
  // line.
  Value held = Run({{"command", "(sleep 31.125 &); echo parent"}});
  took = std::chrono::steady_clock::now() - log_.last_command_time();
  ASSERT_EQ(log_.commands.size(), 2u);
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(held["structuredContent"], (Value{{"exit_code", 0}, {"output", "parent\n"}}));
  // The leftover sleep must be killed with its group. Polling allows for the moment it takes to
  // vanish from the process list.
  EXPECT_TRUE(e2e::Eventually([] { return e2e::ProcessesNaming("sleep 31.125").empty(); }, std::chrono::seconds(5)));
}

TEST_F(RunCommandTest, TheSchemaOffersThisHostsShells) {
  // Reads the schema from a tools/list reply, so the text checked is what a client receives.
  Value listed = endpoint_->Run(Value::array({mcp::testing::Call("tools/list")}));
  Value shell;
  for (const auto& t : listed[0]["json"]["result"]["tools"])
    if (t["name"] == "run_command") shell = t["inputSchema"]["properties"]["shell"];
  ASSERT_TRUE(shell.is_object()) << listed.dump();
  const std::string text = shell["description"];
  EXPECT_EQ(text, "optional shell name; omit or use default for the system shell, or choose bash, sh, or zsh");
  // Every shell it names runs here, and no other is named.
  for (const char* other : {"powershell", "pwsh", "cmd", "Windows"}) EXPECT_EQ(text.find(other), std::string::npos) << other;
  for (const char* offered : {"bash", "sh", "zsh"}) EXPECT_TRUE(NormalizeShell(offered)) << offered;
}

TEST(Interpreters, ShellsAndPython) {
  EXPECT_EQ(*NormalizeShell("  BASH "), "bash");
  // "Default" and an empty name both normalise to the empty string, which ShellCommand below turns
  // into /bin/sh.
  EXPECT_EQ(*NormalizeShell("Default"), "");
  EXPECT_EQ(*NormalizeShell(""), "");
  EXPECT_EQ(NormalizeShell("pwsh").error().message(), "unsupported shell \"pwsh\"; use default, bash, sh, or zsh");
  // This PATH holds one missing folder and one relative one, so a search finds no zsh. The default
  // shell still works, as it does not depend on the search.
  std::vector<std::string> env = {"PATH=/nonexistent-dir:relative"};
  EXPECT_EQ(ShellCommand("x", "zsh", env).error().message(), "zsh was not found on this computer");
  auto sh = ShellCommand("echo", "", env);
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->program, "/bin/sh");
  EXPECT_EQ(sh->args, (std::vector<std::string>{"-c", "echo"}));
  std::vector<std::string> real = {"PATH=/usr/bin:/bin"};
  // The shell may be found as /usr/bin/sh or /bin/sh, depending on the host, so only the last
  // letter is compared.
  EXPECT_EQ(ShellCommand("x", "sh", real)->program.back(), 'h');

  auto ctx = base::Context::Background();
  // "node" comes back unchanged even though this PATH could not find it, whereas a Python name is
  // looked up and fails. The leading blank, capitals and ".EXE" do not stop it from being treated
  // as Python.
  EXPECT_EQ(ResolveHostCommand(ctx, "node", env)->program, "node");
  auto missing = ResolveHostCommand(ctx, " Python.EXE", env);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), proc::ErrNotFound()));
  // Needs a python3 in /usr/bin or /bin; the plain name "python" has to resolve to that program.
  auto py = ResolveHostCommand(ctx, "python", real);
  ASSERT_TRUE(py) << py.error().message();
  EXPECT_TRUE(py->program.ends_with("/python3")) << py->program;
}

}  // namespace
}  // namespace tolv::tools::hosttools
