// The shell's private files and folders: everything it keeps for the signed-in
// user (credentials, workspace keys, the client's configuration) goes through
// these operations.
//
// Private here means: folders 0700 and files 0600, owned by the current
// user, with no extended ACL, and never reached through a symbolic link. A
// folder is locked down once per run (the first time it is ensured); a file
// is replaced whole by writing a temporary file beside it and renaming it
// over the target, so readers see the old file or the new one.
//
// Failures are the user-facing texts the shell shows as they are.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::shell {

// Success, or the text to show.
using PrivateFileResult = std::expected<void, std::string>;

// The access a path is given.
enum class PrivateAccess {
  kFolder,     // a folder: 0700
  kFile,       // a file: 0600
  kStrictKey,  // a private key: 0600, and its owner must be the current user
};

// Refuses a path that is itself a symbolic link ("<path> 是符号链接，为避免误写，
// 已停止操作。"). A path that cannot be examined (missing, no access) passes.
PrivateFileResult refuse_symlink_path(const std::string& path);

// Makes sure the folder exists (with its missing parents) and, the first
// time in this run, locks it down as a private folder. An existing entry is
// taken as it is; a failed lock-down is not reported and is tried again on
// the next call.
PrivateFileResult ensure_private_dir(const std::string& path);

// Replaces target whole with bytes: the parent folder is ensured private,
// the bytes go into ".<name>.<32 hex>.tmp" beside the target (created
// exclusively, flushed), which is then renamed over the target and locked
// down as a private file. On failure the earlier target is left as it was
// and the temporary file is removed.
PrivateFileResult write_private_file(const std::string& target, std::string_view bytes);

// Locks down an existing file that is not a symbolic link; does nothing
// otherwise. Best effort: the outcome is not reported.
void protect_private_file(const std::string& path);

// Gives path the private folder or file access; true when that worked.
bool lock_down_private_path(const std::string& path, bool is_folder);

// Gives path the access of kind, never following a final symbolic link.
// With set_owner the current user becomes the owner (which needs privilege
// when someone else owns it); without it a path owned by someone else is
// refused. A failure is "SetNamedSecurityInfoW 错误码 <errno>".
PrivateFileResult apply_private_acl(const std::string& path, PrivateAccess kind, bool set_owner);

// The current user (the effective uid), read once per process.
std::optional<uid_t> current_user_sid();

// The temporary name a write of a file named target_name uses: "." + the
// name (or "file" when it is not valid UTF-8) + "." + 32 lower-case hex
// digits of a fresh random version-4 UUID + ".tmp".
std::string private_temp_name(std::string_view target_name);

}  // namespace tolv::shell
