// Maintenance runs: install and update scripts run in the guest as a
// transient systemd unit, with every download passing an allow-listed
// proxy on the host.
//
// For its own duration a run starts the maintenance proxy on 127.0.0.1 (a
// port the system assigns); the guest reaches it through an SSH reverse
// forward on its loopback port 18961, every package tool in the script is
// pointed at it, and the proxy lets through only read requests to the
// software sources of the host tables (and, as tunnels, the extra HTTPS
// hosts of the run), dialling them through the environment's egress.
// Refused destinations are named in the status writer while the run goes
// on, and in the failure when the script fails because of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/http.h"

namespace tolv::guest::maintenance {

// The guest-side proxy port, the proxy's user name, its realm and the unit.
inline constexpr int kGuestProxyPort = 18961;
inline constexpr std::string_view kProxyUser = "install";
inline constexpr std::string_view kRealm = "Basic realm=\"Tolv maintenance\"";
inline constexpr std::string_view kUnit = "maintenance-operation";
// The operation word of every failure.
inline constexpr std::string_view kOperation = "安装或更新环境软件";

// The software sources a run may reach: allowed hosts (plain requests on
// port 80, tunnels on port 443) and tunnel-only hosts (tunnels on 443).
// Entries are lower-case.
struct HostTables {
  std::vector<std::string> allowed;
  std::vector<std::string> tunnel_only;
};
// The tables of this build (build settings).
const HostTables& BuiltinHostTables();

// The egress dial operation: a connection to "host:port".
using DialFunc = std::function<base::Result<std::unique_ptr<web::Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

// A writer of text; empty for none.
using Writer = std::function<void(std::string_view)>;

// Serialises writes to one destination.
class syncWriter {
 public:
  explicit syncWriter(Writer destination) : destination_(std::move(destination)) {}
  void Write(std::string_view data);

 private:
  std::mutex mu_;
  Writer destination_;
};

class maintenanceProxy {
 public:
  struct Options {
    std::string token;
    std::vector<std::string> install_https_hosts;
    base::Context ctx;
    DialFunc dial;
    // Called once for each newly refused destination, after the lock is
    // released.
    std::function<void(const std::string&)> on_reject;
    HostTables tables = BuiltinHostTables();
  };

  explicit maintenanceProxy(Options options);
  ~maintenanceProxy();

  // The proxy's request handler.
  void ServeHTTP(web::ResponseWriter& w, web::Request& r);
  // Whether the host-and-port may be reached, as a tunnel or as a plain
  // request.
  bool allowsDestination(std::string_view hostport, bool tunnel) const;
  // Records a refused destination once; trims it, ignores an empty one.
  void recordBlocked(std::string_view destination);
  // The refused destinations in first-seen order.
  std::vector<std::string> blockedDestinations() const;
  // Tracks a live tunnel's connection; false (and the connection closed)
  // once the proxy is closed.
  bool track(web::Conn* conn);
  void untrack(web::Conn* conn);
  // Closes every tracked connection; nothing is tracked afterwards.
  void close();

 private:
  void Tunnel(web::ResponseWriter& w, web::Request& r);
  void Forward(web::ResponseWriter& w, web::Request& r);

  Options options_;
  std::string expected_auth_;
  std::unique_ptr<web::Transport> transport_;
  mutable std::mutex mu_;  // guards connections_, blocked_ and closed_
  std::set<web::Conn*> connections_;
  std::vector<std::string> blocked_;
  bool closed_ = false;
};

// An install proxy served on 127.0.0.1 for one run: its listener closes,
// and its tunnels with it, when the run's context ends or this value goes.
class ServedProxy {
 public:
  // Serves a maintenanceProxy of these options (their ctx is the run's).
  static base::Result<std::unique_ptr<ServedProxy>> Start(maintenanceProxy::Options options);
  ~ServedProxy();
  ServedProxy(const ServedProxy&) = delete;
  ServedProxy& operator=(const ServedProxy&) = delete;

  // The port the proxy listens on.
  int port() const;
  // The proxy, for what it refused.
  const maintenanceProxy& proxy() const;

 private:
  struct State;
  explicit ServedProxy(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The text the guest's shell reads: the proxy settings with the token, the
// APT configuration, the view of the APT sources without other desktop
// apps' ones, then the script in a subshell.
std::string maintenanceScriptWithAPTScope(std::string_view script, std::string_view token,
                                          bool separate_archive_cache, std::string_view app_id);

// The refusal failure when destinations were refused and the output tail
// shows a refusal ("403" or "forbidden"); no error otherwise.
base::Error maintenanceProxyFailure(std::string_view operation, const base::Error& cause,
                                    const std::vector<std::string>& refused,
                                    std::string_view plugin_name, std::string_view output_tail);

// What a run needs of the guest.
struct GuestAccess {
  // The SSH command with forwarding allowed and these arguments.
  std::function<base::Result<proc::Command>(const std::vector<std::string>& args)> ssh_command;
  // The SSH target of the guest.
  std::function<base::Result<std::string>()> ssh_target;
  // The one-shot guest script runner.
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> run;
  // The environment directory on this host, as the service's runtime has
  // it; empty: the environment directory of the configuration directory.
  // The script runs in its guest path.
  std::function<std::string()> environment_dir;
};

struct RunOptions {
  // The environment configuration and its guest profile (none: the base
  // image's identity), as runInstallMaintenanceScript loads them.
  network::netconfig::Config config;
  std::optional<guestprofile::Profile> profile;
  // The proxy store's check that the configuration's proxy is the applied
  // one. Off a managed host a run needs it to pass; empty: nothing counts
  // as applied.
  network::netconfig::AppliedCheck applied;
  std::vector<std::string> extra_https_hosts;
  std::string app_id;
  std::string plugin_name;
  // The container backend is configured: APT keeps its archives apart.
  bool container = false;
  HostTables tables = BuiltinHostTables();
  // The host's Debian mirror choice for the APT preamble ("" for none).
  std::string mirror_choice;
  Writer output;
  Writer status;
};

// The remote command of a run, for the guest path of its workspace.
std::string RemoteCommand(const RunOptions& options, std::string_view workspace);

// Runs the script (already rewritten for the profile) in the guest;
// succeeds when it exits with status 0. The managed proxy is required for
// the configuration directory (the folder of config_path) and the egress
// dialer made from the configuration before anything reaches the guest;
// their errors are returned unchanged.
base::Error runMaintenanceScript(const base::Context& ctx, const std::string& config_path,
                                 std::string_view script, const RunOptions& options,
                                 const GuestAccess& guest);

// The caller's entry: the configuration and guest profile are loaded from
// config_path (the loader's error returned unchanged), the script is
// rewritten for the profile, then run.
base::Error runInstallMaintenanceScript(const base::Context& ctx, const std::string& config_path,
                                        std::string_view script, RunOptions options,
                                        const GuestAccess& guest);

}  // namespace tolv::guest::maintenance
