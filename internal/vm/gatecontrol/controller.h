// The network gate controller of one VM instance: it serves the gate
// protocol on a Unix-domain socket (the gate file tolv-gate.json names the
// socket, the bearer token and the run), and enforces the gate in the
// user-mode network's process hooks.
//
// Closed (and while a check runs) the guest reaches only the gateway's own
// services (DHCP, the gateway DNS server for the network's internal names,
// the SSH forward into the guest), the host services of host_ports, and the
// gate's check channel at 198.18.0.254 port 80, which the controller answers
// itself. Everything else is dropped and counted by kind in the status's
// counters. Open (only on a safety report that authorises this run, this
// configuration and this moment) the guest's TCP may in addition reach the
// managed proxy's listener (the configuration's proxy endpoint, at the
// gateway address when it is on the host's loopback), and nothing else; the
// permission ends at its until unless it is renewed, and every connection it
// carried is cut when the gate closes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::vm::gatecontrol {

struct Options {
  std::string instance_dir;   // tolv-gate.json (0600) is written here for each run
  std::string socket_path;    // the Unix-domain socket it serves the gate protocol on
  std::string config_path;    // the client's configuration file (TOLV_CONFIG)
  std::vector<uint16_t> host_ports;  // host services on 127.0.0.1 the guest may reach even while closed
};

class Controller {
 public:
  // Starts serving and installs the policy into the user-mode network's process hooks
  // (vm::network::ProcessHooks()): call before the user-mode network starts.
  static base::Result<std::unique_ptr<Controller>> Start(const base::Context& ctx, Options opts);
  virtual ~Controller();
  virtual void Close() = 0;   // stops serving, removes tolv-gate.json and the socket, leaves the gate closed
};

}  // namespace tolv::vm::gatecontrol
