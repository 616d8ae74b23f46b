#include "internal/vm/network/sshtunnel/retry.h"

#include <algorithm>

namespace tolv::vm::network::sshtunnel {

bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.done()) return false;
  return !ctx.wait_for(d);
}

std::chrono::nanoseconds backOff(std::chrono::nanoseconds d) {
  if (d == std::chrono::nanoseconds::zero()) return std::chrono::milliseconds(5);
  return std::min<std::chrono::nanoseconds>(d * 2, std::chrono::seconds(1));
}

}  // namespace tolv::vm::network::sshtunnel
