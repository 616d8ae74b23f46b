// Mount location safety: which host folders may be shared into the guest as
// mounts, and which paths the VM's mount configuration can carry at all.
// Every check answers a reason in English (for the caller to put into a user
// message) and whether the path is refused. Paths are in host form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolv::mounts {

// The guest folder under which this computer's folder shares are mounted,
// one folder per share.
inline constexpr std::string_view kClientSharesDir = "/run/client-projects";

// One protected location.
struct Ref {
  std::string what;  // English description used in reasons
  std::string path;  // made real and folded by Refs
};

// The outcome of a check: refused comes with a reason, allowed with none.
struct Verdict {
  std::string reason;
  bool refused = false;
};

// The descriptions of the protected locations.
inline constexpr std::string_view kHomeDir = "your home directory";
inline constexpr std::string_view kProgram = "burrowkit itself";
inline constexpr std::string_view kState = "burrowkit's state";
inline constexpr std::string_view kVuvuState = "Vuvu's state";

// The references for the home directory, the program location, the state
// folder and each Vuvu state folder, in that order. Empty paths are dropped;
// the others are made real (their literal path, less one trailing "/", when
// that fails) and folded.
std::vector<Ref> Refs(std::string_view home, std::string_view program, std::string_view state,
                      const std::vector<std::string>& vuvu_states);

// Refused when the path is, contains or lies inside a protected location
// (a folder inside the home directory is allowed).
Verdict UnsafeLocation(std::string_view path, const std::vector<Ref>& refs);

// Refused when the path is, or lies inside, a repository's own folder: a
// folder holding HEAD, objects and refs, or one named like a repository
// folder (.git, .hg, .sl, .jj).
Verdict GitDirShare(std::string_view path);

// Whether a non-empty component of the slash path equals one of the names,
// ignoring ASCII letter case; no names means the repository folder names.
bool UnderName(std::string_view path, const std::vector<std::string>& names = {});

// Refused when the VM's mount configuration cannot carry the path: white
// space, a quote, a backslash, a control character, or what Unwritable
// refuses.
Verdict Unmountable(std::string_view path);

// Refused when the path cannot be written into the mount configuration as a
// template value: "{{" or invalid UTF-8.
Verdict Unwritable(std::string_view path);

// Whether the path (links followed) is a regular file, or a directory; false
// when it cannot be examined.
bool IsFile(std::string_view path);
bool IsDir(std::string_view path);

}  // namespace tolv::mounts
