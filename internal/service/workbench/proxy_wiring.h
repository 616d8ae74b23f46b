// The proxy settings wired into the service: the proxy area's view of the
// core (network::proxy::Service over the Server), its change state, and the proxy
// routes of the full-mode service.
#pragma once

#include <functional>
#include <memory>

#include "internal/foundation/base/context.h"
#include "internal/network/proxy/store.h"
#include "internal/service/workbench/server.h"

namespace tolv::network::proxy {
class MirrorChoice;
class ProxyBindingCheck;
class InterfaceWatch;
class ProxyChanges;
class Service;
}  // namespace tolv::network::proxy

namespace tolv::service::workbench {

class RouteTable;

// The proxy settings of one service: its view of the service and the
// change jobs' state.
struct ProxySettings {
  std::shared_ptr<network::proxy::Service> service;
  std::shared_ptr<network::proxy::ProxyChanges> changes;
  // The Debian mirror routes.
  std::shared_ptr<network::proxy::MirrorChoice> mirrors;
  // The cached store of the health check and the check before use.
  network::proxy::StoreReader store_reader;
  // The interface check before a measurement through the core.
  std::shared_ptr<network::proxy::ProxyBindingCheck> binding_check;
  // The watch of the core's interface binding.
  std::shared_ptr<network::proxy::InterfaceWatch> interface_watch;
};

// The proxy settings over s (made once, with the route table).
std::shared_ptr<ProxySettings> MakeProxySettings(Server& s);

// At start: stops and removes a core whose configuration sends a proxy to
// this machine (and marks the proxy network lost).
base::Error RetireLocalProxyCoreAtStart(Server& s);

// The proxy's steps of a network monitor tick, run with the operation lock
// held: before the network recovery the core's health check, after it the
// automatic subscription refresh (a managed host skips itself there).
// Without proxy settings: nothing.
void CheckProxyHealthStep(Server& s, const base::Context& ctx);
void RefreshProxySubscriptionsStep(Server& s, const base::Context& ctx);
// The interface watch of a monitor tick: the observation, taken without the
// operation lock, applied with it held. Without proxy settings: nothing.
std::function<void()> ObserveProxyInterfaceStep(Server& s, const base::Context& ctx);

// The proxy settings' routes (status, changes, local configurations, the
// diagnostics and the Debian mirror choice); outside full mode they answer
// that the feature is missing.
void RegisterProxyRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
