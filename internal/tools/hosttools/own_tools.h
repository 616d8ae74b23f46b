// The service's own host tools: in a full service whose starter brings no
// host tools of its own, the install makes the host-tools instance over the
// service (its state, its guest link and its neighbours) and keeps it in line
// with the environment (its attach and every environment check). What else
// the service does with its host tools (close, ensure, the plugin switches)
// goes through the registry, here too.
#pragma once

#include <memory>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::guest::environment {
class Runtime;
}

namespace tolv::tools::hosttools {

class Service;
struct ControlBridge;

// Starts the workspace-control API with a new instance of the service's own
// host tools (closed with the instance). The area that serves the API
// provides it in the registry.
class WorkspaceControlStart {
 public:
  virtual ~WorkspaceControlStart() = default;
  virtual base::Result<ControlBridge> Start() = 0;
};

// The service's own host tools, made over the service as an install sees it
// and provided in the registry as Service and as HostTools. Ensured each time
// the environment becomes ready and after every environment check while it
// is ready. Refused when the registry holds host tools already.
base::Result<std::shared_ptr<Service>> ProvideOwnTools(serviceapi::Service& s);

// Closes the service's own host tools, else the neighbours' (a service has
// one of them at most); nothing without them.
void CloseServiceTools(serviceapi::Registry& registry);
// ensureHostTools on the service's own host tools, and its failure; nothing
// without them.
base::Error EnsureServiceTools(serviceapi::Registry& registry);

// Switches a host plugin (folder name) of the configuration directory on or
// off in the service's preferences and workbench.json, through the one
// preferences writer the registry holds.
base::Error SetServicePluginOn(serviceapi::Registry& registry, const std::string& config_dir,
                               const std::string& folder, bool on);

// The environment runtime the registry holds, else the absent one.
guest::environment::Runtime& RuntimeIn(serviceapi::Registry& registry);

}  // namespace tolv::tools::hosttools
