#include "shell/src/cloud_workspace/status.h"

#include <memory>
#include <utility>
#include <vector>

#include "internal/foundation/base/text.h"
#include "shell/src/app/config.h"
#include "shell/src/cloud_workspace/connect.h"
#include "shell/src/cloud_workspace/control_plane.h"
#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/quota_meta.h"
#include "shell/src/cloud_workspace/token_refresh.h"
#include "shell/src/cloud_workspace/workspace_record.h"
#include "shell/src/sidecar/install.h"

namespace tolv::shell {

using Json = nlohmann::ordered_json;

namespace {

std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }
bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

// The fields of the record; none without one.
WorkspaceRecordFields FieldsOf(const std::optional<WorkspaceRecord>& record) {
  return record ? ReadWorkspaceRecord(record->value) : WorkspaceRecordFields{};
}

Json AccountJson(const std::optional<AccountView>& account) {
  if (!account) return nullptr;
  Json a = Json::object();
  a["email"] = account->email;
  a["userId"] = account->user_id;
  a["username"] = account->username;
  return a;
}

Json BoundAccountOf(const WorkspaceRecordFields& record, const CloudWorkspaceSession& session) {
  if (record.bound_account && !record.bound_account->is_null()) return *record.bound_account;
  if (!Blank(session.bound_lm_user_id) || !Blank(session.bound_lm_email)) {
    Json b = Json::object();
    b["lm_user_id"] = session.bound_lm_user_id;
    b["email"] = session.bound_lm_email;
    b["username"] =
        Blank(session.bound_lm_username) ? Json(nullptr) : Json(session.bound_lm_username);
    return b;
  }
  return nullptr;
}

Json WorkspaceJson(const CloudWorkspaceSession& session,
                   const std::optional<WorkspaceRecord>& record, const std::string& masked) {
  const WorkspaceRecordFields fields = FieldsOf(record);
  Json bound_account = BoundAccountOf(fields, session);

  Json w = Json::object();
  w["id"] = session.workspace_id;
  w["slug"] = session.workspace_slug;
  w["status"] = WorkspaceStatusOf(record);
  w["skuName"] = session.sku_name;
  w["specLabel"] = session.spec_label;
  w["region"] = session.region;
  w["regionLabel"] =
      RewriteRegionLabel(NonBlankText(fields.region_label).value_or(session.region_label));
  w["expiresAt"] = NonBlankText(fields.expires_at).value_or("");
  w["remainingDays"] = fields.remaining_days;
  w["trafficUsedGiB"] = fields.traffic_used_gib.value_or(0.0);
  w["trafficLimitGiB"] = fields.traffic_quota_gib.value_or(100.0);
  w["webUrl"] = NonBlankText(fields.web_url).value_or(session.web_url);
  w["bound"] = !bound_account.is_null();
  w["boundAccount"] = std::move(bound_account);
  w["recoveryKeyMasked"] = masked;
  return w;
}

}  // namespace

std::optional<AccountView> SummarizeAccount(const SecretBundle& bundle) {
  if (!bundle.account) return std::nullopt;
  const AccountSession& a = *bundle.account;
  if (Blank(a.access_token) || Blank(a.email)) return std::nullopt;
  AccountView v;
  v.user_id = Trimmed(a.user_id);
  v.email = Trimmed(a.email);
  std::string_view email = v.email;
  v.username = Trimmed(email.substr(0, email.find('@')));
  return v;
}

std::string WorkspaceStatusOf(const std::optional<WorkspaceRecord>& record) {
  return FieldsOf(record).status.value_or("active");
}

Json BuildStatusObject(const StatusInputs& in) {
  const CloudWorkspaceSession* session =
      in.session && IsUsable(*in.session) ? &*in.session : nullptr;
  std::string masked = session ? MaskSecretForDisplay(session->recovery_key) : std::string();

  Json s = Json::object();
  s["loggedIn"] = in.account.has_value();
  s["account"] = AccountJson(in.account);
  s["workspace"] = session ? WorkspaceJson(*session, in.record, masked) : Json(nullptr);
  s["recoveryKeyMasked"] = masked;
  s["controlPlaneUrl"] = session ? session->control_plane_url : in.default_control_plane_url;
  s["defaultControlPlaneUrl"] = in.default_control_plane_url;
  s["sidecar"] = SerializeSidecarStatus(in.sidecar);
  s["warning"] = in.warning ? Json(*in.warning) : Json(nullptr);
  return s;
}

