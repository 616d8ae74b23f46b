#include "internal/accounts/claudeaccounts/names.h"

#include <vector>

#include "internal/foundation/tolvcmd/tolvcmd.h"

namespace tolv::accounts::claudeaccounts {

void AssignSuggestedNames(ClaudeAccountList& list, NameCounts& counts,
                          const std::function<std::string(const ClaudeAccount&)>& propose) {
  std::map<std::string, std::pair<size_t, std::string>> suggestions;
  for (size_t i = 0; i < list.accounts.size(); ++i) {
    std::string proposal = propose(list.accounts[i]);
    if (!tolvcmd::ValidAccountName(proposal)) continue;
    const std::string key = tolvcmd::AccountNameKey(proposal);
    if (++counts[key] == 1 && list.accounts[i].name.empty()) {
      suggestions[key] = {i, std::move(proposal)};
    } else {
      suggestions.erase(key);
    }
  }
  for (auto& [key, s] : suggestions) list.accounts[s.first].name = std::move(s.second);
}

base::Error PrepareCLIAccounts(ClaudeAccountList& list) {
  if (base::Error err = list.AssignNumbers()) return err;
  NameCounts counts;
  for (const ClaudeAccount& a : list.accounts) {
    if (tolvcmd::ValidAccountName(a.name)) ++counts[tolvcmd::AccountNameKey(a.name)];
  }
  if (counts.size() == list.accounts.size()) {
    bool single = true;
    for (const auto& [key, n] : counts) single = single && n == 1;
    if (single) return {};
  }
  std::vector<size_t> cleared;
  for (size_t i = 0; i < list.accounts.size(); ++i) {
    ClaudeAccount& a = list.accounts[i];
    if (a.name.empty() || !tolvcmd::ValidAccountName(a.name) ||
        counts[tolvcmd::AccountNameKey(a.name)] > 1) {
      a.name.clear();
      cleared.push_back(i);
    }
  }
  AssignSuggestedNames(list, counts, [](const ClaudeAccount& a) { return a.label; });
  AssignSuggestedNames(list, counts, [](const ClaudeAccount& a) { return EmailLocalPart(a.email); });
  for (size_t i : cleared) {
    ClaudeAccount& a = list.accounts[i];
    if (!a.name.empty()) continue;
    const std::string first = "account-" + std::to_string(a.number);
    std::string candidate = first;
    for (int n = 2; counts.contains(tolvcmd::AccountNameKey(candidate)) ||
                    !tolvcmd::ValidAccountName(candidate);
         ++n) {
      candidate = first + "-" + std::to_string(n);
    }
    ++counts[tolvcmd::AccountNameKey(candidate)];
    a.name = std::move(candidate);
  }
  return {};
}

base::Result<std::string> ByCLIName(const ClaudeAccountList& list, std::string_view name) {
  if (!tolvcmd::ValidAccountName(name))
    return base::Fail("Claude 账号命令名无效，请运行 tolv account list 查看");
  const std::string key = tolvcmd::AccountNameKey(name);
  const ClaudeAccount* found = nullptr;
  for (const ClaudeAccount& a : list.accounts) {
    if (a.name.empty() || tolvcmd::AccountNameKey(a.name) != key) continue;
    if (found) return base::Fail("Claude 账号命令名重复，请使用账号编号改名");
    found = &a;
  }
  if (!found)
    return base::Fail(
        "找不到这个 Tolv 账号名称。运行 tolv account list 查看名称，或使用 tolv claude "
        "传入提示词和 Claude 子命令。");
  return found->id;
}

base::Error RenameCLIAccount(ClaudeAccountList& list, std::string_view id, std::string_view name) {
  ClaudeAccount* a = list.Find(id);
  if (!a) return base::Error::New("未找到 Claude 账号，请运行 tolv account list 查看");
  if (!tolvcmd::ValidAccountName(name))
    return base::Error::New(
        "账号命令名须以字母或数字开头，最多 64 个字符，可含 -、_ 和 .。不能使用纯数字、内部 ID "
        "或保留命令。");
  const std::string key = tolvcmd::AccountNameKey(name);
  for (const ClaudeAccount& other : list.accounts) {
    if (&other == a || other.name.empty()) continue;
    if (tolvcmd::AccountNameKey(other.name) == key)
      return base::Error::New("该账号命令名已被使用，请选择其他名称");
  }
  a->name = std::string(name);
  return {};
}

}  // namespace tolv::accounts::claudeaccounts
