// The client process manager inside the shell's application state.
#pragma once

#include <memory>

#include "shell/src/app/app_state.h"
#include "shell/src/sidecar/sidecar.h"

namespace tolv::shell {

// Makes the manager in state.core->sidecar: its change callback runs the
// state's change slot, and state.core->stop_client stops the client (the
// exit hook calls it).
void InstallSidecar(AppState& state);

// Where the shell looks for tolv-client: the resource folder, which is also
// the shell's executable folder here, then (for the real program only) the
// source tree's shell/resources.
ClientSearch AppClientSearch(const CoreState& core, bool development_fallback);

}  // namespace tolv::shell
