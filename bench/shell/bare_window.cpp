// The reference the shell is measured against: a bare GTK 3 window with one
// WebKitGTK 4.1 view and nothing else, loading one address. It carries the
// same paint mark as the shell's test build (paint_mark_script.h: two
// animation frames of the window after `load`) and prints one line when
// a document of the given origin first paints:
//
//   bare-window URL ORIGIN  ->  "paint <CLOCK_REALTIME nanoseconds>"
//
// then keeps running until it is signalled, so its memory can be read.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "shell/src/gtk/paint_mark_script.h"

namespace {

std::string g_origin;
bool g_reported = false;

long long RealtimeNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void OnPaint(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  const long long now = RealtimeNanos();
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (g_reported || !jsc_value_is_string(value)) return;
  char* origin = jsc_value_to_string(value);
  if (g_origin == origin) {
    g_reported = true;
    std::printf("paint %lld\n", now);
    std::fflush(stdout);
  }
  g_free(origin);
}

gboolean OnSignal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_REMOVE;
}

void OnActivate(GtkApplication* app, gpointer url) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(tolv::shell::gtk::PaintMarkScript("benchPaint").c_str(),
                             WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::benchPaint", G_CALLBACK(OnPaint), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "benchPaint");

  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), static_cast<const char*>(url));
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare-window URL ORIGIN\n");
    return 2;
  }
  g_origin = argv[2];
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bare-window: no display\n");
    return 1;
  }
  GtkApplication* app =
      gtk_application_new("com.lanternmoth.quillbox.benchbare", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(OnActivate), argv[1]);
  for (int sig : {SIGTERM, SIGINT}) g_unix_signal_add(sig, OnSignal, app);
  int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return status;
}
