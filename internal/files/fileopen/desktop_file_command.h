// The desktop-file command, run for the desktop window: it claims a guest
// desktop's open request through the running service of a connection,
// opens or reveals the file on this computer and completes the request
// (see internal/files/fileopen/desktop_file.h).
#pragma once

#include <string>

#include "internal/foundation/base/error.h"
#include "internal/files/fileopen/desktop_open.h"

namespace tolv::files::fileopen {

struct DesktopFileOptions {
  std::string config_path;
  std::string connection_id;
  std::string request_id;
  // The desktop calls; the system's when left empty.
  files::fileopen::DesktopShell shell;
};

// Claims the request through the running service of the configuration
// file's folder, opens or reveals the file and completes the request. Gives
// {"handled":true} or {"ok":true} as JSON text, or the failure.
base::Result<std::string> DesktopFileForConnection(const DesktopFileOptions& options);

}  // namespace tolv::files::fileopen
