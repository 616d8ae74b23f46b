// The service as the controller of its configuration directory: the token a
// launcher or a desktop entry proves, the environment processes it owns and
// its hand-over to the controller that follows it. The service core provides
// it in the registry.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/web/http.h"

namespace tolv::serviceapi {

class Controller {
 public:
  virtual ~Controller() = default;
  // The controller token; fixed before the service serves.
  virtual std::string Token() = 0;
  // The environment processes of the service ("<instance>/<pid>"), or the
  // failure to find them.
  virtual base::Result<std::vector<std::string>> VMOwners() = 0;
  // The two hand-over decisions, called with the lifetime's operation lock
  // held; they release it on every path. The first leaves no environment
  // process behind, the second keeps the environment running for the
  // controller that follows.
  virtual void HandOverLocked(web::ResponseWriter& w) = 0;
  virtual void HandOverPreservingVMLocked(web::ResponseWriter& w) = 0;
};

}  // namespace tolv::serviceapi
