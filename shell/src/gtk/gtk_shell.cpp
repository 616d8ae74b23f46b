// The GTK application, its window "main" and the web views in it.
#include "shell/src/gtk/gtk_shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "shell/src/app/commands.h"
#include "shell/src/app/config.h"
#include "shell/src/app/first_page.h"
#include "shell/src/app/guard.h"
#include "shell/src/app/hooks.h"
#include "shell/src/gtk/gtk_ports.h"
#include "shell/src/gtk/ui_thread.h"
#include "shell/src/gtk/window_icons.h"

#ifdef QUILLBOX_TEST_HOOKS
#include "shell/src/gtk/automation.h"
#include "shell/src/gtk/paint_mark_script.h"
#endif

namespace tolv::shell::gtk {
namespace {

// Child ids count up from 2 and are not reused, so an id tells two views apart even when the
// second one takes over the label of the first.
constexpr uint64_t kMainViewId = 1;
constexpr size_t kMaxCallLog = 4096;

// Wall-clock time, so a mark can be compared with times taken by another process on the same
// machine. It can jump when the system clock is set, which a monotonic clock would not.
int64_t RealtimeNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// substr stops at the end of s, so a text shorter than the prefix compares unequal instead of
// being read out of range.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The path of a request address of a scheme on "localhost": what follows
// the host, without query or fragment; none for another host.
std::optional<std::string> LocalPath(std::string_view uri, std::string_view scheme) {
  std::string prefix = std::string(scheme) + "://localhost/";
  if (!StartsWith(uri, prefix)) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size() - 1);
  size_t end = rest.find_first_of("?#");
  return std::string(rest.substr(0, end));
}

base::Error Err(std::string message) { return base::Error::New(std::move(message)); }

// The C getters used here may return null, and building a std::string from null is undefined, so
// null becomes the empty string.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

void Respond(WebKitURISchemeRequest* request, int status, std::string_view content_type,
             std::string_view body,
             const std::vector<std::pair<const char*, std::string>>& headers) {
  // g_bytes_new copies the body, so the caller's string may go away as soon as this function
  // returns, even if WebKit reads the stream later.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body.size()));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", std::string(content_type).c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name, value.c_str());
  // The response takes over h here, which is why h is not freed below with the three objects that
  // are still ours.
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The request body, at most limit + 1 bytes.
std::string ReadBody(WebKitURISchemeRequest* request, size_t limit) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return {};
  std::string out;
  char buf[65536];
  // Reading stops with the chunk that takes the total past limit, so the result can be longer than
  // limit by up to one buffer. That is enough for the caller to see that the body is too large
  // without holding all of it.
  while (out.size() <= limit) {
    gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
    // End of stream and a read error both end the loop, and what was read so far is returned.
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  g_object_unref(body);
  return out;
}

// One view laid over the page. The rectangle is in logical pixels as last asked for, and
// OnChildPosition turns it into a whole-pixel one at layout. The view pointer is borrowed: the
// overlay holds the widget, so destroying the widget and erasing this entry belong together.
struct ChildView {
  WebKitWebView* view = nullptr;
  uint64_t id = 0;
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = true;
  // Asked for each navigation action of the view; an empty function allows every address.
  std::function<bool(const std::string&)> allow_navigation;
};

}  // namespace

// State behind the shell and the callbacks GTK and WebKit call. LoadPage makes the main view
// before there is a window, BuildWindow puts it into one when the application activates, and child
// views are laid over it later. Widgets are used on the UI thread, which other threads reach
// through Post, CallOnUi or AwaitOnUi; call_log and paint_marks have locks of their own. Callbacks
// carry a raw pointer to this object, so it must keep its address while they are connected.
struct GtkShell::Impl {
  AppState state;
  ShellOptions options;
  // Borrowed from the caller of SetDispatcher. While it is null, a call from the page is answered
  // with 404.
  Dispatcher* dispatcher = nullptr;
  UiThread ui;

  GtkApplication* app = nullptr;
  // Null until BuildWindow has run, so each use from a posted job checks it first.
  GtkWindow* window = nullptr;
  GtkOverlay* overlay = nullptr;
  WebKitWebView* main_view = nullptr;
  // The main view's script set (a reference of ours), and whether the view
  // sits in the window yet; until then the reference to it is ours.
  WebKitUserContentManager* main_content = nullptr;
  bool main_view_placed = false;
  // The source of the page's first status, until the page's document is
  // first asked for, and the script that hands it over, until that load
  // has finished.
  std::function<std::optional<FirstStatus>()> take_first_status;
  WebKitUserScript* first_status_script = nullptr;
  WebKitWebContext* main_context = nullptr;
  WebKitWebContext* child_context = nullptr;
  // The transparent std::less<> lets ViewOf look up a std::string_view without building a string.
  std::map<std::string, ChildView, std::less<>> children;  // UI thread only
  uint64_t next_view_id = kMainViewId + 1;
  // Set by an app-initiated load of the main view until it commits.
  bool app_load = false;
  // GLib source ids of the signal handlers, kept so that the destructor can remove them; each one
  // carries a pointer to this object.
  std::vector<guint> signal_sources;

  std::mutex log_mu;  // guards call_log
  std::vector<CallRecord> call_log;

  std::mutex paint_mu;  // guards paint_marks
  std::condition_variable paint_cv;
  // Time of the first paint message by origin, in nanoseconds of the real-time clock.
  // OnPaintMessage fills it and PaintMark waits on it.
  std::map<std::string, int64_t> paint_marks;

  std::unique_ptr<GtkDialogs> dialogs;
  std::unique_ptr<GtkClipboardPort> clipboard;
#ifdef QUILLBOX_TEST_HOOKS
  std::unique_ptr<AutomationServer> automation;
  // Frame evaluations waiting for their answer, by id (UI thread only).
  std::map<uint64_t, std::function<void(base::Result<Json>)>> frame_evals;
  uint64_t next_frame_eval = 1;
#endif

  GtkShell* self = nullptr;

  void Log(CallRecord record) {
    std::lock_guard lock(log_mu);
    // A full log drops the new record and not the oldest, so after 5000 calls it holds the first
    // 4096.
    if (call_log.size() < kMaxCallLog) call_log.push_back(std::move(record));
  }

