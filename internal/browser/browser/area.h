// The guest browser area: the browser actions, their routes, the relay of
// the controller's event stream and the home page push, over the one
// controller client of the service (made on first use, closed at shutdown).
//
// Lock order: the environment operation lock (`try_operation`, tried and
// never waited for) before the service's state lock `mu` (held only for the
// short reads below); the client's own lock (client_mu_) alone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/browser/browser/control.h"
#include "internal/browser/browser/guest_api.h"
#include "internal/browser/browser/inputs.h"

namespace tolv::web {
class ResponseWriter;
struct Request;
}  // namespace tolv::web

namespace tolv::browser::browser {

// What the area needs of the service. Each member's absent form is stated.
struct Core {
  // The service's lifetime, asked when the client is made; the client's
  // lifetime is a child of it. Absent: never ends.
  std::function<base::Context()> lifetime;
  // The service's state lock; the *_locked reads below run under it.
  // Absent: a lock of the area's own.
  std::mutex* mu = nullptr;
  // Whether the environment is ready. Absent: never ready.
  std::function<bool()> ready_locked;
  // The controller token of the attached guest. Absent: "".
  std::function<std::string()> token_locked;
  // Whether the service is closing, and the service's error for it
  // (answered 503). Absent: never.
  std::function<bool()> closing_locked;
  base::Error closing_error;
  // The saved home page ("" when none is saved). Absent: none saved.
  std::function<std::string()> home_url_locked;
  // Takes the environment operation lock without waiting: its release, or
  // nothing when it is held. Absent: always free.
  std::function<std::optional<std::function<void()>>()> try_operation;
  // How the client dials the controller, chosen when the client is made.
  // Absent: every dial fails with ErrNotReady().
  std::function<ControllerDial()> dialer;
  // The environment directory. Absent: "" (no download is in it).
  std::function<std::string()> environment_dir;
  // The guest path of a host path. Absent: unchanged (POSIX paths).
  std::function<std::string(const std::string&)> guest_path;
  // The configuration directory (the saved-download records).
  std::string config_dir;
  // Connects a project folder ("" for the current workspace) without
  // remembering it: the host folder. Absent: refused with the projects
  // area's text.
  std::function<base::Result<std::string>(const std::string& folder)> connect_project;
  // The project folders. Absent: none.
  std::function<base::Result<std::vector<std::string>>()> project_paths;
  // The built-in home page.
  std::string default_home;
  // The trimmed home page, or the refusal of it. Absent: taken as given.
  std::function<base::Result<std::string>(std::string_view)> validate_home;
  // Saves the home page as a key-only edit of the preferences: under the
  // one serialised preferences writer the current record is re-read, only
  // browser_home_url changed, written privately and installed under mu.
  // Absent: saving fails.
  std::function<base::Error(const std::string& url)> save_home;

  // Recovery. The running job's context (the lifetime when none runs).
  // Absent: the lifetime.
  std::function<base::Context()> operation_context;
  // The environment runtime's attach. Absent: succeeds.
  std::function<base::Error(const base::Context&)> attach;
  // A one-shot guest command. Absent: fails ("no guest link").
  std::function<base::Error(const base::Context&, const std::string& script)> guest;
  // The running job's message. Absent: none shown.
  std::function<void(std::string_view)> set_message;
  // The network seam: the full safety check (absent: succeeds), the id of
  // the current network interruption record (absent: none), whether the
  // user paused the network (absent: no) and the record of a failed
  // re-check on the current interruption (absent: nothing recorded).
  std::function<base::Error(const base::Context&)> run_safety_check;
  std::function<std::optional<uint64_t>()> interruption_locked;
  std::function<bool()> network_paused_locked;
  std::function<void(const std::string& reason)> record_interruption_check_locked;

  // Files. The transfer option allow-unclean (transfer_allow_unclean of
  // the preferences). Absent: off.
  std::function<bool()> allow_unclean_locked;
  // The pending files of every guest desktop session as JSON with a
  // "downloads" list. Absent: fails.
  std::function<base::Result<std::string>(const base::Context&)> poll_desktop_files;
};

// What the service knows of one download (the reply of
// GET /api/browser/files/downloads/{id}).
struct DownloadInfo {
  std::string target;  // "browser" or "desktop": where it was found
  std::string id;
  std::string name;
  std::string state;
  std::string path;  // the host path of a saved file
  bool retryable = false;
  std::string error;
};
constexpr auto JsonFields(const DownloadInfo*) {
  using D = DownloadInfo;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("target", &D::target, OmitEmpty), Field("id", &D::id),
                      Field("name", &D::name), Field("state", &D::state),
                      Field("path", &D::path, OmitEmpty),
                      Field("retryable", &D::retryable, OmitEmpty),
                      Field("error", &D::error, OmitEmpty));
}

