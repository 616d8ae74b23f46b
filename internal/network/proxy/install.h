// The proxy settings in the service: the proxy area's view of the service
// (network::proxy::Service over the service's job slot, the environment
// runtime, the network state and the preferences), its change state, and
// the proxy routes. A full service provides its settings in the registry
// (ProxySettings), where the environment's apply and the network monitor's
// proxy steps find them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

class MirrorChoice;
class ProxyBindingCheck;
class InterfaceWatch;
class ProxyChanges;
class Service;

// The proxy settings of one service: its view of the service and the
// change jobs' state.
struct ProxySettings {
  std::shared_ptr<Service> service;
  std::shared_ptr<ProxyChanges> changes;
  // The Debian mirror routes.
  std::shared_ptr<MirrorChoice> mirrors;
  // The cached store of the health check and the check before use.
  StoreReader store_reader;
  // The interface check before a measurement through the core.
  std::shared_ptr<ProxyBindingCheck> binding_check;
  // The watch of the core's interface binding.
  std::shared_ptr<InterfaceWatch> interface_watch;
};

// What the start's retirement of a local core asks of the service; it runs
// before the installs.
struct StartView {
  std::string config_dir;
  // Whether the environment runs, and the gate's revoke (a running
  // environment's gate is closed first).
  std::function<bool()> vm_running;
  std::function<base::Error(std::string_view reason)> revoke_network_now;
  // Marks the proxy network lost once the core is removed.
  std::function<void()> lost;
};
// At start: stops and removes a core whose configuration sends a proxy to
// this machine (and marks the proxy network lost).
base::Error RetireLocalProxyCoreAtStart(StartView view);

// The proxy's steps of a network monitor tick, run with the operation lock
// held: before the network recovery the core's health check, after it the
// automatic subscription refresh (a managed host skips itself there).
// Without proxy settings: nothing.
void CheckProxyHealthStep(const std::shared_ptr<ProxySettings>& settings, const base::Context& ctx);
void RefreshProxySubscriptionsStep(const std::shared_ptr<ProxySettings>& settings,
                                   const base::Context& ctx);
// The interface watch of a monitor tick: the observation, taken without the
// operation lock, applied with it held. Without proxy settings: nothing.
std::function<void()> ObserveProxyInterfaceStep(const std::shared_ptr<ProxySettings>& settings,
                                                const base::Context& ctx);

// The proxy settings' routes (status, changes, local configurations, the
// diagnostics and the Debian mirror choice); outside full mode they answer
// that the feature is missing.
base::Error Install(serviceapi::Service& s);

}  // namespace tolv::network::proxy