  // The label and id of a view of this window; empty label for none.
  std::pair<std::string, uint64_t> LabelOf(WebKitWebView* view) const {
    // The null test matters: before StartMainView main_view is null too, and a request without a
    // view would otherwise be taken for the main view.
    if (view && view == main_view) return {std::string(kMainWindowLabel), kMainViewId};
    for (const auto& [label, child] : children)
      if (child.view == view) return {label, child.id};
    return {"", 0};
  }

  WebKitWebView* ViewOf(std::string_view label) {
    if (label == kMainWindowLabel) return main_view;
    auto it = children.find(label);
    return it == children.end() ? nullptr : it->second.view;
  }

  // The slash after the origin keeps out an address whose host merely begins with the same
  // letters. A view that has no address yet counts as not showing the page.
  bool ShowsShellPage() const {
    return main_view &&
           StartsWith(Text(webkit_web_view_get_uri(main_view)), std::string(kPageOrigin) + "/");
  }

  // ---- the page scheme -----------------------------------------------------

  static void OnPageRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    // The policy goes out with the 404 answer as well, since all three answers below share these
    // headers.
    std::vector<std::pair<const char*, std::string>> headers = {
        {"Content-Security-Policy", im->options.policy}};
    auto path = LocalPath(Text(webkit_uri_scheme_request_get_uri(request)), kPageScheme);
    std::optional<PageFile> file;
    // "/" and "/index.html" name the same file, so both reach the first-status step below. An
    // address on another host, or a shell without a page source, leaves file empty and ends in
    // 404.
    if (path && im->options.pages) file = im->options.pages(*path == "/" ? "/index.html" : *path);
    if (!file) {
      Respond(request, 404, "text/plain; charset=utf-8", "404 page not found", headers);
      return;
    }
    if (file->path == "/index.html") {
      // An empty result does not mean that no status was offered: the script may have been added
      // while there was no frame to put in, and then the plain bytes below are the right document
      // for it.
      if (std::optional<std::string> html = im->OfferFirstStatus(request, file->bytes)) {
        Respond(request, 200, file->content_type, *html, headers);
        return;
      }
    }
    Respond(request, 200, file->content_type, file->bytes, headers);
  }

  // Hands the first status, when it is ready, to the document of the first
  // request for the page in the main view: a script for the top frame of
  // the shell's origin only, added before the document's bytes are sent (so
  // it runs when that document starts) and dropped when the load finishes.
  // When the status has a workbench to frame, the document (html) comes
  // back with the frame in it, which then loads beside the page's scripts.
  // Later loads of the page ask over the channel like any other.
  std::optional<std::string> OfferFirstStatus(WebKitURISchemeRequest* request,
                                              std::string_view html) {
    if (!take_first_status || !main_content) return std::nullopt;
    // A request from another view leaves the source untouched for the main view.
    if (webkit_uri_scheme_request_get_web_view(request) != main_view) return std::nullopt;
    // The member is cleared before the source is called, so it is asked at most once, even when it
    // has nothing ready. A reload then finds no source and gets the plain document.
    auto take = std::exchange(take_first_status, nullptr);
    std::optional<FirstStatus> status = take();
    if (!status) return std::nullopt;
    // dump() quotes and escapes the origin, while the status goes in as it is and so must be valid
    // JSON. With the status {"a":1} the body of the test becomes window.quillboxFirstStatus =
    // {"a":1};
    std::string source = "if (location.origin === " + Json(std::string(kPageOrigin)).dump() +
                         ") { window.quillboxFirstStatus = " + status->json + "; }";
    const std::string allow = std::string(kPageOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    first_status_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(main_content, first_status_script);
    // The script is already in place at this point; only the change to the document is left out.
    if (status->frame_address.empty()) return std::nullopt;
    return WithWorkbenchFrame(html, status->frame_address);
  }

  void DropFirstStatus() {
    // Doing nothing without a script lets both the end of a load and the destructor call this. The
    // script is removed from the set while our reference still keeps it alive.
    if (!first_status_script) return;
    webkit_user_content_manager_remove_script(main_content, first_status_script);
    webkit_user_script_unref(first_status_script);
    first_status_script = nullptr;
  }

  // ---- the native-call scheme ----------------------------------------------

  static void OnCallRequest(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->HandleCall(request);
  }

  // Answers one native call. The tests run in a fixed order: sender, preflight, method and path,
  // body size, JSON shape, and last whether the dispatcher knows the command. The first one that
  // fails answers the request and returns. Every outcome except an accepted preflight is logged.
  void HandleCall(WebKitURISchemeRequest* request) {
    // Goes with error answers too: the page and the call scheme are different origins, and the
    // page can read the status and text of an answer only when this header names it.
    const std::vector<std::pair<const char*, std::string>> cors = {
        {"Access-Control-Allow-Origin", std::string(kPageOrigin)}};
    CallRecord record;
    std::string method = Text(webkit_uri_scheme_request_get_http_method(request));
    if (method.empty()) method = "GET";
    auto path = LocalPath(Text(webkit_uri_scheme_request_get_uri(request)), kCallScheme);
    // A path from LocalPath starts with a slash, so substr(1) stays in range: "/open" gives the
    // command "open", and "/" an empty one.
    record.command = path ? path->substr(1) : std::string();
    // Kept optional so that a missing header stays distinct from an empty one, both in the message
    // below and in the call passed on.
    std::optional<std::string> origin;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* o = soup_message_headers_get_one(h, "Origin")) origin = o;
    }
    record.origin = origin.value_or("");
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto [label, view_id] = LabelOf(view);
    record.view_label = label;
    record.view_uri = view ? Text(webkit_web_view_get_uri(view)) : std::string();

