// What the shell core needs of the window system. The window program
// implements it with GTK; the headless runner and the tests with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::shell {

// The web view a native command came from: its label and, for the host's own
// bookkeeping, an identity that tells two views of one label apart.
struct ViewRef {
  std::string label;
  uint64_t id = 0;
};

// A rectangle in logical pixels (the page's CSS pixels) of a window's client
// area, from its top left corner.
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The physical size of a window's client area, in device pixels.
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// A child web view to lay over a window's page. Child views always refuse
// new windows and downloads, and have no native-command channel.
struct ChildViewSpec {
  std::string label;
  std::string url;  // loaded at once
  // Runs at document start in the top-level document only.
  std::string init_script;
  // Asked for every navigation of the view; false refuses it. Called on the
  // user-interface thread, so it must not wait for that thread.
  std::function<bool(const std::string& target)> allow_navigation;
  LogicalRect bounds;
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

  // ---- windows and child views, by label ----
  // Each call is carried out on the user-interface thread and waited for.
  // The defaults are those of a host without windows: no window, no view,
  // and every change fails.

  virtual bool HasWindow(std::string_view /*label*/) { return false; }
  // The window's scale factor (physical pixels per logical pixel).
  virtual base::Result<double> WindowScale(std::string_view /*label*/) {
    return base::Fail("no window");
  }
  // The physical size of the window's client area.
  virtual base::Result<PhysicalSize> WindowInnerSize(std::string_view /*label*/) {
    return base::Fail("no window");
  }
  // The labels of every web view of the application, the main one included.
  virtual std::vector<std::string> ViewLabels() { return {}; }
  virtual bool HasView(std::string_view /*label*/) { return false; }
  // Adds a child view to the window at spec.bounds.
  virtual base::Error CreateChildView(std::string_view /*window*/, const ChildViewSpec& /*spec*/) {
    return base::Error::New("no window");
  }
  virtual base::Error SetViewBounds(std::string_view /*label*/, const LogicalRect& /*bounds*/) {
    return base::Error::New("no view");
  }
  virtual base::Error ShowView(std::string_view /*label*/) { return base::Error::New("no view"); }
  virtual base::Error HideView(std::string_view /*label*/) { return base::Error::New("no view"); }
  virtual base::Error CloseView(std::string_view /*label*/) { return base::Error::New("no view"); }
};

}  // namespace tolv::shell
