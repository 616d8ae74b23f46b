// The shell's window on GTK 3 and WebKitGTK: the application, the window
// "main" with the shell page, the page and native-call schemes, the child
// views of human verification and the GTK dialogs and clipboard.
//
// This header includes no GTK or WebKit header; everything that does lives
// in the .cpp files of this folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/error.h"
#include "shell/src/app/app_state.h"
#include "shell/src/app/web_view_host.h"
#include "shell/src/native_bridge/ports.h"

namespace tolv::shell {
class Dispatcher;
}

namespace tolv::shell::gtk {

using Json = nlohmann::ordered_json;

// One file of the shell page: the path it is asked for ("/index.html"), its
// content type and its bytes (static storage).
struct PageFile {
  std::string_view path;
  std::string_view content_type;
  std::string_view bytes;
};

// The first status handed over with the shell page's document.
struct FirstStatus {
  std::string json;           // the status: JSON object text
  std::string frame_address;  // the workbench the document frames from its start, or empty
};

// Finds the page file of a path; none when the page has no such file.
using PageLookup = std::function<std::optional<PageFile>(std::string_view path)>;

// The most bytes a native call's body may hold.
inline constexpr size_t kMaxCallBody = 8 * 1024 * 1024;

// Scheme and origin of the shell page.
inline constexpr std::string_view kPageScheme = "quillbox";
inline constexpr std::string_view kPageOrigin = "quillbox://localhost";
inline constexpr std::string_view kPageStart = "quillbox://localhost/index.html";
inline constexpr std::string_view kCallScheme = "ipc";

struct ShellOptions {
  PageLookup pages;
  // The content-security policy sent with every page file.
  std::string policy;
  // Where the main view keeps its cookies and storage; empty: in memory.
  std::string web_data_dir;
  // The views paint without accelerated compositing (for a software GL).
  bool software_graphics = false;
  // Test hooks only (ignored in builds without them): a proxy and a trusted
  // certificate for the child views, and the automation socket.
  std::string verify_proxy;
  std::string verify_ca;
  std::string automation_socket;
};

struct ViewInfo {
  std::string label;
  std::string uri;
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
};

struct WindowInfo {
  std::string title;
  // Client area in physical pixels, and the scale between logical and
  // physical pixels.
  int width = 0;
  int height = 0;
  int scale = 1;
};

// One request that reached the native-call scheme.
struct CallRecord {
  std::string command;
  std::string origin;
  std::string view_label;
  std::string view_uri;
  std::string outcome;  // "ran", "refused" or "unknown"
};

class GtkShell final : public WebViewHost {
 public:
  // Opens the display; an error (with the reason) when there is none.
  // Call it on the thread that ran start-up: it becomes the UI thread.
  static base::Result<std::unique_ptr<GtkShell>> Create(AppState state, ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Makes the main view and starts loading the shell page in it, so that
  // the web process starts and the page loads while the rest of start-up
  // runs; Run builds the window around the view (and calls this first when
  // nobody did).
  void LoadPage();
  // The dispatcher that native calls go to; set before Run.
  void SetDispatcher(Dispatcher* dispatcher);
  // Where the shell page's first status may come from with the page itself:
  // when the main view asks for the page's document, take() is called on
  // the UI thread, and a status it gives is handed to that document only,
  // which then shows it without asking over the channel; a frame address
  // with it puts the workbench frame into that document. Set before Run.
  void SetFirstStatus(std::function<std::optional<FirstStatus>()> take);

  // Opens the window "main" and runs the event loop until the last window
  // is gone, then stops the client child. Returns the exit code.
  int Run();

  // WebViewHost.
  std::optional<std::string> CurrentUrl(const ViewRef& view) override;
  bool Emit(std::string_view event, std::string_view payload_json) override;
  void CloseMainWindow() override;
  void* MainWindowHandle() override;

  // The window "main" and its child views (labels "captcha-…" over the
  // page). Each call is carried out on the UI thread; from another thread
  // it waits for the result.
  bool HasWindow(std::string_view label) override;
  base::Result<double> WindowScale(std::string_view label) override;
  base::Result<PhysicalSize> WindowInnerSize(std::string_view label) override;
  std::vector<std::string> ViewLabels() override;
  bool HasView(std::string_view label) override;
  base::Error CreateChildView(std::string_view window, const ChildViewSpec& spec) override;
  base::Error SetViewBounds(std::string_view label, const LogicalRect& bounds) override;
  base::Error ShowView(std::string_view label) override;
  base::Error HideView(std::string_view label) override;
  base::Error CloseView(std::string_view label) override;
  // Every view, the main one first.
  std::vector<ViewInfo> Views();
  std::optional<WindowInfo> Window();

  // Runs `body` as an async function in the view and gives its JSON result.
  base::Result<Json> Eval(std::string_view label, std::string_view body);
#ifdef QUILLBOX_TEST_HOOKS
  // Runs `body` as an async function in the frame below the main view's
  // document whose address starts with `prefix` (in a script world of the
  // automation's own: the frame's DOM, not its script globals) and gives
  // its JSON result.
  base::Result<Json> EvalInFrame(std::string_view prefix, std::string_view body);
#endif
  // An app-initiated load of the main view.
  base::Error LoadMain(std::string_view uri);
  // A PNG of the window with its child views.
  base::Error Screenshot(const std::string& path);
  std::vector<CallRecord> CallLog();
  // CLOCK_REALTIME nanoseconds of the first paint of a document of that
  // origin in any frame; waits up to `timeout_ms`.
  base::Result<int64_t> PaintMark(std::string_view origin, int timeout_ms);

  // The GTK dialogs and clipboard.
  DialogPort& dialogs();
  ClipboardPort& clipboard();

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Changes CR LF to LF: the line ends of text on the X clipboard.
std::string UnixLineEnds(std::string_view text);

// The file paths of a text/uri-list: file URIs only, decoded; comment lines
// and other schemes are skipped.
std::vector<std::string> FilePathsOfUriList(const std::vector<std::string>& uris);

// A save dialog's answer with the default extension added when the chosen
// file name has none.
std::string WithDefaultExtension(std::string path, std::string_view extension);

}  // namespace tolv::shell::gtk
