// What the native bridge needs of the desktop: system dialogs and the
// clipboard. The window program implements both with GTK; the headless
// runner and the tests with scripted fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::shell {

// The native handle of the shell's main window that a dialog is owned by;
// null when there is none (the dialog then has no parent window).
using DialogOwner = void*;

// One file type a file dialog offers: a display name and a pattern such as
// "*.json".
struct FileFilter {
  std::string name;
  std::string pattern;
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

enum class DialogKind {
  Folder,  // pick one folder
  Open,    // pick one or (with `multiple`) several existing files
  Save,    // choose a path to save to
};

struct DialogRequest {
  DialogKind kind = DialogKind::Folder;
  std::string title;
  // Open only: several files may be chosen.
  bool multiple = false;
  // Save only: the file name offered (empty: none) and the extension added
  // to a name typed without one (empty: none).
  std::string suggested_name;
  std::string default_extension;
  // Open and Save: at most one file type.
  std::optional<FileFilter> filter;
  friend bool operator==(const DialogRequest&, const DialogRequest&) = default;
};

// System dialogs. Show blocks until the user has answered; the bridge calls
// it on a thread of its own for each dialog, so two dialogs may be open at
// once and an implementation must be safe to call from any thread.
class DialogPort {
 public:
  virtual ~DialogPort() = default;

  // The chosen paths as the file system names them (their own bytes, not
  // necessarily UTF-8); empty when the user cancelled. A folder or save
  // dialog gives at most one path. An error is a text for the user.
  virtual base::Result<std::vector<std::string>> Show(const DialogRequest& request,
                                                      DialogOwner owner) = 0;
};

// The system clipboard. Every member may be called from any thread; each
// call is complete in itself (no open/close pairs for the caller).
class ClipboardPort {
 public:
  virtual ~ClipboardPort() = default;

  // The clipboard's text as UTF-8; empty when there is none or the
  // clipboard cannot be read. Never fails.
  virtual std::string ReadText() = 0;

  // The files another program copied, as paths; empty when there are none
  // or the clipboard cannot be read. Never fails.
  virtual std::vector<std::string> ReadFiles() = 0;

  // Replaces the clipboard content with this UTF-8 text (empty text leaves
  // the clipboard empty). An error is a text for the user.
  virtual base::Error WriteText(std::string_view text) = 0;

  // The clipboard's picture as PNG bytes (offered as "image/png"); empty
  // when there is none or the clipboard cannot be read. Never fails.
  virtual std::string ReadPng() = 0;

  // Replaces the clipboard content with this PNG picture, offered as it is.
  // An error is a text for the user.
  virtual base::Error WritePng(std::string_view png) = 0;

  // Replaces the clipboard content with these files (absolute paths), as a
  // file manager's copy offers them. An error is a text for the user.
  virtual base::Error WriteFiles(const std::vector<std::string>& paths) = 0;

  // A number that changes whenever the clipboard content changes.
  virtual uint32_t SequenceNumber() = 0;
};

}  // namespace tolv::shell
