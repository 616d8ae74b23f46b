// Release versions as the update check reads them: canonical semantic
// versions with a leading "v" ("v1.2.3", "v1.3.0-rc.1"; no build part, all
// three numbers present) and their precedence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::service::appupdate {

struct SemVer {
  std::string major, minor, patch;  // decimal, no leading zeros
  std::vector<std::string> pre;     // pre-release identifiers; empty for none
};

// The version of a canonical tag, or nullopt when tag is not one.
std::optional<SemVer> ParseCanonical(std::string_view tag);

// -1, 0 or 1 by semantic-version precedence.
int Compare(const SemVer& a, const SemVer& b);

struct ReleaseEntry {
  std::string tag_name;
  bool draft = false;
  bool prerelease = false;
};

// The newest usable release of a list in the order received: drafts and
// tags that are not canonical are passed over; a later release replaces the
// kept one only when its version is higher.
struct NewestRelease {
  std::string version;  // without the "v"
  bool prerelease = false;
};
std::optional<NewestRelease> PickNewest(const std::vector<ReleaseEntry>& releases);

}  // namespace tolv::service::appupdate
