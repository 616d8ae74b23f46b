// The status object the shell page draws its sign-in and workspace screens
// from, the workspace record cache, and the status routine behind
// cloud_workspace_get_status (also the answer of disconnect, sign-in and
// sign-out).
//
// The routine reaches the credential file, the control plane and the client
// process manager only through CloudOps, a struct of functions, so the rules
// here can be driven with fakes; the shell wires the real operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/json/nlohmann.h"

#include "shell/src/app/app_state.h"
#include "shell/src/cloud_workspace/records.h"
#include "shell/src/sidecar/cloud_meta.h"
#include "shell/src/sidecar/sidecar.h"

namespace tolv::shell {

// The maker account as the status object shows it (texts trimmed).
struct AccountView {
  std::string user_id;
  std::string email;
  std::string username;  // the part of the email before its first '@'
  bool operator==(const AccountView&) const = default;
};

// The signed-in maker account of a bundle: none without an account session
// or when its access token or email is blank.
std::optional<AccountView> SummarizeAccount(const SecretBundle& bundle);

// The record's workspace.status when it is a string, else "active".
std::string WorkspaceStatusOf(const std::optional<WorkspaceRecord>& record);

// Everything the status object is made of, taken by the caller.
struct StatusInputs {
  // The cloud-workspace session; an unusable one counts as none.
  std::optional<CloudWorkspaceSession> session;
  std::optional<WorkspaceRecord> record;
  SidecarStatus sidecar;
  std::optional<AccountView> account;
  // The control-plane address setting.
  std::string default_control_plane_url;
  std::optional<std::string> warning;
};

// The status object, members in their fixed order. Never fails.
nlohmann::ordered_json BuildStatusObject(const StatusInputs& in);

// A workspace fetch's outcome: the session as stored after the merge and
// the record as received.
struct FetchedWorkspace {
  CloudWorkspaceSession session;
  WorkspaceRecord record;
};

// The operations the routine and the commands are built from.
struct CloudOps {
  // The stored cloud-workspace session when usable, none, or the credential
  // file's text.
  std::function<TextResult<std::optional<CloudWorkspaceSession>>()> load_cloud_session;
  // The signed-in maker account; an unreadable file counts as none.
  std::function<std::optional<AccountView>()> account_summary;
  // The control-plane address setting.
  std::function<std::string()> default_control_plane_url;

  // GET /api/v1/workspaces/me as an authorised call, merged into the store.
  std::function<TextResult<FetchedWorkspace>(const CloudWorkspaceSession& session)>
      fetch_workspace_record;
  // An unauthenticated GET of a path under the default control plane (its
  // address checked first): the reply's JSON value or the client's text.
  std::function<TextResult<nlohmann::ordered_json>(std::string_view path)> control_plane_get;

  // Key, certificate, client files and client start; may update the session.
  std::function<TextStatus(CloudWorkspaceSession& session,
                           const std::optional<std::string>& resource_dir,
                           const std::optional<WorkspaceRecord>& record)>
      ensure_workspace_tunnel;
  // Stops the client, if one runs (the change event follows a real stop).
  std::function<void()> stop_client;
  // The client process status, taken now.
  std::function<SidecarStatus()> sidecar_status;
  // The port of the running serve child, if any.
  std::function<std::optional<uint16_t>()> running_client_port;
  // The quota facts from the session and the record.
  std::function<CloudMeta(const CloudWorkspaceSession& session,
                          const std::optional<WorkspaceRecord>& record)>
      build_cloud_meta;
  // Posts the quota facts to the client on that port; the outcome is ignored.
  std::function<void(uint16_t port, const CloudMeta& meta)> post_managed_meta;
};

// Fills the client-process members of ops (stop_client, sidecar_status,
// running_client_port, post_managed_meta) from the client process manager of
// state; state must hold it. development_fallback as for AppClientSearch.
void UseSidecarOps(CloudOps& ops, AppState& state, bool development_fallback);

// Fills the stored-session and control-plane members of ops
// (load_cloud_session, account_summary, default_control_plane_url,
// fetch_workspace_record, control_plane_get) from the credential store and
// the HTTP client of state; state must hold both.
void UseCloudSessionOps(CloudOps& ops, AppState& state);

// The cached workspace record, as a copy; none also when the cache's lock is
// broken.
std::optional<WorkspaceRecord> CachedRecordCopy(CoreState& core);

// The status object from the current client status and account (taken in
// that order) and the given session, record and warning.
nlohmann::ordered_json StatusObjectNow(const CloudOps& ops,
                                       const std::optional<CloudWorkspaceSession>& session,
                                       const std::optional<WorkspaceRecord>& record,
                                       const std::optional<std::string>& warning);

// The status routine: the status object, or the credential file's text.
// refresh: fetch the record even when one is cached. auto_connect: connect
// an active workspace. A workspace whose status is not exactly "active"
// stops the client.
TextResult<nlohmann::ordered_json> StatusRoutine(const CloudOps& ops, CoreState& core,
                                                 const std::optional<std::string>& resource_dir,
                                                 bool refresh, bool auto_connect);

}  // namespace tolv::shell
