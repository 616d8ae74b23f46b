// Plugin sync, remote end: GET /api/host-tools/sync tells a client's sync
// runner which plugins are installed here (platform, container, version
// and each plugin's content digest), and POST /api/host-tools/sync?name=
// installs one uploaded plugin archive in place of the installed copy.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/tools/plugins/platform.h"
#include "internal/foundation/web/http.h"

namespace tolv::tools::hosttools {

// remotePluginSyncEntry: one installed plugin.
struct RemotePluginSyncEntry {
  std::string name;
  std::string version;
  std::string kind;
  std::string digest;
  bool enabled = false;
};
constexpr auto JsonFields(const RemotePluginSyncEntry*) {
  using E = RemotePluginSyncEntry;
  return json::Fields(json::Field("name", &E::name), json::Field("version", &E::version),
                      json::Field("kind", &E::kind), json::Field("digest", &E::digest, json::OmitEmpty),
                      json::Field("enabled", &E::enabled));
}

// remotePluginSyncManifest: the reply of GET.
struct RemotePluginSyncManifest {
  std::string platform;
  bool headless = false;
  std::string version;
  std::vector<RemotePluginSyncEntry> plugins;
};
constexpr auto JsonFields(const RemotePluginSyncManifest*) {
  using M = RemotePluginSyncManifest;
  return json::Fields(json::Field("platform", &M::platform), json::Field("headless", &M::headless),
                      json::Field("version", &M::version), json::Field("plugins", &M::plugins));
}

// The largest upload: the archive limit of the plugin format.
inline constexpr int64_t kMaxSyncUpload = 20LL << 20;

// What the sync routes need of the service.
struct PluginSyncEnv {
  std::string config_dir;
  std::string version;  // the application's
  plugins::Platform platform = plugins::CurrentPlatform();
  // The off list (host_plugins_off), the ready and the closing flags, read
  // under the service's state lock in one go. Absent: nothing off, not
  // ready, not closing.
  struct State {
    std::string plugins_off;
    bool ready = false;
    bool closing = false;
  };
  std::function<State()> state;
  // The environment runs in a container. Absent: not.
  std::function<bool()> headless;
  // The request comes from the trusted window or a remote-desktop client.
  // Absent: none does.
  std::function<bool(const web::Request&)> plugin_control_view;
  // The default plugin of this name was removed by the user. Absent: none.
  std::function<bool(std::string_view)> dismissed;
  // closeHostTools and ensureHostTools. Absent: nothing to close or start.
  std::function<void()> close_tools;
  std::function<base::Error()> ensure_tools;
  // The operation lock, only ever tried. Absent: an own lock.
  std::mutex* op = nullptr;
  // Absent: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class HostPluginSync {
 public:
  explicit HostPluginSync(PluginSyncEnv env);

  // The manifest as GET answers it (no gate).
  RemotePluginSyncManifest Manifest();
  // getHostPluginSync and syncHostPlugin.
  void HandleGet(web::ResponseWriter& w, web::Request& r);
  void HandlePost(web::ResponseWriter& w, web::Request& r);

 private:
  PluginSyncEnv::State State() const;
  std::string PluginsDir() const { return env_.config_dir + "/plugins"; }

  PluginSyncEnv env_;
  std::mutex own_op_;
};

}  // namespace tolv::tools::hosttools
