// Claude Desktop in the guest: its state (through the state cache), the
// install, start and stop jobs, the default session's display credentials
// and stream, and the runner of privileged desktop preparation scripts that
// the other desktop areas use too. Other areas reach it through Desktops.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/accounts/claudeaccounts/desktops.h"
#include "internal/accounts/claudeaccounts/registry.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/desktop/claudedesktop/status_cache.h"
#include "internal/desktop/display/displays.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/http.h"

namespace tolv::desktop::claudedesktop {

// The settings this area leaves to the build, in one list.
struct Settings {
  // The vendor's download host (https), the home of the signing key and
  // the package repository.
  std::string download_host = "https://downloads.claude.ai";
  // The signing key's published fingerprint; tests that serve their own
  // key give its fingerprint here.
  std::string key_fingerprint = "31DDDE24DDFAB679F42D7BD2BAA929FF1A7ECACE";
  // The page that shows an account browser's exit address.
  std::string ip_check_page = "https://ipinfo.io/ip";
  // Claude's web login page.
  std::string login_page = "https://claude.ai/login";
};

// The reply of GET /api/claude-desktop.
struct ClaudeDesktopState {
  bool installed = false;
  std::string version;
  bool running = false;
  bool any_running = false;
  bool failed = false;
  bool managed = false;
  bool native_user_session = false;
  double display_scale = 0;
  std::string failure_reason;
};
constexpr auto JsonFields(const ClaudeDesktopState*) {
  using S = ClaudeDesktopState;
  return json::Fields(json::Field("installed", &S::installed), json::Field("version", &S::version),
                      json::Field("running", &S::running),
                      json::Field("any_running", &S::any_running, json::OmitEmpty),
                      json::Field("failed", &S::failed), json::Field("managed", &S::managed),
                      json::Field("native_user_session", &S::native_user_session, json::OmitEmpty),
                      json::Field("display_scale", &S::display_scale, json::OmitEmpty),
                      json::Field("failure_reason", &S::failure_reason, json::OmitEmpty));
}

// The reply of GET /api/claude-desktop/vnc-credentials.
struct DesktopCredentials {
  std::string password;
  double display_scale = 2;
  bool dynamic_scale = false;
};
constexpr auto JsonFields(const DesktopCredentials*) {
  using C = DesktopCredentials;
  return json::Fields(json::Field("password", &C::password),
                      json::Field("display_scale", &C::display_scale),
                      json::Field("dynamic_scale", &C::dynamic_scale));
}
// The credentials probe's output read: none unless the password is exactly
// eight bytes.
std::optional<DesktopCredentials> ParseCredentials(std::string_view output);

// The guest programs, as they run in the guest.
std::string_view StateProbeProgram();
std::string_view CredentialsProbeScript();
std::string_view InstallScript();
std::string_view TLS12Prelude();
std::string_view InspectionProgram();
std::string_view LoginWatcherProgram();
// The probe commands: python3 with the program in a quoted here-document,
// and the shell script.
std::string StateProbeCommand();
// The install job's script: the TLS 1.2 prelude (tls12), the shared install
// helpers, the settings, the install script and the provisioning script.
std::string ClaudeDesktopInstallScript(const Settings& settings, bool tls12);
// The command of one desktop preparation script in the guest.
std::string DesktopScriptCommand(bool managed_host, std::chrono::seconds limit);

// The standard input of the runner's bash for a script. A shell reads a
// script from a pipe one byte at a time (so that the commands it starts
// could read the rest), which takes tens of seconds for a provisioning of
// a few hundred kilobytes on an emulated guest; a long script is therefore
// led by one line that moves the rest into a private file and runs it from
// there, with the same options, output and exit status. A short one is
// sent as it is.
std::string DesktopScriptInput(std::string_view script);
// The stop command of the default session.
inline constexpr std::string_view kStopDefaultSession =
    "if systemctl cat desktop-session.service >/dev/null 2>&1; then sudo systemctl stop "
    "desktop-session.service; fi";

// The guest's desktop instances: instance id -> what the inspection saw.
using Observations = std::map<std::string, accounts::claudeaccounts::DesktopObservation>;
// The inspection program's output read; "无法读取 Desktop 运行状态" when it
// is not an object of observations. An identity that is not an object of
// the snapshot's members is left out.
base::Result<Observations> ParseObservations(std::string_view output);

// An identity of the restore record: what the update saw signed in.
struct RecordIdentity {
  bool logged_in = false;
  std::string email;
  std::string organization;
};
constexpr auto JsonFields(const RecordIdentity*) {
  using I = RecordIdentity;
  return json::Fields(json::Field("logged_in", &I::logged_in), json::Field("email", &I::email),
                      json::Field("organization", &I::organization));
}
// The restore record claude-desktop-update.json: instance id -> identity,
// or none when the session showed none.
using RestoreRecord = std::map<std::string, std::optional<RecordIdentity>>;
inline constexpr std::string_view kRestoreRecordName = "claude-desktop-update.json";
// The record's file text: keys sorted, values an identity or null.
std::string EncodeRestoreRecord(const RestoreRecord& record);
// The file's text read; none when it is not an object of identities.
std::optional<RestoreRecord> DecodeRestoreRecord(std::string_view text);

// The catalogue reply of GET /api/desktop-instances.
struct DesktopCatalog {
  bool supported = true;
  std::vector<accounts::claudeaccounts::DesktopEntry> accounts;
  std::vector<accounts::claudeaccounts::DesktopEntry> instances;
  std::optional<std::map<std::string, std::string>> redirects;
  bool default_removed = false;
};
constexpr auto JsonFields(const DesktopCatalog*) {
  using C = DesktopCatalog;
  return json::Fields(json::Field("supported", &C::supported), json::Field("accounts", &C::accounts),
                      json::Field("instances", &C::instances),
                      json::Field("redirects", &C::redirects),
                      json::Field("default_removed", &C::default_removed));
}
// The catalogue of a list with what the inspection saw.
DesktopCatalog CatalogOf(const accounts::claudeaccounts::ClaudeAccountList& list,
                         const Observations& observations, bool supported);
// The default session's scope fragment for its scoped account and mode
// ("node", "dedicated" or "shared"; none: no account scope).
std::string DefaultScopeScript(const accounts::claudeaccounts::ClaudeAccount* account, std::string_view mode,
                               std::string_view instance_id);

// The refusal of account desktops where they do not exist (a container,
// or a service without them).
inline constexpr std::string_view kNoAccountDesktops = "此环境尚未支持独立 Desktop";

// ---- Account desktops ----

// The reply of an account desktop's vnc-credentials.
struct AccountDesktopCredentials {
  std::string password;
  bool native_input = false;
  double display_scale = 1;
  bool dynamic_scale = false;
};
constexpr auto JsonFields(const AccountDesktopCredentials*) {
  using C = AccountDesktopCredentials;
  return json::Fields(json::Field("password", &C::password),
                      json::Field("native_input", &C::native_input),
                      json::Field("display_scale", &C::display_scale),
                      json::Field("dynamic_scale", &C::dynamic_scale));
}
// The credentials command's output read: eight password bytes, "0" or "1"
// for the native input, then optionally a space and the configured density.
std::optional<AccountDesktopCredentials> ParseAccountDesktopCredentials(std::string_view output);
// The guest command (as the work user) whose output that parses, for the
// desktop unit of an id and the home of its input session.
std::string DesktopCredentialsScript(std::string_view id, std::string_view input_home);
std::string AccountDesktopCredentialsScript(std::string_view id);
// The resize script of an account desktop's display, inside its unit's
// namespaces.
std::string AccountDesktopResizeScript(std::string_view id, int64_t width, int64_t height,
                                       std::string_view scale_text);

// The five arguments of the account desktop program.
struct AccountDesktopArgs {
  std::string id;
  std::string code;
  std::string scope;
  std::string profile;
  std::string action;
};
// The arguments of an action on an instance for the bound account (an
// empty record: no account).
AccountDesktopArgs AccountDesktopArguments(std::string_view id, std::string_view action,
                                           const accounts::claudeaccounts::ClaudeAccount& account);
// Whether every argument is one of the plain words and ids the program
// takes; nothing runs in the guest otherwise.
bool ValidAccountDesktopArgs(const AccountDesktopArgs& args);
// The SSH command line: exec env, the region assignments, bash with the
// program and the quoted arguments.
std::string AccountDesktopCommand(const AccountDesktopArgs& args, std::string_view timezone,
                                  std::string_view language);
std::string_view AccountDesktopProgram();
// A guest program of this area by its file name; empty when unknown.
std::string_view GuestFileOf(std::string_view name);
// The shared steps of the desktop session programs, and a program with
// them composed in at its "@DESKTOP_SESSION_LIB@" line (and the shared
// start of a desktop unit at its "@DESKTOP_LAUNCH_LIB@" line).
std::string_view SessionLibrary();
std::string WithSessionLibrary(std::string_view program);
// The script that writes the shared desktop helpers before a start.
base::Result<std::string> AccountDesktopHelpersScript();

// A writer of job output.
using Writer = std::function<void(std::string_view)>;

// Runs a command with input written through a pipe (so that no copy of a
// key stays behind), both output streams collected (their tail in output)
// and copied to also when given.
base::Error RunCollecting(const base::Context& ctx, proc::Command cmd, std::string_view input,
                          const Writer& also, std::string& output);

// What the area needs of the service. Members marked "seam" may be empty:
// their absent form is given beside them.
struct Core {
  // The service lock; read under it: closing and install_tls12_compat.
  std::mutex* mu = nullptr;
  std::function<bool()> closing_locked;
  std::function<bool()> install_tls12_compat_locked;
  std::function<base::Context()> lifetime;
  // The environment.
  std::function<bool(const base::Context&)> vm_running;
  std::function<bool()> is_managed_host;
  // The guest link.
  std::function<base::Result<std::string>(const base::Context&, const std::string& script)> guest;
  std::function<base::Result<std::string>()> ssh_target;
  std::function<base::Result<proc::Command>(const std::vector<std::string>& args)> ssh_command;
  std::function<std::string(const std::string& line)> wrap_as_work_user;
  // The guest profile's rewriting of a guest script.
  std::function<base::Result<std::string>(std::string_view script)> linux_template;
  // The job runner: a submission answered on w, the running job's message,
  // its operation context and its output.
  std::function<void(web::ResponseWriter& w, web::Request& r, std::string_view kind,
                     std::function<base::Error()> body)>
      launch_request;
  std::function<void(std::string_view text)> set_message;
  std::function<base::Context()> operation_context;
  std::function<Writer()> job_output;
  // The workbench key (43 characters of unpadded Base64), or the locked
  // account's text.
  std::function<base::Result<crypto::SecureBytes>()> desktop_key;
  // The guest displays (the default desktop's view demand, the transport).
  std::shared_ptr<display::Displays> displays;
  // Runs an install script in the guest behind the install proxy, with
  // its output into the writer.
  std::function<base::Error(const base::Context&, const std::string& script, Writer out)>
      run_install_maintenance_script;
  // Seam: keeps the network permission alive for an install; gives the
  // stop. Absent: its stop does nothing.
  std::function<std::function<void()>(const base::Context&)> keep_network_alive_during_install;
  // Seams of the host tools. Absent: not serving, nothing to sync.
  std::function<bool()> host_tools_serving;
  std::function<void(const base::Context&)> sync_host_tools_config_now;
  // The workbench lock's access: the context of the current unlocked
  // period, none while locked. Absent: always locked.
  std::function<std::optional<base::Context>()> access;
  // A service activity bound to ctx (also ending with the lifetime), and
  // the function that ends it; an error once the service closes.
  struct Activity {
    base::Context ctx;
    std::function<void()> end;
  };
  std::function<base::Result<Activity>(const base::Context& ctx)> begin_activity;
  // Replaces the login watch (tests). Absent: WatchDesktopLogins.
  std::function<void()> watch_desktop_logins;
  // The environment's kind and its instance folder (the restore record's).
  std::function<bool()> container_configured;
  std::function<std::string()> instance_dir;
  // Runs f under the Claude accounts lock on a fresh load of the list and
  // saves the list when f says it changed it; the load, f's and the save's
  // error. Absent: no accounts can be read.
  std::function<base::Error(
      const std::function<base::Result<bool>(accounts::claudeaccounts::ClaudeAccountList&)>& f)>
      with_accounts;
  // The operation lock (op); whether a request carries the desktop
  // shell's trusted view.
  std::mutex* op = nullptr;
  std::function<bool(const web::Request&)> has_trusted_view;
  // Seam: brings an account's own network up (account id, node). Absent:
  // refused, so no account ever falls back to the environment's exit.
  std::function<base::Error(const base::Context&, const std::string& account_id,
                            const std::string& node)>
      ensure_account_network;
  // Advances the desktop catalogue revision by one.
  std::function<void()> raise_catalog_revision;
  // Replace the stop of an account desktop and ChangeAccountDesktop
  // (tests). Absent: ChangeAccountDesktop.
  std::function<base::Error(const base::Context&, const std::string& id)> stop_account_desktop;
  std::function<base::Error(const std::string& action, const accounts::claudeaccounts::ClaudeAccount& account,
                            const std::string& id)>
      change_account_desktop;
  // Seam: checks that an account browser's node works. Absent: refused
  // with the accounts area's text.
  std::function<base::Error(const base::Context&, std::string_view node)>
      check_account_browser_node;
  // Seam: opens a page (empty: none) in the account browser of the
  // account. Absent: refused.
  std::function<base::Error(const base::Context&, const std::string& url,
                            const accounts::claudeaccounts::ClaudeAccount& account)>
      open_account_browser_page;
  // The time zone and browser language of an account's node; both empty
  // when nothing applies. Absent: none.
  struct Region {
    std::string timezone;
    std::string language;
  };
  std::function<Region(std::string_view node)> region_overrides;
  // Serves a desktop's clipboard channel (the instance id). Absent: 503.
  std::function<void(web::ResponseWriter& w, web::Request& r, const std::string& id)> clipboard;
  // The event log.
  std::function<void(std::string_view level, std::string_view source, std::string_view message)>
      log;
  Settings settings;
};

class Desktops {
 public:
  explicit Desktops(Core core);
  ~Desktops();
  Desktops(const Desktops&) = delete;
  Desktops& operator=(const Desktops&) = delete;

