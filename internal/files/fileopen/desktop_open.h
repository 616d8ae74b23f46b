// Opening and revealing files of this computer for the desktop entry.
//
// The desktop may take its time (an opener that hangs, a file manager that
// does not answer), and the caller must stay free. So each open or reveal
// runs as a task of its owner's TaskGroup (the service's, or a command's),
// puts exactly one outcome into a one-slot queue and ends; the caller waits
// for that outcome or for the end of its own context, and then answers
// kFileManagerTimeoutText. A task that finishes after its caller gave up
// still puts its outcome (the slot never blocks) and ends; the outcome is
// dropped. The owner joins every task when it closes its group, which also
// ends the task's context: an opener still running is killed and a pending
// bus call is abandoned.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/task_group.h"

namespace tolv::files::fileopen {

// The caller's answer when its context ends before the task's outcome.
inline constexpr std::string_view kFileManagerTimeoutText = "本机文件管理器响应超时，请稍后重试";
// The text of a failed open, and of a failed reveal; the desktop's own
// failure is kept as the cause.
inline constexpr std::string_view kOpenFailedText =
    "无法打开本机文件或文件管理器，请检查默认应用和文件权限";
inline constexpr std::string_view kRevealFailedText = "无法在本机文件管理器中显示此项目";

// How long a task may run at most, whatever its caller does: an opener or a
// file manager that hangs is given up after this, not when the owner closes.
inline constexpr std::chrono::minutes kDesktopTaskLimit{2};

// The desktop calls behind the tasks: open a file with its default
// application, show it in the file manager. Each gets the task's context.
struct DesktopShell {
  std::function<base::Error(const base::Context&, const std::string&)> open;
  std::function<base::Error(const base::Context&, const std::string&)> reveal;
};

// platform::OpenFile and platform::RevealFile.
DesktopShell SystemDesktopShell();

// The queue a task's outcome goes through: room for exactly one.
using OutcomeQueue = base::OneSlot<base::Error>;

// The open task: shell.open(path) under task_ctx; its failure becomes
// kOpenFailedText (cause kept). Puts the one outcome into queue.
void OpenTask(const base::Context& task_ctx, const DesktopShell& shell, const OutcomeQueue& queue,
              const std::string& path);
// The reveal task: when caller_ctx has already ended, its error is the
// outcome and the file manager is not asked; otherwise shell.reveal(path)
// under task_ctx, a failure becoming kRevealFailedText (cause kept).
void RevealTask(const base::Context& caller_ctx, const base::Context& task_ctx,
                const DesktopShell& shell, const OutcomeQueue& queue, const std::string& path);

// Start the task on a thread of group and wait for its outcome or for ctx.
// ctx ending first gives kFileManagerTimeoutText; a closed group gives its
// refusal at once.
base::Error LaunchHostFile(const base::Context& ctx, base::TaskGroup& group,
                           const DesktopShell& shell, const std::string& path);
base::Error RevealHostFile(const base::Context& ctx, base::TaskGroup& group,
                           const DesktopShell& shell, const std::string& path);

}  // namespace tolv::files::fileopen
