// The always-allow grants of host tools: host-grants.json in the
// configuration directory, read again by every operation and written whole,
// each read-modify-write under the store's lock. One store per service.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/approvals/decision.h"
#include "internal/foundation/base/error.h"

namespace tolv::tools::hosttools {

inline constexpr std::string_view kHostGrantsFile = "host-grants.json";

class HostGrantStore : public approvals::GrantStore {
 public:
  // path: the grants file; nothing is touched by making the store.
  explicit HostGrantStore(std::string path) : path_(std::move(path)) {}

  // A stored grant of the key covers every permission asked (an empty list
  // is covered by any grant of the key).
  bool Allowed(const std::string& key, const std::vector<std::string>& permissions) override;
  // Stores or replaces the grant of the key, granted now (UTC seconds).
  base::Error Grant(const std::string& key, const std::vector<std::string>& permissions) override;
  // Deletes every grant the predicate selects; writes only when one went.
  base::Error Remove(const std::function<bool(const std::string& key)>& selects);
  // The folders of all project grants, in byte order.
  std::vector<std::string> Projects();
  base::Error Revoke(const std::string& key);
  // "plugin:<name>" and "remote-plugin:<name>".
  base::Error RevokePlugin(std::string_view name);
  // Every "project:" key.
  base::Error RevokeProjects();

 private:
  std::string path_;
  std::mutex mu_;
};

}  // namespace tolv::tools::hosttools
