/*
 * Connects the cloud sign-in area to the running shell by building its operations from the
 * application state and handing them to the commands. The credential store goes into the state
 * first, since the operations rely on it. The early status run and the command handlers each get
 * their own CloudOps from the same builder, but both work on the same shared core.
 */
#include "shell/src/cloud_workspace/area.h"

#include <mutex>
#include <utility>

#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/platform/secret_store.h"

#include "shell/src/cloud_workspace/connect.h"
#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/quota_meta.h"

namespace tolv::shell {

std::shared_ptr<platform::DataProtector> UserDataProtector() {
  static std::once_flag once;
  static std::shared_ptr<platform::DataProtector> protector;
  // Concurrent first callers wait here for a single construction. If it throws, the flag stays
  // unset and the next call tries again.
  std::call_once(once, [] {
    platform::DataProtector::Options opts;
    opts.keyring = platform::SecretServiceKeyStore();
    protector = std::make_shared<platform::DataProtector>(std::move(opts));
  });
  return protector;
}

void UseTunnelOps(CloudOps& ops, AppState& state) {
  // The operation captures this shared pointer and not state, so it keeps the core alive by
  // itself.
  std::shared_ptr<CoreState> core = state.core;
  // The client is looked for where the application state says (its resource
  // folder), so the command's resource folder adds nothing here.
  ops.ensure_workspace_tunnel = [core](CloudWorkspaceSession& session,
                                       const std::optional<std::string>&,
                                       const std::optional<WorkspaceRecord>& record) {
    // The pointer refers into the caller's optional and is valid for this call only; null stands
    // for no record.
    return EnsureWorkspaceTunnel(TunnelContextFor(*core), session, record ? &*record : nullptr);
  };
  ops.build_cloud_meta = [](const CloudWorkspaceSession& session,
                            const std::optional<WorkspaceRecord>& record) {
    return BuildCloudMeta(session.region_label, record ? &*record : nullptr);
  };
}

CloudOps RunningShellOps(AppState& state) {
  CloudOps ops;
  UseCloudSessionOps(ops, state);
  UseSidecarOps(ops, state, true);
  UseTunnelOps(ops, state);
  return ops;
}

void InstallCloudWorkspaceState(AppState& state,
                                std::shared_ptr<platform::DataProtector> protector) {
  // A second call keeps the existing store and ignores its protector. This matters when the early
  // status run is already using the store as InstallCloudWorkspace arrives here again.
  if (!state.core || state.core->credential_store) return;
  InstallCredentialStore(state, protector ? std::move(protector) : UserDataProtector());
}

std::shared_ptr<BootStatus> StartCloudWorkspaceBoot(AppState& state, CommandRuntime& runtime) {
  return StartBootStatus(RunningShellOps(state), state.core, runtime);
}

void InstallCloudWorkspace(AppState& state, Dispatcher& dispatcher, NativeActionPorts ports,
                           std::shared_ptr<platform::DataProtector> protector,
                           std::shared_ptr<BootStatus> boot) {
  InstallCloudWorkspaceState(state, std::move(protector));
  InstallCloudWorkspaceCommands(dispatcher, RunningShellOps(state), std::move(ports),
                                std::move(boot));
}

}  // namespace tolv::shell