    // Only the shell page, as the top-level document of the main view, may
    // reach a command; everything else stops here, whatever its method.
    if (origin != kPageOrigin || label != kMainWindowLabel || !IsShellPageUrl(record.view_uri)) {
      std::fprintf(stderr, "quillbox: native call %s refused from origin %s (view %s)\n",
                   record.command.c_str(), origin ? origin->c_str() : "(none)",
                   label.empty() ? "(unknown)" : label.c_str());
      record.outcome = "refused";
      Log(std::move(record));
      Respond(request, 403, "text/plain; charset=utf-8", kGuardRefused, cors);
      return;
    }
    // The browser asks this before a cross-origin POST with a JSON content type. The branch comes
    // after the sender test, so other origins get 403 for their preflight and not a list of
    // methods.
    if (method == "OPTIONS") {
      Respond(request, 204, "text/plain; charset=utf-8", "",
              {cors[0],
               {"Access-Control-Allow-Methods", "POST"},
               {"Access-Control-Allow-Headers", "Content-Type"}});
      return;
    }
    if (method != "POST" || !path || !dispatcher) {
      record.outcome = "unknown";
      Log(std::move(record));
      Respond(request, 404, "text/plain; charset=utf-8",
              "未知命令：" + (path ? path->substr(1) : ""), cors);
      return;
    }
    std::string body = ReadBody(request, kMaxCallBody);
    if (body.size() > kMaxCallBody) {
      record.outcome = "refused";
      Log(std::move(record));
      Respond(request, 413, "text/plain; charset=utf-8", "请求内容过大。", cors);
      return;
    }
    // With exceptions turned off, a bad text gives a discarded value instead of a throw. An empty
    // body counts as {}, while valid JSON that is not an object, such as [1], gets 400.
    Json args = body.empty() ? Json::object() : Json::parse(body, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      record.outcome = "refused";
      Log(std::move(record));
      Respond(request, 400, "text/plain; charset=utf-8", "请求内容不是有效的 JSON 对象。", cors);
      return;
    }
    // The answer may come long after this handler has returned, so the request needs a reference
    // of its own. Exactly one unref must match it: the reply's, or the one in the unknown-command
    // branch. A Dispatch that returns false must therefore not have called reply.
    g_object_ref(request);
    Call call;
    call.command = record.command;
    call.args = std::move(args);
    call.view = ViewRef{label, view_id};
    call.origin = origin;
    // Goes through Post, so a command may finish on any thread while WebKit is called on the UI
    // thread only. It must be called once: a second call would answer the same request again and
    // drop a reference that is no longer held.
    call.reply = [request, cors](base::Result<Json> result) {
      Post([request, cors, result = std::move(result)] {
        if (result) {
          Respond(request, 200, "application/json", result->dump(), cors);
        } else {
          Respond(request, 400, "text/plain; charset=utf-8", result.error().message(), cors);
        }
        g_object_unref(request);
      });
    };
    // Copied because the record is moved into the log before the name is needed for the answer.
    std::string name = record.command;
    if (!dispatcher->Dispatch(std::move(call))) {
      record.outcome = "unknown";
      Log(std::move(record));
      Respond(request, 404, "text/plain; charset=utf-8", "未知命令：" + name, cors);
      g_object_unref(request);
      return;
    }
    // Means that the dispatcher accepted the command; its result may still be an error, which the
    // log does not show.
    record.outcome = "ran";
    Log(std::move(record));
  }

  // ---- navigation, new windows and downloads -------------------------------

  static bool AllowedFrameScheme(std::string_view uri) {
    // The colon is part of each entry, so "https:" matches a whole scheme name and not just its
    // first letters. Schemes outside the list, such as "file:", give false.
    for (std::string_view scheme : {"quillbox:", "http:", "https:", "about:", "data:", "blob:"})
      if (StartsWith(uri, scheme)) return true;
    return false;
  }

  // Uses or ignores a policy decision; the decision is always taken here.
  static gboolean Decide(WebKitPolicyDecision* decision, bool allow) {
    if (allow) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    // TRUE tells WebKit that the decision has been made, so its default handling does not run on
    // top of it.
    return TRUE;
  }

  // The cast needs a decision of the navigation kind, so this may be called under the navigation
  // case only and not for a response.
  static std::string NavigationURI(WebKitPolicyDecision* decision) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* req = webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(nav));
    return Text(webkit_uri_request_get_uri(req));
  }

  static gboolean OnMainDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        // Frames inside the page come through here as well, so the list of schemes is wide. What
        // may replace the page itself is narrowed later, in the response case.
        return Decide(decision, im->app_load || AllowedFrameScheme(NavigationURI(decision)));
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        return Decide(decision, false);
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
          return Decide(decision, false);  // a download
        }
        // Concerns the top-level document only. An https page in a frame skips this test and
        // loads, while the same page as the main document is ignored and the window keeps what it
        // shows. During a load started by LoadMain the test is skipped.
        if (webkit_response_policy_decision_is_main_frame_main_resource(resp) && !im->app_load) {
          std::string uri =
              Text(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(resp)));
          // The page never navigates the window away from itself.
          return Decide(decision, StartsWith(uri, std::string(kPageOrigin) + "/"));
        }
        return Decide(decision, true);
      }
      default:
        return FALSE;
    }
  }

  static void OnMainLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    // The navigation and response decisions of a load both come before its commit, so the flag has
    // to last until here. Left set any longer, it would also let the page's own navigations
    // through.
    if (event == WEBKIT_LOAD_COMMITTED) im->app_load = false;
    // The status belongs to one document. If the script stayed in the set, a reload would run it
    // again and see an old status.
    if (event == WEBKIT_LOAD_FINISHED) im->DropFirstStatus();
  }

  static gboolean OnChildDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        std::string uri = NavigationURI(decision);
        // A view that is not in children gets an empty label, the lookup fails and the navigation
        // is refused.
        auto [label, id] = im->LabelOf(view);
        auto it = im->children.find(label);
        return Decide(decision, it != im->children.end() && (!it->second.allow_navigation ||
                                                             it->second.allow_navigation(uri)));
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        return Decide(decision, false);
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        return Decide(decision, webkit_response_policy_decision_is_mime_type_supported(
                                    WEBKIT_RESPONSE_POLICY_DECISION(decision)));
      default:
        return FALSE;
    }
  }

  static void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // The policy handlers already turn down content WebKit cannot show; this stops a download that
    // begins in another way, for instance from a link with a download attribute.
    webkit_download_cancel(download);
  }

  // ---- window --------------------------------------------------------------

  static gboolean OnDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    // The hiding is passed as a callback, so OnMainWindowClose decides when the window disappears.
    // FALSE then lets GTK go on and destroy the window, and once the application has no window
    // left the main loop in Run returns.
    OnMainWindowClose(&im->state, kMainWindowLabel, true, [widget] { gtk_widget_hide(widget); });
    return FALSE;
  }

  static gboolean OnSignal(gpointer data) {
    auto* im = static_cast<Impl*>(data);
    // Asks for a close the way the title bar button does, so a SIGTERM goes through OnDelete and
    // its shutdown steps too.
    if (im->window) gtk_window_close(im->window);
    // Keeps the source installed, so a second signal is handled as well and the id in
    // signal_sources stays valid for the destructor.
    return G_SOURCE_CONTINUE;
  }

  static gboolean OnChildPosition(GtkOverlay*, GtkWidget* widget, GdkRectangle* rect,
                                  gpointer data) {
    auto* im = static_cast<Impl*>(data);
    // Runs at each layout of the overlay. lround takes halves away from zero, so an x of 10.5
    // becomes 11; a width of 0.3 rounds to 0 and is raised to 1, so no view gets an empty
    // rectangle.
    for (const auto& [label, child] : im->children) {
      if (GTK_WIDGET(child.view) != widget) continue;
      rect->x = int(std::lround(child.x));
      rect->y = int(std::lround(child.y));
      rect->width = std::max(1, int(std::lround(child.width)));
      rect->height = std::max(1, int(std::lround(child.height)));
      return TRUE;
    }
    // For a widget that is not in children, GTK falls back to its own placement by alignment and
    // margins.
    return FALSE;
  }

  static void OnPaintMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                             gpointer data) {
    auto* im = static_cast<Impl*>(data);
    // Taken before anything else, so that neither the string copy nor a wait for the lock is
    // counted in the mark.
    const int64_t now = RealtimeNanos();
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* origin = jsc_value_to_string(value);
    {
      std::lock_guard lock(im->paint_mu);
      // emplace leaves an existing entry alone, so the first paint of an origin counts and a later
      // reload does not move it.
      im->paint_marks.emplace(origin, now);
    }
    g_free(origin);
    // Called after the lock is released, so a woken PaintMark does not run straight into a held
    // mutex.
    im->paint_cv.notify_all();
  }

  void SetIcons() {
    GList* icons = nullptr;
    for (std::string_view png : WindowIconPngs()) {
      // The stream borrows the bytes of png and has no function to free them, so it must not
      // outlive them; it is released within the same turn of the loop.
      GInputStream* in =
          g_memory_input_stream_new_from_data(png.data(), gssize(png.size()), nullptr);
      // An image that cannot be decoded is left out, and the window gets the remaining icons.
      if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(in, nullptr, nullptr))
        icons = g_list_append(icons, icon);
      g_object_unref(in);
    }
    gtk_window_set_icon_list(window, icons);
    // The window holds its own references to the icons, so the list and ours can go.
    g_list_free_full(icons, g_object_unref);
  }

  WebKitWebContext* MakeMainContext() {
    WebKitWebsiteDataManager* data =
        options.web_data_dir.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", options.web_data_dir.c_str(),
                                              "base-cache-directory",
                                              (options.web_data_dir + "/cache").c_str(), nullptr);
    // The framed workbench keeps its session cookie although the top-level
    // document is of another origin.
    webkit_website_data_manager_set_itp_enabled(data, FALSE);
    webkit_cookie_manager_set_accept_policy(webkit_website_data_manager_get_cookie_manager(data),
                                            WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "quillbox");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "quillbox");
    // A page may fetch from another origin only over a scheme that is CORS-enabled, and each
    // native call goes from the page's scheme to this one. Without this line the calls would fail
    // before reaching OnCallRequest.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "ipc");
    webkit_web_context_register_uri_scheme(ctx, "quillbox", OnPageRequest, this, nullptr);
    webkit_web_context_register_uri_scheme(ctx, "ipc", OnCallRequest, this, nullptr);
    g_signal_connect(ctx, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
    return ctx;
  }

  // Verification pages get a context of their own that keeps nothing and
  // knows no native-call scheme.
  WebKitWebContext* ChildContext() {
    // Made on first use and then shared, so child views opened one after another see the same
    // cookies for as long as the shell exists.
    if (child_context) return child_context;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
#ifdef QUILLBOX_TEST_HOOKS
    if (!options.verify_proxy.empty()) {
      // Addresses that are reached directly and not through the proxy, so local servers keep
      // working.
      const char* direct[] = {"127.0.0.1", "localhost", "::1", nullptr};
      WebKitNetworkProxySettings* proxy =
          webkit_network_proxy_settings_new(options.verify_proxy.c_str(), direct);
      webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                             proxy);
      webkit_network_proxy_settings_free(proxy);
    }
