// GET /api/proxy: one snapshot of the proxy store, the route, the core and
// whether the guest may reach the internet, with a state word and label.
#pragma once

#include <string>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/network/proxy/service.h"
#include "internal/foundation/web/http.h"

namespace tolv::network::proxy {

void ProxyStatus(Service& s, web::ResponseWriter& w, web::Request& r);

// The (state, label) pair shown on a managed host.
std::pair<std::string, std::string> ManagedHostProxyState(Service& s, const base::Context& ctx,
                                                          const guest::environment::Config& config);

// Whether a gate status lets the guest out now: open, with a report that
// authorises its run and this configuration, and an until in the future.
bool GateAuthorizesNow(const gate::GateStatus& g, const std::string& fingerprint);

}  // namespace tolv::network::proxy
