#include "internal/accounts/claudeaccounts/registry.h"

#include <algorithm>
#include <set>

#include "internal/foundation/base/text.h"
#include "internal/accounts/claudeaccounts/desktops.h"
#include "internal/accounts/claudeaccounts/names.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/records/private.h"

namespace tolv::accounts::claudeaccounts {

namespace {

bool LowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// RFC 5322 atext.
bool AText(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// dot-atom-text: atext runs separated by single dots.
bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!AText(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

// The length of a quoted-string at the start of s (0 when there is none):
// qtext, quoted pairs and white space between double quotes.
size_t QuotedString(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (i + 1 >= s.size()) return 0;
      const auto q = static_cast<unsigned char>(s[i + 1]);
      if (!(q == ' ' || q == '\t' || (q >= 0x21 && q <= 0x7e))) return 0;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126)) continue;
    return 0;
  }
  return 0;
}

bool DomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (char ch : s.substr(1, s.size() - 2)) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 33 && c <= 90) || (c >= 94 && c <= 126))) return false;
  }
  return true;
}

bool ControlRune(int32_t r) { return (r >= 0 && r <= 0x1f) || (r >= 0x7f && r <= 0x9f); }

}  // namespace

// ---- Scheduling ------------------------------------------------------------------

void ClaudeScheduling::Defaults() {
  if (mode.empty()) mode = "balanced";
  if (switch_policy.empty()) switch_policy = "ask";
}

bool ClaudeScheduling::Valid() const {
  return (mode == "balanced" || mode == "sequential") &&
         (switch_policy == "ask" || switch_policy == "allow" || switch_policy == "wait");
}

// ---- Identifiers -------------------------------------------------------------------

bool ValidClaudeID(std::string_view id) { return LowerHex(id, 24); }
bool ValidClaudeGuestID(std::string_view id) { return id == "default" || ValidClaudeID(id); }
bool ValidClaudeSubject(std::string_view subject) { return LowerHex(subject, 64); }
std::string NewClaudeID() { return platform::RandomToken().substr(0, 24); }

bool ValidAddrSpec(std::string_view text) {
  const size_t quoted = QuotedString(text);
  size_t at;
  if (quoted > 0) {
    if (quoted >= text.size() || text[quoted] != '@') return false;
    at = quoted;
  } else {
    at = text.find('@');
    if (at == std::string_view::npos || !DotAtom(text.substr(0, at))) return false;
  }
  const std::string_view domain = text.substr(at + 1);
  return DotAtom(domain) || DomainLiteral(domain);
}

std::string NormalizeEmail(std::string_view email) {
  std::string e = base::AsciiLower(base::TrimSpace(email));
  return ValidAddrSpec(e) ? e : std::string();
}

std::string EmailLocalPart(std::string_view email) {
  const std::string e = NormalizeEmail(email);
  const size_t at = e.rfind('@');
  return at == std::string::npos ? std::string() : e.substr(0, at);
}

std::string ClaudeIdentityHash(std::string_view email, std::string_view organization) {
  std::string text = base::AsciiLower(base::TrimSpace(email));
  text.push_back('\n');
  text.append(base::TrimSpace(organization));
  return crypto::Sha256Hex(text);
}

std::string ClaudeGuestSnapshot::Email() const {
  return logged_in ? NormalizeEmail(email) : std::string();
}

std::string ClaudeGuestSnapshot::Subject() const {
  const std::string e = Email();
  return e.empty() ? std::string() : ClaudeIdentityHash(e, organization);
}

std::string GuestID(const ClaudeAccount& a) {
  if (a.source == "default") return "default";
  return a.profile_id.empty() ? a.id : a.profile_id;
}

std::string Subject(const ClaudeAccount& a) {
  ClaudeGuestSnapshot s;
  s.logged_in = true;
  s.email = a.email;
  s.organization = a.organization;
  return s.Subject();
}

bool BrowserDraft(const ClaudeAccount& a) { return a.browser_profile && a.email.empty(); }

bool SignedInByDefault(const ClaudeAccount& a, std::string_view subject) {
  return !subject.empty() && Subject(a) == subject;
}

bool HasControl(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    const int32_t r = base::DecodeRune(text, i, &n);
    if (r < 0 || ControlRune(r)) return true;
    i += n;
  }
  return false;
}

size_t CharCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    size_t n = 0;
    (void)base::DecodeRune(text, i, &n);
    i += n;
  }
  return count;
}

bool ValidClaudeLabel(std::string_view label) {
  if (!base::ValidUTF8(label) || HasControl(label)) return false;
  const size_t n = CharCount(label);
  return n >= 1 && n <= 64;
}

