#include "shell/src/cloud_workspace/quota_meta.h"

#include <cstdint>
#include <limits>

#include "internal/base/text.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The member when obj is an object holding it; null otherwise.
const Json* Member(const Json* obj, const char* name) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(name);
  return it == obj->end() ? nullptr : &*it;
}

// A JSON number as a double (whole numbers converted), else the fallback.
double NumberOr(const Json* value, double fallback) {
  if (value == nullptr || !value->is_number()) return fallback;
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    return static_cast<double>(value->get<int64_t>());
  }
  if (value->is_number_unsigned()) return static_cast<double>(value->get<uint64_t>());
  return value->get<double>();
}

// A whole JSON number that fits a signed 64-bit value, else 0. A number
// written with a fraction or exponent is not whole, even 12.0.
int64_t WholeOrZero(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u)
                                                                           : 0;
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return 0;
}

}  // namespace

std::string RewriteRegionLabel(std::string_view label) {
  std::string out(label);
  ReplaceAll(out, "静态家宽", "专属工作区");
  ReplaceAll(out, "家宽", "专属工作区");
  return out;
}

CloudMeta BuildCloudMeta(std::string_view session_region_label, const WorkspaceRecord* record) {
  const Json* workspace = record ? Member(&record->value, "workspace") : nullptr;
  if (workspace != nullptr && !workspace->is_object()) workspace = nullptr;

  std::string label;
  if (const Json* l = Member(workspace, "region_label"); l && l->is_string()) {
    label = std::string(base::TrimSpace(l->get_ref<const std::string&>()));
  }
  if (label.empty()) label = std::string(base::TrimSpace(session_region_label));
  if (label.empty()) label = std::string(kDefaultRegionLabel);

  CloudMeta meta;
  meta.managed_cloud = true;
  meta.isp_region = RewriteRegionLabel(label);
  meta.validity_days = WholeOrZero(Member(workspace, "remaining_days"));
  if (const Json* e = Member(workspace, "expires_at"); e && e->is_string()) {
    meta.expires_at = e->get<std::string>();
  }
  const Json* traffic = Member(workspace, "traffic");
  if (traffic != nullptr && !traffic->is_object()) traffic = nullptr;
  meta.traffic_used_gib = NumberOr(Member(traffic, "used_gib"), 0);
  meta.traffic_limit_gib = NumberOr(Member(traffic, "total_quota_gib"), 100);
  return meta;
}

}  // namespace tolv::shell
