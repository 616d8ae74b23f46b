// What the shell core needs of the window system. The window program
// implements it with GTK; the headless runner and the tests with fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::shell {

// The web view a native command came from: its label and, for the host's own
// bookkeeping, an identity that tells two views of one label apart.
struct ViewRef {
  std::string label;
  uint64_t id = 0;
};

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;

  // The current top-level address of the view, asked of the user-interface
  // thread and waited for. Empty when no answer comes: the view or the event
  // loop is gone, or the caller is the user-interface thread itself (which
  // would wait for itself).
  virtual std::optional<std::string> CurrentUrl(const ViewRef& view) = 0;

  // Sends an app event with a JSON payload to every web view; false when it
  // could not be sent.
  virtual bool Emit(std::string_view event, std::string_view payload_json) = 0;

  // Closes the main window (the event loop ends with it).
  virtual void CloseMainWindow() = 0;

  // The native handle of the main window, for dialogs that need an owner;
  // null when there is none.
  virtual void* MainWindowHandle() = 0;
};

}  // namespace tolv::shell
