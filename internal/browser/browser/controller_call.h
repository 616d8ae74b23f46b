// One JSON call of the guest browser controller for another area, through
// the service's browser area (looked up in the service's registry when the
// call runs, so the area need not be installed yet).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/browser/browser/area.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::browser::browser {

using ControllerCall = std::function<base::Error(const base::Context&, const std::string& token,
                                                 std::string_view method, std::string_view path,
                                                 const std::string& body)>;

// The error of a failed call; "browser controller is unreachable" without a
// browser area. hood outlives the call.
inline ControllerCall ControllerCallThrough(const serviceapi::Registry& hood) {
  const serviceapi::Registry* h = &hood;
  return [h](const base::Context& ctx, const std::string& token, std::string_view method,
             std::string_view path, const std::string& body) -> base::Error {
    std::shared_ptr<Area> area = h->Find<Area>();
    if (!area) return base::Error::New("browser controller is unreachable");
    auto reply = area->Client().Request(ctx, token, method, path, body);
    return reply ? base::Error() : reply.error();
  };
}

}  // namespace tolv::browser::browser