#endif
    child_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
#ifdef QUILLBOX_TEST_HOOKS
    if (!options.verify_ca.empty()) {
      GTlsCertificate* cert = g_tls_certificate_new_from_file(options.verify_ca.c_str(), nullptr);
      if (cert) {
        // The exception is made host by host and on this context, so other hosts and the main view
        // keep the normal certificate checks.
        for (const std::string& host : VerifyHosts())
          webkit_web_context_allow_tls_certificate_for_host(child_context, cert, host.c_str());
        g_object_unref(cert);
      }
    }
#endif
    g_signal_connect(child_context, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
    return child_context;
  }

  // Settings for a new view (the caller owns them).
  WebKitSettings* ViewSettings() const {
    WebKitSettings* settings = webkit_settings_new();
    if (options.software_graphics) {
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    return settings;
  }

  static void OnActivate(GtkApplication* app, gpointer data) {
    static_cast<Impl*>(data)->BuildWindow(app);
  }

  void StartMainView() {
    main_context = MakeMainContext();
    main_content = webkit_user_content_manager_new();
#ifdef QUILLBOX_TEST_HOOKS
    // Scripts go into the set before the view loads anything, because they are injected at
    // document start and would miss a document that has already begun.
    AddPaintMarkScript(main_content);
    AddFrameEvalScript(main_content);
#endif
    WebKitSettings* settings = ViewSettings();
    // A new widget has a floating reference. There is no container to take it yet, so ref_sink
    // makes it ours and keeps the view alive until BuildWindow places it.
    main_view = WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", main_context, "user-content-manager",
                     main_content, "settings", settings, nullptr)));
    g_object_unref(settings);
    // The handlers are connected before the load below, so the first navigation passes through
    // them too.
    g_signal_connect(main_view, "decide-policy", G_CALLBACK(OnMainDecidePolicy), this);
    g_signal_connect(main_view, "load-changed", G_CALLBACK(OnMainLoadChanged), this);
    webkit_web_view_load_uri(main_view, std::string(kPageStart).c_str());
  }

  void BuildWindow(GtkApplication* application) {
    // Activation can happen more than once; a second window would overwrite the pointers to the
    // first.
    if (window) return;
    window = GTK_WINDOW(gtk_application_window_new(application));
    gtk_window_set_title(window, std::string(kMainWindowTitle).c_str());
    gtk_window_set_default_size(window, kMainWindowWidth, kMainWindowHeight);
    GdkGeometry hints{};
    hints.min_width = kMainWindowMinWidth;
    hints.min_height = kMainWindowMinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    SetIcons();
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);

    overlay = GTK_OVERLAY(gtk_overlay_new());
    // Needs main_view, which holds because Run calls LoadPage before it starts the application.
    // The overlay takes a reference of its own, so ours is dropped next, and the flag tells the
    // destructor not to drop it again.
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(main_view));
    // The overlay holds the view from here on.
    g_object_unref(main_view);
    main_view_placed = true;
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(OnChildPosition), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(overlay));

    // GLib calls OnSignal from the main loop and not inside the signal handler itself, so it may
    // use GTK there.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
      signal_sources.push_back(g_unix_signal_add(sig, OnSignal, this));

    gtk_widget_show_all(GTK_WIDGET(window));
  }

