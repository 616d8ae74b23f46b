// How a guest command for a Claude account is wrapped: inside the account's
// own network namespace when the account has a node (only after that network
// is up), or inside a namespace without any network where no network may be
// used; and the binding of an account to its exit node, refused while the
// account is busy.
//
// Every user name, home, time zone, command and script spliced into a line
// is quoted for a POSIX shell; account ids are spliced as they are (24 hex,
// checked), and so are nothing else's ids.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/network/accountnet/links.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/accounts/claudeaccounts/core.h"
#include "internal/accounts/claudeaccounts/registry.h"

namespace tolv::network::accountnet {

inline constexpr std::string_view kOpenerDir = "/usr/local/lib/account-routes/";
inline constexpr std::string_view kDesktopAuthBrowser = "/usr/local/lib/desktop-auth-browser.py";

// The resolver mask: a private mount namespace with the resolver sockets
// covered by /dev/null, so names resolve only through the namespace's files.
std::string ResolverMask();
// The command runner: the command from ROUTE_COMMAND, run by /bin/bash -c
// with the sudo variables removed.
std::string CommandRunner();

// The command inside namespace prefix P (as root) after setup fragment S,
// then back to the user: the given work user (and home) on a managed host,
// the sudo caller elsewhere (user and home empty).
std::string WrapAccountNamespaceForUser(std::string_view prefix, std::string_view setup,
                                        const std::string& command, const std::string& user,
                                        const std::string& home);
// The command in a new, empty network namespace with a private mount
// namespace and the resolver mask.
std::string WrapOfflineAccountNamespaceForUser(const std::string& command,
                                               const std::string& user, const std::string& home);

// The fragment that gives the command its own copy of the guest environment
// file with TZ set to zone; its failures are ignored.
std::string TimeZoneFragment(const std::string& zone);

// What the routing needs besides the links; absent forms beside each.
struct RoutingCore {
  // Whether the guest is a managed cloud host, and its work user and home.
  // Absent: not.
  std::function<bool()> managed_host;
  std::function<std::pair<std::string, std::string>()> work_identity;
  // The line as the guest's work user. Absent: unchanged.
  std::function<std::string(const std::string& line)> wrap_as_work_user;
  // The time zone of a node's exit. Absent: none.
  std::function<std::string(std::string_view node)> region_zone;
  // The account a command is for (the accounts' accountForRoute). Absent:
  // "账号记录已变化，请重新选择账号".
  std::function<base::Result<accounts::claudeaccounts::ClaudeAccount>(std::string_view id)> account_for_route;
};

class Routing {
 public:
  Routing(AccountNetworks& nets, RoutingCore core) : nets_(nets), core_(std::move(core)) {}

  // The command inside the account's network, once that network is up.
  base::Result<std::string> RouteSelected(const base::Context& ctx, const std::string& command,
                                          const accounts::claudeaccounts::ClaudeAccount& account);
  // The command for account id A: routed when the account has a node, else
  // as the work user.
  base::Result<std::string> RouteAccountCommand(const base::Context& ctx, std::string_view account,
                                                const std::string& command);
  // The command without any network.
  std::string WrapOfflineAccountCommand(const std::string& command);

 private:
  AccountNetworks& nets_;
  RoutingCore core_;
};

// What a node change checks the account against.
struct NodeChangeChecks {
  bool container = false;
  std::vector<accounts::claudeaccounts::TerminalSummary> terminals;
  std::map<std::string, int> active_runs;
  bool vm_running = false;
  // Whether the account's desktops are stopped (within 5 s).
  std::function<base::Result<bool>(const base::Context& ctx,
                                   const accounts::claudeaccounts::ClaudeAccountList& list,
                                   const accounts::claudeaccounts::ClaudeAccount& account)>
      desktops_stopped;
};

// Sets the account's node in the loaded list (the caller saves), refused
// while the account is busy; a refusal changes nothing.
base::Error SetAccountNode(AccountNetworks& nets, const NodeChangeChecks& checks,
                           accounts::claudeaccounts::ClaudeAccountList& list,
                           const accounts::claudeaccounts::ClaudeAccountInput& input);

// The registry of the Claude accounts as the login draft's node change uses
// it; the caller holds the accounts lock for the whole change.
struct DraftRegistry {
  std::function<base::Result<accounts::claudeaccounts::ClaudeAccountList>()> load;
  std::function<base::Error(accounts::claudeaccounts::ClaudeAccountList& list)> save;
  // Whether a login terminal of the account is open.
  std::function<bool(std::string_view account_id)> login_active;
};

// Sets (an empty node: clears) the node of the login draft `login`; nothing
// is written when the node stays the same.
base::Error SetLoginDraftNode(AccountNetworks& nets, const DraftRegistry& registry,
                              std::string_view login, std::string_view node);

}  // namespace tolv::network::accountnet
