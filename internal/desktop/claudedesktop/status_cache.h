// The Claude Desktop state cache: concurrent readers share one guest probe,
// a good result serves every read for 2 s, and every change of the desktops
// throws the cached state away. It knows nothing of the state beyond one
// optional "error" member; the probe is the caller's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::desktop::claudedesktop {

// A good result is served this long.
inline constexpr auto kStatusFresh = std::chrono::seconds(2);
// The limit of one probe run, inside the probe context.
inline constexpr auto kStatusProbeLimit = std::chrono::seconds(12);

// One probe: the state's bytes, or its error.
using StatusProbe = std::function<base::Result<std::string>(const base::Context&)>;

class StatusCache {
 public:
  using Clock = std::chrono::steady_clock;

  // now: the steady clock, or a test's.
  explicit StatusCache(std::function<Clock::time_point()> now = {});
  ~StatusCache();  // Close()
  StatusCache(const StatusCache&) = delete;
  StatusCache& operator=(const StatusCache&) = delete;

  // The state: fresh data, or the result of the pending probe (started
  // when none is). wait bounds this caller's wait; probe_ctx bounds the
  // probe, which outlives the caller.
  base::Result<std::string> Read(const base::Context& wait, const base::Context& probe_ctx,
                                 const StatusProbe& probe);
  // Forgets the cached data and the probe in flight.
  void Invalidate();
  // Joins the probe threads (their contexts end with the service's
  // lifetime); later reads fail.
  void Close();

  // Whether bytes are a good state: one JSON object whose "error" member,
  // when a string, is empty.
  static bool GoodState(const std::string& bytes);

 private:
  struct Probe {
    bool done = false;
    std::string data;
    base::Error err;
  };
  struct Task {
    std::thread thread;
    bool finished = false;  // guarded by mu_
  };
  void RunProbe(base::Context ctx, StatusProbe probe, std::shared_ptr<Probe> record,
                uint64_t generation, Task* task);
  void ReapLocked(std::list<Task>& out);

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::condition_variable cv_;  // signals a finished probe (and a wait's end)
  uint64_t generation_ = 0;
  std::string data_;
  Clock::time_point expires_{};
  std::shared_ptr<Probe> pending_;
  std::list<Task> tasks_;  // guarded by mu_
  bool closed_ = false;
};

}  // namespace tolv::desktop::claudedesktop
