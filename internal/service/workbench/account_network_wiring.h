// The account networks as the service wires them: the link table on the
// guest link, the gate's node sockets and the proxy store, and the real
// forms of the Claude accounts' account-network seams (routing a command,
// checking and setting an account's node, the idle check and the stop).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/accounts/claudeaccounts/core.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

// Makes the service's link table when it has none yet and fills the
// account-network members of the accounts' core with it.
void FillClaudeAccountNetworks(Server& s, accounts::claudeaccounts::Core& c);

// A guest command for a Claude account: inside the account's own network
// when it has a node (only once that network is up; never through the
// environment's exit), else as the work user. Makes the link table when the
// service has none yet.
std::function<base::Result<std::string>(const base::Context& ctx, const std::string& account_id,
                                        const std::string& command)>
AccountCommandRouter(Server& s);

// The time zone an account's commands get from its exit node: the node's
// recorded location, while the automatic time zone is on; "" otherwise.
std::string AccountExitTimeZone(Server& s, std::string_view node);

// Brings an account's own network to its node up, or reuses the live one:
// what desktops, account browsers and the default Claude Desktop of an
// account with an exit node wait for. Makes the link table when the service
// has none yet.
std::function<base::Error(const base::Context& ctx, const std::string& account_id,
                          const std::string& node)>
AccountNetworkStarter(Server& s);

// Sets the node of a login draft under the accounts lock.
std::function<base::Error(const std::string& login_id, const std::string& node)>
LoginDraftNodeSetter(Server& s);

}  // namespace tolv::service::workbench
