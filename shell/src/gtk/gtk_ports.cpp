/*
 * Lets blocking callers use GTK's asynchronous dialogs and clipboard: the public calls hand a
 * closure to the UI thread and wait for its answer. A dialog's state is one heap object that
 * ShowChooser gives to OnDialogResponse, which answers the caller or passes it to AskToReplace,
 * which may send it back to ShowChooser. A clipboard read gives GTK a small wait object that the
 * reply callback frees, while a picture or file write leaves GTK an Offer that is served on
 * request until the content is replaced. Writes and owner-change signals both raise the port's
 * revision, so readers can notice new content.
 */
#include "shell/src/gtk/gtk_ports.h"

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "shell/src/gtk/gtk_shell.h"

namespace tolv::shell::gtk {
namespace {

// Bounds the wait for another program that may not respond. Show passes no such limit, since a
// user may take any time over a chooser.
constexpr auto kClipboardReadWait = std::chrono::seconds(1);

// The return after the switch serves a value outside the three cases, which a C++ enum can hold.
std::string_view OpenFailure(DialogKind kind) {
  switch (kind) {
    case DialogKind::Folder:
      return "无法打开系统文件夹选择对话框。";
    case DialogKind::Open:
      return "无法打开系统文件选择对话框。";
    case DialogKind::Save:
      return "无法打开系统另存为对话框。";
  }
  return "无法打开系统文件选择对话框。";
}

using DialogResult = base::Result<std::vector<std::string>>;

// One caller's dialog, from the chooser's first showing to its answer (a save
// chooser may be shown again after the user declined to replace a file).
struct DialogWait {
  DialogWait(DialogRequest r, GtkWindow* owner, std::function<void(DialogResult)> d)
      : request(std::move(r)), done(std::move(d)) {
    // The reference is weak because the owner window may close while the chooser is open; a null
    // owner is allowed.
    g_weak_ref_init(&parent, owner);
  }
  ~DialogWait() { g_weak_ref_clear(&parent); }
  // GObject keeps track of a GWeakRef by its address, so a bytewise copy would break it. The
  // struct stays in place on the heap and a unique_ptr to it is passed on.
  DialogWait(const DialogWait&) = delete;
  DialogWait& operator=(const DialogWait&) = delete;

