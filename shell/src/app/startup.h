// Start-up of the shell core: the data root under the user's home, its
// private folders, the shared HTTP client and the application state.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/url/url.h"
#include "shell/src/app/app_state.h"

namespace tolv::shell {

// Why start-up stopped: the whole line for standard error (without the line
// feed) and the exit code.
struct StartupFailure {
  std::string message;
  int exit_code = 1;
};

struct StartupOptions {
  // The folder of the shell's resources and executables (where tolv-client
  // is looked for); empty for the folder of this program.
  std::string resource_dir;
};

// Runs the start-up steps up to the application state: profile folder
// (HomeDir, which must be absolute), data root and its ssh and logs folders
// made private, the HTTP client, and AppState with the calling thread as the
// user-interface thread.
std::expected<AppState, StartupFailure> StartUp(const StartupOptions& options);

// The "<path> 是符号链接，为避免误写，已停止操作。" refusal for a path that is a
// symbolic link; success for anything else, a missing path included.
base::Error RefuseSymlinkPath(const std::string& path);

// Follows a redirect only to the same scheme, host and effective port as the
// URL that answered with it; visited holds the URLs requested so far, the
// first one first. Ten or more visited fail with "too many redirects"; a
// redirect elsewhere hands back the redirect reply itself.
base::Error SameOriginRedirect(const url::URL& next, const std::vector<url::URL>& visited);

}  // namespace tolv::shell
