// The Claude account registry: claude-accounts.json in the configuration
// directory, with the Claude logins of the guest, the scheduling settings
// and the bookkeeping of login drafts, desktops and removed default
// identities.
//
// The registry is a plain value. Every operation that changes it loads the
// file afresh, changes the loaded list and saves it whole while it holds the
// accounts lock (manager.h); nothing keeps a copy between operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::accounts::claudeaccounts {

// ---- Records ------------------------------------------------------------------

// One quota window of a reading.
struct ClaudeWindow {
  double used_percentage = 0;  // 0 to 100
  int64_t resets_at = 0;       // Unix seconds; 0 when unknown
  int64_t observed_at = 0;     // Unix seconds when this window was seen; 0 when not known
  friend bool operator==(const ClaudeWindow&, const ClaudeWindow&) = default;
};
constexpr auto JsonFields(const ClaudeWindow*) {
  return json::Fields(json::Field("used_percentage", &ClaudeWindow::used_percentage),
                      json::Field("resets_at", &ClaudeWindow::resets_at),
                      json::Field("observed_at", &ClaudeWindow::observed_at, json::OmitEmpty));
}

// The last accepted quota reading of an account.
struct ClaudeQuota {
  std::optional<ClaudeWindow> five_hour;
  std::optional<ClaudeWindow> seven_day;
  int64_t observed_at = 0;  // Unix seconds of the reading
  friend bool operator==(const ClaudeQuota&, const ClaudeQuota&) = default;
};
constexpr auto JsonFields(const ClaudeQuota*) {
  return json::Fields(json::Field("five_hour", &ClaudeQuota::five_hour, json::OmitEmpty),
                      json::Field("seven_day", &ClaudeQuota::seven_day, json::OmitEmpty),
                      json::Field("observed_at", &ClaudeQuota::observed_at));
}

// One account of the registry.
struct ClaudeAccount {
  bool browser_profile = false;
  std::string desktop_instance_id;
  std::string desktop_status;
  bool code_unlinked = false;
  std::string proxy_node_id;
  bool desktop_dedicated_network = false;
  uint32_t number = 0;
  std::string id;
  std::string name;
  std::string label;
  std::string source;  // "managed" or "default"; empty reads as "managed"
  std::string profile_id;
  bool enabled = false;
  std::string status;  // "", "ready", "changed", "duplicate", "signed_out"
  std::string email;
  std::string organization;
  std::string plan;
  std::string handoff_group;
  std::optional<ClaudeQuota> quota;
  int64_t checked_at = 0;
  std::string usage_status;
  int64_t usage_checked_at = 0;
  bool usage_checking = false;
};

// The account's fields in the registry's key order; the panel's account
// record repeats them.
#define TOLV_CLAUDE_ACCOUNT_FIELDS(T)                                                   \
  json::Field("browser_profile", &T::browser_profile, json::OmitEmpty),                 \
      json::Field("desktop_instance_id", &T::desktop_instance_id, json::OmitEmpty),     \
      json::Field("desktop_status", &T::desktop_status, json::OmitEmpty),               \
      json::Field("code_unlinked", &T::code_unlinked, json::OmitEmpty),                 \
      json::Field("proxy_node_id", &T::proxy_node_id, json::OmitEmpty),                 \
      json::Field("desktop_dedicated_network", &T::desktop_dedicated_network,           \
                  json::OmitEmpty),                                                     \
      json::Field("number", &T::number), json::Field("id", &T::id),                     \
      json::Field("name", &T::name), json::Field("label", &T::label),                   \
      json::Field("source", &T::source),                                                \
      json::Field("profile_id", &T::profile_id, json::OmitEmpty),                       \
      json::Field("enabled", &T::enabled), json::Field("status", &T::status),           \
      json::Field("email", &T::email, json::OmitEmpty),                                 \
      json::Field("organization", &T::organization, json::OmitEmpty),                   \
      json::Field("plan", &T::plan, json::OmitEmpty),                                   \
      json::Field("handoff_group", &T::handoff_group, json::OmitEmpty),                 \
      json::Field("quota", &T::quota, json::OmitEmpty),                                 \
      json::Field("checked_at", &T::checked_at, json::OmitEmpty),                       \
      json::Field("usage_status", &T::usage_status, json::OmitEmpty),                   \
      json::Field("usage_checked_at", &T::usage_checked_at, json::OmitEmpty),           \
      json::Field("usage_checking", &T::usage_checking, json::OmitEmpty)

