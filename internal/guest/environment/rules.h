// The pure rules behind the environment routes: the status snapshot record
// and its runtime view, the project warning, the unsupported-system text,
// the start request and the order in which a start request is refused, and
// the hand-over decision. The route handlers gather the facts (through the
// environment runtime and the other neighbours) and then apply these rules,
// so every rule can be checked without a running environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/jobs/job.h"
#include "internal/foundation/json/codec.h"

namespace tolv::guest::environment {

// ---- Status snapshot ------------------------------------------------------

struct HostCLIBrowserFocus {
  std::string id;
  std::string tab;
  std::string desktop_instance_id;
};
constexpr auto JsonFields(const HostCLIBrowserFocus*) {
  return json::Fields(json::Field("id", &HostCLIBrowserFocus::id),
                      json::Field("tab", &HostCLIBrowserFocus::tab, json::OmitEmpty),
                      json::Field("desktop_instance_id", &HostCLIBrowserFocus::desktop_instance_id,
                                  json::OmitEmpty));
}

struct NetworkInterruptionView {
  std::string closed_at;
  std::string reason;
  std::string last_checked_at;
  std::string last_error;
  std::string next;
  std::string recovery_status;
};
constexpr auto JsonFields(const NetworkInterruptionView*) {
  using N = NetworkInterruptionView;
  return json::Fields(json::Field("closed_at", &N::closed_at, json::OmitEmpty),
                      json::Field("reason", &N::reason, json::OmitEmpty),
                      json::Field("last_checked_at", &N::last_checked_at, json::OmitEmpty),
                      json::Field("last_error", &N::last_error, json::OmitEmpty),
                      json::Field("next", &N::next, json::OmitEmpty),
                      json::Field("recovery_status", &N::recovery_status, json::OmitEmpty));
}

struct ProjectShareErrorView {
  std::string path;
  std::string message;
  std::string recovery;
};
constexpr auto JsonFields(const ProjectShareErrorView*) {
  return json::Fields(json::Field("path", &ProjectShareErrorView::path),
                      json::Field("message", &ProjectShareErrorView::message),
                      json::Field("recovery", &ProjectShareErrorView::recovery, json::OmitEmpty));
}

struct ProjectGroupView {
  std::string workspace;
  std::string name;
  std::vector<std::string> folders;
};
constexpr auto JsonFields(const ProjectGroupView*) {
  return json::Fields(json::Field("workspace", &ProjectGroupView::workspace),
                      json::Field("name", &ProjectGroupView::name),
                      json::Field("folders", &ProjectGroupView::folders));
}

struct StorageRecoveryView {
  bool required = false;
  std::string error;
  bool repair_allowed = false;  // never true in this service
};
constexpr auto JsonFields(const StorageRecoveryView*) {
  return json::Fields(json::Field("required", &StorageRecoveryView::required),
                      json::Field("error", &StorageRecoveryView::error, json::OmitEmpty),
                      json::Field("repair_allowed", &StorageRecoveryView::repair_allowed));
}

// GET /api/status. Keys are declared in lexicographic order, which is the
// order the workbench and the agents see. Lists are written [] when empty,
// `location` null when nothing was measured and `safety` {} when the
// network layer has no state.
struct StatusSnapshot {
  std::string abandoned_environment;
  std::vector<std::string> abandoned_guests;
  bool account_desktops_supported = false;
  bool auto_timezone = false;
  bool can_restore = false;
  uint64_t desktop_catalog_revision = 0;
  std::string environment_directory;
  std::string environment_identity_directory;
  std::string environment_update_error;
  bool environment_update_required = false;
  std::optional<std::string> guest_system;        // absent for "debian-13" or on error
  std::optional<std::string> guest_system_error;  // present only on error
  std::optional<HostCLIBrowserFocus> host_cli_browser;
  jobs::Job job;
  std::string keyboard;
  bool local_vm_storage = false;
  json::Value location;  // null when none
  bool managed_host = false;
  std::string network_error;
  std::optional<NetworkInterruptionView> network_interruption;
  bool network_open = false;
  bool network_paused = false;
  std::string project_error;
  std::vector<ProjectShareErrorView> project_errors;
  std::vector<ProjectGroupView> project_groups;
  std::vector<std::string> projects;
  bool ready = false;
  json::Raw safety{"{}"};  // the network layer's record, in its own key order
  bool storage_missing = false;
  StorageRecoveryView storage_recovery;
  bool vm_running = false;
  std::string workspace;
};
constexpr auto JsonFields(const StatusSnapshot*) {
  using S = StatusSnapshot;
  return json::Fields(
      json::Field("abandoned_environment", &S::abandoned_environment),
      json::Field("abandoned_guests", &S::abandoned_guests),
      json::Field("account_desktops_supported", &S::account_desktops_supported),
      json::Field("auto_timezone", &S::auto_timezone), json::Field("can_restore", &S::can_restore),
      json::Field("desktop_catalog_revision", &S::desktop_catalog_revision),
      json::Field("environment_directory", &S::environment_directory),
      json::Field("environment_identity_directory", &S::environment_identity_directory),
      json::Field("environment_update_error", &S::environment_update_error),
      json::Field("environment_update_required", &S::environment_update_required),
      json::Field("guest_system", &S::guest_system, json::OmitEmpty),
      json::Field("guest_system_error", &S::guest_system_error, json::OmitEmpty),
      json::Field("host_cli_browser", &S::host_cli_browser, json::OmitEmpty),
      json::Field("job", &S::job), json::Field("keyboard", &S::keyboard),
      json::Field("local_vm_storage", &S::local_vm_storage), json::Field("location", &S::location),
      json::Field("managed_host", &S::managed_host),
      json::Field("network_error", &S::network_error),
      json::Field("network_interruption", &S::network_interruption, json::OmitEmpty),
      json::Field("network_open", &S::network_open),
      json::Field("network_paused", &S::network_paused),
      json::Field("project_error", &S::project_error),
      json::Field("project_errors", &S::project_errors),
      json::Field("project_groups", &S::project_groups), json::Field("projects", &S::projects),
      json::Field("ready", &S::ready), json::Field("safety", &S::safety),
      json::Field("storage_missing", &S::storage_missing),
      json::Field("storage_recovery", &S::storage_recovery),
      json::Field("vm_running", &S::vm_running), json::Field("workspace", &S::workspace));
}

// GET /api/status?view=runtime: the host command line's view.
struct RuntimeView {
  bool ready = false;
  bool vm_running = false;
  bool network_open = false;
  bool network_paused = false;
  jobs::Job job;
};
constexpr auto JsonFields(const RuntimeView*) {
  return json::Fields(json::Field("ready", &RuntimeView::ready),
                      json::Field("vm_running", &RuntimeView::vm_running),
                      json::Field("network_open", &RuntimeView::network_open),
                      json::Field("network_paused", &RuntimeView::network_paused),
                      json::Field("job", &RuntimeView::job));
}

// The state of a project opened from a client share.
enum class ClientShareState {
  kNone,      // no project is open from a client share
  kUsable,    // its mount is there and ready, its context alive
  kDetached,  // its mount is missing, not ready yet, or its context ended
};

// The project warning: the detached client share first, then any project
// share error, else empty.
std::string ProjectWarning(ClientShareState share, bool has_share_errors);

// The guest system keys of the snapshot from installedLinuxSystem's result:
// an error fills guest_system_error only; "debian-13" fills neither.
void SetGuestSystem(StatusSnapshot& s, const std::string& system, const std::string& error);

// ---- Settings -----------------------------------------------------------------

// What a settings save changes, compared with the current settings.
struct SettingsChange {
  bool config_loaded = false;  // the current environment configuration loaded
  bool config_same = false;    // the proposed configuration equals it in every stored field
  bool auto_timezone_same = false;
  bool auto_language_same = false;
  bool workspace_differs = false;
};

// "project" when only the project folder (and preferences that need no
// environment change) differ; otherwise "settings".
std::string SettingsJobKind(const SettingsChange& c);

// The exit probe: "内置代理未就绪；外网保持关闭" while the environment is down
// and the built-in proxy core does not run.
base::Error ProxyNotReadyError();

// A failed exit measurement, and what the service knew when it failed.
struct ProbeFailure {
  bool have_gate = false;         // the measurement used a gate check run
  bool gate_mode_open = false;    // that run's mode is "open"
  bool location_has_ip = false;   // the measured location carries an address
  bool transient = false;         // the error is a transient one
  bool network_open_now = false;  // read under mu
  bool same_run = false;          // the current gate status has the same run id and epoch
  bool services_blocked = false;  // the error is the probe services' blocking
};

// The error the probe answers: the measurement error itself, or, for a
// transient failure on the open run that still holds, a user failure saying
// the check is retried and the permission was not extended.
base::Error ProbeFailureError(const ProbeFailure& f, const base::Error& err);

// ---- Start request ----------------------------------------------------------

struct StartRequest {
  json::Value guest_profile;  // null when absent
  bool editor_terms = false;
  std::string guest_system;
  std::string media;
  std::string sha256;
  bool set_aside_abandoned = false;
  std::string reset_disk_token;
};
constexpr auto JsonFields(const StartRequest*) {
  using R = StartRequest;
  return json::Fields(json::Field("guest_profile", &R::guest_profile, json::OmitEmpty),
                      json::Field("editor_terms", &R::editor_terms),
                      json::Field("guest_system", &R::guest_system),
                      json::Field("media", &R::media), json::Field("sha256", &R::sha256),
                      json::Field("set_aside_abandoned", &R::set_aside_abandoned),
                      json::Field("reset_disk_token", &R::reset_disk_token));
}

// "Tolv 已不再支持 <name> 客机，…" for a guest system this build no longer
// runs, with the set-aside hint for Ubuntu.
std::string UnsupportedSystemText(std::string_view system);

// What a start request leads to.
struct StartDecision {
  enum class Action {
    kRefuse,        // answer status and text
    kGuestInstall,  // hand the request to the guest install of `system`
    kStartJob,      // start the job `kind` ("start" or "rebuild")
  };
  Action action = Action::kRefuse;
  int status = 0;
  std::string text;
  std::string recovery_header;  // X-Tolv-Recovery, when set
  std::string kind;             // kStartJob
  bool set_aside = false;       // kStartJob: set the abandoned system aside first
  std::string system;           // kGuestInstall: the recorded system
};

// The facts a start request is judged by. The route fills them lazily in
// the rules' order; a rule only reads what the earlier ones let through.
struct StartFacts {
  std::string initiator;
  bool onboarding_active = false;  // the desktop onboarding lease holds
  bool trusted_view = false;       // the request carries the trusted desktop view
  bool connection_local = false;   // the request names the connection "local"
  bool token_proof_ok = false;     // reset_disk_token equals the host proof
  bool full_mode = true;
  bool container = false;           // a container configuration exists
  bool guest_profile_valid = true;  // a given guest_profile validates
  std::string guest_profile_error;
  std::string abandoned_system;  // the current environment's abandoned Ubuntu, or empty
  // The installation record: unreadable, absent, or its system.
  bool installation_unreadable = false;
  std::optional<std::string> installation_system;
  // installedLinuxSystem's result without a record.
  std::string installed_system;
  std::string installed_abandoned;  // set when it failed with the abandoned-system error
  std::string installed_error;      // another failure's text
};

// Applies the start route's refusals in their order; the first one that
// applies decides.
StartDecision DecideStart(const StartRequest& req, const StartFacts& f);

// ---- Hand-over ---------------------------------------------------------------

struct HandoffFacts {
  bool owners_failed = false;       // the environment owners could not be listed
  std::vector<std::string> owners;  // the live environment owners
  std::string expected_owner;       // an owner that may remain (empty: none)
  bool check_owners = true;         // false when the environment is kept running
  bool closing = false;
  bool job_running = false;
  bool live_terminals = false;
  bool phone_active = false;
  bool have_shutdown = false;
};

struct HandoffRefusal {
  int status = 0;
  std::string text;
};

// The first rule that refuses a hand-over, or none when it may go ahead.
std::optional<HandoffRefusal> DecideHandoff(const HandoffFacts& f);

}  // namespace tolv::guest::environment
