// The pages under /plugin-views/ that the request guard serves: a remote
// session's plugin pages are routed first, then this computer's own plugin
// pages answer. The service core provides it in the registry.
#pragma once

#include <functional>

#include "internal/foundation/web/http.h"

namespace tolv::serviceapi {

class PluginViews {
 public:
  virtual ~PluginViews() = default;
  // route answers a request that is a remote session's page, and says
  // whether it answered; given while the areas install themselves.
  virtual void RouteRemote(std::function<bool(web::ResponseWriter&, web::Request&)> route) = 0;
};

}  // namespace tolv::serviceapi
