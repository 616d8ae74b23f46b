// The host command line as the service sees it: its proof (what a command
// line started by this service shows to be its own, X-Tolv-Host-CLI-Proof,
// derived from the controller token) and the table of its running uses,
// which the environment's stop cancels, the account choice counts and the
// host tools' project check reads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::agents::terminals {

// SHA-256 of the fixed label followed by the token, as 64 lower-case
// hexadecimal digits.
std::string HostCLIProof(const std::string& token);

// One running use of host folders by the host command line.
struct HostCLIUse {
  std::string workspace;   // the workspace it belongs to ("" for none)
  std::string profile;     // the profile it belongs to ("" for none)
  std::string account_id;  // the Claude account it runs with ("" for none)
  std::vector<std::string> folders;  // the host folders of its project
  std::vector<std::string> extra;    // the further folders shared for the run
  std::function<void()> cancel;      // ends the use; may be empty
};

// The live uses. Safe for concurrent use; the cancel functions run outside
// the table's lock, so a cancel may remove its own use.
class HostCLIUses {
 public:
  // Adds a use; the key that removes it.
  uint64_t Add(HostCLIUse use);
  // Removes a use; unknown keys are ignored.
  void Remove(uint64_t key);
  size_t size() const;
  // Calls the cancel function of every use (the environment's stop).
  void CancelAll();
  // The number of uses per named account.
  std::map<std::string, int> AccountRuns() const;
  // The project check of the host tools: refused when a use that belongs
  // to a workspace or profile lists the folder neither among its folders
  // nor among its extra folders.
  base::Error CheckProject(std::string_view folder) const;
  // Whether a use lists one of the folders among its folders or its extra
  // folders.
  bool UsesAny(const std::vector<std::string>& folders) const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, HostCLIUse> uses_;
};

}  // namespace tolv::agents::terminals
