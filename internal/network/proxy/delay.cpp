#include "internal/network/proxy/delay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/settings.h"

namespace tolv::network::proxy {

namespace {
constexpr auto kDelayTimeout = std::chrono::milliseconds(5000);
}  // namespace

base::Result<NodeDelay> ProbeNodeDelay(const base::Context& ctx, const std::string& config_dir,
                                       std::string_view node_id) {
  base::Result<int64_t> d = ProbeDelay(ctx, config_dir, node_id, kDelayTestURL, kDelayTimeout);
  if (d) return NodeDelay{*d, std::string(kDelayTestURL)};
  const CoreError* ce = base::As<CoreError>(d.error());
  if (ce != nullptr && (ce->status() == 504 || ce->status() == 408) && !ctx.done()) {
    base::Result<int64_t> again =
        ProbeDelay(ctx, config_dir, node_id, kDelayFallbackURL, kDelayTimeout);
    if (again) return NodeDelay{*again, std::string(kDelayFallbackURL)};
    return base::Fail(DelayError(again.error()));
  }
  return base::Fail(DelayError(d.error()));
}

size_t RunDelayWorkers(const base::Context& ctx, size_t n, const std::function<void(size_t)>& work) {
  const size_t workers = std::min(n, kDelayWorkers);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    pool.emplace_back([&] {
      while (!ctx.done()) {
        const size_t at = next.fetch_add(1);
        if (at >= n) return;
        work(at);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  return workers;
}

}  // namespace tolv::network::proxy
