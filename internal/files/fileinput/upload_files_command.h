// The upload-files command: files chosen on this computer are checked,
// opened and streamed one after the other, through the running service of
// the configuration file's folder, to the file upload route of a file
// target of the bound connection.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::files::fileinput {

struct UploadFilesOptions {
  std::string config_path;
  std::string connection_id;  // empty: the service's own
  std::string kind;           // "browser", "desktop" or "terminal"
  std::string target_id;
  std::vector<std::string> paths;
};

// {"ok":true,"count":N,"paths":[...]} as JSON text, or the failure.
base::Result<std::string> UploadHostFilesForConnection(const UploadFilesOptions& options);

}  // namespace tolv::files::fileinput
