// The browser-file command, run for the desktop window: it saves a guest
// browser download to a place the user chose, opens it or shows it in the
// file manager, through the running service of a connection.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"
#include "internal/browser/browser/saved_download.h"
#include "internal/files/fileopen/desktop_open.h"

namespace tolv::files::fileopen {

struct BrowserFileOptions {
  std::string config_path;
  std::string connection_id;
  std::string action;  // "save", "open" or "reveal"
  std::string download_id;
  std::string destination;  // for "save": an absolute path
  // The desktop calls; the system's when left empty.
  files::fileopen::DesktopShell shell;
};

// The record of the download after the action: for "save" the destination
// and its last element, stored with the current time (reported with the
// zero time); for "open" and "reveal" of a remote connection the stored
// record as it is.
base::Result<browser::browser::SavedDownload> BrowserFileForConnection(const BrowserFileOptions& options);

}  // namespace tolv::files::fileopen
