// The diagnostics command's way to the running service of its
// configuration directory (see local_service.cpp).
#pragma once

#include <string>

#include "internal/foundation/base/error.h"
#include "internal/service/diagnostics/bundle.h"

namespace tolv::service::diagnostics {

// The service of the configuration file reached through its control record:
// the connection for diagnostics::ExportDiagnosticsOptions::connect.
base::Result<diagnostics::DiagnosticsService> ConnectLocalDiagnosticsService(
    const std::string& config_path, bool link);

}  // namespace tolv::service::diagnostics
