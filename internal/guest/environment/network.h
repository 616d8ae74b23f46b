// What the environment reads of the network around it: the facts of a
// loaded environment configuration, the network state the status shows, and
// the one error of an exit probe that the network side hands back.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::guest::environment {

// What the service reads of a loaded environment configuration.
struct NetworkConfig {
  bool managed_host = false;
  std::string proxy_url;
  std::string proxy_revision;
  // The ClientHello split flag, which the loader reads from workbench.json
  // beside the configuration (it is not stored in the configuration file).
  bool tls_client_hello_split = false;
};

// The network state shown by the status snapshot.
struct NetworkStatus {
  bool open = false;
  bool paused = false;
  std::string error;
  std::string interruption_json;  // a JSON object; "" when not interrupted
  std::string location_json;      // the last located exit, a JSON object; "" when none
};

// The error of an exit probe whose address services the proxy exit blocked
// ("exit probe services blocked by the proxy exit"); the network side
// returns it, or wraps it, and it counts as transient.
const base::Error& ErrExitProbeServicesBlocked();

}  // namespace tolv::guest::environment