constexpr auto JsonFields(const ClaudeAccount*) {
  return json::Fields(TOLV_CLAUDE_ACCOUNT_FIELDS(ClaudeAccount));
}

// The scheduling settings.
struct ClaudeScheduling {
  std::string mode;           // "balanced" or "sequential"; empty reads as "balanced"
  std::string switch_policy;  // "ask", "allow" or "wait"; empty reads as "ask"

  // Fills the empty values.
  void Defaults();
  // Only the listed words, exactly.
  bool Valid() const;
};
constexpr auto JsonFields(const ClaudeScheduling*) {
  return json::Fields(json::Field("mode", &ClaudeScheduling::mode),
                      json::Field("switch_policy", &ClaudeScheduling::switch_policy));
}

// The desktop registry's record of a restored default desktop.
struct RestoredDefault {
  std::string account_id;
};
constexpr auto JsonFields(const RestoredDefault*) {
  return json::Fields(json::Field("account_id", &RestoredDefault::account_id, json::OmitEmpty));
}

// The file's only value.
struct ClaudeAccountList {
  std::optional<RestoredDefault> restored_default;
  bool default_desktop_removed = false;
  std::string pending_desktop;
  std::map<std::string, std::string> desktop_redirects;
  std::map<std::string, std::string> desktop_labels;
  std::vector<std::string> dismissed_defaults;
  std::string pending_proxy_node;
  uint32_t last_number = 0;
  std::vector<ClaudeAccount> accounts;  // always written
  std::string pending_login;
  ClaudeScheduling scheduling;  // always written

  // The first account with this id, or null.
  ClaudeAccount* Find(std::string_view id);
  const ClaudeAccount* Find(std::string_view id) const;
  // The first account with an e-mail whose identity hash is subject; null
  // for an empty subject.
  ClaudeAccount* BySubject(std::string_view subject);
  const ClaudeAccount* BySubject(std::string_view subject) const;
  // Gives every account without a number the next one.
  base::Error AssignNumbers();
  // Adds an identity hash to dismissed_defaults, or removes it.
  void DismissDefault(std::string_view subject);
  void UndismissDefault(std::string_view subject);
};
constexpr auto JsonFields(const ClaudeAccountList*) {
  using L = ClaudeAccountList;
  return json::Fields(
      json::Field("restored_default", &L::restored_default, json::OmitEmpty),
      json::Field("default_desktop_removed", &L::default_desktop_removed, json::OmitEmpty),
      json::Field("pending_desktop", &L::pending_desktop, json::OmitEmpty),
      json::Field("desktop_redirects", &L::desktop_redirects, json::OmitEmpty),
      json::Field("desktop_labels", &L::desktop_labels, json::OmitEmpty),
      json::Field("dismissed_defaults", &L::dismissed_defaults, json::OmitEmpty),
      json::Field("pending_proxy_node", &L::pending_proxy_node, json::OmitEmpty),
      json::Field("last_number", &L::last_number, json::OmitEmpty),
      json::Field("accounts", &L::accounts), json::Field("pending_login", &L::pending_login,
                                                         json::OmitEmpty),
      json::Field("scheduling", &L::scheduling));
}

// The guest account program's report on one login profile.
struct ClaudeGuestSnapshot {
  std::string usage_status;
  int64_t usage_checked_at = 0;
  bool logged_in = false;
  std::string email;  // as reported; see Email
  std::string organization;
  std::string plan;
  std::optional<ClaudeQuota> quota;  // null when none

