// The saved remote hosts of one configuration directory, kept in the private
// file remote-hosts.json: {"version":1,"hosts":[profiles in creation order]}
// on one line of compact JSON. The store keeps nothing in memory but its
// lock: every operation reads the file again and every change writes it
// whole, replacing it atomically, so a refused change leaves it untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/hosts/remote/profile.h"

namespace tolv::hosts::remote {

inline constexpr std::string_view kHostsFileName = "remote-hosts.json";
inline constexpr int64_t kMaxHostsFileBytes = 1 << 20;
inline constexpr size_t kMaxSavedHosts = 100;

// The file's record.
struct HostsFile {
  int64_t version = 0;
  std::vector<HostProfile> hosts;
};

constexpr auto JsonFields(const HostsFile*) {
  return json::Fields(json::Field("version", &HostsFile::version),
                      json::Field("hosts", &HostsFile::hosts));
}

class Store {
 public:
  // The store of dir. Every store of one directory in the process shares one
  // lock, found in a process-wide registry under the directory's cleaned
  // absolute path (dir as given when it cannot be made absolute).
  explicit Store(std::string dir);

  const std::string& dir() const { return dir_; }
  // The path of remote-hosts.json.
  std::string path() const;

  // All saved profiles in file order, normalised. A missing file is no hosts.
  base::Result<std::vector<HostProfile>> List() const;
  // The profile whose id is exactly id; "host_not_found" otherwise.
  base::Result<HostProfile> Get(std::string_view id) const;
  // Saves a profile: without an id it is added under a new id (at most 100
  // hosts), with one it replaces the saved profile of that id in place,
  // whole. Gives the profile as saved.
  base::Result<HostProfile> Upsert(HostProfile profile);
  // Removes the profile of that id, keeping the order of the others.
  base::Error Delete(std::string_view id);
  // Fills a store that has no file yet from the stores of the source
  // directories, in order, once: the file is written even when no source
  // holds a host. Equal copies of one id are kept once; a different profile
  // under an id already taken is kept under a new id, without its host key,
  // its name marked as an older entry's. A source that is this store's own
  // directory is skipped.
  base::Error ImportOnce(const std::vector<std::string>& sources);
  // Adds hosts chosen from the user's SSH configuration: unsaved agent
  // profiles, 1 to 100 of them. A profile whose name (any letter case), or
  // whose host (any letter case), port and user, match a saved or already
  // added host is passed over. Gives the profiles added, with their new ids;
  // nothing is written when none is added.
  base::Result<std::vector<HostProfile>> ImportSSHHosts(std::vector<HostProfile> profiles);

 private:
  base::Result<std::vector<HostProfile>> ReadLocked() const;
  base::Error WriteLocked(const std::vector<HostProfile>& hosts) const;

  std::string dir_;
  std::shared_ptr<std::mutex> mu_;  // shared by every store of the directory
};

}  // namespace tolv::hosts::remote