  // GET /api/claude-desktop.
  void Status(web::ResponseWriter& w, web::Request& r);
  // POST /api/claude-desktop/{action}.
  void Action(web::ResponseWriter& w, web::Request& r);
  // GET /api/claude-desktop/vnc-credentials.
  void Credentials(web::ResponseWriter& w, web::Request& r);
  // GET /api/claude-desktop/vnc.
  void VNC(web::ResponseWriter& w, web::Request& r);

  // Prepares and opens the default session (inside a job).
  base::Error StartClaudeDesktop();
  // Runs a privileged preparation script in the guest under the transient
  // unit desktop-operation with this limit (inside a job).
  base::Error RunDesktopScript(const std::string& script, std::chrono::seconds limit);
  // A display stream to a Unix socket, or a command, in the guest.
  void StreamDesktopSocket(web::ResponseWriter& w, web::Request& r, std::string_view path);
  void StreamDesktopCommand(web::ResponseWriter& w, web::Request& r, const std::string& command);

  // The update job's work, and the reopening of the recorded desktops.
  base::Error UpdateClaudeDesktop();
  base::Error RestoreUpdatedDesktops(const base::Context& ctx, const std::string& record_path,
                                     RestoreRecord& record, std::vector<std::string> ids,
                                     Observations& observations);
  // The guest's desktop instances (one guest command as the work user).
  base::Result<Observations> InspectDesktops(const base::Context& ctx);

