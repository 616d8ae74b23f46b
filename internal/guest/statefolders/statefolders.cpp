/*
 * Builds an instance's state folder names by appending the instance to each fixed prefix and then
 * to "file-mounts/"; it touches no disk and does not check the name.
 */
#include "internal/guest/statefolders/statefolders.h"

namespace tolv::guest::statefolders {

std::vector<std::string> Owned(std::string_view instance) {
  static constexpr std::string_view kPrefixes[] = {
      ".burrowkit-version-",     ".burrowkit-built-by-",    ".burrowkit-sshfs-",
      ".burrowkit-term-",        ".burrowkit-file-mounts-", ".burrowkit-mounts-",
      ".burrowkit-sshfs-cache-", ".burrowkit-scratch-",     ".burrowkit-policy-",
  };
  std::vector<std::string> out;
  // One slot more than the prefixes, for the "file-mounts/" entry: 9 + 1 = 10.
  out.reserve(std::size(kPrefixes) + 1);
  for (std::string_view prefix : kPrefixes) {
    std::string name(prefix);
    name += instance;
    out.push_back(std::move(name));
  }
  std::string mounts = "file-mounts/";
  mounts += instance;
  out.push_back(std::move(mounts));
  return out;
}

}  // namespace tolv::guest::statefolders
