// What the service's network state is built with at the full start, as
// whoever starts the service names it (internal/network/netsettings/
// install.h builds it).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/network/egress/settings.h"
#include "internal/network/safety/host.h"

namespace tolv::network::netsettings {

struct StateOptions {
  // The environment's instance directory (gate file, resource status).
  // Empty: the instance folder of the service's environment.
  std::function<std::string()> instance_dir;
  // The full safety check the automatic re-check runs. Empty: the
  // service's own check and its monitor.
  std::function<base::Error(const base::Context&)> run_safety_check;
  // Whether an exit probe's error is transient. Empty: the network's.
  std::function<bool(const base::Error&)> exit_probe_transient;
  // The outside services of the service's own safety probes (the host's
  // exit address and the location of an exit address), with the TLS
  // roots they need. Unset: the compiled-in table.
  std::optional<egress::Settings> safety_services;
  // The safety check's own runner of the guest probe command (the safety
  // probe control slot). Empty: the guest control session.
  safety::ProbeControl safety_probe_control;
};

}  // namespace tolv::network::netsettings
