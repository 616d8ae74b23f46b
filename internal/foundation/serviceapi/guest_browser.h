// The guest browser's controller as the areas reach it: one JSON request
// (the neighbours' guest, or the service's own controller client with the
// token of the attach). The file-input area provides it in the registry.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::serviceapi {

class GuestBrowser {
 public:
  virtual ~GuestBrowser() = default;
  // The reply body of a 200, else the worded failure.
  virtual base::Result<std::string> Request(const base::Context& ctx, std::string_view method,
                                            std::string_view path, const std::string& body) = 0;
};

}  // namespace tolv::serviceapi
