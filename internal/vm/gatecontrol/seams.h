// What a controller takes from its surroundings besides its options: the
// clock, the exit measurements the check channel answers with, and the
// length of one permission. Start uses the defaults; tests and tools put
// their own in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/vm/gatecontrol/controller.h"

namespace tolv::vm::gatecontrol {

// The address a measurement through the configuration's proxy found.
using ExitMeasure = std::function<base::Result<std::string>(const base::Context&, const tolv::network::netconfig::Config&)>;

struct Seams {
  // The present; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // The exit address through the proxy (the check channel's /egress); the
  // host exit-IP probe when empty.
  ExitMeasure exit_ip;
  // An address the fixed DNS query got through the configured DoH servers
  // and the proxy (/dns); the DNS endpoint check when empty.
  ExitMeasure dns_ip;
  // How long a grant or renewal lasts.
  std::chrono::seconds lease{180};
  // PEM roots the account nodes' DoH clients trust instead of the system's.
  std::string roots_pem;
};

// Start with the given seams.
base::Result<std::unique_ptr<Controller>> StartWith(const base::Context& ctx, Options opts, Seams seams);

// The reason of a gate closed because its permission ran out.
inline constexpr char kExpiredReason[] = "检查或监测授权已到期";

}  // namespace tolv::vm::gatecontrol