  // The normalised e-mail: empty unless logged in and the trimmed,
  // lower-cased text is one plain mailbox.
  std::string Email() const;
  // The identity hash of Email() and the organization; empty without e-mail.
  std::string Subject() const;
};
constexpr auto JsonFields(const ClaudeGuestSnapshot*) {
  using S = ClaudeGuestSnapshot;
  return json::Fields(json::Field("usage_status", &S::usage_status, json::OmitEmpty),
                      json::Field("usage_checked_at", &S::usage_checked_at, json::OmitEmpty),
                      json::Field("logged_in", &S::logged_in), json::Field("email", &S::email),
                      json::Field("organization", &S::organization),
                      json::Field("plan", &S::plan), json::Field("quota", &S::quota));
}

// One entry of the guest program's quota reply.
struct ClaudeGuestQuota {
  std::optional<ClaudeWindow> five_hour;
  std::optional<ClaudeWindow> seven_day;
  int64_t observed_at = 0;
  std::string identity;

  ClaudeQuota Quota() const { return ClaudeQuota{five_hour, seven_day, observed_at}; }
};
constexpr auto JsonFields(const ClaudeGuestQuota*) {
  using Q = ClaudeGuestQuota;
  return json::Fields(json::Field("five_hour", &Q::five_hour, json::OmitEmpty),
                      json::Field("seven_day", &Q::seven_day, json::OmitEmpty),
                      json::Field("observed_at", &Q::observed_at),
                      json::Field("identity", &Q::identity));
}

// The answer of account selection; all empty means the guest's default login.
struct ClaudeSelection {
  std::string id;
  std::string guest_id;
  std::string subject;
  friend bool operator==(const ClaudeSelection&, const ClaudeSelection&) = default;
};
constexpr auto JsonFields(const ClaudeSelection*) {
  return json::Fields(json::Field("ID", &ClaudeSelection::id),
                      json::Field("GuestID", &ClaudeSelection::guest_id),
                      json::Field("Subject", &ClaudeSelection::subject));
}

// The request body of POST /api/claude-accounts. Optional members tell an
// absent key from a present one (and, for enabled and order, from null).
struct ClaudeAccountInput {
  std::optional<std::string> proxy_node_id;
  std::optional<bool> desktop_dedicated_network;
  std::string action;
  std::string identity;
  std::string id;
  std::optional<std::string> name;
  std::string label;
  std::optional<bool> enabled;
  std::optional<std::string> handoff_group;
  std::optional<ClaudeScheduling> scheduling;
  std::optional<std::vector<std::string>> order;
};
constexpr auto JsonFields(const ClaudeAccountInput*) {
  using I = ClaudeAccountInput;
  return json::Fields(
      json::Field("proxy_node_id", &I::proxy_node_id, json::OmitEmpty),
      json::Field("desktop_dedicated_network", &I::desktop_dedicated_network, json::OmitEmpty),
      json::Field("action", &I::action), json::Field("identity", &I::identity, json::OmitEmpty),
      json::Field("id", &I::id, json::OmitEmpty), json::Field("name", &I::name, json::OmitEmpty),
      json::Field("label", &I::label, json::OmitEmpty),
      json::Field("enabled", &I::enabled, json::OmitEmpty),
      json::Field("handoff_group", &I::handoff_group, json::OmitEmpty),
      json::Field("scheduling", &I::scheduling, json::OmitEmpty),
      json::Field("order", &I::order, json::OmitEmpty));
}

// ---- Identifiers and identities -------------------------------------------------

// 24 lower-case hexadecimal digits.
bool ValidClaudeID(std::string_view id);
// "default" or a valid id.
bool ValidClaudeGuestID(std::string_view id);
// 64 lower-case hexadecimal digits.
bool ValidClaudeSubject(std::string_view subject);
// The first 24 characters of a fresh random token.
std::string NewClaudeID();

