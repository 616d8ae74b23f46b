#include "internal/accounts/claudeaccounts/desktops.h"

#include <set>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/random.h"

namespace tolv::accounts::claudeaccounts {

namespace {

bool InstanceID(std::string_view id) { return id == "default" || ValidClaudeID(id); }

// The index of the first account bound to the instance, or -1.
int OwnerIndex(const ClaudeAccountList& list, std::string_view id) {
  for (size_t i = 0; i < list.accounts.size(); ++i) {
    if (list.accounts[i].desktop_instance_id == id) return static_cast<int>(i);
  }
  return -1;
}

bool RedirectedAway(const ClaudeAccountList& list, std::string_view id) {
  auto it = list.desktop_redirects.find(std::string(id));
  return it != list.desktop_redirects.end() && !it->second.empty();
}

void DropRedirectsOf(ClaudeAccountList& list, std::string_view id) {
  std::erase_if(list.desktop_redirects,
                [&](const auto& kv) { return kv.first == id || kv.second == id; });
}

}  // namespace

const base::Error& ErrDesktopNotFound() {
  return base::Sentinel<ErrDesktopNotFound>("Desktop 不存在");
}

base::Error ValidateDesktopBindings(const ClaudeAccountList& list) {
  std::set<std::string> seen;
  if (!list.pending_desktop.empty()) {
    if (!ValidClaudeID(list.pending_desktop)) return base::Error::New("待登录 Desktop 记录无效");
    seen.insert(list.pending_desktop);
  }
  bool bound_default = false;
  for (const ClaudeAccount& a : list.accounts) {
    if (a.desktop_instance_id.empty()) continue;
    if (!InstanceID(a.desktop_instance_id) || !seen.insert(a.desktop_instance_id).second)
      return base::Error::New("多个账号引用了同一个 Desktop 或实例标识无效");
    bound_default = bound_default || a.desktop_instance_id == "default";
  }
  for (const auto& [from, to] : list.desktop_redirects) {
    if (!InstanceID(from) || !InstanceID(to) || from == to || seen.contains(from))
      return base::Error::New("Desktop 实例归属记录无效");
  }
  for (const auto& [id, label] : list.desktop_labels) {
    if (!InstanceID(id) || base::TrimSpace(label) != label || !ValidDesktopLabel(label))
      return base::Error::New("Desktop 名称记录无效");
  }
  const bool redirect_default = list.desktop_redirects.contains("default");
  if (list.restored_default) {
    const std::string& owner = list.restored_default->account_id;
    if (list.default_desktop_removed || redirect_default || bound_default ||
        (!owner.empty() && !list.Find(owner)))
      return base::Error::New("已恢复的默认 Desktop 记录无效");
  }
  if (list.default_desktop_removed &&
      (bound_default || list.desktop_labels.contains("default") || redirect_default))
    return base::Error::New("已删除的默认 Desktop 记录无效");
  return {};
}

bool HasDesktop(const ClaudeAccountList& list, std::string_view id) {
  if (id == "default") return !list.default_desktop_removed && !RedirectedAway(list, id);
  if (!ValidClaudeID(id)) return false;
  return OwnerIndex(list, id) >= 0 || list.pending_desktop == id;
}

DesktopEntry DesktopEntryOf(const ClaudeAccountList& list, std::string_view id) {
  DesktopEntry e;
  e.id = std::string(id);
  const int owner = OwnerIndex(list, id);
  if (owner >= 0) {
    const ClaudeAccount& a = list.accounts[owner];
    e.account_id = a.id;
    e.number = a.number;
    e.label = a.label;
    e.dedicated = a.desktop_dedicated_network || !a.proxy_node_id.empty();
    e.browser_profile = a.browser_profile;
    e.account_bound = !a.email.empty();
    e.proxy_node_id = a.proxy_node_id;
  } else {
    e.label = id == "default" ? "默认 Desktop" : "待登录 Desktop";
  }
  auto label = list.desktop_labels.find(e.id);
  if (label != list.desktop_labels.end() && !label->second.empty()) e.label = label->second;
  return e;
}

base::Result<DesktopEntry> RenameDesktop(ClaudeAccountList& list, std::string_view id,
                                         std::string_view label) {
  const std::string trimmed(base::TrimSpace(label));
  if (!ValidDesktopLabel(trimmed))
    return base::Fail("Desktop 名称需要 1 至 100 个字符，不能含控制字符");
  if (!InstanceID(id) || RedirectedAway(list, id) || !HasDesktop(list, id))
    return base::Fail(ErrDesktopNotFound());
  list.desktop_labels[std::string(id)] = trimmed;
  return DesktopEntryOf(list, id);
}

int DesktopCount(const ClaudeAccountList& list) {
  int count = HasDesktop(list, "default") ? 1 : 0;
  for (const ClaudeAccount& a : list.accounts) {
    if (!a.desktop_instance_id.empty() && a.desktop_instance_id != "default") ++count;
  }
  if (!list.pending_desktop.empty()) ++count;
  return count;
}

bool DeleteDesktop(ClaudeAccountList& list, std::string_view id) {
  if (!HasDesktop(list, id)) return false;
  if (DesktopCount(list) <= 1) return false;
  const std::string key(id);
  if (id == "default") {
    list.default_desktop_removed = true;
    list.restored_default.reset();
  } else {
    if (list.pending_desktop == id) list.pending_desktop.clear();
    auto it = list.desktop_redirects.find("default");
    if (it != list.desktop_redirects.end() && it->second == id) list.default_desktop_removed = true;
  }
  const int owner = OwnerIndex(list, id);
  if (owner >= 0) {
    ClaudeAccount& a = list.accounts[owner];
    a.desktop_instance_id.clear();
    a.desktop_status.clear();
    if (id != "default") a.browser_profile = false;
  }
  list.desktop_labels.erase(key);
  DropRedirectsOf(list, id);
  return true;
}

base::Result<DesktopEntry> CreateDesktop(ClaudeAccountList& list, std::string_view account_id) {
  if (account_id.empty()) {
    if (list.pending_desktop.empty()) list.pending_desktop = NewClaudeID();
    return DesktopEntryOf(list, list.pending_desktop);
  }
  ClaudeAccount* a = list.Find(account_id);
  if (!a) return base::Fail("未找到所属账号");
  if (a->desktop_instance_id.empty()) {
    std::string candidate = a->id;
    if (OwnerIndex(list, candidate) >= 0 || RedirectedAway(list, candidate) ||
        list.pending_desktop == candidate)
      candidate = NewClaudeID();
    a->desktop_instance_id = std::move(candidate);
  }
  return DesktopEntryOf(list, a->desktop_instance_id);
}

bool MigrateDesktopInstances(ClaudeAccountList& list,
                             const std::map<std::string, DesktopObservation>& observed) {
  bool changed = false;
  for (ClaudeAccount& a : list.accounts) {
    if (!a.desktop_instance_id.empty() || !observed.contains(a.id)) continue;
    if (OwnerIndex(list, a.id) >= 0 || list.pending_desktop == a.id || RedirectedAway(list, a.id))
      continue;
    a.desktop_instance_id = a.id;
    changed = true;
  }
  return changed;
}

ClaudeAccount* AccountForDesktopLogin(ClaudeAccountList& list, ClaudeAccount* account,
                                      const ClaudeGuestSnapshot& snapshot) {
  if (!account) {
    ClaudeAccount a;
    a.id = NewClaudeID();
    a.label = snapshot.Email();
    a.email = a.label;
    a.organization = snapshot.organization;
    a.source = "managed";
    a.status = "signed_out";
    a.code_unlinked = true;
    list.accounts.push_back(std::move(a));
    account = &list.accounts.back();
  }
  const std::string id = account->id;
  list.UndismissDefault(snapshot.Subject());
  return list.Find(id);
}

DesktopBinding BindDesktop(ClaudeAccountList& list, std::string_view id,
                           const ClaudeGuestSnapshot& snapshot) {
  DesktopBinding out;
  out.instance = std::string(id);
  if (id == "default" && list.default_desktop_removed) return out;
  const int owner = OwnerIndex(list, id);
  if (!snapshot.logged_in) {
    if (owner >= 0 && list.accounts[owner].desktop_status != "signed_out") {
      list.accounts[owner].desktop_status = "signed_out";
      out.changed = true;
    }
    return out;
  }
  const std::string subject = snapshot.Subject();
  if (subject.empty() || snapshot.organization.empty()) return out;
  if (id == "default" && list.restored_default) {
    ClaudeAccount* target = AccountForDesktopLogin(list, list.BySubject(subject), snapshot);
    if (list.restored_default->account_id == target->id) return out;
    list.restored_default->account_id = target->id;
    out.changed = true;
    out.restart = true;
    return out;
  }
  if (owner >= 0) {
    ClaudeAccount& o = list.accounts[owner];
    if (Subject(o) == subject) {
      if (o.desktop_status != "ready") {
        o.desktop_status = "ready";
        out.changed = true;
      }
      return out;
    }
    if (o.browser_profile) {
      if (!o.email.empty() || list.BySubject(subject)) {
        if (o.desktop_status != "identity_conflict") {
          o.desktop_status = "identity_conflict";
          out.changed = true;
        }
        return out;
      }
      o.email = snapshot.Email();
      o.organization = std::string(base::TrimSpace(snapshot.organization));
      o.desktop_status = "ready";
      o.code_unlinked = true;
      list.UndismissDefault(subject);
      out.changed = true;
      return out;
    }
  }
  if (owner < 0 && id != "default" && id != list.pending_desktop) return out;
  if (owner >= 0) {
    list.accounts[owner].desktop_instance_id.clear();
    list.accounts[owner].desktop_status.clear();
  }
  if (list.pending_desktop == id) list.pending_desktop.clear();
  ClaudeAccount* match = list.BySubject(subject);
  bool restart = id == "default" && match && ValidClaudeID(GuestID(*match));
  ClaudeAccount* target = AccountForDesktopLogin(list, match, snapshot);
  out.changed = true;
  if (!target->desktop_instance_id.empty() && target->desktop_instance_id != id) {
    const std::string into = target->desktop_instance_id;
    for (auto& [from, to] : list.desktop_redirects) {
      if (to == id) to = into;
    }
    list.desktop_redirects[std::string(id)] = into;
    list.desktop_labels.erase(std::string(id));
    out.instance = into;
    out.restart = true;
    return out;
  }
  target->desktop_instance_id = std::string(id);
  target->desktop_status = "ready";
  out.restart = restart || owner >= 0 || !target->proxy_node_id.empty();
  return out;
}

}  // namespace tolv::accounts::claudeaccounts
