// The service's own safety check and safety-monitor round, over the
// service's network state (network::netsettings::GateState in the registry,
// looked up when they run): the check's view of the service (its guest
// link, the guest browser's controller, the network state, the
// configuration and the probes).
#pragma once

#include <optional>

#include "internal/foundation/serviceapi/service.h"
#include "internal/guest/environment/runtime.h"
#include "internal/network/egress/settings.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/network/netsettings/netsettings.h"
#include "internal/network/safety/host.h"

namespace tolv::network::safety {

struct ServiceSafetyOptions {
  // The outside services of the safety probes (the host's exit address and
  // the location of an exit address), with the TLS roots they need. Unset:
  // the compiled-in table.
  std::optional<egress::Settings> services;
  // The check's own runner of the guest probe command. Empty: the guest
  // control session.
  ProbeControl probe_control;
};

// The check and the monitor round of the service.
struct ServiceSafety {
  netsettings::SafetyCheckRun check;
  ObservationPass monitor;
};

// Builds the service's check and monitor round over the environment
// runtime and the network the service holds (both outlive the service's
// routes), and provides in the registry what they share with the rest of
// the service: the keep-alive during a guest install (InstallKeepAlive) and
// the cancel functions of a running check and round (RunCancels). Called at
// the full start, before the installs.
ServiceSafety StartServiceSafety(serviceapi::Service& s, guest::environment::Runtime& runtime,
                                 netsettings::Network& network, ServiceSafetyOptions options);

}  // namespace tolv::network::safety
