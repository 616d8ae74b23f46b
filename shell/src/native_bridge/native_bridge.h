// The native actions the framed workbench asks the shell for (file
// dialogs, the clipboard, local files, transfers through tolv-client), and
// the dispatch that runs one of them by name.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/error.h"
#include "shell/src/native_bridge/ports.h"
#include "shell/src/sidecar/sidecar.h"

namespace tolv::shell {

class FileSelectionCache;

using Json = nlohmann::ordered_json;

// Everything an action may use. The references must outlive the call.
struct NativeBridgeContext {
  // The main window that dialogs belong to; null for none.
  DialogOwner owner = nullptr;
  DialogPort& dialogs;
  ClipboardPort& clipboard;
  // The client process manager (the running child's connection id) and
  // where tolv-client is found for one-shot commands.
  SidecarState& sidecar;
  ClientSearch search;
  // The shell's one cache of local file selections.
  FileSelectionCache& selections;
};

// Runs the action named `action` (compared exactly, letter case included)
// with its payload and blocks until it is done: the result value, or a text
// for the user. A name outside the table is refused with a text naming it.
// Run it on a worker of the blocking pool, never on the window's thread.
base::Result<Json> DispatchNativeAction(const NativeBridgeContext& ctx, std::string_view action,
                                        const Json& payload);

// The text under `key`: its string value with Unicode white space removed
// from both ends; empty when the key is absent, not a string, or the payload
// is not an object.
std::string PayloadText(const Json& payload, std::string_view key);

// True only when `key` holds the JSON value true.
bool PayloadFlag(const Json& payload, std::string_view key);

}  // namespace tolv::shell
