// Browser control recovery: waiting for the guest's browser controller to
// answer after an attach, restarting the guest's browser session once when
// it stays unavailable, and waiting again.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::browser::browser {

// The waiting windows: before the restart and after it; attach is retried
// every kAttachRetry.
inline constexpr auto kBeforeRestartWindow = std::chrono::seconds(10);
inline constexpr auto kAfterRestartWindow = std::chrono::seconds(90);
inline constexpr auto kAttachRetry = std::chrono::seconds(2);
// The guest command of the restart and its time.
inline constexpr std::string_view kRestartBrowserCommand =
    "sudo -n systemctl restart browser-session.service";
inline constexpr auto kRestartLimit = std::chrono::seconds(30);
// The progress message while the browser session restarts.
inline constexpr std::string_view kRestartMessage =
    "浏览器控制通道未就绪，正在重启隔离浏览器，就绪后开始检测…";

// The time of recovery; tests put a fake one in.
struct RecoveryClock {
  std::function<base::Clock::time_point()> now;
  // Waits d or until ctx ends; false when ctx ended first.
  std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)> sleep;
};
RecoveryClock RealRecoveryClock();

using AttachFunc = std::function<base::Error()>;
using RestartFunc = std::function<base::Error(const base::Context& ctx)>;
using ProgressFunc = std::function<void(std::string_view message)>;

// Runs attach until it succeeds, fails with anything but a
// BrowserControlError, or the window has passed (every kAttachRetry): the
// last result, or the context's error.
base::Error WaitBrowserControl(const base::Context& ctx, const AttachFunc& attach,
                               std::chrono::nanoseconds window, const RecoveryClock& clock);

// None when browser control is available or the failure is not this
// part's to handle; the attach code "environment.control.attach" is
// returned unchanged; a controller that stays unavailable is restarted once
// (with the progress message) and waited for again.
base::Error RecoverBrowserControl(const base::Context& ctx, const AttachFunc& attach,
                                  const RestartFunc& restart, const ProgressFunc& progress,
                                  const RecoveryClock& clock);

}  // namespace tolv::browser::browser
