/*
 * Turns a desktop call into a task and its result into the caller's answer. LaunchHostFile and
 * RevealHostFile wrap OpenTask or RevealTask in a closure, and RunAndWait starts it on the group
 * and waits on the queue shared with it. Two contexts stay apart: the desktop call runs under one
 * derived from the group's, while the caller's own bounds the wait.
 */
#include "internal/files/fileopen/desktop_open.h"

#include <utility>

#include "internal/foundation/platform/shell_open.h"

namespace tolv::files::fileopen {
namespace {

// An empty cause is success and stays empty, so a call's result can be passed through here without
// a check first.
base::Error Failed(std::string_view text, const base::Error& cause) {
  if (!cause) return {};
  return base::WithCause(std::string(text), cause);
}

// Runs task on a thread of group with the group's context limited to
// kDesktopTaskLimit, and waits for the outcome it puts into the queue.
base::Error RunAndWait(const base::Context& ctx, base::TaskGroup& group,
                       std::function<void(const base::Context&, const OutcomeQueue&)> task) {
  OutcomeQueue queue;
  base::Context group_ctx = group.context();
  // The closure holds its own group_ctx and queue, because it can still be running after a
  // timed-out caller has left this frame.
  base::Error refused = group.Go([group_ctx, queue, task = std::move(task)] {
    auto [task_ctx, cancel] = base::WithTimeout(group_ctx, kDesktopTaskLimit);
    task(task_ctx, queue);
    cancel();
  });
  // A refused task never runs and puts nothing; waiting here would last until ctx ends, which for
  // a background context is for ever.
  if (refused) return refused;
  std::optional<base::Error> outcome = queue.Wait(ctx);
  // No value means ctx ended first; a value holding an empty Error is a success.
  if (!outcome) return base::WithCause(std::string(kFileManagerTimeoutText), ctx.cause());
  return *outcome;
}

}  // namespace

DesktopShell SystemDesktopShell() {
  return DesktopShell{
      .open = [](const base::Context& ctx,
                 const std::string& path) { return platform::OpenFile(ctx, path); },
      // The bus call may take as long as the task: the caller's own limit
      // decides when it stops waiting.
      .reveal =
          [](const base::Context& ctx, const std::string& path) {
            return platform::RevealFile(
                ctx, path,
                platform::RevealOptions{.bus_timeout =
                                            std::chrono::milliseconds(kDesktopTaskLimit)});
          },
  };
}

void OpenTask(const base::Context& task_ctx, const DesktopShell& shell, const OutcomeQueue& queue,
              const std::string& path) {
  queue.Put(Failed(kOpenFailedText, shell.open(task_ctx, path)));
}

void RevealTask(const base::Context& caller_ctx, const base::Context& task_ctx,
                const DesktopShell& shell, const OutcomeQueue& queue, const std::string& path) {
  // Looked at once, when the task gets its thread; a caller leaving later does not stop the
  // reveal.
  if (caller_ctx.done()) {
    queue.Put(caller_ctx.err());
    return;
  }
  queue.Put(Failed(kRevealFailedText, shell.reveal(task_ctx, path)));
}

base::Error LaunchHostFile(const base::Context& ctx, base::TaskGroup& group,
                           const DesktopShell& shell, const std::string& path) {
  return RunAndWait(ctx, group,
                    [shell, path](const base::Context& task_ctx, const OutcomeQueue& queue) {
                      OpenTask(task_ctx, shell, queue, path);
                    });
}

base::Error RevealHostFile(const base::Context& ctx, base::TaskGroup& group,
                           const DesktopShell& shell, const std::string& path) {
  // ctx is captured too, so the task can see whether its caller has left.
  return RunAndWait(ctx, group,
                    [ctx, shell, path](const base::Context& task_ctx, const OutcomeQueue& queue) {
                      RevealTask(ctx, task_ctx, shell, queue, path);
                    });
}

}  // namespace tolv::files::fileopen