#ifdef QUILLBOX_TEST_HOOKS
  void AddPaintMarkScript(WebKitUserContentManager* content) {
    WebKitUserScript* script = webkit_user_script_new(
        PaintMarkScript("quillboxPaint").c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, since a message that arrived between the two
    // steps would find nobody listening.
    g_signal_connect(content, "script-message-received::quillboxPaint", G_CALLBACK(OnPaintMessage),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, "quillboxPaint");
  }

  // Every frame gets, in a script world of its own (so the page's policy on
  // eval and its globals do not apply), a listener that runs the code of an
  // evaluation request addressed to its address and hands the result to
  // OnFrameEvalMessage. The requests come from FrameEvalRequest, posted to
  // every frame below the main view's document.
  void AddFrameEvalScript(WebKitUserContentManager* content) {
    // The line break after the code keeps a trailing // comment in it from swallowing the closing
    // brackets. The answer travels as JSON text with the id of its request. JSON.stringify leaves
    // out an undefined value, and OnFrameEvalMessage reads the missing "value" as null.
    static constexpr char kScript[] = R"js((() => {
  addEventListener('message', async (event) => {
    const m = event.data;
    if (!m || typeof m !== 'object' || m.quillboxAutomationEval !== true) return;
    if (window === window.top || !location.href.startsWith(m.prefix)) return;
    let answer;
    try {
      const run = new Function('return (async () => {' + m.js + '\n})();');
      answer = { id: m.id, ok: true, value: await run() };
    } catch (e) {
      answer = { id: m.id, ok: false, error: String((e && e.message) || e) };
    }
    let text;
    try {
      text = JSON.stringify(answer);
    } catch (e) {
      text = JSON.stringify({ id: m.id, ok: false, error: String(e) });
    }
    window.webkit.messageHandlers.quillboxFrameEval.postMessage(text === undefined ? '{}' : text);
  });
})();)js";
    WebKitUserScript* script = webkit_user_script_new_for_world(
        kScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kFrameEvalWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-received::quillboxFrameEval",
                     G_CALLBACK(OnFrameEvalMessage), this);
    webkit_user_content_manager_register_script_message_handler_in_world(
        content, "quillboxFrameEval", kFrameEvalWorld);
  }

  // The injected script, its message handler and the evaluation in EvalInFrame must all use this
  // same world, or window.webkit.messageHandlers would lack the handler the script posts to.
  static constexpr char kFrameEvalWorld[] = "quillbox-automation";

  static void OnFrameEvalMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                 gpointer data) {
    auto* im = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    Json answer = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    // Anything without a usable id is ignored, which includes the "{}" that the script falls back
    // to.
    if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_number_unsigned()) return;
    auto it = im->frame_evals.find(answer["id"].get<uint64_t>());
    if (it == im->frame_evals.end()) return;  // answered by another frame already
    // Moved out and erased before it is called, so the entry is gone by the time the waiting side
    // goes on, and a second frame with the same id finds nothing.
    auto done = std::move(it->second);
    im->frame_evals.erase(it);
    if (answer.value("ok", false)) {
      done(answer.contains("value") ? answer["value"] : Json(nullptr));
    } else {
      done(base::Fail(answer.value("error", std::string("script failed"))));
    }
  }

  // The script that posts an evaluation request to every frame below the
  // main document.
  static std::string FrameEvalRequest(uint64_t id, std::string_view prefix, std::string_view body) {
    // dump() turns the request into an object literal, so quotes and line breaks in the code need
    // no further escaping.
    Json m = {{"quillboxAutomationEval", true},
              {"id", id},
              {"prefix", std::string(prefix)},
              {"js", std::string(body)}};
    // w.length is the number of frames in a window, and walk goes down into each one. With frame A
    // in the page and B inside A, it posts to A and then to B, and the prefix test in each frame
    // decides who answers.
    return "(() => { const m = " + m.dump() +
           "; (function walk(w) { for (let i = 0; i < w.length; i++) {"
           " w[i].postMessage(m, '*'); walk(w[i]); } })(window); })();";
  }
#endif

  // ---- child views (UI thread) ---------------------------------------------

  base::Error CreateChild(const ChildViewSpec& spec) {
    // The overlay is missing until BuildWindow has run. A label in use is refused, because emplace
    // would keep the old entry and the new view would be shown without one.
    if (!overlay || children.contains(spec.label)) return Err("view cannot be made");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!spec.init_script.empty()) {
      WebKitUserScript* script =
          webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    WebKitSettings* settings = ViewSettings();
    // The new view keeps its floating reference, which the overlay takes over in
    // gtk_overlay_add_overlay; that is why nothing here releases it.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ChildContext(),
                                              "user-content-manager", content, "settings",
                                              settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    ChildView child;
    child.view = view;
    child.id = next_view_id++;
    child.x = spec.bounds.x;
    child.y = spec.bounds.y;
    child.width = spec.bounds.width;
    child.height = spec.bounds.height;
    child.allow_navigation = spec.allow_navigation;
    // The entry has to be there before the view is placed and loaded. OnChildPosition and
    // OnChildDecidePolicy both look the view up in children, and without it the first navigation
    // would be refused.
    children.emplace(spec.label, std::move(child));
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnChildDecidePolicy), this);
    gtk_overlay_add_overlay(overlay, GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, spec.url.c_str());
    return {};
  }
};

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

