// The guest side of a reverse-SSHFS mount that every share of a host folder
// goes through (the project folders, the environment folder): the mount
// point prepared in the guest, the owner its files show as, the sshfs
// options, and the probe file whose token read back through the mount says
// the mount is this folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/error.h"

namespace tolv::sharing::folders {

// The guest preparation script of a mount point (q: shell-quoted guest
// path; user: the guest user whose ids it prints, "" for the login's own):
// an earlier mount there is lifted, the folder made and given to the user,
// and the user's uid and gid printed.
std::string PrepareMountScript(std::string_view q, std::string_view user);
// The owner ids from the script's output: the last two fields as decimal
// 32-bit numbers, or nullopt.
std::optional<std::pair<uint32_t, uint32_t>> ParseGuestOwner(std::string_view output);
// The sshfs options of a mount: files shown as owner's (else as the
// guest user's own ids, worked out in the guest), with the attribute cache
// when cache is set.
std::string ShareOptions(const std::optional<std::pair<uint32_t, uint32_t>>& owner, bool cache,
                         std::string_view user);

// A probe file written into the host folder before it is mounted.
struct MountProbe {
  std::string path;   // on this computer
  std::string token;  // its content
};
// Creates the probe in folder with a random name (exclusively, 0600, never
// through a link) and a fresh token. The caller removes it when the mount
// is verified or failed; on an error nothing is left behind.
base::Result<MountProbe> WriteMountProbe(const std::string& folder);
// The guest command that succeeds only when q is a mount point and the
// probe (probe_q: its shell-quoted guest path) reads back the token.
std::string MountVerifyCommand(std::string_view q, std::string_view probe_q, std::string_view token);

}  // namespace tolv::sharing::folders
