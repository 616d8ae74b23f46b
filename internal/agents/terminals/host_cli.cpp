#include "internal/agents/terminals/host_cli.h"

#include <algorithm>

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/labels.h"

namespace tolv::agents::terminals {

std::string HostCLIProof(const std::string& token) {
  return crypto::Sha256Hex(std::string(crypto::labels::kHostCLIProof) + token);
}

uint64_t HostCLIUses::Add(HostCLIUse use) {
  std::lock_guard lock(mu_);
  const uint64_t key = next_++;
  uses_.emplace(key, std::move(use));
  return key;
}

void HostCLIUses::Remove(uint64_t key) {
  std::lock_guard lock(mu_);
  uses_.erase(key);
}

size_t HostCLIUses::size() const {
  std::lock_guard lock(mu_);
  return uses_.size();
}

void HostCLIUses::CancelAll() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, use] : uses_)
      if (use.cancel) cancels.push_back(use.cancel);
  }
  for (const auto& cancel : cancels) cancel();
}

std::map<std::string, int> HostCLIUses::AccountRuns() const {
  std::lock_guard lock(mu_);
  std::map<std::string, int> out;
  for (const auto& [key, use] : uses_)
    if (!use.account_id.empty()) ++out[use.account_id];
  return out;
}

base::Error HostCLIUses::CheckProject(std::string_view folder) const {
  std::lock_guard lock(mu_);
  auto listed = [folder](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), folder) != list.end();
  };
  for (const auto& [key, use] : uses_) {
    if (use.workspace.empty() && use.profile.empty()) continue;
    if (!listed(use.folders) && !listed(use.extra))
      return base::Error::New("多个终端使用不同项目，无法确认此工具的目标目录。请在对应项目中执行。");
  }
  return {};
}

bool HostCLIUses::UsesAny(const std::vector<std::string>& folders) const {
  std::lock_guard lock(mu_);
  for (const auto& [_, use] : uses_) {
    for (const std::string& f : folders) {
      if (std::find(use.folders.begin(), use.folders.end(), f) != use.folders.end() ||
          std::find(use.extra.begin(), use.extra.end(), f) != use.extra.end()) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace tolv::agents::terminals
