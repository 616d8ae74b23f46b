/*
 * Merges the session's region label and the optional workspace record into one CloudMeta, falling
 * back separately for each value.
 */
#include "shell/src/cloud_workspace/quota_meta.h"

#include "internal/foundation/base/text.h"
#include "shell/src/cloud_workspace/workspace_record.h"

namespace tolv::shell {
namespace {

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    // The search resumes behind the inserted text, so a replacement holding the search text could
    // not loop forever.
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

std::string RewriteRegionLabel(std::string_view label) {
  std::string out(label);
  // The longer form goes first; the other order would turn "静态家宽" into "静态专属工作区".
  ReplaceAll(out, "静态家宽", "专属工作区");
  ReplaceAll(out, "家宽", "专属工作区");
  return out;
}

CloudMeta BuildCloudMeta(std::string_view session_region_label, const WorkspaceRecord* record) {
  const WorkspaceRecordFields fields =
      record ? ReadWorkspaceRecord(record->value) : WorkspaceRecordFields{};

  std::string label;
  // Trimming precedes the emptiness test, so a record label of spaces yields to the session's.
  if (fields.region_label) label = std::string(base::TrimSpace(*fields.region_label));
  if (label.empty()) label = std::string(base::TrimSpace(session_region_label));
  if (label.empty()) label = std::string(kDefaultRegionLabel);

  CloudMeta meta;
  meta.managed_cloud = true;
  meta.isp_region = RewriteRegionLabel(label);
  meta.validity_days = fields.remaining_days;
  if (fields.expires_at) meta.expires_at = *fields.expires_at;
  meta.traffic_used_gib = fields.traffic_used_gib.value_or(0);
  // Only a missing limit becomes 100; a given 0 stays 0.
  meta.traffic_limit_gib = fields.traffic_quota_gib.value_or(100);
  return meta;
}

}  // namespace tolv::shell