// Content-Disposition "attachment" with the file name: token characters
// bare, other ASCII quoted, anything else in the RFC 2231 form.
std::string AttachmentDisposition(std::string_view name);

// The refusal of an input that the service checks itself (answered 400).
class InputError : public base::ErrorNode {
 public:
  explicit InputError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};
base::Error BrowserInputError(std::string text);

// The checks of the actions the service guards; each returns the refusal
// or none. validBrowserHistory normalises the input in place.
base::Error ValidBrowserHistory(Input* in);
base::Error ValidBrowserCookie(const std::optional<InputCookie>& cookie);
bool ValidWheel(const Input& in);
// The check of one action by name (none for the actions without a rule).
base::Error ValidateAction(std::string_view action, Input& in);
// Whether name is one of the actions of POST /api/browser/{action}.
bool IsBrowserAction(std::string_view name);

class Area : public Control {
 public:
  explicit Area(Core core);
  ~Area() override;
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  // The controller client, made on first use.
  GuestAPI& Client();
  // Closes the client when one was made (shutdown).
  void Close() override;
  // Recovery with the running job's context, the runtime's attach, the
  // browser session restart in the guest and the job's message; its
  // error.
  base::Error RecoverBrowserControl();
  base::Error Recover() override { return RecoverBrowserControl(); }
  // The manual safety check job's work: recovery, then the full check;
  // a failure is recorded on a network interruption noted at the start.
  base::Error RunManualSafetyCheck();
  // Closes the client's idle connections when one was made.
  void CloseIdleConnections();

  // One action: the controller's reply bytes or an error. No input sends
  // GET /<action> without a body.
  base::Result<std::string> Action(const base::Context& ctx, std::string_view action,
                                   std::optional<Input> in);
  // The controller's open event stream, or ErrNotReady().
  base::Result<std::unique_ptr<web::ResponseBody>> Subscribe(const base::Context& ctx);
  // POST /homepage {"url": url}.
  base::Error SetBrowserHome(const base::Context& ctx, const std::string& token,
                             const std::string& url);
  // The browser state with host paths (and the saved downloads recorded).
  base::Result<std::string> StateForHost(std::string_view state);

  // Routes.
  void Browser(web::ResponseWriter& w, web::Request& r);
  void RemoteInput(web::ResponseWriter& w, web::Request& r);
  void Events(web::ResponseWriter& w, web::Request& r);
  void Clipboard(web::ResponseWriter& w, web::Request& r);
  void Preferences(web::ResponseWriter& w, web::Request& r);
  void ExtensionUpload(web::ResponseWriter& w, web::Request& r);
  // Checks, pushes (while ready) and saves a home page, and answers.
  void SaveBrowserHome(web::ResponseWriter& w, web::Request& r, const std::string& url);

  // The upload route and the download routes.
  void Upload(web::ResponseWriter& w, web::Request& r);
  void Download(web::ResponseWriter& w, web::Request& r);
  // GET /api/browser/files/saved: the store of the service's profile.
  void SavedDownloads(web::ResponseWriter& w, web::Request& r);
  // Where a download ended up: the saved-download store first, then the
  // guest's lists (a saved one is remembered with its host path).
  base::Result<DownloadInfo> DownloadInfoOf(const base::Context& ctx, const std::string& id);
  // The guest's record of a download: the browser's list, then the guest
  // desktops' pending files.
  base::Result<DownloadInfo> GuestDownloadInfo(const base::Context& ctx, const std::string& token,
                                               const std::string& id);
  // One file request to the controller (30 min), relayed to w.
  void ProxyBrowserFile(web::ResponseWriter& w, web::Request& r, const std::string& token,
                        std::string_view method, int64_t size, const std::string& path,
                        base::Reader* body);

  // Relays the controller stream to w; the error that ended it, none at
  // the end of the stream.
  base::Error WriteEvents(const base::Context& ctx, web::ResponseWriter& w,
                          web::ResponseBody& stream);

 private:
  struct Snapshot {
    bool ready = false;
    std::string token;
  };
  Snapshot Read();
  std::string HomeURL();

  Core core_;
  std::mutex own_mu_;  // the state lock when the core has none
  std::mutex client_mu_;
  std::unique_ptr<GuestAPI> client_;
};

}  // namespace tolv::browser::browser
