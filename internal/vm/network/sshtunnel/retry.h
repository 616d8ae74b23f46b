// Retrying an operation with growing pauses, and a sleep that ends early
// when its context ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"

namespace tolv::vm::network::sshtunnel {

inline constexpr int kRetryAttempts = 60;

// True when the whole duration passed; false as soon as ctx ends.
bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d);
// The pause after d: twice as long (5 ms after none), at most 1 s.
std::chrono::nanoseconds backOff(std::chrono::nanoseconds d);

using SleepFunc = std::function<bool(const base::Context&, std::chrono::nanoseconds)>;

// Runs op until it succeeds, at most 60 times while ctx lasts, pausing
// 100 ms, then twice as long each time up to 1 s; each failure logs
// "<message> (<pause>)". Out of attempts: "timeout: " around the last
// error.
template <class T>
base::Result<T> Retry(const base::Context& ctx, const std::function<base::Result<T>()>& op,
                      const std::string& message, const SleepFunc& sleep = Sleep) {
  std::chrono::nanoseconds pause = std::chrono::milliseconds(100);
  base::Error last;
  for (int attempt = 0; attempt < kRetryAttempts && !ctx.done(); attempt++) {
    base::Result<T> r = op();
    if (r) return r;
    last = r.error();
    base::log::Debug(message + " (" + base::FormatDuration(pause) + ")");
    sleep(ctx, pause);
    pause = backOff(pause);
  }
  return base::Fail(last ? base::Wrap(last, "timeout") : base::Error::New("timeout: "));
}

}  // namespace tolv::vm::network::sshtunnel
