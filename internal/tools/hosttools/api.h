// The host-tools API: GET /api/host-tools answers the state of host mode,
// of the built-in command and file tools and of every installed plugin;
// POST /api/host-tools switches host mode and plugins, gives and withdraws
// always grants, stores plugin settings, installs from the market,
// restores a removed default plugin, removes a plugin and reloads host
// tools. Also the operations other areas reuse: the view itself, the
// always grants and the open-project lookup.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/tools/hosttools/api_shared.h"
#include "internal/tools/hosttools/default_plugins.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/proxy_plugin.h"
#include "internal/tools/hosttools/records.h"
#include "internal/tools/hosttools/settings.h"
#include "internal/foundation/json/codec.h"
#include "internal/tools/plugins/platform.h"
#include "internal/foundation/web/http.h"

namespace tolv::tools::hosttools {

class HostGrantStore;
class HostMarket;
class PluginPages;

constexpr auto JsonFields(const ToolInfo*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("name", &ToolInfo::name),
                      json::Field("description", &ToolInfo::description, OmitEmpty),
                      json::Field("page_only", &ToolInfo::page_only, OmitEmpty));
}
constexpr auto JsonFields(const PromptInfo*) {
  return json::Fields(json::Field("name", &PromptInfo::name),
                      json::Field("description", &PromptInfo::description, json::OmitEmpty));
}

// hostClientBridgeView: one plugin that a client connected over the reverse
// plugin bridge offers; its tools are those offered to agents, the skipped
// ones are not, with the reason.
struct HostClientBridgeView {
  std::string name;
  std::string display_name;
  std::vector<ToolInfo> tools;
  std::vector<ProxySkipped> skipped;
};
constexpr auto JsonFields(const HostClientBridgeView*) {
  using json::Field;
  using json::OmitEmpty;
  using V = HostClientBridgeView;
  return json::Fields(Field("name", &V::name), Field("display_name", &V::display_name, OmitEmpty),
                      Field("tools", &V::tools, OmitEmpty), Field("skipped", &V::skipped, OmitEmpty));
}

// hostPluginView: one plugin of the reply.
struct HostPluginView {
  std::string name;
  std::string display_name;
  std::string version;
  std::string description;
  plugins::I18n i18n;
  std::vector<std::string> permissions;
  std::vector<std::string> categories;
  std::string kind;
  std::optional<HostContributesView> contributes;
  bool built_in = false;
  bool is_default = false;
  std::string default_update;
  bool icon = false;
  bool supported = false;
  bool always = false;
  std::vector<std::string> always_projects;
  bool enabled = false;
  bool loaded = false;
  std::vector<ToolInfo> tools;
  std::vector<PromptInfo> prompts;
  std::string problem;
  std::string missing_program;
  std::vector<HostSettingView> settings;
  bool needs_settings = false;
};
constexpr auto JsonFields(const HostPluginView*) {
  using V = HostPluginView;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(
      Field("name", &V::name), Field("display_name", &V::display_name, OmitEmpty),
      Field("version", &V::version, OmitEmpty), Field("description", &V::description, OmitEmpty),
      Field("i18n", &V::i18n, OmitEmpty), Field("permissions", &V::permissions),
      Field("categories", &V::categories, OmitEmpty), Field("kind", &V::kind, OmitEmpty),
      Field("contributes", &V::contributes, OmitEmpty), Field("built_in", &V::built_in, OmitEmpty),
      Field("default", &V::is_default, OmitEmpty),
      Field("default_update", &V::default_update, OmitEmpty), Field("icon", &V::icon, OmitEmpty),
      Field("supported", &V::supported), Field("always", &V::always),
      Field("always_projects", &V::always_projects, OmitEmpty), Field("enabled", &V::enabled),
      Field("loaded", &V::loaded), Field("tools", &V::tools, OmitEmpty),
      Field("prompts", &V::prompts, OmitEmpty), Field("problem", &V::problem, OmitEmpty),
      Field("missing_program", &V::missing_program, OmitEmpty),
      Field("settings", &V::settings, OmitEmpty),
      Field("needs_settings", &V::needs_settings, OmitEmpty));
}

