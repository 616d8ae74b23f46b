// The desktop instance registry: which desktop instances exist, which
// Claude account each is bound to, what it is called and which instance ids
// were merged into others. Its records are fields of the Claude account
// registry. Every operation works on a loaded list and does no input or
// output; the caller holds the accounts lock from load to save.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/accounts/claudeaccounts/registry.h"
#include "internal/foundation/json/codec.h"

namespace tolv::accounts::claudeaccounts {

// The catalogue entry of one desktop instance.
struct DesktopEntry {
  int64_t generation = 0;
  std::string account_id;
  std::string id;
  uint32_t number = 0;
  std::string label;
  bool running = false;
  bool dedicated = false;
  bool browser_profile = false;
  bool account_bound = false;
  std::string proxy_node_id;
  bool browser_only = false;
};
constexpr auto JsonFields(const DesktopEntry*) {
  using D = DesktopEntry;
  return json::Fields(json::Field("generation", &D::generation, json::OmitEmpty),
                      json::Field("account_id", &D::account_id, json::OmitEmpty),
                      json::Field("id", &D::id), json::Field("number", &D::number),
                      json::Field("label", &D::label), json::Field("running", &D::running),
                      json::Field("dedicated", &D::dedicated),
                      json::Field("browser_profile", &D::browser_profile, json::OmitEmpty),
                      json::Field("account_bound", &D::account_bound, json::OmitEmpty),
                      json::Field("proxy_node_id", &D::proxy_node_id, json::OmitEmpty),
                      json::Field("browser_only", &D::browser_only, json::OmitEmpty));
}

// One instance as the guest inspection saw it.
struct DesktopObservation {
  int64_t generation = 0;
  bool running = false;
  std::optional<ClaudeGuestSnapshot> identity;
  bool browser_only = false;
};

// Checks every desktop field; the loader refuses the file with the text.
base::Error ValidateDesktopBindings(const ClaudeAccountList& list);
// Whether the instance id is live.
bool HasDesktop(const ClaudeAccountList& list, std::string_view id);
// The catalogue entry of an id (without running, generation, browser_only).
DesktopEntry DesktopEntryOf(const ClaudeAccountList& list, std::string_view id);
// "Desktop 不存在": the not-found error of RenameDesktop.
const base::Error& ErrDesktopNotFound();
base::Result<DesktopEntry> RenameDesktop(ClaudeAccountList& list, std::string_view id,
                                         std::string_view label);
// Removes an instance from the records; false when nothing was removed.
bool DeleteDesktop(ClaudeAccountList& list, std::string_view id);
// Gives an account an instance, or with an empty id creates the pending one.
base::Result<DesktopEntry> CreateDesktop(ClaudeAccountList& list, std::string_view account_id);
// Adopts instances that older layouts named after account ids.
bool MigrateDesktopInstances(ClaudeAccountList& list,
                             const std::map<std::string, DesktopObservation>& observed);
// The account a desktop login belongs to (a new one when account is null).
// The pointer stays valid until the list's accounts change again.
ClaudeAccount* AccountForDesktopLogin(ClaudeAccountList& list, ClaudeAccount* account,
                                      const ClaudeGuestSnapshot& snapshot);

struct DesktopBinding {
  bool changed = false;
  std::string instance;  // the instance that now carries the binding
  bool restart = false;
};
// Records what one running instance reported about its login.
DesktopBinding BindDesktop(ClaudeAccountList& list, std::string_view id,
                           const ClaudeGuestSnapshot& snapshot);

// The number of live desktops: the default when present, each account's
// own instance (not "default") and the pending one.
int DesktopCount(const ClaudeAccountList& list);

}  // namespace tolv::accounts::claudeaccounts
