// The links' test fixture: a fake SSH program (bash running a behaviour
// script that records its arguments and the token line beside the test and
// prints the relay's ready line), the fake gate's node preparation and a
// recording guest, and the golden files of the guest command lines.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/network/accountnet/links.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "tests/support/paths.h"

namespace tolv::network::accountnet::testing {

inline constexpr std::string_view kAccount = "0123456789abcdef01234567";
inline constexpr std::string_view kNode = "aaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr std::string_view kOtherNode = "bbbbbbbbbbbbbbbbbbbbbbbb";

inline std::string Golden(const std::string& name) {
  return platform::testing::ReadFile(std::string(ACCOUNTNET_TESTDATA) + "/" + name);
}


// Whether bash reads the text without a syntax error.
inline bool BashParses(const std::string& text) {
  return static_cast<bool>(proc::Run(base::Context::Background(),
                                     proc::Command{.name = "bash", .args = {"-n", "-c", text}}));
}

// A fake SSH: bash running a behaviour script; it records its arguments and
// the first line of its standard input beside the test.
class LinksTest : public platform::testing::TempDirTest {
 protected:
  Core MakeCore() {
    Core c;
    c.lifetime = [] { return base::Context::Background(); };
    c.ssh_target = [] { return base::Result<std::string>("tolv@127.0.0.1"); };
    c.ssh_command_with_forwarding = [this](const std::vector<std::string>& args) {
      ++ssh_starts_;
      proc::Command cmd;
      cmd.name = "bash";
      cmd.args = {"-c", behaviour_, "fake-ssh", Path("args"), Path("stdin")};
      for (const std::string& a : args) cmd.args.push_back(a);
      return base::Result<proc::Command>(cmd);
    };
    c.open_gate = [] { return base::Error(); };
    c.prepare_account_node = [this](const base::Context&, std::string_view node) {
      ++prepares_;
      return std::pair<std::string, base::Error>(Path("n-" + std::string(node)), prepare_err_);
    };
    c.load_store = [] { return base::Error(); };
    c.node_endpoint = [](std::string_view) { return base::Error(); };
    c.guest = [this](const base::Context&, const std::string& script) -> base::Result<std::string> {
      guest_scripts_.push_back(script);
      if (!guest_answer_) return base::Fail(guest_answer_.error());
      return *guest_answer_;
    };
    c.warn = [this](const std::string& m) {
      std::lock_guard lock(mu_);
      warnings_.push_back(m);
    };
    return c;
  }
  std::vector<std::string> Warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

  // Records arguments and the token line, prints the ready line of a
  // counted pid, and serves until standard input ends.
  std::string behaviour_ =
      "printf '%s\\n' \"${@:3}\" > \"$1\"; IFS= read -r t; printf '%s' \"$t\" > \"$2\"; "
      "n=$(cat \"$1.count\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$1.count\"; "
      "echo \"ready $((4240 + n))\"; echo 'relay log' >&2; cat > /dev/null";
  std::atomic<int> ssh_starts_{0};
  std::atomic<int> prepares_{0};
  base::Error prepare_err_;
  base::Result<std::string> guest_answer_ = std::string();
  std::vector<std::string> guest_scripts_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};


}  // namespace tolv::network::accountnet::testing