  // The desktop instance routes: GET and POST /api/desktop-instances,
  // POST …/restore-default, DELETE …/{id}, POST …/{id}/metadata.
  void Catalog(web::ResponseWriter& w, web::Request& r);
  void NewAccountDesktop(web::ResponseWriter& w, web::Request& r);
  void RestoreDefaultDesktop(web::ResponseWriter& w, web::Request& r);
  void DeleteAccountDesktop(web::ResponseWriter& w, web::Request& r);
  void UpdateAccountDesktopMetadata(web::ResponseWriter& w, web::Request& r);
  // GET and POST /api/desktop-instances/{id}/{action}.
  void AccountDesktop(web::ResponseWriter& w, web::Request& r);
  // Prepares the guest and runs the account desktop program for an action
  // on an instance ("start", "browser", "stop", "delete",
  // "restore-default"), for a copy of the bound account.
  base::Error ChangeAccountDesktop(const base::Context& ctx, const std::string& id,
                                   std::string_view action,
                                   const accounts::claudeaccounts::ClaudeAccount& account);
  // Binds each running instance to the account signed in there; updates
  // the map as it stops and starts instances.
  base::Error ReconcileDesktops(const base::Context& ctx, Observations& observations);
  base::Error StopDesktopInstance(const base::Context& ctx, const std::string& id);
  // The default session's account scope, as a guest script.
  base::Result<std::string> DefaultDesktopScope(const base::Context& ctx);

