// Facts about the host this program runs on.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

// The platform name that records and peers carry ("linux" here). The view
// stays valid for the life of the program.
std::string_view HostPlatform();
// Overrides HostPlatform() for tests that pin a record's bytes; an empty
// value restores the real one. Safe to call while other threads read it.
void SetHostPlatformForTesting(std::string_view platform);

// The user's home directory: $HOME when set and not empty, else the password
// database entry of the effective user; empty when neither is known.
std::string HomeDir();

// The system's temporary directory: $TMPDIR when set and not empty, else
// "/tmp".
std::string TempDir();

// The per-user data directory: $XDG_DATA_HOME when it is an absolute path,
// else HomeDir() + "/.local/share"; empty when no home directory is known.
std::string UserDataDir();

// The per-user cache directory: $XDG_CACHE_HOME when it is an absolute path,
// else HomeDir() + "/.cache"; an error when no home directory is known.
base::Result<std::string> UserCacheDir();

}  // namespace tolv::platform
