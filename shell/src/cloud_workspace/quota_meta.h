// The quota facts of a cloud workspace (region, remaining days, expiry,
// traffic) as the shell hands them to tolv-client, derived from the
// session's region label and the last workspace record fetched.
#pragma once

#include <string>
#include <string_view>

#include "shell/src/cloud_workspace/records.h"
#include "shell/src/sidecar/cloud_meta.h"

namespace tolv::shell {

// The region label shown when neither the record nor the session has one.
inline constexpr std::string_view kDefaultRegionLabel = "独享专属工作区";

// The label as the workbench shows it: every "静态家宽" and then every
// remaining "家宽" becomes "专属工作区".
std::string RewriteRegionLabel(std::string_view label);

// The quota facts. The record (may be null) counts only when it is an object
// whose "workspace" is an object; each member is read on its own, so a
// missing or malformed one changes only its own value. Never fails.
CloudMeta BuildCloudMeta(std::string_view session_region_label, const WorkspaceRecord* record);

}  // namespace tolv::shell
