// The remote-host area's routes in the service's own route table (its client
// routes are the gateway's): GET /api/remote/manifest, a full service's
// manifest (404 without an instance id), and GET, POST
// /api/projects/client-share, in the full mode the accepting end of a
// client's folder share (mounted in the guest, through the projects' client
// share mounts provided in the registry), in the client-only service and a
// desktop entry always 404 (they never serve the remote end of a folder
// share).
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::hosts::remote {

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::hosts::remote
