// What the Claude account area needs of the workbench core. The core fills
// one of these at start-up; an empty member behaves as its comment says.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/accounts/claudeaccounts/registry.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::accounts::claudeaccounts {

// The service's state flags, read under Server::mu in one call.
struct StateFlags {
  bool ready = false;    // the environment is attached and usable
  bool closing = false;  // shutdown has begun
  bool guest_update_required = false;
  bool network_paused = false;
};

// One summary of the terminal table.
struct TerminalSummary {
  std::string kind;  // "shell", "claude" or "claude-login"
  std::string claude_account_id;
  bool closed = false;
};

// A running service activity: its context and its end (called once).
struct Activity {
  base::Context ctx;
  std::function<void()> end;
};

// A held lock: the function releases it.
using Release = std::function<void()>;

struct Core {
  // ---- The service ----
  std::string profile;  // the configuration directory
  // Starts an activity bound to parent and the service's lifetime; refused
  // once the service closes. Empty: allowed, with parent as its context.
  std::function<base::Result<Activity>(const base::Context& parent)> begin_activity;
  // The service's lifetime context. Empty: never ends.
  std::function<base::Context()> lifetime;
  // The workbench account's epoch: a context that ends when the account
  // locks; nullopt while it is locked. Empty: always open, never ending.
  std::function<std::optional<base::Context>()> access;
  // The state flags, read under Server::mu. Empty: not ready.
  std::function<StateFlags()> flags;
  // The operation lock: tried without waiting (nullopt while busy), or
  // waited for until ctx ends (nullopt then). Empty: always free.
  std::function<std::optional<Release>()> try_op;
  std::function<std::optional<Release>(const base::Context& ctx)> wait_op;
  // Called after every successful save of the registry. Empty: nothing.
  std::function<void()> bump_desktop_catalog_revision;

  // ---- The environment ----
  // Whether the VM runs. Empty: false.
  std::function<bool()> vm_running;
  // Whether the environment is a container. Empty: false.
  std::function<bool()> container_configured;
  // A one-shot script in the guest, bounded by ctx: its standard output (at
  // most 64 KiB). Empty: the environment is not running.
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& script)>
      guest;
  // The command wrapped to run as the guest's work user. Empty: unchanged.
  std::function<std::string(const std::string& line)> wrap_as_work_user;
  // The guest's SSH target, and an SSH process with the caller's arguments
  // after the fixed options. Empty: the environment is not running.
  std::function<base::Result<std::string>()> ssh_target;
  std::function<base::Result<proc::Command>(const std::vector<std::string>& args)> ssh_command;

  // ---- Terminals and conversations ----
  // The terminal table's summaries, taken under its lock. Empty: none.
  std::function<std::vector<TerminalSummary>()> terminals;
  // The first open terminal of the account: an error for another open
  // terminal, true for an open login terminal. Empty: none.
  std::function<base::Result<bool>(std::string_view account_id)> existing_claude_login;
  // Running uses per account id (conversation turns and host command-line
  // uses). Empty: none.
  std::function<std::map<std::string, int>()> active_account_runs;

  // ---- Account networks ----
  // The command wrapped to run inside the account's own network. Empty:
  // fails with the account-network error (no fall-back to the environment's
  // exit).
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& command,
                                          const ClaudeAccount& account)>
      route_selected;
  // Checks a node id. Empty: "代理节点无效，请重新选择" for every node.
  std::function<base::Error(std::string_view node)> validate_account_node;
  // Binds an account to a node in the loaded registry. Empty: a container
  // environment refuses, a node is checked by validate_account_node, and an
  // empty node clears the node and the dedicated network.
  std::function<base::Error(ClaudeAccountList& list, const ClaudeAccountInput& input)>
      set_account_node;
  // Whether the account's network is idle. Empty: idle.
  std::function<base::Error(const base::Context& ctx, std::string_view account_id,
                            std::string_view unknown_text, std::string_view busy_text)>
      check_account_network_idle;
  // Stops the account's network link. Empty: nothing.
  std::function<void(std::string_view account_id)> stop_account_network_link;

  // ---- The gate and desktops ----
  // Checks a node as an account exit. Empty: fails (no gate client).
  std::function<base::Error(const base::Context& ctx, std::string_view node)> check_account_node;
  // A desktop action on an account's desktop instance. Empty: fails with
  // the not-built text of the desktops.
  std::function<base::Error(const base::Context& ctx, std::string_view instance,
                            std::string_view action, const ClaudeAccount& account)>
      change_account_desktop;
};

}  // namespace tolv::accounts::claudeaccounts
