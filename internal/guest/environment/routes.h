// The environment routes of a full service: the status snapshot, the
// settings routes, and starting, stopping and restoring the environment.
// Every operation on the environment runs as a job of the service's job
// slot; the routes answer with its record.
//
// The service core hands in what these routes need of it, of the network
// and of the other areas through RoutesEnv, so that this package never
// depends on the core.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/network.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/runtime.h"
#include "internal/foundation/jobs/answer.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/jobs/runner.h"
#include "internal/foundation/web/http.h"

namespace tolv::guest::environment {

class InitializationAccount;  // initialization.h

// The project open from a client share: its guest path ("" when none is
// open) and whether its mount is there, ready and alive.
struct OpenClientShare {
  std::string guest_path;
  bool usable = false;
};

struct RoutesEnv {
  // ---- The service, fixed at start-up ----
  std::string profile;      // the configuration directory
  std::string config_path;  // the configuration file's absolute path
  std::string token;        // the controller token, which the host command line proves
  bool full_mode = false;   // false in a client-only service

  // ---- The service's state ----
  // The service's general lock and the fields under it that the routes read.
  std::mutex* mu = nullptr;
  // The operation lock (tried by the browser home page's save), and whether
  // the service is closing.
  std::mutex* op = nullptr;
  std::function<bool()> closing;
  // Publishes a saved browser home page in the preferences (takes mu).
  std::function<void(const std::string& url)> publish_browser_home;
  // The guest browser's own save of the home page: pushed to the running
  // browser, then saved. Absent: SaveBrowserHome, which only saves.
  std::function<void(web::ResponseWriter& w, web::Request& r, const std::string& url)> save_browser_home;
  // With mu held: whether the environment is up, and whether the deleted
  // storage was found missing.
  std::function<bool()> ready;
  const Preferences* preferences = nullptr;  // the workbench.json record
  std::function<bool()> storage_missing;
  // The service's one job slot and its rules.
  jobs::Manager* jobs = nullptr;
  jobs::Runner* runner = nullptr;
  // The environment runtime, or the absent one.
  std::function<Runtime&()> runtime;
  // The status report's managed_host.
  std::function<bool()> managed_host;
  // (pending, failure text) of the storage recovery.
  std::function<std::pair<bool, std::string>()> storage_recovery;
  // Empty while no storage recovery is pending, else the refusal.
  std::function<base::Error()> require_storage_ready;
  // Records a storage recovery failure and gives it back; clears it after a
  // successful recovery; notes whether a location read found the storage
  // deleted (each takes mu itself).
  std::function<base::Error(const base::Error&)> fail_storage_recovery;
  std::function<void()> clear_storage_recovery;
  std::function<void(const base::Error& location_error)> note_deleted_storage;
  // Whether first-run initialization is required, not started, and the
  // environment not prepared: the storage route may then suggest a first
  // storage folder. Unset: never (nor is a suggestion ever made here).
  std::function<base::Result<bool>()> initialization_pending;
  // ---- Initialization ----
  // The workbench account (null without one) and the account epoch under
  // which a request was admitted (none when it carries none).
  std::function<std::shared_ptr<InitializationAccount>()> initialization_account;
  std::function<std::optional<base::Context>(const web::Request&)> request_epoch;
  // Whether the network gate is open under a report that authorizes the
  // current configuration now; false when absent.
  std::function<bool()> network_verified;
  // Whether the request carries the trusted desktop view.
  std::function<bool(const web::Request&)> trusted_view;
  // The connection the request names ("local" for this computer's).
  std::function<std::string(const web::Request&)> connection;
  // The project open from a client share; takes mu itself.
  std::function<OpenClientShare()> open_client_share;
  // Closes every terminal; the stop runs it before the guest stops. Empty:
  // none to close.
  std::function<void()> close_terminals;
  // The desktop catalogue's revision; 0 when absent.
  std::function<uint64_t()> desktop_catalog_revision;

  // ---- The network ----
  // Each operation answers as the service without a network does when the
  // network is absent, as its comment says.
  // Loads the environment configuration; nullopt without a loader (the
  // default configuration: no managed host).
  std::function<std::optional<base::Result<NetworkConfig>>(const std::string& config_path)>
      load_config;
  // The network state; all false and empty when absent. It takes the state
  // lock itself: call it without mu.
  std::function<NetworkStatus()> network_status;
  // The safety state as a JSON object text; "{}" when absent.
  std::function<std::string()> safety_state_json;
  // The classification of an address from the database file at db_path, as
  // a JSON object text; an error when absent.
  std::function<base::Result<std::string>(const base::Context&, const std::string& db_path,
                                          const std::string& ip)>
      classify_ip;
  // Fails unless the proposal's proxy address and revision are the ones
  // applied; succeeds when absent.
  std::function<base::Error(const NetworkConfig& current, const SettingsProposal& proposal)>
      check_applied;
  // Whether the built-in proxy core runs; false when absent.
  std::function<bool(const base::Context&)> proxy_running;
  // Succeeds doing nothing when absent.
  std::function<base::Error(const base::Context&)> ensure_proxy_interface;
  // Completes an exit probe that used a gate check run (ctx: the probe's);
  // succeeds when absent.
  std::function<base::Error(const base::Context& ctx, const GateStatus& gate,
                            const base::Error& measurement,
                            const SettingsProposal& proposal, const std::string& location)>
      finish_location_probe;
  // Whether a probe error is transient; false when absent.
  std::function<bool(const base::Error&)> exit_probe_transient;
  // The current gate status, called with mu held; nullopt when absent.
  std::function<std::optional<GateStatus>()> gate_status;
  // The DNS check's JSON answer for a proposal; the not-built failure when
  // absent.
  std::function<base::Result<std::string>(const base::Context&, const SettingsProposal&)> check_dns;
  // Reads saved DNS options; nullopt without a reader (the file, when it
  // exists, must then hold JSON).
  std::function<std::optional<base::Result<std::string>>(const std::string& path)> load_dns_options;
  // Revokes the network at once; does nothing when absent.
  std::function<void(std::string_view reason, bool pause)> revoke_network_now;

  // ---- The other areas ----
  // The host paths of the shared projects followed by the workspace, or the
  // failure of reading the project list; none when absent.
  std::function<base::Result<std::vector<std::string>>()> project_paths;
  // The project groups and the project share errors, each a JSON object
  // text; none when absent.
  std::function<std::vector<std::string>()> project_groups;
  std::function<std::vector<std::string>()> project_share_errors;
  // The host command line's proof of the controller token; "" when absent.
  std::function<std::string(const std::string& token)> host_cli_proof;
  // Recovers the guest browser controller: none, or the error the start
  // job ends with. Absent: nothing to recover.
  std::function<base::Error()> recover_browser_control;
};

// GET /api/status (also ?view=runtime), the settings routes and
// POST /api/start, /api/stop and /api/restore, as (pattern, handler). The
// handlers and the jobs they start share env.
std::vector<std::pair<std::string, web::HandlerFunc>> Routes(
    const std::shared_ptr<const RoutesEnv>& env);

// The stop handler; the account's logout answers through it with logout set.
void RequestStop(const std::shared_ptr<const RoutesEnv>& env, web::ResponseWriter& w,
                 web::Request& r, bool logout);

// Answers a job submission: the record, or the runner's refusal.
using jobs::AnswerSubmission;

}  // namespace tolv::guest::environment