bool ValidDesktopLabel(std::string_view label) {
  if (label.empty() || !base::ValidUTF8(label) || HasControl(label)) return false;
  return CharCount(label) <= 100;
}

// ---- The list ------------------------------------------------------------------------

ClaudeAccount* ClaudeAccountList::Find(std::string_view id) {
  for (ClaudeAccount& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const ClaudeAccount* ClaudeAccountList::Find(std::string_view id) const {
  return const_cast<ClaudeAccountList*>(this)->Find(id);
}

ClaudeAccount* ClaudeAccountList::BySubject(std::string_view subject) {
  if (subject.empty()) return nullptr;
  for (ClaudeAccount& a : accounts) {
    if (!a.email.empty() && ClaudeIdentityHash(a.email, a.organization) == subject) return &a;
  }
  return nullptr;
}

const ClaudeAccount* ClaudeAccountList::BySubject(std::string_view subject) const {
  return const_cast<ClaudeAccountList*>(this)->BySubject(subject);
}

base::Error ClaudeAccountList::AssignNumbers() {
  std::set<uint32_t> seen;
  for (const ClaudeAccount& a : accounts) {
    if (a.number == 0) continue;
    if (!seen.insert(a.number).second) return base::Error::New("Claude 账号编号重复，请检查配置文件");
    last_number = std::max(last_number, a.number);
  }
  for (ClaudeAccount& a : accounts) {
    if (a.number != 0) continue;
    if (last_number == UINT32_MAX) return base::Error::New("Claude 账号编号已用尽");
    a.number = ++last_number;
  }
  return {};
}

void ClaudeAccountList::DismissDefault(std::string_view subject) {
  if (!ValidClaudeSubject(subject)) return;
  if (std::find(dismissed_defaults.begin(), dismissed_defaults.end(), subject) !=
      dismissed_defaults.end())
    return;
  dismissed_defaults.emplace_back(subject);
}

void ClaudeAccountList::UndismissDefault(std::string_view subject) {
  if (subject.empty()) return;
  std::erase(dismissed_defaults, std::string(subject));
}

// ---- Loading and saving -----------------------------------------------------------------

std::string RegistryPath(const std::string& profile) { return profile + "/claude-accounts.json"; }

namespace {

const base::Error& ErrRead() { return base::Sentinel<ErrRead>(kReadText.data()); }

// Whether the document's "accounts" (matched as the codec matches keys) is null.
bool AccountsNull(std::string_view text) {
  auto value = json::Parse(text);
  if (!value || !value->is_object()) return false;
  const json::Value* exact = nullptr;
  const json::Value* folded = nullptr;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (it.key() == "accounts") exact = &it.value();
    else if (base::AsciiEqualFold(it.key(), "accounts")) folded = &it.value();
  }
  const json::Value* v = exact ? exact : folded;
  return v != nullptr && v->is_null();
}

base::Error Validate(ClaudeAccountList& list) {
  list.scheduling.Defaults();
  if (!list.scheduling.Valid()) return base::Error::New("Claude 调度设置无效，请检查配置文件");
  std::set<std::string> ids;
  std::set<std::string> profiles;
  const auto bad = [] { return base::Error::New("Claude 账号文件含无效或重复的记录，请从备份恢复"); };
  for (ClaudeAccount& a : list.accounts) {
    if (a.source.empty()) a.source = "managed";
    if (!a.proxy_node_id.empty() && !ValidClaudeID(a.proxy_node_id)) return bad();
    if (!ValidClaudeID(a.id) || ids.contains(a.id)) return bad();
    if (a.source != "managed" && a.source != "default") return bad();
    if (a.source == "default" && (a.email.empty() || !a.profile_id.empty())) return bad();
    if (a.source == "managed" && !a.profile_id.empty() && !ValidClaudeID(a.profile_id))
      return bad();
    if (a.handoff_group.size() > 64) return bad();
    if (a.browser_profile && (!ValidClaudeID(a.desktop_instance_id) || a.source != "managed" ||
                              a.desktop_dedicated_network))
      return base::Error::New("账号浏览器配置无效，请从备份恢复");
    if (a.code_unlinked) {
      a.status = "signed_out";
      a.usage_status.clear();
      a.usage_checked_at = 0;
    }
    ids.insert(a.id);
    if (a.source == "managed") {
      if (!profiles.insert(GuestID(a)).second)
        return base::Error::New("多个账号引用了同一个独立登录目录，请从备份恢复");
    }
  }
  if (!list.pending_login.empty() &&
      (!ValidClaudeID(list.pending_login) || ids.contains(list.pending_login) ||
       profiles.contains(list.pending_login)))
    return base::Error::New("Claude 登录记录损坏，请恢复备份");
  for (const std::string& s : list.dismissed_defaults) {
    if (!ValidClaudeSubject(s)) return base::Error::New("Claude 账号文件含无效的已移除记录，请从备份恢复");
  }
  if (base::Error err = ValidateDesktopBindings(list)) return err;
  return PrepareCLIAccounts(list);
}

}  // namespace

base::Result<ClaudeAccountList> DecodeClaudeAccounts(std::string_view text) {
  ClaudeAccountList list;
  if (AccountsNull(text)) return base::Fail(ErrRead());
  if (base::Error err = json::DecodeLenient(text, list, json::DecodeOptions{kRegistryMaxBytes}))
    return base::Fail(base::WithCause(std::string(kReadText), err));
  if (base::Error err = Validate(list)) return base::Fail(err);
  return list;
}

base::Result<ClaudeAccountList> LoadClaudeAccounts(const std::string& profile) {
  auto bytes = records::ReadPrivateBytes(RegistryPath(profile), kRegistryMaxBytes + 1);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist())) {
      ClaudeAccountList empty;
      empty.scheduling.Defaults();
      return empty;
    }
    return base::Fail(base::WithCause(std::string(kReadText), bytes.error()));
  }
  if (static_cast<int64_t>(bytes->size()) > kRegistryMaxBytes)
    return base::Fail(base::Error::New(std::string(kReadText)));
  return DecodeClaudeAccounts(*bytes);
}

