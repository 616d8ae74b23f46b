// The host tools in the service: the host-tools API with its market and
// plugin pages, the guest plugins, the submitted plugin drafts and their
// review, the plugin sync and the reverse plugin bridge; their routes and
// the close step of the bridge's connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"
#include "internal/foundation/web/http.h"

namespace tolv::tools::hosttools {

class HostToolsApi;
class GuestPlugins;
class PluginDrafts;
class DraftReview;
class HostGrantStore;
class ServerClientPluginBridge;
struct HostToolsView;

// The one always-allow grant store of the service (host-grants.json in the
// configuration directory profile): the one the registry holds, else made
// and provided there; none without a configuration directory.
std::shared_ptr<HostGrantStore> GrantsIn(serviceapi::Registry& registry, const std::string& profile);

// What the full start gives the plugin state, before the route table is
// built.
struct PluginStateStart {
  std::string profile;  // the configuration directory
  bool client_only = false;
  // The service's own default plugins (the neighbours bring no plugins).
  bool own_defaults = true;
};

// The plugin settings (their secrets sealed under the master key of the
// workbench account the registry holds, taken under the account's lock)
// and, with own_defaults, the default-plugin state, which deploys now in
// full mode with a configuration directory; both provided in the registry.
// A restore of a default plugin closes the service's host tools and records
// the plugin on in the preferences, both through the registry.
void StartPluginState(serviceapi::Registry& registry, PluginStateStart start);

// The host-tools objects of the service, each made at its first use. The
// install provides it in the registry.
class HostToolsArea {
 public:
  explicit HostToolsArea(serviceapi::Service& s);
  ~HostToolsArea();
  HostToolsArea(const HostToolsArea&) = delete;
  HostToolsArea& operator=(const HostToolsArea&) = delete;

  std::shared_ptr<HostToolsApi> Api();
  // Guest plugins' commands and the studio's market catalogue.
  std::shared_ptr<GuestPlugins> Guest();
  // The submitted plugin drafts: those the registry holds before the first
  // use (a test's own guest), else listed, fetched and discarded in the
  // guest as its work user.
  std::shared_ptr<PluginDrafts> Drafts();
  std::shared_ptr<DraftReview> Review();
  // hostToolsView: host mode, the built-in tools and every installed plugin
  // (loaded or not, with its display name, version and problem).
  HostToolsView View();
  // The reverse plugin bridge's one active connection from a client.
  const std::shared_ptr<ServerClientPluginBridge>& ClientBridge() const { return client_bridge_; }
  // Serves /plugin-views/ from the plugin pages.
  void ServePluginView(web::ResponseWriter& w, web::Request& r);

 private:
  void MakeReview();

  serviceapi::Lifetime& lifetime_;
  serviceapi::Sessions& sessions_;
  serviceapi::Registry& registry_;
  const serviceapi::Facts& facts_;
  serviceapi::Environment& environment_;
  std::shared_ptr<ServerClientPluginBridge> client_bridge_;
  // Destroyed in this order from the bottom: the guest plugins go before
  // the host-tools API, which their background refreshes read.
  std::once_flag api_once_;
  std::shared_ptr<HostToolsApi> api_;
  std::once_flag guest_once_;
  std::shared_ptr<GuestPlugins> guest_;
  std::once_flag review_once_;
  std::shared_ptr<PluginDrafts> drafts_;
  std::shared_ptr<DraftReview> review_;
};

// Registers GET and POST /api/host-tools, the page calls, the market, the
// icons, the plugin draft review, the plugin sync and the reverse plugin
// bridge's upgrade; provides the HostToolsArea and the client bridge in the
// registry and adds the bridge's close step. In a full service (one with an
// instance id) whose registry holds no host tools yet, also the service's
// own host tools (own_tools.h).
base::Error Install(serviceapi::Service& s);

}  // namespace tolv::tools::hosttools
