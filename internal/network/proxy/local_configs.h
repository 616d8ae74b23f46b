// GET /api/proxy/local-configs: the proxy-client configurations found on
// this computer, for this computer's desktop window only.
#pragma once

#include <string>

#include "internal/network/proxy/service.h"
#include "internal/foundation/web/http.h"

namespace tolv::network::proxy {

// key: the service's controller token, the secret of the entries' ids.
void ProxyLocalConfigs(Service& s, const std::string& key, web::ResponseWriter& w,
                       web::Request& r);

}  // namespace tolv::network::proxy
