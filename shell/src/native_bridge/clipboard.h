// The workbench's clipboard actions over the system clipboard.
//
// The framed workbench cannot use the page clipboard freely, so it reads and
// writes this computer's clipboard through native actions: plain text both
// ways, a revision number that changes with the content, and the files that
// another program copied (filed as a local file selection, so the workbench
// learns only an id and a count). The shared clipboard actions also carry
// PNG pictures (as base64) and files both ways; file bytes move through the
// clipboard-files command, the workbench sees only selection ids. Each function below is one action: it
// takes the action's payload as sent and answers its result or an error text
// for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/error.h"
#include "shell/src/native_bridge/ports.h"

namespace tolv::shell {

class FileSelectionCache;

// The most UTF-8 bytes a write may carry; exactly this many are accepted.
inline constexpr size_t kClipboardTextLimit = 2097152;
// A file list of more entries than this reads as no files.
inline constexpr size_t kClipboardMaxFiles = 100;
// Longer file entries are skipped.
inline constexpr size_t kClipboardMaxPathBytes = 32768;
// The largest picture shared, in PNG bytes (its base64 form stays within
// what the workbench carries).
inline constexpr size_t kClipboardPngLimit = 20 * 1024 * 1024;

inline constexpr std::string_view kClipboardPictureText = "剪贴板图片无效。";
inline constexpr std::string_view kClipboardFilesFailedText = "剪贴板文件传递失败，请重新复制";

// Runs tolv-client's clipboard-files command with these words after the
// command word (the action, then its arguments) and gives its JSON reply or
// the error text for the user.
using ClipboardFilesRun =
    std::function<base::Result<nlohmann::ordered_json>(std::vector<std::string> words)>;

// What the shared clipboard actions remember between calls, one per
// process (there is one host clipboard): the files last shared from or
// written to the host clipboard with their selection id, so that a file
// list is sent to the service once per copy and not on every read, and
// the last picture's base64 form.
struct ClipboardSyncMemory {
  std::mutex mu;
  // The files and their selection id, and the revision they were seen at.
  // Files that came from the workbench (`written`) keep their id whatever
  // the revision, as long as the clipboard holds the same list.
  std::vector<std::string> paths;
  std::string id;
  uint32_t revision = 0;
  bool written = false;
  // The revision the write of written files answered; reads of the same
  // list answer it too, so that the clipboard's later owner change does not
  // send them back.
  uint32_t written_revision = 0;
  // The host cache entry that holds written files; handed back (through
  // `clipboard-files cache` "release") once the clipboard no longer holds
  // them.
  std::string cache_id;
  // A list that could not be sent at this revision is not tried again
  // until the clipboard changes.
  std::vector<std::string> refused_paths;
  std::optional<uint32_t> refused_revision;
  // The last picture read, its base64 form, the revision it was read at
  // and the one answered for it.
  std::string png;
  std::string png_base64;
  std::optional<uint32_t> png_revision;
  uint32_t png_answer_revision = 0;
  // The last picture written from the workbench and the revision that
  // write answered: a read of the same picture answers that revision.
  std::string written_png;
  std::optional<uint32_t> written_png_revision;
  // Held while files are being sent, so that two readers send one list
  // once.
  std::mutex send_mu;
};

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

// clipboardSyncRead: {"revision"} taken first, and one content key. When
// the payload's "formats" names "files" and the clipboard holds files,
// {"files"} with their selection id: a list not shared at this revision is
// sent through `clipboard-files send` first (a refused send falls back to
// the next form). Else, when "formats" names "png" and the clipboard holds
// a PNG picture of at most 20 MiB, {"png"} with it in standard base64.
// Else {"text"}. Files or a picture that the workbench wrote are answered
// with the revision their write answered, so that the clipboard's later
// owner change does not make the workbench send them back.
base::Result<nlohmann::ordered_json> ClipboardSyncRead(ClipboardPort& clipboard,
                                                       const nlohmann::ordered_json& payload,
                                                       ClipboardSyncMemory& memory,
                                                       const ClipboardFilesRun& run);

// clipboardSyncWrite, by the payload's content key:
// - "files": a selection id (else "剪贴板文件标识无效。"), fetched with
//   `clipboard-files receive` into the host cache; the extracted paths
//   become the clipboard's file list and the cache entry is published (an
//   entry the clipboard did not take, or no longer holds, is released);
// - "png": standard base64 of a PNG picture of at most 20 MiB (else
//   "剪贴板图片无效。"), written unless the clipboard holds it already;
// - "text": when it is a string of at most 2 MB that differs from the
//   clipboard text once CR LF is read as LF in both, writes it.
// Answers {"revision"} taken after any write (also when no key is given, in
// which case nothing is written).
base::Result<nlohmann::ordered_json> ClipboardSyncWrite(ClipboardPort& clipboard,
                                                        const nlohmann::ordered_json& payload,
                                                        ClipboardSyncMemory& memory,
                                                        const ClipboardFilesRun& run);

// clipboardSyncCancel: nothing to undo here; answers true.
base::Result<nlohmann::ordered_json> ClipboardSyncCancel();

// clipboardReadContent: copied files become a selection, answered as
// {"fileSelection", "count"}; when there are none or they are refused (a
// folder among them, say), {"text"} with the clipboard text.
base::Result<nlohmann::ordered_json> ClipboardReadContent(ClipboardPort& clipboard,
                                                          FileSelectionCache& selections);

}  // namespace tolv::shell
