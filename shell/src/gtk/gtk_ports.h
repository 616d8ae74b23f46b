// The GTK dialogs and clipboard behind the native bridge's ports.
#pragma once

#include <atomic>
#include <cstdint>

#include "shell/src/gtk/ui_thread.h"
#include "shell/src/native_bridge/ports.h"

namespace tolv::shell::gtk {

// File choosers (GtkFileChooserNative) run on the UI thread, transient for
// the owner window; the calling thread waits for the answer. A save
// chooser's answer gains the default extension when the typed name has
// none; when the name with it is taken, the user is asked before that file
// is replaced.
class GtkDialogs final : public DialogPort {
 public:
  explicit GtkDialogs(const UiThread& ui) : ui_(ui) {}
  base::Result<std::vector<std::string>> Show(const DialogRequest& request,
                                              DialogOwner owner) override;

 private:
  const UiThread& ui_;
};

// The CLIPBOARD selection. A picture is read and offered as "image/png"
// only; files are offered as "text/uri-list", "x-special/gnome-copied-files"
// and their paths as text. Reads wait at most one second for the owner's
// answer and read as empty after that.
class GtkClipboardPort final : public ClipboardPort {
 public:
  explicit GtkClipboardPort(const UiThread& ui) : ui_(ui) {}
  // Starts counting owner changes; call on the UI thread once GTK is up.
  void Attach();

  std::string ReadText() override;
  std::vector<std::string> ReadFiles() override;
  base::Error WriteText(std::string_view text) override;
  std::string ReadPng() override;
  base::Error WritePng(std::string_view png) override;
  base::Error WriteFiles(const std::vector<std::string>& paths) override;
  uint32_t SequenceNumber() override { return revision_.load(); }

  void Bump() { revision_.fetch_add(1); }

 private:
  const UiThread& ui_;
  std::atomic<uint32_t> revision_{1};
};

}  // namespace tolv::shell::gtk