// hostToolsView: the reply of both routes.
struct HostToolsView {
  bool available = false;
  bool enabled = false;
  bool running = false;
  bool headless = false;
  std::string platform;
  std::string directory;
  std::vector<std::string> folders;
  std::vector<HostPluginView> plugins;
  std::vector<HostClientBridgeView> client_bridge;
  std::vector<std::string> problems;
  std::vector<json::Value> catalog;
  std::vector<HostDefaultPluginView> dismissed_defaults;
};
constexpr auto JsonFields(const HostToolsView*) {
  using V = HostToolsView;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("available", &V::available), Field("enabled", &V::enabled),
                      Field("running", &V::running), Field("headless", &V::headless, OmitEmpty),
                      Field("platform", &V::platform), Field("directory", &V::directory),
                      Field("folders", &V::folders), Field("plugins", &V::plugins),
                      Field("client_bridge", &V::client_bridge, OmitEmpty),
                      Field("problems", &V::problems, OmitEmpty), Field("catalog", &V::catalog),
                      Field("dismissed_defaults", &V::dismissed_defaults, OmitEmpty));
}

// The two preferences that belong to host tools.
struct HostPrefs {
  bool host_tools = false;
  std::string plugins_off;
  friend bool operator==(const HostPrefs&, const HostPrefs&) = default;
};

// What the service tells of itself, read under its lock in one go.
struct HostApiState {
  HostPrefs prefs;
  bool ready = false;
  bool closing = false;
};

struct HostToolsApiEnv {
  std::string config_dir;
  bool client_only = false;
  std::string version;  // the application's
  plugins::Platform platform = plugins::CurrentPlatform();
  // Absent: nothing on, not ready, not closing.
  std::function<HostApiState()> state;
  // Writes workbench.json with these two values (the rest of the
  // preferences as they are) and, once written, stores them in the
  // service; a failure stores nothing. Absent: nothing can be changed.
  std::function<base::Error(const HostPrefs&)> write_prefs;
  // Absent: not a managed host, not a container.
  std::function<bool()> managed_host;
  std::function<bool()> headless;
  // The current host-tools instance as the view shows it. The load errors
  // that the plugin loader hands the instance (LoadResult.errors, turned
  // into problems by ApplyLoadErrors) are what the view shows as
  // "problems" and each plugin's "problem" and "missing_program". Absent:
  // no instance.
  std::function<InstanceView()> instance;
  // The project folders host tools work in. Absent: none.
  std::function<std::vector<std::string>()> folders;
  // closeHostTools and ensureHostTools. Absent: nothing to close or start.
  std::function<void()> close_tools;
  std::function<base::Error()> ensure_tools;
  // The plugins a connected client offers over the reverse bridge. Absent:
  // none.
  std::function<std::vector<HostClientBridgeView>()> client_bridge;
  // The request comes from a window that may control plugins. Absent:
  // none does.
  std::function<bool(const web::Request&)> plugin_control_view;
  // The operation lock, only ever tried. Absent: an own lock.
  std::mutex* op = nullptr;
  // Absent members: no grants, settings, default plugins, pages or market.
  std::shared_ptr<HostGrantStore> grants;
  std::shared_ptr<PluginSettings> settings;
  std::shared_ptr<DefaultPluginState> defaults;
  std::shared_ptr<PluginPages> pages;
  std::shared_ptr<HostMarket> market;
  // Absent: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class HostToolsApi {
 public:
  explicit HostToolsApi(HostToolsApiEnv env);

  // hostToolsView.
  HostToolsView View();
  // getHostTools and setHostTools.
  void HandleGet(web::ResponseWriter& w, web::Request& r);
  void HandlePost(web::ResponseWriter& w, web::Request& r);

  // setHostPluginAlways.
  base::Error SetHostPluginAlways(std::string_view plugin, std::string_view project, bool always);
  // hostToolProject: the open project folder the folder names (itself or
  // with links resolved), in resolved form.
  std::optional<std::string> HostToolProject(std::string_view folder);
  // recordHostPluginOn on the service's preferences.
  base::Error RecordHostPluginOn(std::string_view name, bool on);
  // setHostPluginOn.
  base::Error SetHostPluginOn(std::string_view name, bool on);

  // The pages and the market the API was made with.
  const std::shared_ptr<PluginPages>& Pages() const { return env_.pages; }
  const std::shared_ptr<HostMarket>& Market() const { return env_.market; }

 private:
  HostApiState State() const;
  bool Managed() const;
  void CloseTools();
  base::Error Line();
  std::string PluginsDir() const { return env_.config_dir + "/plugins"; }

  HostToolsApiEnv env_;
  std::mutex own_op_;
};

}  // namespace tolv::tools::hosttools
