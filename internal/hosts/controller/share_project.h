// The share-project command's side: asks the running service of this
// computer to share a folder into the remote environment of one connection.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"
#include "internal/hosts/remote/client_shares.h"

namespace tolv::hosts::controller {

// How long the share request may take: the remote side has up to 25 s to
// take the stream and confirm the mount.
inline constexpr auto kShareRequestTimeout = std::chrono::seconds(35);

// Reaches the service of the configuration file's folder, opens a session,
// binds the connection and posts the share request with the controller
// token. Gives the share, or the user's error text.
base::Result<remote::ClientProjectShare> ShareNativeCloudProject(const std::string& config_path,
                                                                 const std::string& connection_id,
                                                                 const std::string& folder,
                                                                 bool readonly);

}  // namespace tolv::hosts::controller
