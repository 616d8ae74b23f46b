// The proxy settings' diagnostics: node delay tests (one node, or a batch
// of up to 300 on four workers), the core's open connections and a few
// status lines.
#pragma once

#include "internal/network/proxy/service.h"
#include "internal/foundation/web/http.h"

namespace tolv::network::proxy {

// The most nodes one batch tests.
inline constexpr size_t kMaxDelayBatch = 300;
// The most connections the view lists.
inline constexpr size_t kMaxConnections = 100;

// POST /api/proxy/delay.
void ProxyDelay(Service& s, web::ResponseWriter& w, web::Request& r);
// GET /api/proxy/connections.
void ProxyConnections(Service& s, web::ResponseWriter& w, web::Request& r);
// GET /api/proxy/logs.
void ProxyLogs(Service& s, web::ResponseWriter& w, web::Request& r);

}  // namespace tolv::network::proxy
