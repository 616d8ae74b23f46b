// Plugin pages and their tool calls: the page secret (plugin-views.key) and
// the per-plugin view keys, the gate every page and page call passes, the
// page files served under /plugin-views/ with the key in the URL as their
// only credential, and POST /api/host-tools/call, through which the web
// workbench lists and calls the tools a page's plugin offers to pages.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/plugins/manifest.h"
#include "internal/tools/plugins/platform.h"
#include "internal/foundation/web/http.h"

namespace tolv::tools::hosttools {

class ExternalPlugin;

inline constexpr std::string_view kPluginViewsKeyFile = "plugin-views.key";
// The largest page file served.
inline constexpr int64_t kMaxPageFile = 20LL << 20;
// The largest page call body.
inline constexpr int64_t kMaxPageCallBody = 1LL << 20;

// The content type of a page file by the extension of its last element
// (lower-cased, from its last "."); "application/octet-stream" for others.
std::string_view PluginViewContentType(std::string_view path);

// A page file's path below its view: already in clean slash-separated form
// (no empty, "." or ".." element, no backslash), with no way out of its
// folder.
bool CleanPageRelative(std::string_view rel);

// The headers of a served page file, replacing what the guard set: no
// X-Frame-Options, the page policy built on the service's own origin (the
// plugin's own pages as the only script, style, image and font source,
// framed only by the service, sandboxed), no sniffing, no caching, no
// referrer, and the content type.
void SetPluginViewHeaders(web::Header& h, std::string_view origin, std::string_view plugin,
                          std::string_view content_type);

// The view key of a plugin under a page secret: the first 32 lower-case
// hexadecimal digits of HMAC-SHA-256(secret, label + name); "" without a
// secret.
std::string PluginViewKey(std::string_view secret, std::string_view name);

// Writes a page call's error: the status, "application/json" and
// {"code":...,"message":...} with a newline.
void HostCallError(web::ResponseWriter& w, int status, int code, std::string_view message);

struct PagesEnv {
  // The plugin base directory (its "plugins" folder holds the plugins).
  std::string base_dir;
  // A desktop-entry service: the off list comes from the base directory's
  // workbench.json, and a missing page secret is not made.
  bool desktop_entry = false;
  std::string version;  // the application's
  plugins::Platform platform = plugins::CurrentPlatform();
  // The service's own origin ("http://127.0.0.1:<port>").
  std::function<std::string()> origin;
  // The service's host_plugins_off, read under its lock. Absent: "".
  std::function<std::string()> plugins_off;
  // The plugin server of that manifest name in the current host-tools
  // instance; null when there is no instance or no such server. Absent:
  // none.
  std::function<std::shared_ptr<ExternalPlugin>(std::string_view name)> running_plugin;
  // The request comes from a window that may control plugins. Absent: none
  // does.
  std::function<bool(const web::Request&)> plugin_control_view;
};

class PluginPages {
 public:
  explicit PluginPages(PagesEnv env) : env_(std::move(env)) {}

  // hostViewSecret: the kept page secret, else the one of plugin-views.key,
  // else (not for a desktop entry) a new one, written 0600.
  std::optional<std::string> Secret();
  // hostViewKey: the plugin's view key; "" without a page secret.
  std::string Key(std::string_view name);
  // hostViewPluginsOff.
  std::vector<std::string> PluginsOff();
  // hostViewManifest: the plugin's manifest when its pages may be shown.
  std::optional<plugins::Manifest> Manifest(std::string_view name);

  // servePluginView: GET and HEAD under /plugin-views/.
  void Serve(web::ResponseWriter& w, web::Request& r);
  // callHostTool: POST /api/host-tools/call.
  void Call(web::ResponseWriter& w, web::Request& r);

 private:
  std::string PluginsDir() const { return env_.base_dir + "/plugins"; }

  PagesEnv env_;
  std::mutex secret_mu_;
  std::optional<std::string> secret_;
};

}  // namespace tolv::tools::hosttools
