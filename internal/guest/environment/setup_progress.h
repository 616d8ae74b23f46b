// Setup progress: the progress lines that environment commands, guest
// scripts, the image preparation and the guest's cloud-init log print,
// turned into the setup progress of the running job.
//
// Parsing is pure. A line is trimmed of surrounding white space; the first
// rule that matches gives the result, and a line that starts like a rule but
// breaks it gives no progress at all (the later rules are not tried):
//   TOLV_GUEST_BYTES <system> <download|verify> <received> <total>
//   TOLV_IMAGE_BYTES <received> <total, -1 for unknown>
//   TOLV_TOOL_BYTES <file> <received> [<total>]
//   fixed lines (TOLV_IMAGE_READY, "Installing mise...", ...)
//   "Running custom setup from ..."
//   cloud-init lines that show APT fetching indexes or installing packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/jobs/job.h"
#include "internal/foundation/jobs/manager.h"

namespace tolv::guest::environment {

using SetupProgress = jobs::SetupProgress;

// "Debian 12" for "debian-12", "Debian 13" for "debian-13"; empty for any
// other guest system.
std::string_view GuestSystemDisplayName(std::string_view system);

// The progress a line carries, or none.
std::optional<SetupProgress> ParseSetupProgress(std::string_view line);

// The message of a cloud-init line: for a structured log line ("time=...")
// the unquoted value of its msg; the text after "[cloud-init] ", flagged as
// a cloud-init line; any other text unchanged and not flagged. A structured
// line without a quoted msg gives an empty text, not flagged.
struct CloudInitText {
  std::string message;
  bool cloud_init = false;
};
CloudInitText CloudInitLine(std::string_view line);

// The label of a cloud-init line that shows APT at work ("正在下载 Debian
// 软件索引" or "正在安装基础依赖"); empty for any other line.
std::string CloudInitAPTLabel(std::string_view line);

// Replaces the setup progress of exec's job (none clears it) while exec is
// the current, running job; otherwise nothing changes.
void SetSetupProgress(jobs::Execution& exec, std::optional<SetupProgress> progress);

}  // namespace tolv::guest::environment
