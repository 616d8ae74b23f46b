// What the safety check asks of the service around it: the guest link, the
// guest browser's controller, the event log and the job's message. Each
// member says its absent form (the service without an environment).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/exit_location.h"
#include "internal/guest/environment/fingerprint.h"

namespace tolv::network::safety {

// An own runner of the guest probe's command (the `safetyProbeControl`
// slot): context and command to standard output.
using ProbeControl =
    std::function<base::Result<std::string>(const base::Context&, const std::string& command)>;

class Host {
 public:
  virtual ~Host() = default;

  // Runs a bash script over the guest control session, logging a non-empty
  // standard error under source; at most 64 KiB of output. Absent: the
  // environment is not running.
  virtual base::Result<std::string> GuestControl(const base::Context& ctx,
                                                 const std::string& script,
                                                 const std::string& source);
  // The service's own runner of the probe command; empty (the absent form)
  // lets GuestControl run it.
  virtual ProbeControl SafetyProbeControl() { return {}; }
  // POST /audit of the guest browser's controller with this JSON body, the
  // controller token read by the service itself: the 200 reply's bytes.
  // Absent: the environment is not running.
  virtual base::Result<std::string> BrowserAudit(const base::Context& ctx,
                                                 const std::string& body);
  // One event of the event log. Absent: nothing is recorded.
  virtual void Log(std::string_view /*level*/, std::string_view /*source*/,
                   std::string_view /*message*/) {}
  // The running job's message. Absent: nothing is shown.
  virtual void SetMessage(std::string_view /*text*/) {}

  // The geolocation of an exit address through the configuration's host
  // egress (the extended service list when asked). Absent: the environment
  // is not running.
  virtual base::Result<guest::environment::Location> ProbeLocationForIP(const base::Context& ctx,
                                                                 const std::string& ip,
                                                                 bool extended,
                                                                 const guest::environment::Config& config);
  // The service's current exit location (read under its lock). Absent: none.
  virtual std::optional<guest::environment::Location> CurrentLocation() { return std::nullopt; }
  // The preference location_ipinfo_fallback (read under its lock). Absent:
  // off.
  virtual bool LocationIPInfoFallback() { return false; }
  // Records a location as the service's current exit location (under its
  // lock). Absent: nothing is recorded.
  virtual void RecordLocation(const guest::environment::Location& /*location*/) {}
  // The proxy core's delay test of a proxy or group towards url, in ms.
  // Absent: the core is not running.
  virtual base::Result<int64_t> ProbeDelay(const base::Context& ctx, const std::string& name,
                                           const std::string& url,
                                           std::chrono::milliseconds timeout);

  // The environment's layout as the boundary checks read it on the host.
  struct ContainerConfinement {
    bool filesystem_confined = false;
    bool network_confined = false;
  };
  struct VMDefinition {
    std::string vuvu_yaml;            // the instance's vuvu.yaml
    std::string workspace;            // the environment folder, validated as the workspace
    std::string workspace_guest_path; // its path inside the guest
  };
  // Whether the configuration directory holds a container environment.
  // Absent: no.
  virtual bool ContainerEnvironment() { return false; }
  // The container inspection (under the 5 s control context). Absent: it
  // cannot be inspected.
  virtual base::Result<ContainerConfinement> InspectContainer(const base::Context& ctx);
  // The VM's definition and workspace. Absent: none can be read.
  virtual base::Result<VMDefinition> ReadVMDefinition();
};

// The absent form's failure of the guest operations.
const base::Error& ErrEnvironmentNotRunning();

}  // namespace tolv::network::safety