base::Error SaveClaudeAccounts(const std::string& profile, ClaudeAccountList& list,
                               const std::function<void()>& saved) {
  ClaudeAccountList copy = list;
  if (base::Error err = PrepareCLIAccounts(copy)) return err;
  if (base::Error err = records::WritePrivate(RegistryPath(profile), copy))
    return base::WithCause("Claude 账号设置未保存，请检查配置目录权限和磁盘空间", err);
  list = std::move(copy);
  if (saved) saved();
  return {};
}

// ---- The "update" action -------------------------------------------------------------------

base::Error Change(ClaudeAccountList& list, const ClaudeAccountInput& input) {
  if (input.action != "update") return base::Error::New("未知 Claude 账号操作");
  ClaudeAccount* target = list.Find(input.id);
  if (!target) return base::Error::New("未找到 Claude 账号，请刷新面板");
  ClaudeAccount a = *target;
  if (!input.label.empty()) {
    const std::string label(base::TrimSpace(input.label));
    if (!(ValidClaudeLabel(label) || (!label.empty() && label == a.email)))
      return base::Error::New("备注最多 64 个字符，不能含控制字符");
    a.label = label;
  }
  if (input.desktop_dedicated_network) {
    if (input.proxy_node_id || !a.proxy_node_id.empty() || a.browser_profile)
      return base::Error::New("请从账号出口选择代理节点或跟随环境出口");
    a.desktop_dedicated_network = *input.desktop_dedicated_network;
  }
  if (input.enabled) a.enabled = *input.enabled;
  if (input.handoff_group) {
    const std::string group(base::TrimSpace(*input.handoff_group));
    if (group.size() > 64 || HasControl(group))
      return base::Error::New("接续分组最多 64 字节，不能含控制字符");
    a.handoff_group = group;
  }
  if (input.name) {
    // The rename works on the list, so the copy goes in first and comes
    // back out if the name is refused.
    ClaudeAccount before = *target;
    *target = a;
    if (base::Error err = RenameCLIAccount(list, a.id, *input.name)) {
      *list.Find(a.id) = std::move(before);
      return err;
    }
    return {};
  }
  *target = std::move(a);
  return {};
}

// ---- Shared errors --------------------------------------------------------------------------

const base::Error& ErrLocked() { return base::Sentinel<ErrLocked>("Tolv 已锁定，请先解锁"); }
const base::Error& ErrAccountNetworkUnsupported() {
  return base::Sentinel<ErrAccountNetworkUnsupported>("当前环境不支持这个账号出口");
}
const base::Error& ErrAccountNetworkFailed() {
  return base::Sentinel<ErrAccountNetworkFailed>("账号专属网络启动失败，已阻止回落到环境出口");
}

base::Error NewAccountRouteError(std::string message, base::Error cause) {
  return base::Error(std::make_shared<AccountRouteError>(std::move(message), std::move(cause)));
}

bool IsAccountNetworkError(const base::Error& err) {
  return base::Is(err, ErrAccountNetworkUnsupported()) || base::Is(err, ErrAccountNetworkFailed());
}

}  // namespace tolv::accounts::claudeaccounts
