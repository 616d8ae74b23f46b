// server-entry --json: the server manifest of the full service that runs on
// a configuration directory, as the remote client reads it over SSH.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"
#include "internal/hosts/remote/manifest.h"

namespace tolv::hosts::controller {

// "此目录已被另一种 Tolv 服务使用，请核对配置路径": the directory is served by
// a client-only service or a desktop entry, which have no manifest.
const base::Error& ErrOtherServiceKind();

// Connects to the service of profile as a launcher (control.json, then
// POST /api/launch with the controller token) and builds its manifest:
// protocol 1, the instance id of remote-instance.json, this build's
// version and platform, the runtime and capabilities that GET
// /api/remote/manifest answers, the origin of control.json and the launch
// URL's ticket. No service gives ErrControllerUnavailable(). The ticket is
// a secret: the caller writes it once and wipes it (WipeSecrets); no error
// of this function carries it or the controller token.
base::Result<remote::ServerManifest> ServerEntry(const std::string& profile);

}  // namespace tolv::hosts::controller