// Takes things down in order of use: first what can still call into the shell, then the script,
// which needs main_content, then the view, the script set, the contexts and the application.
GtkShell::~GtkShell() {
#ifdef QUILLBOX_TEST_HOOKS
  impl_->automation.reset();
#endif
  for (guint id : impl_->signal_sources) g_source_remove(id);
  impl_->DropFirstStatus();
  // Once placed, the view belongs to the overlay and goes with it. Only a shell whose window was
  // never built still holds this reference.
  if (impl_->main_view && !impl_->main_view_placed) g_object_unref(impl_->main_view);
  if (impl_->main_content) g_object_unref(impl_->main_content);
  if (impl_->child_context) g_object_unref(impl_->child_context);
  if (impl_->main_context) g_object_unref(impl_->main_context);
  if (impl_->app) g_object_unref(impl_->app);
}

base::Result<std::unique_ptr<GtkShell>> GtkShell::Create(AppState state, ShellOptions options) {
  // The program name becomes the window class.
  g_set_prgname("quillbox");
  g_set_application_name(std::string(kProductName).c_str());
  // Unlike gtk_init, this returns when there is no display instead of ending the process, so the
  // caller gets an error that names the DISPLAY value.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return base::Fail(std::string("无法连接图形显示（DISPLAY=") + (display ? display : "") +
                      "）。");
  }
  auto impl = std::make_unique<Impl>();
  impl->state = std::move(state);
  impl->options = std::move(options);
  // The thread that calls Create becomes the UI thread, so Run has to be called on it too.
  impl->ui.id = std::this_thread::get_id();
  impl->dialogs = std::make_unique<GtkDialogs>(impl->ui);
  impl->clipboard = std::make_unique<GtkClipboardPort>(impl->ui);
  // NON_UNIQUE makes each process an application of its own; without it a second start would only
  // activate the first one and exit.
  impl->app = gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_NON_UNIQUE);
  // The pointer stays good after the move below, since moving a unique_ptr does not move the
  // object it owns.
  g_signal_connect(impl->app, "activate", G_CALLBACK(Impl::OnActivate), impl.get());
  auto shell = std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
  return shell;
}

// Can be called ahead of Run to start the load early. Run calls it again, and the test makes that
// second call do nothing.
void GtkShell::LoadPage() {
  if (!impl_->main_view) impl_->StartMainView();
}

void GtkShell::SetDispatcher(Dispatcher* dispatcher) { impl_->dispatcher = dispatcher; }

// Used by the next request for the page in the main view, so it must be set before the main loop
// runs if the first document is to carry the status.
void GtkShell::SetFirstStatus(std::function<std::optional<FirstStatus>()> take) {
  impl_->take_first_status = std::move(take);
}

// Blocks until the application ends and returns its exit status. In builds with test hooks, an
// automation socket that cannot be opened ends it with 1 before any page is loaded by it.
int GtkShell::Run() {
#ifdef QUILLBOX_TEST_HOOKS
  if (!impl_->options.automation_socket.empty()) {
    auto server = AutomationServer::Start(impl_->options.automation_socket, *this);
    if (!server) {
      std::fprintf(stderr, "quillbox: automation socket: %s\n", server.error().message().c_str());
      return 1;
    }
    impl_->automation = std::move(*server);
  }
#endif
  LoadPage();
  impl_->clipboard->Attach();
  int status = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
  // Set before OnRuntimeExit, so an Emit made during the shutdown steps returns false instead of
  // queuing work for a loop that has stopped.
  impl_->ui.ended = true;
  OnRuntimeExit(&impl_->state, true);
  return status;
}

std::optional<std::string> GtkShell::CurrentUrl(const ViewRef& view) {
  // Meant for other threads: on the UI thread it gives none without looking.
  if (impl_->ui.IsCurrent()) return std::nullopt;
  Impl* im = impl_.get();
  auto answer =
      CallOnUi<std::optional<std::string>>(im->ui, [im, view]() -> std::optional<std::string> {
        WebKitWebView* v = im->ViewOf(view.label);
        // A label can be closed and used again, but the id differs. If the first view had id 2 and
        // its successor has 3, a ViewRef to the first gives none and not the address of the
        // second.
        if (!v || im->LabelOf(v).second != view.id) return std::nullopt;
        const char* uri = webkit_web_view_get_uri(v);
        if (!uri) return std::nullopt;
        return std::string(uri);
      });
  // The outer optional says whether the UI thread ran the question, the inner one whether the view
  // has an address; callers see one empty result for both.
  return answer ? *answer : std::nullopt;
}

