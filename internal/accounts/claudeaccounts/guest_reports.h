// The readers of the guest account program's reports, and the error of a
// failed reading.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/accounts/claudeaccounts/registry.h"

namespace tolv::accounts::claudeaccounts {

inline constexpr std::string_view kAccountProgram = "/usr/local/libexec/claude-account";
inline constexpr std::string_view kProbeText = "无法读取账号状态，请确认环境已启动并检查 Claude Code";
inline constexpr std::string_view kProbeTimeoutText =
    "读取账号状态超时，请确认环境已启动并检查 Claude Code";
inline constexpr std::string_view kProbeDecodeText =
    "无法读取账号状态，请确认环境已启动并同步环境组件";

// The failure of reading a login profile: a message for the user (empty:
// kProbeText stands for it), the cause and the exit code (-1 unknown).
class AccountProbeError : public base::ErrorNode {
 public:
  AccountProbeError(std::string message, base::Error cause, int exit_code)
      : message_(std::move(message)), cause_(std::move(cause)), exit_code_(exit_code) {}
  std::string message() const override {
    return message_.empty() ? std::string(kProbeText) : message_;
  }
  std::vector<base::Error> causes() const override {
    return cause_ ? std::vector<base::Error>{cause_} : std::vector<base::Error>{};
  }
  const std::string& user_message() const { return message_; }
  int exit_code() const { return exit_code_; }

 private:
  std::string message_;
  base::Error cause_;
  int exit_code_;
};

base::Error NewAccountProbeError(std::string message, base::Error cause, int exit_code);

// Classifies a failed guest command (ctx: the context it ran under) and logs
// it at warn, source "accounts", with its exit code and its cleaned error
// output.
base::Error AccountProbeErrorFor(const base::Error& err, bool deadline_ended);

// The guest program's own failure texts, recognised on the last line of its
// standard error.
bool GuestFailureText(std::string_view line);

// The error output as logged: at most 512 bytes, control characters removed.
std::string CleanStderr(std::string_view text);

// The snapshot command for a profile. For "default" it runs in a login
// shell with the terminal environment and prints marker first.
std::string ClaudeGuestReportCommand(std::string_view profile, std::string_view marker);

// Decodes one reading: the output after the last line equal to marker (the
// whole output when marker is empty).
base::Result<ClaudeGuestSnapshot> DecodeReading(std::string_view out, std::string_view marker);

// A fresh marker: 32 lower-case hexadecimal digits.
std::string NewMarker();

}  // namespace tolv::accounts::claudeaccounts
