// The account networks: a guest command of a Claude account that is bound
// to its own exit node runs inside that account's private network, never
// on the environment's exit. Whoever provides the networks implements
// AccountNetwork; without them (AbsentAccountNetwork) such a command is
// refused and never runs.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/claudeaccounts/registry.h"

namespace tolv::claudeaccounts {

class AccountNetwork {
 public:
  virtual ~AccountNetwork() = default;
  // The guest command routed into the account's private network (made
  // first when it does not run yet).
  virtual base::Result<std::string> Route(const base::Context& ctx, const ClaudeAccount& account,
                                          const std::string& command) = 0;
};

// No account networks: every command of an account with a node is refused
// with ErrAccountNetworkFailed.
class AbsentAccountNetwork final : public AccountNetwork {
 public:
  base::Result<std::string> Route(const base::Context&, const ClaudeAccount&,
                                  const std::string&) override {
    return base::Fail(ErrAccountNetworkFailed());
  }
};

// routeAccountCommand once the account is looked up: an unknown account
// fails; an account with its own exit node goes through the network (and
// never runs otherwise); any other runs as the guest's work user.
inline base::Result<std::string> RouteAccountCommand(
    const base::Context& ctx, const base::Result<ClaudeAccount>& account, AccountNetwork& network,
    const std::function<std::string(const std::string&)>& wrap_as_work_user,
    const std::string& command) {
  if (!account) return base::Fail(account.error());
  if (!account->proxy_node_id.empty()) return network.Route(ctx, *account, command);
  return wrap_as_work_user(command);
}

}  // namespace tolv::claudeaccounts
