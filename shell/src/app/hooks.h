// The three hooks the window system calls: the main window's close, the
// one-time set-up after the application is built, and the final exit.
#pragma once

#include <functional>
#include <string_view>

#include "shell/src/app/app_state.h"
#include "shell/src/app/web_view_host.h"

namespace tolv::shell {

inline constexpr std::string_view kCloudWorkspaceStateEvent = "cloud-workspace-state";

// For a close request of the window labelled "main": cancels any pending
// human verification (the slot is emptied and the session marked
// cancelled; a broken lock is passed over), then hides the window. The
// close itself goes ahead. Other windows and events are ignored.
void OnMainWindowClose(AppState* state, std::string_view label, bool close_requested,
                       const std::function<void()>& hide);

// Puts into the change slot a callback that emits "cloud-workspace-state"
// with a null payload to every web view (an emit failure is dropped). No
// state or a broken lock: nothing is registered.
void RegisterChangeEmitter(AppState* state, WebViewHost& host);

// On the final exit only: stops the tolv-client child and waits for it.
void OnRuntimeExit(AppState* state, bool final_exit);

}  // namespace tolv::shell
