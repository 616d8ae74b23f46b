// The cloud sign-in area inside the running shell: its state part (the
// credential store), the real operations behind its commands, and the one
// call that installs both, as start-up and the headless runner do.
#pragma once

#include <memory>

#include "shell/src/app/app_state.h"
#include "shell/src/app/commands.h"
#include "shell/src/cloud_workspace/cloud_commands.h"
#include "shell/src/cloud_workspace/status.h"

namespace tolv::platform {
class DataProtector;
}

namespace tolv::shell {

// The user's data protector as the shell makes it: the desktop keyring when
// a session bus answers, else the key file below the user's data folder.
// One per process.
std::shared_ptr<platform::DataProtector> UserDataProtector();

// Fills the connect members of ops (ensure_workspace_tunnel,
// build_cloud_meta) with the connect flow and the quota facts of state's
// credential store, client manager and HTTP client.
void UseTunnelOps(CloudOps& ops, AppState& state);

// Every operation of ops from state (which must hold the credential store,
// the client manager and the HTTP client).
CloudOps RunningShellOps(AppState& state);

// Gives state its credential store, sealed with protector
// (UserDataProtector() when null), unless it has one already.
void InstallCloudWorkspaceState(AppState& state,
                                std::shared_ptr<platform::DataProtector> protector = nullptr);

// The page's first status (StartBootStatus with the operations of
// RunningShellOps), started on runtime as early as start-up allows; the
// state part must be installed (InstallCloudWorkspaceState).
std::shared_ptr<BootStatus> StartCloudWorkspaceBoot(AppState& state, CommandRuntime& runtime);

// The state part and every command of the area. The client manager must be
// installed first. The page's first status request takes boot's answer
// when there is one.
void InstallCloudWorkspace(AppState& state, Dispatcher& dispatcher, NativeActionPorts ports,
                           std::shared_ptr<platform::DataProtector> protector = nullptr,
                           std::shared_ptr<BootStatus> boot = nullptr);

}  // namespace tolv::shell
