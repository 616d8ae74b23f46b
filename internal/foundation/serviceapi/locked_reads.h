// The reads a request may still make while the workbench account is locked
// (an agent's status or job progress), which the request guard asks before
// it refuses the request. The area that serves them provides it in the
// registry.
#pragma once

#include "internal/foundation/web/http.h"

namespace tolv::serviceapi {

class LockedReads {
 public:
  virtual ~LockedReads() = default;
  // Answers the request when it is one of these reads; whether it answered.
  virtual bool Serve(web::ResponseWriter& w, web::Request& r) = 0;
};

}  // namespace tolv::serviceapi
