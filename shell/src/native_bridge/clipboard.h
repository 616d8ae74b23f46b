// The workbench's clipboard actions over the system clipboard.
//
// The framed workbench cannot use the page clipboard freely, so it reads and
// writes this computer's clipboard through native actions: plain text both
// ways, a revision number that changes with the content, and the files that
// another program copied (filed as a local file selection, so the workbench
// learns only an id and a count). Each function below is one action: it
// takes the action's payload as sent and answers its result or an error text
// for the user.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "shell/src/native_bridge/ports.h"

namespace tolv::shell {

class FileSelectionCache;

// The most UTF-8 bytes a write may carry; exactly this many are accepted.
inline constexpr size_t kClipboardTextLimit = 2097152;
// A file list of more entries than this reads as no files.
inline constexpr size_t kClipboardMaxFiles = 100;
// Longer file entries are skipped.
inline constexpr size_t kClipboardMaxPathBytes = 32768;

// Text as this system's clipboard holds it: every CR LF pair becomes LF; a
// lone CR stays as it is.
std::string ClipboardLineEnds(std::string_view text);

// The clipboard text as the workbench gets it: up to the first NUL, with
// invalid UTF-8 replaced by U+FFFD.
std::string ClipboardText(ClipboardPort& clipboard);

// The copied files as paths (their own bytes): empty unless the list holds
// 1 to 100 entries; entries that are empty or longer than 32768 bytes are
// skipped, the rest lose surrounding white space and are kept when not empty.
std::vector<std::string> ClipboardFiles(ClipboardPort& clipboard);

// Writes `text` with this system's line ends; empty text empties the
// clipboard. The port's error text on failure.
base::Error WriteClipboardText(ClipboardPort& clipboard, std::string_view text);

// clipboardRead: the clipboard text ("" when there is none).
base::Result<nlohmann::ordered_json> ClipboardRead(ClipboardPort& clipboard);

// clipboardWrite: the payload's "text" exactly as sent (empty when absent
// or not a string); more than 2 MB is refused before the clipboard is
// touched. Answers true.
base::Result<nlohmann::ordered_json> ClipboardWrite(ClipboardPort& clipboard,
                                                    const nlohmann::ordered_json& payload);

// clipboardRevision: the current revision number.
base::Result<nlohmann::ordered_json> ClipboardRevision(ClipboardPort& clipboard);

// clipboardSyncRead: {"revision", "text"}, the revision taken first.
base::Result<nlohmann::ordered_json> ClipboardSyncRead(ClipboardPort& clipboard);

// clipboardSyncWrite: when "text" is a string of at most 2 MB that differs
// from the clipboard text once CR LF is read as LF in both, writes it.
// Answers {"revision"} taken after any write (also when "text" is absent or
// not a string, in which case nothing is written).
base::Result<nlohmann::ordered_json> ClipboardSyncWrite(ClipboardPort& clipboard,
                                                        const nlohmann::ordered_json& payload);

// clipboardSyncCancel: nothing to undo here; answers true.
base::Result<nlohmann::ordered_json> ClipboardSyncCancel();

// clipboardReadContent: copied files become a selection, answered as
// {"fileSelection", "count"}; when there are none or they are refused (a
// folder among them, say), {"text"} with the clipboard text.
base::Result<nlohmann::ordered_json> ClipboardReadContent(ClipboardPort& clipboard,
                                                          FileSelectionCache& selections);

}  // namespace tolv::shell