// Queues an event for the page and can be called from any thread. True means queued, not
// delivered. The payload is placed in the script as it is and so must be valid JSON; an empty one
// becomes null, so Emit("done", "") runs window.dispatchEvent(new CustomEvent("done", {detail:
// null})).
bool GtkShell::Emit(std::string_view event, std::string_view payload_json) {
  if (impl_->ui.ended) return false;
  Impl* im = impl_.get();
  std::string script = "window.dispatchEvent(new CustomEvent(" + Json(std::string(event)).dump() +
                       ", {detail: " + std::string(payload_json.empty() ? "null" : payload_json) +
                       "}));";
  Post([im, script] {
    // Tested when the job runs and not when it is queued, because the view may have moved to
    // another page in between; the event is then dropped.
    if (!im->ShowsShellPage()) return;
    webkit_web_view_evaluate_javascript(im->main_view, script.c_str(), gssize(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  return true;
}

void GtkShell::CloseMainWindow() {
  Impl* im = impl_.get();
  // Only asks for the close and returns at once; the window then goes through OnDelete like one
  // closed by the user.
  Post([im] {
    if (im->window) gtk_window_close(im->window);
  });
}

void* GtkShell::MainWindowHandle() { return impl_->window; }

bool GtkShell::HasWindow(std::string_view label) {
  Impl* im = impl_.get();
  if (label != kMainWindowLabel) return false;
  auto r = CallOnUi<bool>(im->ui, [im] { return im->window != nullptr; });
  // False also stands for a question that the UI thread did not answer.
  return r.value_or(false);
}

base::Result<double> GtkShell::WindowScale(std::string_view label) {
  Impl* im = impl_.get();
  if (label != kMainWindowLabel) return base::Fail("no window labelled " + std::string(label));
  auto r = CallOnUi<base::Result<double>>(im->ui, [im]() -> base::Result<double> {
    if (!im->window) return base::Fail("no window");
    // GTK's scale factor is a whole number, so the result is 1, 2 and so on even on a display with
    // a fractional scale.
    return double(gtk_widget_get_scale_factor(GTK_WIDGET(im->window)));
  });
  return r ? *r : base::Fail("the window is gone");
}

base::Result<PhysicalSize> GtkShell::WindowInnerSize(std::string_view label) {
  Impl* im = impl_.get();
  if (label != kMainWindowLabel) return base::Fail("no window labelled " + std::string(label));
  auto r = CallOnUi<base::Result<PhysicalSize>>(im->ui, [im]() -> base::Result<PhysicalSize> {
    if (!im->window || !im->overlay) return base::Fail("no window");
    // The client area is what the overlay holding the page is given; before
    // the first allocation that is the window's size.
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(im->window));
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(im->overlay), &a);
    // A widget that has not been laid out reports a size of 1 by 1, hence the test against 1 and
    // not 0.
    if (a.width <= 1 || a.height <= 1) gtk_window_get_size(im->window, &a.width, &a.height);
    // GTK sizes are in logical pixels, so 800 by 600 at scale 2 gives 1600 by 1200. The max keeps
    // a negative number from turning into a huge unsigned one.
    return PhysicalSize{uint32_t(std::max(0, a.width * scale)),
                        uint32_t(std::max(0, a.height * scale))};
  });
  return r ? *r : base::Fail("the window is gone");
}

std::vector<std::string> GtkShell::ViewLabels() {
  Impl* im = impl_.get();
  auto r = CallOnUi<std::vector<std::string>>(im->ui, [im] {
    std::vector<std::string> out;
    if (im->main_view) out.emplace_back(kMainWindowLabel);
    // The main view comes first, then the children in the order of their labels, as the map keeps
    // them.
    for (const auto& [label, child] : im->children) out.push_back(label);
    return out;
  });
  return r.value_or(std::vector<std::string>{});
}

base::Error GtkShell::CreateChildView(std::string_view window, const ChildViewSpec& spec) {
  Impl* im = impl_.get();
  if (window != kMainWindowLabel) return Err("no window labelled " + std::string(window));
  // The spec is copied into the job, so it does not depend on the caller's object.
  auto r = CallOnUi<base::Error>(im->ui, [im, spec] { return im->CreateChild(spec); });
  return r ? *r : Err("the window is gone");
}

base::Error GtkShell::SetViewBounds(std::string_view label, const LogicalRect& bounds) {
  Impl* im = impl_.get();
  auto r = CallOnUi<base::Error>(im->ui, [im, label = std::string(label), bounds]() -> base::Error {
    auto it = im->children.find(label);
    if (it == im->children.end()) return Err("no such view");
    it->second.x = bounds.x;
    it->second.y = bounds.y;
    it->second.width = bounds.width;
    it->second.height = bounds.height;
    // Storing the numbers moves nothing by itself. The resize request makes the overlay lay out
    // again, and OnChildPosition then reads the new rectangle.
    gtk_widget_queue_resize(GTK_WIDGET(it->second.view));
    return {};
  });
  return r ? *r : Err("the window is gone");
}

static base::Error SetVisible(GtkShell::Impl* im, std::string label, bool visible) {
  auto r = CallOnUi<base::Error>(im->ui, [im, label, visible]() -> base::Error {
    auto it = im->children.find(label);
    if (it == im->children.end()) return Err("no such view");
    // Kept beside the widget's own state because Views reports this field for child views.
    it->second.visible = visible;
    gtk_widget_set_visible(GTK_WIDGET(it->second.view), visible);
    return {};
  });
  return r ? *r : Err("the window is gone");
}

base::Error GtkShell::ShowView(std::string_view label) {
  return SetVisible(impl_.get(), std::string(label), true);
}
base::Error GtkShell::HideView(std::string_view label) {
  return SetVisible(impl_.get(), std::string(label), false);
}

base::Error GtkShell::CloseView(std::string_view label) {
  Impl* im = impl_.get();
  auto r = CallOnUi<base::Error>(im->ui, [im, label = std::string(label)]() -> base::Error {
    auto it = im->children.find(label);
    if (it == im->children.end()) return Err("no such view");
    // Destroying the widget takes it out of the overlay, which held it. The entry goes right
    // after, so that no lookup can return a dead view.
    gtk_widget_destroy(GTK_WIDGET(it->second.view));
    im->children.erase(it);
    return {};
  });
  return r ? *r : Err("the window is gone");
}

bool GtkShell::HasView(std::string_view label) {
  Impl* im = impl_.get();
  auto r = CallOnUi<bool>(
      im->ui, [im, label = std::string(label)] { return im->ViewOf(label) != nullptr; });
  return r.value_or(false);
}

std::vector<ViewInfo> GtkShell::Views() {
  Impl* im = impl_.get();
  auto r = CallOnUi<std::vector<ViewInfo>>(im->ui, [im] {
    std::vector<ViewInfo> out;
    if (!im->main_view) return out;
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(im->main_view), &a);
    out.push_back({std::string(kMainWindowLabel), Text(webkit_web_view_get_uri(im->main_view)),
                   double(a.x), double(a.y), double(a.width), double(a.height),
                   bool(gtk_widget_get_visible(GTK_WIDGET(im->main_view)))});
    // Children are listed with the bounds and visibility last asked for, unrounded, whereas the
    // main view above reports what GTK gave it.
    for (const auto& [label, child] : im->children)
      out.push_back({label, Text(webkit_web_view_get_uri(child.view)), child.x, child.y,
                     child.width, child.height, child.visible});
    return out;
  });
  return r.value_or(std::vector<ViewInfo>{});
}

std::optional<WindowInfo> GtkShell::Window() {
  Impl* im = impl_.get();
  auto r = CallOnUi<std::optional<WindowInfo>>(im->ui, [im]() -> std::optional<WindowInfo> {
    if (!im->window) return std::nullopt;
    WindowInfo info;
    info.title = Text(gtk_window_get_title(im->window));
    info.scale = gtk_widget_get_scale_factor(GTK_WIDGET(im->window));
    gtk_window_get_size(im->window, &info.width, &info.height);
    // gtk_window_get_size counts logical pixels, so a width of 1000 at scale 2 is reported as
    // 2000.
    info.width *= info.scale;
    info.height *= info.scale;
    return info;
  });
  return r ? *r : std::nullopt;
}

namespace {
// Carries the callback through WebKit's plain data pointer. Eval allocates it and OnEvalDone frees
// it.
struct EvalWait {
  std::function<void(base::Result<Json>)> done;
};

void OnEvalDone(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership at once, so the wait is freed on both the error path and the normal one.
  std::unique_ptr<EvalWait> wait(static_cast<EvalWait*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    std::string message = error ? error->message : "script failed";
    if (error) g_error_free(error);
    wait->done(base::Fail(message));
    return;
  }
  Json out = nullptr;
  // undefined has no JSON form, so a script that returns nothing gives null, and so does a text
  // that does not parse.
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) {
      out = Json::parse(text, nullptr, false);
      if (out.is_discarded()) out = nullptr;
      g_free(text);
    }
  }
  g_object_unref(value);
  wait->done(std::move(out));
}
}  // namespace

