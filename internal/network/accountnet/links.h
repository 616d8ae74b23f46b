// The live account links: one SSH session per account bound to a proxy
// node, whose remote command makes the account's namespace and runs the
// relay in it, with a reverse forward from a guest socket to the link's own
// loopback bridge, which passes each request on to the gate's node socket.
// A link that cannot come up fails with an account-route error; traffic of
// the account never falls back to the environment's own exit.
//
// Lock order: the accounts lock of the Claude accounts -> the table lock
// here, never the reverse; the service lock is never held across any of
// this. The table lock is held for a whole link start (up to 25 s); a
// watcher takes it only at its very end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::network::accountnet {

// What the links need from the service; each member's absent form is given
// beside it.
struct Core {
  // The service's lifetime context. Absent: the background context.
  std::function<base::Context()> lifetime;
  // Whether the environment is a container. Absent: not.
  std::function<bool()> container_configured;
  // Whether the guest is a managed cloud host, and its work user and home.
  // Absent: not, and no work user.
  std::function<bool()> managed_host;
  std::function<std::pair<std::string, std::string>()> work_identity;
  // The guest's SSH target. Absent: the environment is not running.
  std::function<base::Result<std::string>()> ssh_target;
  // The SSH client command that keeps its forwards in force. Absent: the
  // environment is not running.
  std::function<base::Result<proc::Command>(const std::vector<std::string>& args)>
      ssh_command_with_forwarding;
  // Runs a script in the guest and gives its output. Absent: fails.
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& script)>
      guest;
  // Opens the gate client (its error unchanged). Absent: no gate record.
  std::function<base::Error()> open_gate;
  // The host path of the node's socket and the gate's error of preparing
  // it. Absent: the gate refuses.
  std::function<std::pair<std::string, base::Error>(const base::Context& ctx,
                                                     std::string_view node)>
      prepare_account_node;
  // Loads the proxy store (its error), and whether the node gives an
  // endpoint (the store's error texts). Absent: the node is invalid.
  std::function<base::Error()> load_store;
  std::function<base::Error(std::string_view node)> node_endpoint;
  // A warning of the event log under the source "account-network". Absent:
  // nothing is logged.
  std::function<void(const std::string& message)> warn;
};

// Times of a link start.
struct Limits {
  std::chrono::nanoseconds ready = std::chrono::seconds(25);
  std::chrono::nanoseconds exit_wait = std::chrono::seconds(1);
};

inline constexpr std::string_view kBrowserSocketDir = "/run/account-routes/";
inline constexpr std::string_view kHostToolsSocket = "/run/host-tools/mcp.sock";
inline constexpr int kHostToolsPort = 18962;
inline constexpr size_t kStderrCap = 2048;

// The SSH arguments of a link: the reverse forward from guest_socket to the
// bridge at bridge_addr, the target, and the remote command.
std::vector<std::string> LinkArgs(const std::string& guest_socket, const std::string& bridge_addr,
                                  const std::string& target, const std::string& remote);

// The remote command of a link for account A; user empty off a managed host.
// On a managed host the relay runs as the work user, who is given the guest
// socket that sshd made for the SSH login.
std::string LinkRemoteCommand(std::string_view account, const std::string& guest_socket,
                              const std::string& user, const std::string& home);

// The guest programs, as embedded.
std::string_view SetupScript();
std::string_view RelayProgram();

// Collects at most max bytes; a write always reports the whole input as
// written and never fails, keeping only what still fits.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(size_t max) : max_(max) {}
  size_t Write(std::string_view data);
  std::string Read() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t max_;
};

// Pieces split at carriage returns and line feeds, trimmed, empty ones
// dropped, each cut to 160 bytes (then "..."), at most the first 4, joined
// with " | ".
std::string SanitizeAccountNetworkStderr(std::string_view text);

class AccountNetworks {
 public:
  explicit AccountNetworks(Core core, Limits limits = {});
  ~AccountNetworks();
  AccountNetworks(const AccountNetworks&) = delete;
  AccountNetworks& operator=(const AccountNetworks&) = delete;

  // Brings the account's link to node up, or reuses the live one. ctx
  // bounds only the wait; the link lives on the lifetime context.
  base::Error EnsureAccountNetwork(const base::Context& ctx, std::string_view account,
                                   std::string_view node);
  // None when no process but the link's relay is in the account's namespace.
  base::Error CheckAccountNetworkIdle(const base::Context& ctx, std::string_view account,
                                      std::string_view unknown_text, std::string_view busy_text);
  // Removes the account's link and ends its SSH session.
  void StopAccountNetworkLink(std::string_view account);
  // Whether the node may be an account's exit.
  base::Error ValidateAccountNode(std::string_view node);

  // The relay's guest pid of the account's live link; 0 for none.
  int LinkPid(std::string_view account);
  // Stops every link and waits for their watchers.
  void Close();
  // The watcher tasks still held: one per SSH session that has not ended
  // yet (a started link, or a start still tearing its session down).
  size_t Watchers();

  struct Link;
  struct Table;

 private:
  Core core_;
  Limits limits_;
  std::shared_ptr<Table> table_;
};

}  // namespace tolv::network::accountnet