// Whether text is one RFC 5322 addr-spec and nothing else: a dot-atom or
// quoted-string local part, "@", a dot-atom or domain-literal domain; no
// display name, angle brackets, comments or surrounding white space.
bool ValidAddrSpec(std::string_view text);
// The e-mail rule of a reading: the text trimmed and lower-cased when it is
// a plain mailbox, else empty.
std::string NormalizeEmail(std::string_view email);
// The text before the at sign of the normalised e-mail; empty without one.
std::string EmailLocalPart(std::string_view email);

// SHA-256 over the trimmed, lower-cased e-mail, a line feed and the trimmed
// organization, as 64 lower-case hexadecimal digits.
std::string ClaudeIdentityHash(std::string_view email, std::string_view organization);

// The login profile of an account: "default" for a default-source account,
// else its profile_id, else its id.
std::string GuestID(const ClaudeAccount& a);
// The identity hash of the account's e-mail and organization; empty without
// an e-mail.
std::string Subject(const ClaudeAccount& a);
// An account browser whose login has not been seen yet.
bool BrowserDraft(const ClaudeAccount& a);
// subject is not empty and is the account's.
bool SignedInByDefault(const ClaudeAccount& a, std::string_view subject);

// 1 to 64 characters, valid UTF-8, no control character.
bool ValidClaudeLabel(std::string_view label);
// Not empty, valid UTF-8, at most 100 characters, no control character.
bool ValidDesktopLabel(std::string_view label);
// Whether the text holds U+0000-U+001F or U+007F-U+009F (or is not UTF-8).
bool HasControl(std::string_view text);
// The number of code points of valid UTF-8 text.
size_t CharCount(std::string_view text);

// ---- Loading and saving -------------------------------------------------------

// "<profile>/claude-accounts.json".
std::string RegistryPath(const std::string& profile);

// The largest file read.
inline constexpr int64_t kRegistryMaxBytes = 8 << 20;

// Reads and validates the registry; a missing file is the empty registry.
// Numbers and command names are completed in memory.
base::Result<ClaudeAccountList> LoadClaudeAccounts(const std::string& profile);
// Decodes and validates a registry text as the loader does.
base::Result<ClaudeAccountList> DecodeClaudeAccounts(std::string_view text);

// Completes numbers and names and writes the file; on success calls saved
// (the desktop catalogue's revision) and leaves the completed list in list.
base::Error SaveClaudeAccounts(const std::string& profile, ClaudeAccountList& list,
                               const std::function<void()>& saved);

// The "update" action on one account.
base::Error Change(ClaudeAccountList& list, const ClaudeAccountInput& input);

// ---- Texts ------------------------------------------------------------------------

// The locked workbench: "Tolv 已锁定，请先解锁". Callers compare with base::Is.
const base::Error& ErrLocked();
// The shared account-network errors.
const base::Error& ErrAccountNetworkUnsupported();  // "当前环境不支持这个账号出口"
const base::Error& ErrAccountNetworkFailed();  // "账号专属网络启动失败，已阻止回落到环境出口"

// The error of an account's own network, which counts as
// ErrAccountNetworkFailed when compared.
class AccountRouteError : public base::ErrorNode {
 public:
  AccountRouteError(std::string message, base::Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  std::vector<base::Error> causes() const override {
    return cause_ ? std::vector<base::Error>{cause_} : std::vector<base::Error>{};
  }
  bool matches(const base::Error& target) const override {
    return target == ErrAccountNetworkFailed();
  }

 private:
  std::string message_;
  base::Error cause_;
};
base::Error NewAccountRouteError(std::string message, base::Error cause = {});
// Whether err is one of the two account-network errors.
bool IsAccountNetworkError(const base::Error& err);

inline constexpr std::string_view kReadText = "Claude 账号文件无法读取，请检查配置目录或恢复备份";

}  // namespace tolv::accounts::claudeaccounts
