// Surge profiles: where Surge keeps its ".conf" profiles, and the conversion
// of one profile (its [Proxy] and [Proxy Group] sections, with the local
// files it includes) into node data, with a report of what was not taken and
// why. Remote includes are counted, never fetched.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/proxyimport/discover.h"
#include "internal/network/proxyimport/readers.h"

namespace tolv::network::proxyimport {

// The settings file Surge keeps under the home folder, and the most of it
// that is read.
inline constexpr std::string_view kSurgeSettingsPath =
    "Library/Application Support/com.nssurge.surge-mac/KDDefaults.plist";
inline constexpr size_t kMaxSurgeSettingsBytes = 1 << 20;
// Includes are followed this deep (the profile itself is depth 0).
inline constexpr int kMaxSurgeIncludeDepth = 4;

struct SurgeSettings {
  std::string folder;    // absolute, or empty
  std::string selected;  // a plain name without extension, or empty
};

// The Surge locations under a home folder, in search order.
std::vector<Location> SurgeProfileDirectories(const std::string& home);

// The profile folder and selected profile of a settings property list; both
// empty when the file is missing, too large or not an XML property list.
SurgeSettings ReadSurgeSettings(const std::string& path);

base::Result<NodeDataResult> SurgeData(const std::string& folder, std::string_view rel);

using SurgeSections = std::map<std::string, std::vector<std::string>>;

// One file of a profile at a depth: its "Proxy" and "Proxy Group" lines with
// those of the local files it includes.
base::Result<SurgeSections> SurgeRead(const std::string& folder, std::string_view rel, int depth,
                                      std::set<std::string>& read, int& remote);

std::vector<std::string> SurgeFields(std::string_view text);

struct SurgeLineParts {
  std::string name;
  std::vector<std::string> positional;
  std::map<std::string, std::string> params;
};
// False unless the line has a "=", a name and at least one positional field.
bool SurgeLine(std::string_view line, SurgeLineParts* out);

// Exactly one of: a node, a reason it is not taken, or skip (a built-in
// policy).
struct SurgeConversion {
  json::Value node;
  std::string reason;
  bool skip = false;
};
SurgeConversion SurgeNode(const SurgeLineParts& line);

void SurgeTLS(json::Value& node, const std::map<std::string, std::string>& params,
              std::string_view sni_key);
void SurgeWebSocket(json::Value& node, const std::map<std::string, std::string>& params);

}  // namespace tolv::network::proxyimport
