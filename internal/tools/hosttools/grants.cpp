#include "internal/tools/hosttools/grants.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/records/private.h"

namespace tolv::tools::hosttools {

namespace {

struct HostGrant {
  std::vector<std::string> permissions;
  std::string granted;
};
constexpr auto JsonFields(const HostGrant*) {
  return json::Fields(json::Field("permissions", &HostGrant::permissions, json::OmitEmpty),
                      json::Field("granted", &HostGrant::granted));
}

struct HostGrantsFile {
  int64_t version = 1;
  std::map<std::string, HostGrant> grants;
};
constexpr auto JsonFields(const HostGrantsFile*) {
  return json::Fields(json::Field("version", &HostGrantsFile::version), json::Field("grants", &HostGrantsFile::grants));
}

constexpr std::string_view kProject = "project:";

// The grants in the file; none when it cannot be read or is not of the
// right shape (a "granted" that is not a time included).
std::map<std::string, HostGrant> Load(const std::string& path) {
  HostGrantsFile f;
  if (records::ReadPrivateLenient(path, f, 4 << 20)) return {};
  for (const auto& [key, g] : f.grants) {
    if (!base::ParseRFC3339(g.granted)) return {};
  }
  return std::move(f.grants);
}

base::Error Store(const std::string& path, std::map<std::string, HostGrant> grants) {
  HostGrantsFile f;
  f.grants = std::move(grants);
  return records::WritePrivate(path, f);
}

}  // namespace

bool HostGrantStore::Allowed(const std::string& key, const std::vector<std::string>& permissions) {
  std::lock_guard lock(mu_);
  auto grants = Load(path_);
  auto it = grants.find(key);
  if (it == grants.end()) return false;
  const auto& have = it->second.permissions;
  return std::all_of(permissions.begin(), permissions.end(),
                     [&](const std::string& p) { return std::find(have.begin(), have.end(), p) != have.end(); });
}

base::Error HostGrantStore::Grant(const std::string& key, const std::vector<std::string>& permissions) {
  std::lock_guard lock(mu_);
  auto grants = Load(path_);
  grants[key] = {permissions,
                 base::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))};
  return Store(path_, std::move(grants));
}

base::Error HostGrantStore::Remove(const std::function<bool(const std::string&)>& selects) {
  std::lock_guard lock(mu_);
  auto grants = Load(path_);
  const size_t before = grants.size();
  std::erase_if(grants, [&](const auto& kv) { return selects(kv.first); });
  if (grants.size() == before) return {};
  return Store(path_, std::move(grants));
}

std::vector<std::string> HostGrantStore::Projects() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [key, g] : Load(path_)) {
    if (key.starts_with(kProject)) out.push_back(key.substr(kProject.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Error HostGrantStore::Revoke(const std::string& key) {
  return Remove([&](const std::string& k) { return k == key; });
}

base::Error HostGrantStore::RevokePlugin(std::string_view name) {
  const std::string plugin = "plugin:" + std::string(name), remote = "remote-plugin:" + std::string(name);
  return Remove([&](const std::string& k) { return k == plugin || k == remote; });
}

base::Error HostGrantStore::RevokeProjects() {
  return Remove([](const std::string& k) { return k.starts_with(kProject); });
}

}  // namespace tolv::tools::hosttools
