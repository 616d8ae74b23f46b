#include "internal/browser/browser/recovery.h"

#include <set>

#include "internal/browser/browser/area.h"
#include "internal/browser/browser/guest_api.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::browser::browser {

namespace {

constexpr std::string_view kRecoveryNext = "请停止并重新启动环境后再检测；外网保持关闭。";

bool IsControlError(const base::Error& err) { return base::As<BrowserControlError>(err) != nullptr; }

}  // namespace

RecoveryClock RealRecoveryClock() {
  RecoveryClock c;
  c.now = [] { return base::Clock::now(); };
  c.sleep = [](const base::Context& ctx, std::chrono::nanoseconds d) {
    return base::SleepFor(ctx, d);
  };
  return c;
}

base::Error WaitBrowserControl(const base::Context& ctx, const AttachFunc& attach,
                               std::chrono::nanoseconds window, const RecoveryClock& clock) {
  const auto deadline = clock.now() + window;
  for (;;) {
    base::Error result = attach();
    if (!result || !IsControlError(result)) return result;
    if (clock.now() >= deadline) return result;
    if (!clock.sleep(ctx, kAttachRetry)) return ctx.err();
  }
}

base::Error RecoverBrowserControl(const base::Context& ctx, const AttachFunc& attach,
                                  const RestartFunc& restart, const ProgressFunc& progress,
                                  const RecoveryClock& clock) {
  base::Error result = WaitBrowserControl(ctx, attach, kBeforeRestartWindow, clock);
  if (ctx.done()) return ctx.err();
  if (usererror::Code(result) == "environment.control.attach") return result;
  if (!IsControlError(result)) return {};
  eventlog::Log("warn", "browser", "manual recheck: browser controller unavailable, restarting it once");
  if (progress) progress(kRestartMessage);
  if (base::Error err = restart(ctx)) return usererror::Wrap("重启隔离浏览器", err, kRecoveryNext);
  result = WaitBrowserControl(ctx, attach, kAfterRestartWindow, clock);
  if (!result) return {};
  if (!IsControlError(result)) return result;
  return usererror::Text("隔离浏览器重启后仍未就绪：" +
                             eventlog::RedactWithPublicNames(result.message(), {}) + " " +
                             std::string(kRecoveryNext),
                         result);
}

base::Error Area::RecoverBrowserControl() {
  const base::Context ctx =
      core_.operation_context ? core_.operation_context()
                              : (core_.lifetime ? core_.lifetime() : base::Context::Background());
  AttachFunc attach = [this, ctx]() -> base::Error {
    return core_.attach ? core_.attach(ctx) : base::Error();
  };
  RestartFunc restart = [this](const base::Context& c) -> base::Error {
    if (!core_.guest) return base::Error::New("no guest link");
    auto [limited, cancel] = base::WithTimeout(c, kRestartLimit);
    base::Error err = core_.guest(limited, std::string(kRestartBrowserCommand));
    cancel();
    return err;
  };
  ProgressFunc progress = [this](std::string_view message) {
    if (core_.set_message) core_.set_message(message);
  };
  return browser::RecoverBrowserControl(ctx, attach, restart, progress, RealRecoveryClock());
}

base::Error Area::RunManualSafetyCheck() {
  std::optional<uint64_t> noted;
  {
    std::lock_guard lock(core_.mu ? *core_.mu : own_mu_);
    if (core_.interruption_locked) noted = core_.interruption_locked();
  }
  base::Error result = RecoverBrowserControl();
  if (!result) {
    const base::Context ctx = core_.operation_context ? core_.operation_context()
                                                      : base::Context::Background();
    result = core_.run_safety_check ? core_.run_safety_check(ctx) : base::Error();
  }
  if (noted && result && !base::Is(result, base::ErrCanceled())) {
    const std::string reason = eventlog::RedactWithPublicNames(
        usererror::Display("检查联网条件", result, "请重新检测。").message(), {});
    std::lock_guard lock(core_.mu ? *core_.mu : own_mu_);
    if (core_.interruption_locked && core_.interruption_locked() == noted &&
        !(core_.network_paused_locked && core_.network_paused_locked()) &&
        !(core_.closing_locked && core_.closing_locked()) && core_.record_interruption_check_locked)
      core_.record_interruption_check_locked(reason);
  }
  return result;
}

}  // namespace tolv::browser::browser
