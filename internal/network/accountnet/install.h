// The account networks in the service: the one link table of accounts bound
// to a proxy node (network::accountnet::AccountNetworks) and the routing of
// account commands over it (network::accountnet::Routing), both provided in
// the registry, and the forms in which the Claude accounts, the terminals,
// the conversations and the desktops use them. The area has no routes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/accounts/claudeaccounts/core.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::network::accountnet {

// Makes the link table and the routing, and provides them.
base::Error Install(serviceapi::Service& s);

// The time zone an account's commands get from its exit node: the node's
// recorded location, while the automatic time zone of the preferences
// (provided in the registry) is on; "" otherwise.
std::string AccountExitTimeZone(serviceapi::Service& s, std::string_view node);

// A guest command for a Claude account: inside the account's own network
// when it has a node (only once that network is up; never through the
// environment's exit), else as the work user.
std::function<base::Result<std::string>(const base::Context& ctx, const std::string& account_id,
                                        const std::string& command)>
AccountCommandRouter(const serviceapi::Registry& hood);

// Brings an account's own network to its node up, or reuses the live one:
// what desktops, account browsers and the default Claude Desktop of an
// account with an exit node wait for.
std::function<base::Error(const base::Context& ctx, const std::string& account_id,
                          const std::string& node)>
AccountNetworkStarter(const serviceapi::Registry& hood);

// Sets the node of a login draft under the accounts lock.
std::function<base::Error(const std::string& login_id, const std::string& node)>
LoginDraftNodeSetter(const serviceapi::Registry& hood);

// Fills the account-network members of the Claude accounts' core (routing
// a command, checking and setting an account's node, the idle check and the
// stop). Its terminal members are read as they are at this call.
void FillClaudeAccountNetworks(const serviceapi::Registry& hood, accounts::claudeaccounts::Core& c);

}  // namespace tolv::network::accountnet
