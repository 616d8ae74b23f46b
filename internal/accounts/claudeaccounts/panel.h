// The accounts panel: the reply of the Claude accounts routes.
#pragma once

#include <string>
#include <vector>

#include "internal/accounts/claudeaccounts/notices.h"
#include "internal/accounts/claudeaccounts/registry.h"
#include "internal/foundation/json/codec.h"

namespace tolv::accounts::claudeaccounts {

// One account of the panel: the registry account's keys, then its notices.
struct ClaudePanelAccount : ClaudeAccount {
  std::vector<ClaudeAccountNotice> notices;
};
constexpr auto JsonFields(const ClaudePanelAccount*) {
  return json::Fields(TOLV_CLAUDE_ACCOUNT_FIELDS(ClaudePanelAccount),
                      json::Field("notices", &ClaudePanelAccount::notices, json::OmitEmpty));
}

struct ClaudePanel {
  ClaudeScheduling scheduling;
  bool usage_panel_running = false;
  std::string usage_unavailable_reason;
  std::vector<ClaudePanelAccount> accounts;  // [] when none
  std::string detection_status;  // "offline", "update_required", "unavailable", "ready", "signed_out"
  std::string detection_error;
  std::string login_notice;
};
constexpr auto JsonFields(const ClaudePanel*) {
  using P = ClaudePanel;
  return json::Fields(
      json::Field("scheduling", &P::scheduling),
      json::Field("usage_panel_running", &P::usage_panel_running),
      json::Field("usage_unavailable_reason", &P::usage_unavailable_reason, json::OmitEmpty),
      json::Field("accounts", &P::accounts), json::Field("detection_status", &P::detection_status),
      json::Field("detection_error", &P::detection_error, json::OmitEmpty),
      json::Field("login_notice", &P::login_notice, json::OmitEmpty));
}

}  // namespace tolv::accounts::claudeaccounts
