// Putting one parsed source into the store: a new source is appended, a
// refreshed one replaces the source with its id in place. A refresh that
// would take away a node the route needs is refused with a
// RouteRemovedError (the store unchanged), or, once the user confirmed,
// taken with the route cleared.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

struct ImportRequest {
  std::string name;
  std::string url;  // subscription URL; empty for content given directly
  std::string_view content;
  std::string id;  // empty: a new source id
  int64_t interval_hours = 0;
  std::string usage;
};

// The id the source was stored under, and the number of relay candidates
// the refresh dropped from route hops.
struct ImportResult {
  std::string id;
  int dropped = 0;
};

base::Result<ImportResult> Import(Store& s, const ImportRequest& r);
base::Result<ImportResult> ImportWithPruned(Store& s, const ImportRequest& r);
base::Result<ImportResult> ImportDroppingRoute(Store& s, const ImportRequest& r);
base::Result<ImportResult> ImportSource(Store& s, const ImportRequest& r, bool drop_route);

}  // namespace tolv::network::proxy
