// Test double of the operations behind the status routine and the cloud
// commands: a stored session, a scripted control plane and a client process
// that only records what was asked of it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "shell/src/cloud_workspace/status.h"

namespace tolv::shell::testing {

struct FakeCloud {
  using Json = nlohmann::ordered_json;

  // What load_cloud_session answers.
  TextResult<std::optional<CloudWorkspaceSession>> stored = std::optional<CloudWorkspaceSession>{};
  // What a load answers after a failed fetch, when set (a store gone bad).
  std::optional<std::string> reload_error;
  std::optional<AccountView> account;
  std::string control_plane_setting = "https://cp.example";

  TextResult<FetchedWorkspace> fetch_result = TextError("no fetch scripted");
  // A failed fetch also removes the stored session, as a rejected refresh
  // does.
  bool fetch_failure_ends_session = false;
  TextResult<Json> control_plane_reply = TextError("no reply scripted");

  TextStatus connect_result;
  // A failed connect also removes the stored session, as a rejected refresh
  // during its certificate request does.
  bool connect_failure_ends_session = false;
  // The connect stores new SSH material into the session it is given.
  std::string connect_sets_certificate;
  SidecarStatus sidecar{.status = "stopped"};
  std::optional<uint16_t> running_port;

  // What happened, in order: "load", "account", "fetch", "connect", "stop",
  // "sidecar", "port", "meta", "post", "get <path>".
  std::vector<std::string> calls;
  std::optional<CloudWorkspaceSession> fetched_with;
  std::optional<CloudWorkspaceSession> connected_with;
  std::optional<WorkspaceRecord> connect_record;
  std::optional<std::string> connect_resource_dir;
  std::optional<std::pair<uint16_t, CloudMeta>> posted;

  int Count(std::string_view what) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls) n += c == what;
    return n;
  }

  CloudOps Ops() {
    CloudOps ops;
    ops.load_cloud_session = [this]() -> TextResult<std::optional<CloudWorkspaceSession>> {
      Log("load");
      if (Count("fetch") > 0 && reload_error) return TextError(*reload_error);
      return stored;
    };
    ops.account_summary = [this] {
      Log("account");
      return account;
    };
    ops.default_control_plane_url = [this] { return control_plane_setting; };
    ops.fetch_workspace_record = [this](const CloudWorkspaceSession& s) {
      Log("fetch");
      fetched_with = s;
      if (!fetch_result && fetch_failure_ends_session) stored = std::nullopt;
      return fetch_result;
    };
    ops.control_plane_get = [this](std::string_view path) {
      Log("get " + std::string(path));
      return control_plane_reply;
    };
    ops.ensure_workspace_tunnel = [this](CloudWorkspaceSession& s,
                                         const std::optional<std::string>& resource_dir,
                                         const std::optional<WorkspaceRecord>& record) {
      Log("connect");
      connected_with = s;
      connect_record = record;
      connect_resource_dir = resource_dir;
      if (!connect_sets_certificate.empty()) s.ssh_certificate = connect_sets_certificate;
      if (!connect_result && connect_failure_ends_session) stored = std::nullopt;
      return connect_result;
    };
    ops.stop_client = [this] {
      Log("stop");
      sidecar = SidecarStatus{.status = "stopped"};
    };
    ops.sidecar_status = [this] {
      Log("sidecar");
      return sidecar;
    };
    ops.running_client_port = [this] {
      Log("port");
      return running_port;
    };
    ops.build_cloud_meta = [this](const CloudWorkspaceSession& s,
                                  const std::optional<WorkspaceRecord>& record) {
      Log("meta");
      CloudMeta m;
      m.managed_cloud = true;
      m.isp_region = s.region_label;
      m.expires_at = record ? record->value.dump() : "";
      return m;
    };
    ops.post_managed_meta = [this](uint16_t port, const CloudMeta& meta) {
      Log("post");
      posted = std::make_pair(port, meta);
    };
    return ops;
  }

 private:
  void Log(std::string what) {
    std::lock_guard lock(mu_);
    calls.push_back(std::move(what));
  }
  mutable std::mutex mu_;
};

// A usable session with every field the status object shows.
inline CloudWorkspaceSession SampleSession() {
  CloudWorkspaceSession s;
  s.control_plane_url = "https://cp.example/base ";
  s.access_token = "access-1";
  s.refresh_token = "refresh-1";
  s.recovery_key = "ABCD-EFGH-IJKL";
  s.workspace_id = "ws-1";
  s.workspace_slug = "tokyo-1";
  s.region = "jp";
  s.region_label = "静态家宽东京";
  s.sku_name = "pro";
  s.spec_label = "4C8G";
  s.web_url = "https://w.example/";
  s.session_generation = 3;
  return s;
}

inline WorkspaceRecord RecordWithStatus(const nlohmann::ordered_json& status) {
  WorkspaceRecord r;
  r.value = {{"workspace", {{"id", "ws-1"}}}, {"edge_endpoints", nlohmann::ordered_json::object()}};
  if (!status.is_discarded()) r.value["workspace"]["status"] = status;
  return r;
}

}  // namespace tolv::shell::testing
