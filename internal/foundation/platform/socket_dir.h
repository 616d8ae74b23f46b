// A private directory for local control sockets: only this user can reach
// it, it lies on a file system with Unix permissions, and its path leaves
// room for the socket's name within sun_path (107 bytes). PrivateSocketDir
// tries a fixed series of candidates, the last of them a per-user folder in
// the runtime directory or /tmp whose parent is checked first.
//
// The Windows forms of the same rules are kept beside it as pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

// "socket directory not created yet": with the create flag false, the
// directory that would be used does not exist. Callers test it by identity.
const base::Error& ErrSocketDirNotCreated();

// The directory for sockets of a channel whose state lives in base_dir;
// reserved is the length of the name the caller appends (with its "/").
// With create false nothing is ever created.
base::Result<std::string> PrivateSocketDir(std::string_view base_dir, size_t reserved, bool create);

// The candidates in their order: <base>/run, ~/.tolv-run/<12 hex> (when the
// home is known), then the system fallback.
std::vector<std::string> SocketDirCandidates(std::string_view base_dir, std::string_view home);
// $XDG_RUNTIME_DIR/tolv-<16 hex> when that folder is the user's own and
// private, else /tmp/tolv-<uid>-<16 hex>; the digits are the first 8 bytes of
// SHA-256 of the uid, one zero byte and the cleaned base.
std::string SystemSocketDir(std::string_view base_dir);

// Why a candidate cannot hold the sockets ("" when it can): not absolute,
// not printable ASCII, too long, or on a file system without Unix
// permissions (its nearest existing folder's).
std::string SocketDirProblem(const std::string& path, size_t reserved);

// The fallback's parent must be owned by root or this user, and carry the
// sticky bit when others may write to it.
base::Error CheckSocketParent(const std::string& path);
// Creates exactly this directory (0700; "already exists" is accepted), then
// checks through the open directory that it is a real directory of this user
// with no group or other bits.
base::Error mkdirPrivate(const std::string& path);
base::Error ownedPrivateDir(const std::string& path);

// ---- The Windows rules ------------------------------------------------------------

// "not a local drive path", "not ASCII", "too long", "inside AppData or Temp", or "".
std::string windowsSocketDirProblem(std::string_view path, size_t reserved,
                                    const std::vector<std::string>& roots);
// Separators unified, trailing dots and spaces of each name but the first
// dropped, letter case ignored.
bool WindowsPathWithin(std::string_view path, const std::vector<std::string>& roots);
std::vector<std::string> WindowsSocketDirCandidates(std::string_view base_dir,
                                                    std::string_view home, std::string_view tag);
std::string WindowsSystemSocketDir(std::string_view drive, std::string_view sid,
                                   std::string_view base_dir);

// A security descriptor as the parent rule reads it.
struct SocketParentACE {
  enum class Type { kAllow, kDeny, kOther };
  Type type = Type::kAllow;
  bool inherit_only = false;
  std::string principal;  // a SID
  uint32_t mask = 0;
};
struct SocketParentDescriptor {
  std::string owner;  // a SID
  bool has_dacl = true;
  std::vector<SocketParentACE> aces;
};
// current_user is this user's SID.
base::Error checkSocketParentDescriptor(const SocketParentDescriptor& d, std::string_view current_user);

}  // namespace tolv::platform