void UseSidecarOps(CloudOps& ops, AppState& state, bool development_fallback) {
  std::shared_ptr<CoreState> core = state.core;
  ops.stop_client = [core] { StopTolvClient(*core->sidecar); };
  ops.sidecar_status = [core, development_fallback] {
    return GetSidecarStatus(*core->sidecar, AppClientSearch(*core, development_fallback));
  };
  ops.running_client_port = [core]() -> std::optional<uint16_t> {
    auto locked = core->sidecar->LockState();
    if (!locked || !(*locked)->serve) return std::nullopt;
    return (*locked)->serve->port;
  };
  ops.post_managed_meta = [core](uint16_t port, const CloudMeta& meta) {
    if (core->http) {
      (void)PostManagedMeta(*core->http, meta, port, WorkspaceFilesIn(core->data_root).dir);
    }
  };
}

void UseCloudSessionOps(CloudOps& ops, AppState& state) {
  std::shared_ptr<CoreState> core = state.core;
  ops.load_cloud_session = [core] { return LoadCloudSession(*core->credential_store); };
  ops.account_summary = [core]() -> std::optional<AccountView> {
    auto bundle = core->credential_store->Read();
    if (!bundle) return std::nullopt;
    return SummarizeAccount(*bundle);
  };
  ops.default_control_plane_url = [] { return ControlPlaneUrl(); };
  ops.fetch_workspace_record =
      [core](const CloudWorkspaceSession&) -> TextResult<FetchedWorkspace> {
    // The fetch reads the stored session itself, under the refresh rules.
    auto fetched = FetchWorkspaceRecord(CloudSessionEnvOf(*core));
    if (!fetched) return TextError(std::move(fetched.error().message));
    return FetchedWorkspace{std::move(fetched->session), std::move(fetched->record)};
  };
  ops.control_plane_get = [core](std::string_view path) -> TextResult<Json> {
    auto base = CheckControlPlaneUrl(ControlPlaneUrl());
    if (!base) return TextError(std::move(base.error()));
    auto reply = ControlPlaneRequest(std::nullopt, {}, *base, path, std::nullopt, *core->http,
                                     HttpMethod::kGet);
    if (!reply) return TextError(std::move(reply.error().message));
    return std::move(*reply);
  };
}

std::optional<WorkspaceRecord> CachedRecordCopy(CoreState& core) {
  auto cached = CachedWorkspaceRecord(core);
  if (!cached || !*cached) return std::nullopt;
  return **cached;
}

Json StatusObjectNow(const CloudOps& ops, const std::optional<CloudWorkspaceSession>& session,
                     const std::optional<WorkspaceRecord>& record,
                     const std::optional<std::string>& warning) {
  StatusInputs in;
  in.sidecar = ops.sidecar_status();
  in.account = ops.account_summary();
  in.session = session;
  in.record = record;
  in.default_control_plane_url = ops.default_control_plane_url();
  in.warning = warning;
  return BuildStatusObject(in);
}

TextResult<Json> StatusRoutine(const CloudOps& ops, CoreState& core,
                               const std::optional<std::string>& resource_dir, bool refresh,
                               bool auto_connect) {
  auto loaded = ops.load_cloud_session();
  if (!loaded) return TextError(loaded.error());
  if (!*loaded) return StatusObjectNow(ops, std::nullopt, std::nullopt, std::nullopt);

  std::optional<std::string> warning;
  CloudWorkspaceSession session = std::move(**loaded);

  bool cached = !refresh && CachedRecordCopy(core).has_value();
  if (!cached) {
    auto fetched = ops.fetch_workspace_record(session);
    if (fetched) {
      session = std::move(fetched->session);
      (void)CacheWorkspaceRecord(core, std::move(fetched->record));
    } else {
      warning = fetched.error();
      auto again = ops.load_cloud_session();
      if (!again) return TextError(again.error());
      if (!*again) {
        // The session ended meanwhile (a rejected refresh removed it).
        ops.stop_client();
        (void)ClearWorkspaceRecord(core);
        return StatusObjectNow(ops, std::nullopt, std::nullopt, warning);
      }
      session = std::move(**again);
    }
  }

  std::optional<WorkspaceRecord> record = CachedRecordCopy(core);
  if (WorkspaceStatusOf(record) != "active") {
    ops.stop_client();
  } else if (auto_connect) {
    TextStatus connected = ops.ensure_workspace_tunnel(session, resource_dir, record);
    if (!connected) {
      if (!warning) warning = connected.error();
      // The certificate request may have met a rejected refresh, which ends
      // the session: the page then sees it signed out. A failed read keeps
      // the answer as it is.
      auto again = ops.load_cloud_session();
      if (again && !*again) {
        ops.stop_client();
        (void)ClearWorkspaceRecord(core);
        return StatusObjectNow(ops, std::nullopt, std::nullopt, warning);
      }
    }
  } else if (std::optional<uint16_t> port = ops.running_client_port()) {
    ops.post_managed_meta(*port, ops.build_cloud_meta(session, record));
  }
  return StatusObjectNow(ops, session, record, warning);
}

}  // namespace tolv::shell