  // Starts the login watch in the guest when none runs (returns at once).
  void WatchDesktopLogins();
  // How many calls passed the access check, and whether a watcher runs.
  uint64_t WatchStarts();
  bool Watching();
  // Watcher threads not joined yet: the running one and any that ended
  // since the last start.
  size_t WatcherThreads();

  // The state cache (other areas invalidate it).
  StatusCache& DesktopStatus() { return status_; }
  // Joins the state probes (the full close).
  void Close();

 private:
  base::Result<std::string> ProbeState(const base::Context& ctx);
  base::Error InstallClaudeDesktop();
  // The common refusals of a changing instance route (container, stopped
  // environment when need_running, op busy, no accounts); false when it
  // answered. op holds the operation lock on success.
  bool BeginChange(web::ResponseWriter& w, web::Request& r, bool need_running,
                   std::unique_lock<std::mutex>& op);
  // ChangeAccountDesktop, or its replacement.
  base::Error ChangeDesktop(const base::Context& ctx, const std::string& id, std::string_view action,
                            const accounts::claudeaccounts::ClaudeAccount& account);
  base::Error AccountDesktopJob(const std::string& id, const std::string& action);
  base::Error RunDesktopScriptIn(const base::Context& parent, const std::string& script,
                                 std::chrono::seconds limit);
  base::Error RunGuest(const base::Context& ctx, const std::vector<std::string>& args,
                       std::string_view input, std::string& tail);
  void Log(std::string_view level, std::string_view source, std::string_view message);
  void Message(std::string_view text);
  base::Context Operation();

  void RunWatcher(uint64_t started, base::Context ctx, std::function<void()> end);
  void HandleWatcherLine(const base::Context& ctx);
  void Watch();

  Core core_;
  StatusCache status_;
  // The login watch: mu guards active and starts only, and is never held
  // across input, output or another lock.
  struct WatchState {
    std::mutex mu;
    bool active = false;
    uint64_t starts = 0;
    std::vector<std::thread> threads;  // joined by Close
    // Threads that finished their watcher; joined at the next start.
    std::vector<std::thread::id> finished;
    bool closed = false;
  } watch_;
};

}  // namespace tolv::desktop::claudedesktop
