// The watch of the proxy core's interface binding, run by the network
// monitor every round: an observation outside the operation lock (the
// host's default physical interface, the interface the running core
// configuration names, whether every per-node route interface still holds)
// and its application under the lock, which keeps the guest's network
// closed while the binding is wrong and starts the "proxy-network" job
// that binds the core anew.
//
// The loss marks live under the core's state lock (Core::Mu): the network
// state's proxy-network-lost flag, retry time and monitor error, and the
// watch's own interface-lost flag and its text. The lock is held only to
// read and write them, never across a core, gate or job call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/network/gate_state.h"

namespace tolv::network {

// What one observation found; a zero observation (empty fingerprint) means
// nothing to do.
struct InterfaceObservation {
  std::string current;      // the host's default physical interface
  std::string fingerprint;  // the configuration's at observation time
  std::string job_id;       // the last job's id at observation time
  std::string bound;        // the interface the running core configuration names
  bool matches = false;     // bound == current and every route interface holds
  base::Error bound_err;
  base::Error current_err;
  bool restart = false;         // environment down, core running on a vanished interface
  bool interface_back = false;  // environment down, the lost interface is back
  bool Zero() const { return fingerprint.empty(); }
};

// The proxy core's operations the watch uses; RealProxyWatchOps gives the
// managed core's (internal/proxy), tests replace single members.
struct ProxyWatchOps {
  // The interface named in proxy/config.yaml of the directory.
  std::function<base::Result<std::string>(const std::string& config_dir)> bound_interface;
  std::function<base::Result<std::string>(const base::Context&)> physical_interface;
  std::function<bool(const std::string& config_dir, const std::string& name)> binding_matches;
  std::function<bool(const std::string& name)> interface_available;
  // The applied check of the store for the configuration's proxy.
  std::function<base::Error(const std::string& config_dir, const std::string& proxy_url,
                            const std::string& proxy_revision)>
      applied;
  // Whether the directory's core runs its store (the caller bounds it).
  std::function<bool(const base::Context&, const std::string& config_dir)> core_running;
  // Retires a core whose configuration names this machine as a proxy
  // server: stops it and removes its configuration file.
  std::function<base::Error(const std::string& config_dir)> retire_local_core;
  // Binds the core anew for the configuration's applied store: it is
  // stopped and started again, bound to the interface that is the default
  // now.
  std::function<base::Error(const base::Context&, const std::string& config_dir,
                            const std::string& proxy_url, const std::string& proxy_revision)>
      rebind;
};

ProxyWatchOps RealProxyWatchOps();

// Whether the error is the proxy store's local-proxy-node error.
bool IsLocalProxyNode(const base::Error& err);

class ProxyWatch {
 public:
  // The state and its core outlive the watch. now: the system clock when
  // empty.
  ProxyWatch(GateState& state, Core& core, ProxyWatchOps ops,
             std::function<Clock::time_point()> now = {});

  // Reads only; takes no operation lock.
  InterfaceObservation Observe(const base::Context& ctx);
  // Called with the operation lock held.
  void Apply(const InterfaceObservation& observation);
  // The body of the "proxy-network" job.
  base::Error Rebind();

  // Under the core's state lock.
  bool InterfaceLostLocked() const { return interface_lost_; }
  const std::string& InterfaceErrorLocked() const { return interface_error_; }

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  void SubmitRebind();

  GateState& state_;
  Core& core_;
  ProxyWatchOps ops_;
  std::function<Clock::time_point()> now_;
  // Under core_.Mu().
  bool interface_lost_ = false;
  std::string interface_error_;
};

}  // namespace tolv::network
