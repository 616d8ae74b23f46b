// The delay test of one node through the running core, with the fallback
// test address; and the worker pool of a batch test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::network::proxy {

struct NodeDelay {
  int64_t delay = 0;
  std::string target;  // the address that answered
};

// The delay test of node_id against the primary test address (5 s); on a
// 504 or 408 while ctx lives, once more against the fallback. The failure is
// DelayError's user text.
base::Result<NodeDelay> ProbeNodeDelay(const base::Context& ctx, const std::string& config_dir,
                                       std::string_view node_id);

// The most workers a batch uses.
inline constexpr size_t kDelayWorkers = 4;

// Runs work(position) for the positions 0 .. n-1 on min(n, 4) workers that
// take the positions in order, one at a time; no position is handed out
// once ctx has ended. Returns the number of workers it started.
size_t RunDelayWorkers(const base::Context& ctx, size_t n, const std::function<void(size_t)>& work);

}  // namespace tolv::network::proxy
