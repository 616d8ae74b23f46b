// Guest plugins in the environment: a plugin of kind "guest" is installed on
// the host like every plugin, but its server runs in the guest as the work
// user. Its command copies the plugin's files into the guest when they
// changed (.local/share/plugins/<folder> under the work user's home, with
// its tar's digest in .digest), hands the settings over through the short-
// lived private file <folder>.env, and gives the process that, in the guest,
// ends a server left from an earlier start (<folder>.pid), reads the settings
// and runs the server with a clean environment.
//
// The plugin studio ("tolv-plugin") also gets market-catalog.json, a neutral
// summary of the market and the installed plugins, at each start and after
// the market was read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/task_group.h"
#include "internal/tools/hosttools/api.h"
#include "internal/tools/hosttools/guest_runner.h"
#include "internal/tools/hosttools/market_api.h"
#include "internal/foundation/json/codec.h"
#include "internal/tools/plugins/manifest.h"
#include "internal/tools/plugins/market.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::tools::hosttools {

// The most a packed plugin may hold: 100 MiB.
inline constexpr size_t kMaxGuestPluginTar = 104857600;
// The studio's folder in the guest.
inline constexpr std::string_view kStudioGuestFolder = ".local/share/plugins/plugin-studio";

// guestPluginFolder: "tolv-plugin" gives "plugin-studio"; a name free of the
// reserved words stays; any other gives "plugin-" and the first 12 hex
// digits of its SHA-256.
std::string GuestPluginFolder(std::string_view plugin);

struct PackedPlugin {
  std::string tar;     // uncompressed
  std::string digest;  // SHA-256 of tar, 64 lower-case hex digits
};
// packPluginWithExtra: the plugin folder (walked in lexical order without
// following links, leaving out the top plugin.json and i18n.json; folders
// and files 0755), then the extra files by name (0644). No entry carries a
// time or an owner. "<rel> is not a plain file" for a link or special file;
// "the plugin is too large" past 100 MiB.
base::Result<PackedPlugin> PackPluginWithExtra(
    const std::string& dir, const std::map<std::string, std::string>& extra = {});

// guestPluginSettingsFile: "set -- 'A=1' ... \"$@\"" and a line feed; read
// with "." it puts the entries before the positional arguments.
std::string GuestPluginSettingsFile(const std::vector<std::string>& entries);

// neutralCatalogText: the text when the tool-wording check finds no
// reserved word in it, else (and for an empty text) "".
std::string NeutralCatalogText(std::string_view text);
// neutralCatalogI18n: each language's texts made neutral; a language left
// with none is dropped.
plugins::I18n NeutralCatalogI18n(const plugins::I18n& i18n);

// The embedded guest scripts (assets/guest/plugins), by file name; empty
// when there is none of that name.
std::string_view GuestPluginScript(std::string_view name);

// guestMarketCatalogEntry.
struct GuestCatalogEntry {
  std::string name;
  std::string display_name;
  std::string version;
  std::string description;
  plugins::I18n i18n;
  std::vector<std::string> categories;
  std::vector<std::string> permissions;
  std::string target;
  bool installed = false;
  std::string installed_version;
  bool supported = false;
  bool has_view = false;
  bool has_mcp = false;
};
constexpr auto JsonFields(const GuestCatalogEntry*) {
  using E = GuestCatalogEntry;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(
      Field("name", &E::name), Field("display_name", &E::display_name, OmitEmpty),
      Field("version", &E::version, OmitEmpty), Field("description", &E::description, OmitEmpty),
      Field("i18n", &E::i18n, OmitEmpty), Field("categories", &E::categories, OmitEmpty),
      Field("permissions", &E::permissions), Field("target", &E::target),
      Field("installed", &E::installed),
      Field("installed_version", &E::installed_version, OmitEmpty),
      Field("supported", &E::supported), Field("has_view", &E::has_view, OmitEmpty),
      Field("has_mcp", &E::has_mcp, OmitEmpty));
}

struct GuestCatalog {
  std::vector<GuestCatalogEntry> plugins;
  std::string updated_at;
};
constexpr auto JsonFields(const GuestCatalog*) {
  return json::Fields(json::Field("plugins", &GuestCatalog::plugins),
                      json::Field("updated_at", &GuestCatalog::updated_at));
}

// What the guest plugins need of the service; every member has an absent
// form, named beside it.
struct GuestPluginsEnv {
  std::string config_dir;  // its "plugins" folder holds the plugins
  bool client_only = false;
  // Commands in the guest as the work user. Absent: the guest is not
  // running.
  std::shared_ptr<GuestRunner> runner;
  // pluginSettingsEnv. Absent: no plugin has settings.
  std::function<base::Result<std::vector<std::string>>(const base::Context&,
                                                       const plugins::Manifest&)>
      settings_env;
  // guestActiveProjectDir. Absent: no project.
  std::function<std::string()> guest_project_dir;
  struct State {
    bool ready = false;
    bool closing = false;
  };
  // Read under the service's lock. Absent: not ready.
  std::function<State()> state;
  // The service's lifetime. Absent: the background context.
  std::function<base::Context()> lifetime;
  // The market cache as it is, and the market list (no forced refresh).
  // Absent: no market.
  std::function<HostMarket::Listing(const base::Context&)> market_cached;
  std::function<HostMarket::Listing(const base::Context&)> market_entries;
  // hostToolsView's plugins. Absent: none installed.
  std::function<std::vector<HostPluginView>()> installed;
  plugins::Platform platform = plugins::CurrentPlatform();
};

class GuestPlugins {
 public:
  explicit GuestPlugins(GuestPluginsEnv env);
  // Ends and joins the background refreshes.
  ~GuestPlugins();
  GuestPlugins(const GuestPlugins&) = delete;
  GuestPlugins& operator=(const GuestPlugins&) = delete;

  // guestPluginCommand: copies the plugin in when its packed content
  // changed, writes its settings, and gives the unstarted process of its
  // server. ExpandCommand's and the settings' errors come back unchanged
  // (nothing is copied before the settings are read).
  base::Result<proc::Command> Command(const base::Context& ctx, const std::string& dir,
                                      const plugins::Manifest& manifest);
  // guestMarketCatalogJSON: never fails; ctx null is none (the market is
  // then not asked when nothing is cached).
  std::string CatalogJSON(const base::Context* ctx);
  // refreshGuestMarketCatalogAsync: returns at once.
  void RefreshCatalogAsync();
  // Waits for the refreshes started so far (tests).
  void WaitRefreshes();

 private:
  base::Context Lifetime() const;

  GuestPluginsEnv env_;
  std::mutex mu_;  // guards tasks_ and running_
  std::condition_variable idle_;
  int running_ = 0;
  std::unique_ptr<base::TaskGroup> tasks_;  // made at the first refresh
};

}  // namespace tolv::tools::hosttools
