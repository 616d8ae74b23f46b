// Account browsers: the request of POST /api/claude-account-browsers. The
// operations are Accounts::ConfigureAccountBrowser, CheckAccountBrowserNode,
// OpenAccountBrowserPage and SendAccountBrowser (accounts.h).
#pragma once

#include <string>

#include "internal/foundation/json/codec.h"

namespace tolv::accounts::claudeaccounts {

struct AccountBrowserInput {
  std::string account_id;     // an existing account; empty for a new browser-only one
  std::string label;          // the name of a new browser-only account
  std::string proxy_node_id;  // its exit node; may be empty
};
constexpr auto JsonFields(const AccountBrowserInput*) {
  using I = AccountBrowserInput;
  return json::Fields(json::Field("account_id", &I::account_id),
                      json::Field("label", &I::label),
                      json::Field("proxy_node_id", &I::proxy_node_id));
}

}  // namespace tolv::accounts::claudeaccounts
