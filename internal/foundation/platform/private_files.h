// Private files and directories.
//
// Every per-user state file is a private record: a regular file owned by the
// current user that nobody else can read or write, kept in a private
// directory and replaced atomically. On Linux "private" means:
//   - owner uid == geteuid() (root-owned files are foreign unless we are root),
//   - no group or other permission bit (files 0600, directories 0700),
//   - no POSIX ACL beyond the three entries that mirror the mode bits,
//   - never a symbolic link: paths are read with lstat and opened with
//     O_NOFOLLOW, and open files are checked again with fstat.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/fd.h"

namespace tolv::platform {

// The failures of the private-record rules. Each is returned as is (compare
// with ==, or base::Is when the caller wrapped it).
const base::Error& ErrNotRealDir();           // "private storage must be a real directory"
const base::Error& ErrNotRegular();           // "private record must be a regular file"
const base::Error& ErrNotOwned();             // "private record is not owned by the current user"
const base::Error& ErrNoAccessRestriction();  // "private record has no usable access restriction"
const base::Error& ErrUnsupportedRule();      // "private record has an unsupported access rule"
const base::Error& ErrAccessibleToOthers();   // "private record is accessible to other users"

// Creates dir and its missing parents (mode 0700) and makes dir itself
// private (0700, no extended ACL). A dir that is a symbolic link (even to a
// directory) or not a directory fails with ErrNotRealDir() and is left alone.
// Parents keep their own permissions.
base::Error EnsurePrivateDir(const std::string& dir);

// Succeeds only for a private record. A missing path gives the lstat error,
// which satisfies base::Is(err, base::ErrNotExist()).
base::Error CheckPrivateFile(const std::string& path);
// The same rules for a directory (which must be a real directory).
base::Error CheckPrivateDir(const std::string& path);
// The private-record rule on an open file: fstat, regular file, owner, mode,
// ACL.
base::Error CheckPrivateFd(int fd);

// Makes an open file (or directory, or O_PATH descriptor) private: owner set
// to the current user when it differs (only possible with privilege), any
// extended ACL removed (and the default ACL of a directory), mode 0600 or 0700.
base::Error ProtectPrivate(int fd, bool directory);
// ProtectPrivate on a path, which is not followed when it is a symbolic link
// (a link fails with ErrNotRegular(), or ErrNotRealDir() for a directory).
base::Error ProtectPrivatePath(const std::string& path, bool directory);
// Makes a Unix-domain socket file private (0600): it must be a socket (not a
// link) owned by the current user.
base::Error ProtectPrivateSocket(const std::string& path);

// Opens a private file with O_CLOEXEC|O_NOFOLLOW|flags (mode 0600 when
// created). An existing file must be a private record (it is checked before
// O_TRUNC takes effect); a file this call creates is made private. Opening
// never blocks on a FIFO or device: those fail as non-regular.
base::Result<UniqueFd> OpenPrivate(const std::string& path, int flags);

// How a private record is written.
struct WriteOptions {
  // Sync the file before it takes its name, and the directory after. A
  // record that only lives as long as the process that writes it (one that
  // is removed when the process ends) has no use for it.
  bool durable = true;
  // Write into an unnamed file (O_TMPFILE) that gets a name only once it is
  // complete, where the file system allows; false always uses a named
  // temporary file.
  bool unnamed = true;
  // The name of the temporary file beside the target, made from the
  // target's last path element; called again for a fresh name when one is
  // taken. Unset, the writer names it ".tolv-write-<pid>-<start>-<random>"
  // (which RemoveStaleTemporaries knows); a caller that sets it cleans up
  // after its own names. WritePrivateFile only.
  std::function<std::string(std::string_view target_name)> temp_name;
  // Make the target's directory private (creating it when missing) before
  // writing. A caller that keeps its directories private itself turns this
  // off; the directory must then exist. WritePrivateFile only.
  bool make_dir_private = true;
};

// Replaces path atomically with a private record holding bytes, in the same
// directory (which is made private first). The bytes go into a new file that
// is protected, written, synced and closed, then renamed over path; then the
// directory is synced. The new file is unnamed while it is written where the
// file system allows (it takes a ".tolv-write-<pid>-<start>-<random>" name
// just before the rename); elsewhere it is a named temporary file of that
// name from the start. <pid> and <start> name the writing process (see
// ProcessStartToken), so RemoveStaleTemporaries can tell a left-over file
// from one being written. On failure the temporary file is removed and an
// earlier file at path is left exactly as it was.
base::Error WritePrivateFile(const std::string& path, std::string_view bytes,
                             const WriteOptions& opts = {});

// Creates a new private record holding bytes and never replaces an existing
// file. The bytes go into an unnamed file that is then linked to path where
// the file system allows; elsewhere into "." + name + ".tmp-<pid>-<start>-
// <random>" beside path, which is then hard-linked to path. An existing path
// fails with an error satisfying base::Is(err, base::ErrExist()) and is left
// untouched. No temporary file remains either way.
base::Error CreatePrivateFile(const std::string& path, std::string_view bytes,
                              const WriteOptions& opts = {});

// Removes the temporary files that writers of private records in dir left
// behind when they died before finishing: those whose writer (pid and start
// token in the name) no longer runs, and those of the older random-only
// naming that are more than a minute old. Files of running writers and all
// other names are left alone. Returns the first error after trying every file.
base::Error RemoveStaleTemporaries(const std::string& dir);

// Gives the owner write access on path and everything below it (and search
// access on directories: 0700 at least), never following symbolic links. An
// empty or missing path is success. Every entry is visited; the first error
// is returned.
base::Error MakeTreeWritable(const std::string& path);

// Removes the tree at path (never following links); when that fails, makes
// the tree writable and removes it once more, returning that result. An
// empty or missing path is success.
base::Error RemoveAllWritable(const std::string& path);

// Removes path and everything below it without following symbolic links.
// A missing path is success; otherwise the first error is returned after
// removing whatever could be removed.
base::Error RemoveAll(const std::string& path);

// Makes the entries of a directory durable (fsync of the directory).
base::Error SyncDir(const std::string& dir);

// The directory part of a path as filepath.Dir gives it ("." when the path
// has none) and the last element.
std::string DirOf(std::string_view path);
std::string BaseOf(std::string_view path);

}  // namespace tolv::platform
