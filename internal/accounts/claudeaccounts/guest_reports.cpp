#include "internal/accounts/claudeaccounts/guest_reports.h"

#include <array>

#include "internal/foundation/base/exit_error.h"
#include "internal/foundation/base/text.h"
#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::accounts::claudeaccounts {

namespace {

constexpr std::array<std::string_view, 6> kGuestFailures = {
    "读取 Claude 订阅状态超时，请稍后重试；现有登录信息已保留。",
    "无法读取 Claude 订阅状态，请确认官方 CLI 可正常运行后重试；现有登录信息已保留。",
    "Claude Code 正在安装或更新，请等待完成后重试。",
    "未找到官方 Claude Code CLI，请先在环境中安装后重试。",
    "终端运行路径发生冲突，原数据已保留，请同步环境组件后重试。",
    "准备终端或启动官方 Claude CLI 失败，请检查目录权限并同步环境组件后重试；现有登录信息已保留。",
};

std::string LastLine(std::string_view text) {
  text = base::TrimSpace(text);
  const size_t nl = text.rfind('\n');
  return std::string(base::TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1)));
}

}  // namespace

bool GuestFailureText(std::string_view line) {
  for (std::string_view t : kGuestFailures) {
    if (line == t) return true;
  }
  return false;
}

std::string CleanStderr(std::string_view text) {
  std::string out;
  const std::string valid = base::ToValidUTF8(text);
  for (size_t i = 0; i < valid.size();) {
    size_t n = 0;
    const int32_t r = base::DecodeRune(valid, i, &n);
    const bool control = (r >= 0 && r < 0x20) || (r >= 0x7f && r <= 0x9f);
    if (!control) {
      if (out.size() + n > 512) break;
      out.append(valid, i, n);
    }
    i += n;
  }
  return out;
}

base::Error NewAccountProbeError(std::string message, base::Error cause, int exit_code) {
  return base::Error(
      std::make_shared<AccountProbeError>(std::move(message), std::move(cause), exit_code));
}

base::Error AccountProbeErrorFor(const base::Error& err, bool deadline_ended) {
  std::string stderr_text;
  int code = -1;
  if (const auto* exit = base::As<proc::ExitError>(err)) {
    stderr_text = exit->stderr_tail();
    code = exit->exit_code();
  } else if (const auto* status = base::As<base::ExitStatusError>(err)) {
    code = status->exit_code();
  }
  std::string message;
  const std::string last = LastLine(stderr_text);
  if (GuestFailureText(last)) message = last;
  else if (deadline_ended) message = std::string(kProbeTimeoutText);
  eventlog::Log("warn", "accounts",
                "claude account report failed: exit=" + std::to_string(code) +
                    " stderr=" + eventlog::Redact(CleanStderr(stderr_text)));
  return NewAccountProbeError(std::move(message), err, code);
}

std::string NewMarker() { return platform::RandomToken().substr(0, 32); }

std::string ClaudeGuestReportCommand(std::string_view profile, std::string_view marker) {
  const std::string command = "exec " + std::string(kAccountProgram) + " snapshot " +
                              std::string(profile);
  if (profile != "default") return command;
  return "exec env WORKBENCH_TERMINAL=1 bash -l -c " +
         base::ShellSingleQuote("printf '%s\\n' " + std::string(marker) + "; " + command);
}

base::Result<ClaudeGuestSnapshot> DecodeReading(std::string_view out, std::string_view marker) {
  std::string_view body = out;
  if (!marker.empty()) {
    // The text after the last line that is the marker.
    size_t start = std::string_view::npos;
    size_t pos = 0;
    while (pos <= out.size()) {
      size_t nl = out.find('\n', pos);
      const size_t end = nl == std::string_view::npos ? out.size() : nl;
      std::string_view line = out.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line == marker) start = nl == std::string_view::npos ? out.size() : nl + 1;
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    if (start == std::string_view::npos) return base::Fail(std::string(kProbeDecodeText));
    body = out.substr(start);
  }
  ClaudeGuestSnapshot reading;
  if (base::Error err = json::DecodeLenient(body, reading))
    return base::Fail(base::WithCause(std::string(kProbeDecodeText), err));
  return reading;
}

// ---- The readers -----------------------------------------------------------------

namespace {

// The account whose own network a report of the profile runs in: the
// account of that profile (with that identity, when one is given), or the
// pending login of that profile with its chosen node; none when the
// registry cannot be read (the command then runs as the work user).
std::optional<ClaudeAccount> ReportOwner(const base::Result<ClaudeAccountList>& list,
                                         std::string_view profile, std::string_view subject) {
  if (!list || (profile == "default" && subject.empty())) return std::nullopt;
  for (const ClaudeAccount& a : list->accounts) {
    if (GuestID(a) != profile) continue;
    if (subject.empty() ? a.source != "default" : Subject(a) == subject) return a;
  }
  if (list->pending_login == profile && !list->pending_proxy_node.empty()) {
    ClaudeAccount pending;
    pending.id = list->pending_login;
    pending.proxy_node_id = list->pending_proxy_node;
    return pending;
  }
  return std::nullopt;
}

}  // namespace

base::Result<ClaudeGuestSnapshot> Accounts::RunReport(const base::Context& ctx,
                                                      const std::string& command,
                                                      std::string_view profile,
                                                      std::string_view subject,
                                                      std::string_view marker) {
  const std::optional<ClaudeAccount> owner = ReportOwner(Load(), profile, subject);
  auto out = RunGuest(ctx, command, owner ? &*owner : nullptr);
  if (!out) {
    if (IsAccountNetworkError(out.error())) return base::Fail(out.error());
    return base::Fail(AccountProbeErrorFor(
        out.error(), ctx.done() && base::Is(ctx.err(), base::ErrDeadlineExceeded())));
  }
  return DecodeReading(*out, marker);
}

base::Result<ClaudeGuestSnapshot> Accounts::ReadClaudeGuestSnapshot(const base::Context& ctx,
                                                                    std::string_view profile) {
  if (!ValidClaudeGuestID(profile)) return base::Fail("Claude 账号 ID 无效");
  const std::string marker = profile == "default" ? NewMarker() : std::string();
  return RunReport(ctx, ClaudeGuestReportCommand(profile, marker), profile, "", marker);
}

base::Result<ClaudeGuestSnapshot> Accounts::ReadClaudeReportForSubject(const base::Context& ctx,
                                                                       std::string_view profile,
                                                                       std::string_view subject,
                                                                       const std::string& command) {
  if (!ValidClaudeGuestID(profile)) return base::Fail("Claude 账号 ID 无效");
  return RunReport(ctx, command, profile, subject, "");
}

base::Result<ClaudeGuestSnapshot> Accounts::ReadClaudeGuestUsage(const base::Context& ctx,
                                                                 std::string_view profile,
                                                                 std::string_view subject) {
  if (!ValidClaudeSubject(subject)) return base::Fail("Claude 账号身份无效");
  if (!ValidClaudeGuestID(profile)) return base::Fail("Claude 账号 ID 无效");
  return ReadClaudeReportForSubject(
      ctx, profile, subject,
      "exec " + std::string(kAccountProgram) + " usage " + std::string(profile) + " " +
          std::string(subject));
}

}  // namespace tolv::accounts::claudeaccounts
