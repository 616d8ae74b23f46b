#include "internal/hosts/remote/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/hosts/remote/error.h"
#include "internal/hosts/remote/exec_fake.h"

namespace tolv::hosts::remote {
namespace {

using platform::testing::TempDirTest;
using platform::testing::WriteFile;
using testing::FakeExec;

// Texts that a shell would take apart unless they are quoted well.
const std::vector<std::string> kHostile = {
    "",      "plain",       "two words",      "it's",          "''",
    "a\"b",  "$HOME",       "$(touch pwned)", "`touch pwned`", "back\\slash",
    "*?[a]", "line\nbreak", "semi; rm -rf x", "--option",      "统一码 ’quote’",
};

TEST(ShellQuote, EveryTextReachesTheCommandUnchanged) {
  EXPECT_EQ(base::ShellSingleQuote("it's"), R"('it'"'"'s')");
  EXPECT_EQ(base::ShellSingleQuote(""), "''");
  EXPECT_EQ(base::ShellSingleQuote("a b"), "'a b'");
  for (const std::string& s : kHostile) {
    SCOPED_TRACE(s);
    proc::Command cmd{.name = "bash", .args = {"-c", "printf %s " + base::ShellSingleQuote(s)}};
    cmd.dir = "/";
    auto out = proc::Run(base::Context::Background(), std::move(cmd));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->out, s);
  }
}

TEST(PowerShellQuote, DoublesEverySingleQuoteCharacter) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"(C:\Program Files\Tolv\tolv.exe)", R"('C:\Program Files\Tolv\tolv.exe')"},
      {"it's", "'it''s'"},
      {"a\u2018b\u2019c\u201ad\u201be", "'a'\u2018b'\u2019c'\u201ad'\u201be'"},
      {"$env:X `n \"q\"", "'$env:X `n \"q\"'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(PowerShellQuote(c.in), c.out) << c.in;
}

// The script inside a PowerShell -EncodedCommand line, back as UTF-8.
std::string DecodePowerShell(std::string_view line) {
  constexpr std::string_view kPrefix =
      "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand ";
  EXPECT_TRUE(line.starts_with(kPrefix)) << line;
  auto bytes = json::Base64Decode(line.substr(kPrefix.size()));
  EXPECT_TRUE(bytes);
  EXPECT_EQ(bytes->size() % 2, 0u);
  std::string out;
  for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
    uint32_t u = (*bytes)[i] | ((*bytes)[i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes->size()) {
      uint32_t lo = (*bytes)[i + 2] | ((*bytes)[i + 3] << 8);
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    base::AppendRune(out, static_cast<char32_t>(u));
  }
  return out;
}

TEST(ServerEntryCommand, LinuxAndWindowsCommandLines) {
  const struct {
    EntryTarget target;
    std::string command;
  } linux_cases[] = {
      {{"", "", ""}, "exec 'tolv' server-entry --json"},
      {{"linux", "/opt/tolv/bin/tolv", ""}, "exec '/opt/tolv/bin/tolv' server-entry --json"},
      {{"linux", "/opt/it's $x/tolv", "/home/u/my conf/config.json"},
       R"(exec env TOLV_CONFIG='/home/u/my conf/config.json' '/opt/it'"'"'s $x/tolv' server-entry --json)"},
  };
  for (const auto& c : linux_cases) {
    auto got = ServerEntryCommand(c.target);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.command);
  }

  auto win = ServerEntryCommand(
      {"windows", R"(C:\Program Files\Tolv\tolv.exe)", "C:/Users/me/tolv\u2019s 😀/config.json"});
  ASSERT_TRUE(win) << win.error().message();
  EXPECT_EQ(DecodePowerShell(*win),
            "$ErrorActionPreference='Stop'; "
            "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
            "$env:TOLV_CONFIG='C:/Users/me/tolv'\u2019s 😀/config.json'; "
            R"(& 'C:\Program Files\Tolv\tolv.exe' server-entry --json; exit $LASTEXITCODE)");
  auto plain = ServerEntryCommand({"windows", "tolv", ""});
  ASSERT_TRUE(plain);
  EXPECT_EQ(DecodePowerShell(*plain),
            "$ErrorActionPreference='Stop'; "
            "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
            "& 'tolv' server-entry --json; exit $LASTEXITCODE");
}

TEST(ServerEntryCommand, RefusesTargetsOutsideTheProfileRules) {
  const struct {
    EntryTarget target;
    std::string message;
  } cases[] = {
      {{"Linux", "tolv", ""}, "远程主机系统需要选择 Linux 或 Windows"},
      {{"linux", "bin/tolv", ""}, "云端 Tolv 程序需要使用绝对路径或 tolv"},
      {{"linux", "/opt/to\nlv", ""}, "云端 Tolv 程序需要使用绝对路径或 tolv"},
      {{"linux", "/" + std::string(4096, 'x'), ""}, "云端 Tolv 程序需要使用绝对路径或 tolv"},
      {{"linux", R"(C:\tolv.exe)", ""}, "云端 Tolv 程序需要使用绝对路径或 tolv"},
      {{"windows", "/opt/tolv", ""}, "云端 Tolv 程序需要使用绝对路径或 tolv"},
      {{"windows", "C:/a:b", ""}, "云端 Tolv 程序需要使用绝对路径或 tolv"},
      {{"linux", "tolv", "config.json"}, "云端配置文件需要使用绝对路径"},
      {{"linux", "tolv", "/srv/a\x7f/config.json"}, "云端配置文件需要使用绝对路径"},
      {{"linux", "tolv", "/srv/a\n/config.json"}, "云端配置文件需要使用绝对路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.executable + " " + c.target.config_path);
    auto got = ServerEntryCommand(c.target);
    ASSERT_FALSE(got);
    const Error* e = FindError(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code(), "invalid_profile");
    EXPECT_EQ(e->message(), c.message);
  }
}

// The first command that CloudEntry sends for a target.
std::string FirstCommand(const EntryTarget& target) {
  FakeExec exec([](const testing::ExecCall&) -> base::Result<std::string> { return "manifest"; });
  auto out = CloudEntry(base::Context::Background(), exec, false, {}, target);
  EXPECT_TRUE(out);
  auto calls = exec.calls();
  EXPECT_EQ(calls.size(), 1u);
  return calls.empty() ? "" : calls[0].command;
}

TEST(CloudEntryCommand, DefaultInstallationIsGuardedByItsControlRecord) {
  EXPECT_EQ(
      FirstCommand({"linux", "tolv", ""}),
      R"(exec sh -c '[ -f "$(dirname -- "${TOLV_CONFIG:-$HOME/.tolv/config.json}")/control.json" ] && exec '"'"'tolv'"'"' server-entry --json')");
  EXPECT_EQ(
      FirstCommand({"linux", "tolv", "/srv/a/../b//config.json"}),
      R"(exec sh -c '[ -f '"'"'/srv/b/control.json'"'"' ] && exec env TOLV_CONFIG='"'"'/srv/a/../b//config.json'"'"' '"'"'tolv'"'"' server-entry --json')");
  // A custom program and a Windows host are not guarded.
  EXPECT_EQ(FirstCommand({"linux", "/opt/tolv", ""}), "exec '/opt/tolv' server-entry --json");
  EXPECT_TRUE(FirstCommand({"windows", "tolv", ""}).starts_with("powershell.exe "));
}

class GuardTest : public TempDirTest {};

TEST_F(GuardTest, GuardRunsTheEntryOnlyWithAControlRecord) {
  // A stand-in `tolv` on the search path that says how it was called.
  ASSERT_EQ(::mkdir(Path("bin").c_str(), 0700), 0);
  WriteFile(Path("bin/tolv"), "#!/bin/sh\nprintf 'entry %s %s|%s' \"$1\" \"$2\" \"$TOLV_CONFIG\"\n",
            0700);
  const std::string odd_dir = Path("it's $dir `x`");
  ASSERT_EQ(::mkdir(odd_dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path(".tolv").c_str(), 0700), 0);
  LocalShell shell({.env = {"HOME=" + dir_, "PATH=" + Path("bin") + ":/usr/bin:/bin"}});

  struct Case {
    EntryTarget target;
    std::string control;  // the record that lets the entry run
    std::string config_seen;
  };
  const Case cases[] = {
      {{"linux", "tolv", ""}, Path(".tolv/control.json"), ""},
      {{"linux", "tolv", odd_dir + "/config.json"},
       odd_dir + "/control.json",
       odd_dir + "/config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    const std::string command = FirstCommand(c.target);
    auto refused = shell.Run(base::Context::Background(), command, nullptr);
    ASSERT_FALSE(refused) << "the entry ran without its control record";
    EXPECT_NE(ExitStatusOf(refused.error()), 0);

    WriteFile(c.control, "{}", 0600);
    auto ran = shell.Run(base::Context::Background(), command, nullptr);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(*ran, "entry server-entry --json|" + c.config_seen);
    ::unlink(c.control.c_str());
  }
}

TEST_F(GuardTest, LifecycleCommandPassesEveryWordUnchanged) {
  // A custom program makes the probe run its entry in place of the script;
  // the program reports the arguments and configuration it received.
  const std::string odd_dir = Path("it's $dir `x` \"q\"");
  ASSERT_EQ(::mkdir(odd_dir.c_str(), 0700), 0);
  const std::string program = odd_dir + "/tolv prog";
  WriteFile(program, "#!/bin/sh\nprintf '%s|%s|%s' \"$1\" \"$2\" \"$TOLV_CONFIG\"\n", 0700);
  const std::string config = odd_dir + "/conf $(id).json";
  EntryTarget target{"linux", program, config};
  LocalShell shell({.env = {"HOME=" + dir_}});

  auto probe =
      shell.Run(base::Context::Background(), LifecycleCommand("probe", {}, target), nullptr);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(*probe, "server-entry|--json|" + config);

  auto entry =
      shell.Run(base::Context::Background(), LifecycleCommand("entry", {}, target), nullptr);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(*entry, "server-entry|--json|" + config);

  auto unknown =
      shell.Run(base::Context::Background(), LifecycleCommand("upgrade", {}, target), nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ExitStatusOf(unknown.error()), 2);

  // Read back, the command names the action, the program, the configuration
  // and the extra words.
  auto call = testing::ReadLifecycle(LifecycleCommand("install", {"d1", "it's"}, target));
  EXPECT_EQ(call.action, "install");
  EXPECT_EQ(call.executable, program);
  EXPECT_EQ(call.config, config);
  EXPECT_EQ(call.extra, (std::vector<std::string>{"d1", "it's"}));
}

}  // namespace
}  // namespace tolv::hosts::remote
