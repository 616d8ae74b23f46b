// The token usage statistics in the service: GET and POST /api/token-usage
// over token-usage.json, and the pass of the token-usage monitor. The
// statistics are provided in the registry (accounts::tokenusage::Service).
#pragma once

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::accounts::tokenusage {

// Makes the statistics, provides them and registers their routes.
base::Error Install(serviceapi::Service& s);

// The background refresh's pass over the statistics in the registry; empty
// while none are provided.
workbenchaccount::TokenUsagePass TokenUsageWatchPass(const serviceapi::Registry& hood);

}  // namespace tolv::accounts::tokenusage