base::Result<Json> GtkShell::Eval(std::string_view label, std::string_view body) {
  Impl* im = impl_.get();
  // The body runs as the body of an async function, so it may use await and hands its result back
  // with return: "return 1 + 1" gives 2. The calling thread waits up to 60 seconds, and a promise
  // that never settles ends in the error below.
  auto r = AwaitOnUi<base::Result<Json>>(
      im->ui,
      [im, label = std::string(label),
       body = std::string(body)](std::function<void(base::Result<Json>)> done) {
        WebKitWebView* view = im->ViewOf(label);
        if (!view) {
          done(base::Fail("no view labelled " + label));
          return;
        }
        webkit_web_view_call_async_javascript_function(view, body.c_str(), gssize(body.size()),
                                                       nullptr, nullptr, nullptr, nullptr,
                                                       OnEvalDone, new EvalWait{std::move(done)});
      },
      std::chrono::seconds(60));
  if (!r) return base::Fail("no answer from the window");
  return std::move(*r);
}

#ifdef QUILLBOX_TEST_HOOKS
base::Result<Json> GtkShell::EvalInFrame(std::string_view prefix, std::string_view body) {
  Impl* im = impl_.get();
  // Shared between the job on the UI thread, which sets it, and the caller, which reads it after a
  // timeout. If the job never ran it is still 0, and since ids start at 1 the erase below removes
  // nothing.
  auto id = std::make_shared<uint64_t>(0);
  auto r = AwaitOnUi<base::Result<Json>>(
      im->ui,
      [im, id, prefix = std::string(prefix),
       body = std::string(body)](std::function<void(base::Result<Json>)> done) {
        if (!im->main_view) {
          done(base::Fail("no main view"));
          return;
        }
        *id = im->next_frame_eval++;
        // Entered before the request is posted, so that the answer finds its callback.
        im->frame_evals.emplace(*id, std::move(done));
        std::string script = Impl::FrameEvalRequest(*id, prefix, body);
        webkit_web_view_evaluate_javascript(im->main_view, script.c_str(), gssize(script.size()),
                                            Impl::kFrameEvalWorld, nullptr, nullptr, nullptr,
                                            nullptr);
      },
      std::chrono::seconds(60));
  if (!r) {
    // Erased by a posted job because frame_evals belongs to the UI thread. An answer that comes
    // later finds no entry and is ignored.
    Post([im, id] { im->frame_evals.erase(*id); });
    return base::Fail("no frame at " + std::string(prefix) + " answered");
  }
  return std::move(*r);
}
#endif

base::Error GtkShell::LoadMain(std::string_view uri) {
  Impl* im = impl_.get();
  auto r = CallOnUi<base::Error>(im->ui, [im, uri = std::string(uri)]() -> base::Error {
    if (!im->main_view) return Err("no main view");
    // Set before the load starts, so that the policy handler lets the main view leave the shell's
    // page; the commit clears it.
    im->app_load = true;
    webkit_web_view_load_uri(im->main_view, uri.c_str());
    return {};
  });
  return r ? *r : Err("the window is gone");
}

base::Error GtkShell::Screenshot(const std::string& path) {
  Impl* im = impl_.get();
  auto r = CallOnUi<base::Error>(im->ui, [im, path]() -> base::Error {
    if (!im->window) return Err("no window");
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(im->window));
    // A window that has not been realised has no GdkWindow to read pixels from.
    if (!w) return Err("window not realised");
    GdkPixbuf* pixbuf =
        gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    if (!pixbuf) return Err("cannot read the window");
    GError* error = nullptr;
    gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
      std::string message = error ? error->message : "cannot save";
      if (error) g_error_free(error);
      return Err(message);
    }
    return {};
  });
  return r ? *r : Err("the window is gone");
}

std::vector<CallRecord> GtkShell::CallLog() {
  // The log has its own lock, so this needs no trip to the UI thread; the copy is made while the
  // lock is held.
  std::lock_guard lock(impl_->log_mu);
  return impl_->call_log;
}

base::Result<int64_t> GtkShell::PaintMark(std::string_view origin, int timeout_ms) {
  std::unique_lock lock(impl_->paint_mu);
  std::string key(origin);
  // The condition is tested before the first wait, so a mark that is already there returns at
  // once. The lock is released while waiting, which lets OnPaintMessage add its entry. That
  // handler runs on the UI thread, so a call from there would block it and wait out the whole
  // timeout for a new mark.
  if (!impl_->paint_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return impl_->paint_marks.contains(key); }))
    return base::Fail("no paint of " + key);
  return impl_->paint_marks[key];
}

DialogPort& GtkShell::dialogs() { return *impl_->dialogs; }
ClipboardPort& GtkShell::clipboard() { return *impl_->clipboard; }

}  // namespace tolv::shell::gtk