  DialogRequest request;
  GWeakRef parent;  // the owner window while it lives
  std::function<void(DialogResult)> done;
};

// The owner window, if it still lives: a new reference, or null.
GtkWindow* TakeParent(DialogWait& wait) {
  return static_cast<GtkWindow*>(g_weak_ref_get(&wait.parent));
}

// Takes over a string allocated by GLib and frees it; null becomes an empty string.
std::string TakeString(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Declared early because AskToReplace and ShowChooser lead to each other.
void ShowChooser(std::unique_ptr<DialogWait> wait, const std::string& folder,
                 const std::string& name);

// Something, even a dangling link, is at this path already.
bool Taken(const std::string& path) {
  // The error_code overload keeps a failed lookup from throwing through GTK's C code.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The save chooser asks before replacing the file the typed name names; the
// default extension added after it can name another, existing file, which
// is replaced only once the user agrees here. Declining goes back to the
// chooser, which then offers the full name.
void AskToReplace(std::unique_ptr<DialogWait> wait, std::string path) {
  // Looked up again here, since the window may have closed while the chooser was open; the dialog
  // then has no parent and is not modal.
  GtkWindow* parent = TakeParent(*wait);
  std::string name = TakeString(g_filename_display_basename(path.c_str()));
  std::string folder = TakeString(g_path_get_dirname(path.c_str()));
  // The labels use display names, which are valid UTF-8 whatever bytes the file name holds. The
  // raw path and folder are kept for the caller and the chooser.
  std::string shown_folder = TakeString(g_filename_display_name(folder.c_str()));
  std::string question = "已存在名为“" + name + "”的文件。要替换它吗？";
  std::string detail = "该文件位于“" + shown_folder + "”中。替换它将覆盖其内容。";
  // Not destroyed with its parent: it stays until it answers its caller.
  GtkWidget* ask = gtk_message_dialog_new(parent, GtkDialogFlags(0), GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", question.c_str());
  // The text is passed as an argument to "%s" because a file name may itself contain percent
  // signs.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask), "%s", detail.c_str());
  if (!wait->request.title.empty())
    gtk_window_set_title(GTK_WINDOW(ask), wait->request.title.c_str());
  gtk_window_set_modal(GTK_WINDOW(ask), parent != nullptr);
  gtk_dialog_add_button(GTK_DIALOG(ask), "取消", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(ask), "替换", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_ACCEPT);
  // Balances the reference TakeParent returned, once the dialog no longer needs it here.
  if (parent) g_object_unref(parent);

  // Outlives AskToReplace, which returns as soon as the question is shown; the response handler
  // takes it back.
  struct Asked {
    std::unique_ptr<DialogWait> wait;
    std::string path, folder;
  };
  // The plus turns the lambda into the plain function pointer that G_CALLBACK needs. It can
  // capture nothing, so its state arrives through data.
  auto on_response = +[](GtkDialog* ask, gint response, gpointer data) {
    std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
    gtk_widget_destroy(GTK_WIDGET(ask));
    // Every other response, such as Escape or closing the window, counts as declining.
    if (response == GTK_RESPONSE_ACCEPT) {
      asked->wait->done(std::vector<std::string>{asked->path});
      return;
    }
    // If "report" became "report.zip", the chooser now offers "report.zip". Accepting that leaves
    // the path unchanged in OnDialogResponse, so the chooser's own overwrite question applies and
    // this one is not repeated.
    std::string name = TakeString(g_path_get_basename(asked->path.c_str()));
    ShowChooser(std::move(asked->wait), asked->folder, name);
  };
  auto* asked = new Asked{std::move(wait), std::move(path), std::move(folder)};
  g_signal_connect(ask, "response", G_CALLBACK(on_response), asked);
  gtk_widget_show_all(ask);
}

// Takes back the wait that ShowChooser released. A response other than accept leaves paths empty,
// which is a successful answer meaning cancelled, not an error.
void OnDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogWait> wait(static_cast<DialogWait*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = names; it; it = it->next) {
      std::string path = TakeString(static_cast<char*>(it->data));
      if (!path.empty()) paths.push_back(std::move(path));
    }
    // Frees the list cells only; TakeString has already freed the strings.
    g_slist_free(names);
    if (wait->request.kind != DialogKind::Open || !wait->request.multiple) {
      if (paths.size() > 1) paths.resize(1);
    }
  }
  // Drops the reference from gtk_file_chooser_native_new. The paths must be copied out before
  // this, as chooser points to the same object.
  g_object_unref(dialog);
  if (wait->request.kind == DialogKind::Save && !paths.empty()) {
    std::string path = WithDefaultExtension(paths[0], wait->request.default_extension);
    // Typing "a" with extension "json" gives "a.json", which the chooser has not checked, so it is
    // checked here. Typing "a.json" changes nothing, and the chooser has already asked about it.
    if (path != paths[0] && Taken(path)) {
      AskToReplace(std::move(wait), std::move(path));
      return;
    }
    paths[0] = std::move(path);
  }
  wait->done(std::move(paths));
}

// Shows the chooser of the request in this folder, offering this file name
// (a save chooser only; empty: none).
void ShowChooser(std::unique_ptr<DialogWait> wait, const std::string& folder,
                 const std::string& name) {
  // Refers into the heap object, so it stays valid while wait is held and must not be used after
  // the release below.
  const DialogRequest& request = wait->request;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "打开";
  if (request.kind == DialogKind::Folder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "选择";
  } else if (request.kind == DialogKind::Save) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "保存";
  }
  GtkWindow* parent = TakeParent(*wait);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.empty() ? nullptr : request.title.c_str(), parent, action, accept, "取消");
  // The caller has to be answered on this path too, or it would go on waiting.
  if (!dialog) {
    if (parent) g_object_unref(parent);
    wait->done(base::Fail(std::string(OpenFailure(request.kind))));
    return;
  }
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // The answer is a list of file system paths, so places without one are kept out.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  if (request.kind == DialogKind::Open)
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  if (request.kind == DialogKind::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
  }
  if (request.kind != DialogKind::Folder && request.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter->name.c_str());
    gtk_file_filter_add_pattern(filter, request.filter->pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    gtk_file_chooser_set_filter(chooser, filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  if (parent) g_object_unref(parent);
  // From here OnDialogResponse owns the wait. The handler is connected before the dialog is shown,
  // so no response can be missed.
  g_signal_connect(dialog, "response", G_CALLBACK(OnDialogResponse), wait.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// Takes the extension without its dot and looks for one only after the last slash. With "zip",
// "/a.b/report" gives "/a.b/report.zip", "report." gives "report.zip" and the hidden file ".notes"
// gives ".notes.zip", while "report.txt" is left as it is.
std::string WithDefaultExtension(std::string path, std::string_view extension) {
  if (extension.empty() || path.empty()) return path;
  size_t slash = path.rfind('/');
  // This view points into path, so it must not be read once path is changed below.
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    // A trailing dot is dropped first, so that "report." does not become "report..zip".
    if (!path.empty() && path.back() == '.') path.pop_back();
    path += ".";
    path += extension;
  }
  return path;
}

// The request is copied into the closure and again into DialogWait, because the chooser lives on
// after the closure has returned. An error in the result means the chooser could not be opened.
base::Result<std::vector<std::string>> GtkDialogs::Show(const DialogRequest& request,
                                                        DialogOwner owner) {
  auto answer =
      AwaitOnUi<DialogResult>(ui_, [request, owner](std::function<void(DialogResult)> done) {
        // An owner that is null or not a GtkWindow gives a chooser without a parent.
        GtkWindow* parent = owner && GTK_IS_WINDOW(owner) ? GTK_WINDOW(owner) : nullptr;
        // Start in the home folder: a folder chooser opened on the recent
        // files could not choose anything until the user moved elsewhere.
        ShowChooser(std::make_unique<DialogWait>(request, parent, std::move(done)),
                    g_get_home_dir(), request.suggested_name);
      });
  if (!answer) return std::vector<std::string>{};  // the window closed: cancelled
  return std::move(*answer);
}

// ---- clipboard ----------------------------------------------------------------

namespace {
// Also runs for this program's own writes, so one write can raise the revision more than once.
// Compare revisions for change, not for how far they moved.
void OnOwnerChange(GtkClipboard*, GdkEvent*, gpointer data) {
  static_cast<GtkClipboardPort*>(data)->Bump();
}

struct TextWait {
  std::function<void(std::string)> done;
};
// Frees the wait on every path, also when the reply comes after the reader's time limit. Null,
// meaning no text, becomes an empty string.
void OnText(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<TextWait> wait(static_cast<TextWait*>(data));
  wait->done(text ? std::string(text) : std::string());
}

struct UrisWait {
  std::function<void(std::vector<std::string>)> done;
};
void OnUris(GtkClipboard*, gchar** uris, gpointer data) {
  std::unique_ptr<UrisWait> wait(static_cast<UrisWait*>(data));
  std::vector<std::string> list;
  // The array ends with a null entry, and is itself null when the clipboard offers no URIs.
  for (gchar** it = uris; it && *it; ++it) list.emplace_back(*it);
  wait->done(FilePathsOfUriList(list));
}

GtkClipboard* Board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

struct BytesWait {
  std::function<void(std::string)> done;
};
// Only data of the asked type counts: some owners answer every target with
// their one content.
void OnContents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<BytesWait> wait(static_cast<BytesWait*>(user));
  if (data && gtk_selection_data_get_data_type(data) != gtk_selection_data_get_target(data)) {
    wait->done(std::string());
    return;
  }
  const gint length = data ? gtk_selection_data_get_length(data) : -1;
  const guchar* bytes = data ? gtk_selection_data_get_data(data) : nullptr;
  // The length is signed and negative when nothing was delivered, so it is tested before the cast
  // to size_t.
  wait->done(length > 0 && bytes ? std::string(reinterpret_cast<const char*>(bytes), size_t(length))
                                 : std::string());
}

// What this program offers while it owns the clipboard with a picture or
// files; the target's info number picks the form.
enum OfferForm : guint { kOfferPng, kOfferUriList, kOfferGnomeFiles, kOfferText };
// WritePng fills png; WriteFiles fills uris and text. The targets given to OwnWith must match the
// filled fields.
struct Offer {
  std::string png;
  std::vector<std::string> uris;
  std::string text;
};

// GTK calls this for each request while the offer stands, so it must leave the offer unchanged.
void GiveOffer(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  const Offer& offer = *static_cast<const Offer*>(user);
  auto set = [&](std::string_view bytes) {
    // Marks the data with the very type that was asked for, in units of 8 bits. OnContents relies
    // on that match when this program reads back its own picture.
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(bytes.data()), gint(bytes.size()));
  };
  switch (info) {
    case kOfferPng:
      set(offer.png);
      break;
    case kOfferUriList: {
      std::string list;
      for (const std::string& uri : offer.uris) list += uri + "\r\n";
      set(list);
      break;
    }
    case kOfferGnomeFiles: {
      // Here the line break goes before each URI: a and b give "copy\na\nb". The plain URI list
      // above ends each entry, the last included, with "\r\n".
      std::string list = "copy";
      for (const std::string& uri : offer.uris) list += "\n" + uri;
      set(list);
      break;
    }
    default:
      // One info number stands for several text targets; GTK converts the UTF-8 text to the one
      // requested.
      gtk_selection_data_set_text(data, offer.text.data(), gint(offer.text.size()));
      break;
  }
}

// GTK calls this when the content is replaced, which ends the offer's life.
void DropOffer(GtkClipboard*, gpointer user) { delete static_cast<Offer*>(user); }

// Owns the clipboard with this offer in the forms of `targets`; on the UI
// thread.
bool OwnWith(std::unique_ptr<Offer> offer, GtkTargetList* targets) {
  gint count = 0;
  GtkTargetEntry* table = gtk_target_table_new_from_list(targets, &count);
  Offer* held = offer.release();
  const bool ok =
      gtk_clipboard_set_with_data(Board(), table, guint(count), GiveOffer, DropOffer, held);
  // GTK ignores both callbacks when the call fails, so the offer is freed here. After success
  // DropOffer does it, and deleting here as well would free it twice.
  if (!ok) delete held;
  gtk_target_table_free(table, count);
  // Consumes the caller's reference: WritePng and WriteFiles create the list and do not release it
  // themselves.
  gtk_target_list_unref(targets);
  return ok;
}

// Asked for none of its (no) targets, an empty clipboard gives nothing.
void OfferNothing(GtkClipboard*, GtkSelectionData*, guint, gpointer) {}
}  // namespace

// The signal holds a bare pointer to this port, so the port must stay alive for as long as the GTK
// loop can deliver it.
void GtkClipboardPort::Attach() {
  g_signal_connect(Board(), "owner-change", G_CALLBACK(OnOwnerChange), this);
}

// No text, empty text and no reply in time all come back as an empty string.
std::string GtkClipboardPort::ReadText() {
  auto text = AwaitOnUi<std::string>(
      ui_,
      [](std::function<void(std::string)> done) {
        gtk_clipboard_request_text(Board(), OnText, new TextWait{std::move(done)});
      },
      kClipboardReadWait);
  return text.value_or(std::string());
}

std::vector<std::string> GtkClipboardPort::ReadFiles() {
  auto files = AwaitOnUi<std::vector<std::string>>(
      ui_,
      [](std::function<void(std::vector<std::string>)> done) {
        gtk_clipboard_request_uris(Board(), OnUris, new UrisWait{std::move(done)});
      },
      kClipboardReadWait);
  return files.value_or(std::vector<std::string>{});
}

base::Error GtkClipboardPort::WriteText(std::string_view text) {
  std::string unix_text = UnixLineEnds(text);
  auto ok = CallOnUi<bool>(ui_, [this, unix_text] {
    if (unix_text.empty()) {
      // Clearing drops only content of our own; another program's text
      // would stay. Owning the clipboard with nothing to offer empties it.
      static const GtkTargetEntry kNoTargets[1] = {};
      // The count of 0 is what matters; the array has one unused entry because C++ has no arrays
      // of length zero.
      if (!gtk_clipboard_set_with_data(Board(), kNoTargets, 0, OfferNothing, nullptr, nullptr))
        return false;
    } else {
      gtk_clipboard_set_text(Board(), unix_text.data(), gint(unix_text.size()));
    }
    // Raised here as well as by the signal, which may arrive later, so the revision has already
    // changed when the write returns.
    Bump();
    return true;
  });
  // The first test covers a call that brought no result from the UI thread, the second a clipboard
  // that refused the content.
  if (!ok || !*ok) return base::Error::New("无法访问系统剪贴板，请稍后重试。");
  return {};
}

std::string GtkClipboardPort::ReadPng() {
  auto png = AwaitOnUi<std::string>(
      ui_,
      [](std::function<void(std::string)> done) {
        gtk_clipboard_request_contents(Board(), gdk_atom_intern_static_string("image/png"),
                                       OnContents, new BytesWait{std::move(done)});
      },
      kClipboardReadWait);
  return png.value_or(std::string());
}

base::Error GtkClipboardPort::WritePng(std::string_view png) {
  // A shared_ptr keeps the closure copyable, which a captured unique_ptr would not.
  auto offer = std::make_shared<Offer>();
  offer->png = std::string(png);
  auto ok = CallOnUi<bool>(ui_, [this, offer] {
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(targets, gdk_atom_intern_static_string("image/png"), 0, kOfferPng);
    // Moves the bytes into the Offer that GTK will own, so the closure is good for a single run.
    if (!OwnWith(std::make_unique<Offer>(std::move(*offer)), targets)) return false;
    Bump();
    return true;
  });
  if (!ok || !*ok) return base::Error::New("无法访问系统剪贴板，请稍后重试。");
  return {};
}

base::Error GtkClipboardPort::WriteFiles(const std::vector<std::string>& paths) {
  auto offer = std::make_shared<Offer>();
  for (const std::string& path : paths) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    // A relative path has no URI, for example. Returning before the UI call leaves the clipboard
    // as it was, even if earlier paths converted.
    if (!uri) {
      g_clear_error(&error);
      return base::Error::New("无法访问系统剪贴板，请稍后重试。");
    }
    offer->uris.emplace_back(uri);
    g_free(uri);
    // Plain paths, not URIs, with a line break between them and none at the end.
    offer->text += (offer->text.empty() ? "" : "\n") + path;
  }
  auto ok = CallOnUi<bool>(ui_, [this, offer] {
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0,
                        kOfferUriList);
    gtk_target_list_add(targets, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0,
                        kOfferGnomeFiles);
    gtk_target_list_add_text_targets(targets, kOfferText);
    if (!OwnWith(std::make_unique<Offer>(std::move(*offer)), targets)) return false;
    Bump();
    return true;
  });
  if (!ok || !*ok) return base::Error::New("无法访问系统剪贴板，请稍后重试。");
  return {};
}

// Drops a "\r" only when "\n" follows directly: "a\r\nb" becomes "a\nb", a lone "\r" stays, and
// "\r\r\n" becomes "\r\n".
std::string UnixLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string> FilePathsOfUriList(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const std::string& uri : uris) {
    if (uri.empty() || uri[0] == '#') continue;
    GFile* file = g_file_new_for_uri(uri.c_str());
    if (g_file_has_uri_scheme(file, "file")) {
      char* path = g_file_get_path(file);
      // A file URI can still lack a local path; g_free accepts the null.
      if (path && *path) out.emplace_back(path);
      g_free(path);
    }
    g_object_unref(file);
  }
  return out;
}

}  // namespace tolv::shell::gtk
