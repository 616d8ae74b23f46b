#include "internal/tools/hosttools/install.h"

#include <span>
#include <utility>
#include <vector>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/foundation/serviceapi/client_config.h"
#include "internal/foundation/serviceapi/provide.h"
#include "internal/foundation/version/version.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/tools/hosttools/api.h"
#include "internal/tools/hosttools/client_bridge_remote.h"
#include "internal/tools/hosttools/default_plugins.h"
#include "internal/tools/hosttools/draft_review.h"
#include "internal/tools/hosttools/drafts.h"
#include "internal/tools/hosttools/grants.h"
#include "internal/tools/hosttools/guest_plugins.h"
#include "internal/tools/hosttools/guest_runner.h"
#include "internal/tools/hosttools/hosttools.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/market_api.h"
#include "internal/tools/hosttools/own_tools.h"
#include "internal/tools/hosttools/pages.h"
#include "internal/tools/hosttools/settings.h"
#include "internal/tools/hosttools/sync_remote.h"

namespace tolv::tools::hosttools {

namespace {

// Commands run in the guest as its work user, over the environment's SSH.
std::shared_ptr<GuestRunner> WorkUserGuestRunner(serviceapi::Registry& registry) {
  GuestLink link;
  link.ssh_command = [&registry](const std::vector<std::string>& a) { return RuntimeIn(registry).SSHCommand(a); };
  link.ssh_target = [&registry] { return RuntimeIn(registry).SSHTarget(); };
  return NewSSHGuestRunner(std::move(link), [&registry](const std::string& line) {
    return RuntimeIn(registry).WrapAsWorkUser(line);
  });
}

// The plugin switches of the preferences, under the general lock.
std::string PluginsOff(serviceapi::Lifetime& lifetime, serviceapi::Registry& registry) {
  std::lock_guard lock(lifetime.Lock());
  return registry.Get<guest::environment::ServicePreferences>().Locked().host_plugins_off;
}

}  // namespace

std::shared_ptr<HostGrantStore> GrantsIn(serviceapi::Registry& registry, const std::string& profile) {
  static std::mutex made;
  std::lock_guard lock(made);
  std::shared_ptr<HostGrantStore> grants = registry.Find<HostGrantStore>();
  if (!grants && !profile.empty()) {
    grants = std::make_shared<HostGrantStore>(profile + "/" + std::string(kHostGrantsFile));
    (void)registry.Provide<HostGrantStore>(grants);
  }
  return grants;
}

namespace {

// The master key of the service's current workbench account.
class AccountSecretsKey final : public SettingsAccount {
 public:
  explicit AccountSecretsKey(serviceapi::Registry& registry) : registry_(registry) {}
  base::Error WithMasterKey(const std::function<base::Error(std::span<const uint8_t>)>& fn) override {
    std::shared_ptr<accounts::workbenchaccount::Account> account =
        registry_.Find<accounts::workbenchaccount::Account>();
    if (!account) return ErrPluginsLocked();
    return account->WithMasterKey([&](std::span<const uint8_t> key) -> base::Error {
      if (key.empty()) return ErrPluginsLocked();
      return fn(key);
    });
  }

 private:
  serviceapi::Registry& registry_;
};

}  // namespace

void StartPluginState(serviceapi::Registry& registry, PluginStateStart start) {
  (void)registry.Provide<PluginSettings>(
      std::make_shared<PluginSettings>(start.profile, std::make_shared<AccountSecretsKey>(registry)));
  if (!start.own_defaults) return;
  DefaultPluginsEnv env;
  env.deploys = !start.client_only && !start.profile.empty();
  env.config_dir = start.profile;
  env.version = version::Version();
  // A restore of a default plugin closes the service's host tools and
  // records the plugin on.
  env.stop_tools = [&registry] { CloseServiceTools(registry); };
  env.record_on = [&registry, profile = start.profile](const std::string& folder, bool on) {
    return SetServicePluginOn(registry, profile, folder, on);
  };
  auto defaults = std::make_shared<DefaultPluginState>(std::move(env));
  (void)registry.Provide<DefaultPluginState>(defaults);
  defaults->Ensure();
}

HostToolsArea::HostToolsArea(serviceapi::Service& s)
    : lifetime_(s.lifetime),
      sessions_(s.sessions),
      registry_(s.neighbours),
      facts_(s.facts),
      environment_(s.environment) {
  client_bridge_ = registry_.Find<ServerClientPluginBridge>();
  if (!client_bridge_) client_bridge_ = std::make_shared<ServerClientPluginBridge>();
}

HostToolsArea::~HostToolsArea() {
  // The guest plugins first: their background refreshes read the API.
  guest_.reset();
}

std::shared_ptr<GuestPlugins> HostToolsArea::Guest() {
  std::call_once(guest_once_, [this] {
    GuestPluginsEnv env;
    env.config_dir = facts_.profile;
    env.client_only = facts_.client_only;
    env.runner = WorkUserGuestRunner(registry_);
    env.settings_env = [this](const base::Context&,
                              const plugins::Manifest& m) -> base::Result<std::vector<std::string>> {
      std::shared_ptr<PluginSettings> settings = registry_.Find<PluginSettings>();
      if (!settings) return std::vector<std::string>{};
      return settings->Env(m);
    };
    env.guest_project_dir = [this] {
      std::shared_ptr<Service> tools = registry_.Find<Service>();
      return tools ? tools->GuestActiveProjectDir() : std::string();
    };
    env.state = [this] {
      std::lock_guard lock(lifetime_.Lock());
      return GuestPluginsEnv::State{lifetime_.ReadyLocked(), lifetime_.ClosingLocked()};
    };
    env.lifetime = [this] { return lifetime_.Context(); };
    env.market_cached = [this](const base::Context& ctx) { return Api()->Market()->Cached(ctx); };
    env.market_entries = [this](const base::Context& ctx) { return Api()->Market()->Entries(ctx, false); };
    env.installed = [this] { return View().plugins; };
    guest_ = std::make_shared<GuestPlugins>(std::move(env));
  });
  return guest_;
}

std::shared_ptr<HostToolsApi> HostToolsArea::Api() {
  std::call_once(api_once_, [this] {
    PagesEnv pages;
    pages.base_dir = serviceapi::ClientConfigDir(facts_);
    pages.desktop_entry = facts_.desktop_entry;
    pages.version = version::Version();
    pages.origin = [this] { return facts_.origin; };
    pages.plugins_off = [this] { return PluginsOff(lifetime_, registry_); };
    pages.running_plugin = [this](std::string_view name) -> std::shared_ptr<ExternalPlugin> {
      std::shared_ptr<Service> tools = registry_.Find<Service>();
      if (!tools) return nullptr;
      for (const auto& p : tools->View().plugins) {
        if (p->Name() == name) return p;
      }
      return nullptr;
    };
    auto control_view = [this](const web::Request& r) {
      return sessions_.TrustedView(r) || sessions_.RemoteDesktopView(r);
    };
    pages.plugin_control_view = control_view;

    MarketEnv market;
    market.config_dir = facts_.profile;
    market.version = version::Version();
    market.close_tools = [this] { CloseServiceTools(registry_); };
    market.refresh_guest_catalog = [this] { Guest()->RefreshCatalogAsync(); };

    HostToolsApiEnv env;
    env.config_dir = facts_.profile;
    env.client_only = facts_.client_only;
    env.version = version::Version();
    env.state = [this] {
      HostApiState st;
      st.closing = lifetime_.Closing();
      std::lock_guard lock(lifetime_.Lock());
      const guest::environment::Preferences& prefs =
          registry_.Get<guest::environment::ServicePreferences>().Locked();
      st.prefs.host_tools = prefs.host_tools;
      st.prefs.plugins_off = prefs.host_plugins_off;
      st.ready = lifetime_.ReadyLocked();
      return st;
    };
    // Through the one preferences writer; the general lock is never held
    // across the write.
    env.write_prefs = [this](const HostPrefs& next) -> base::Error {
      return registry_.Get<guest::environment::ServicePreferences>().Update(
          [&next](guest::environment::Preferences& p) {
            p.host_tools = next.host_tools;
            p.host_plugins_off = next.plugins_off;
          });
    };
    env.managed_host = [this] { return environment_.ManagedHost(); };
    env.headless = [this] { return RuntimeIn(registry_).ContainerConfigured(); };
    env.instance = [this] {
      std::shared_ptr<Service> tools = registry_.Find<Service>();
      return tools ? tools->View() : InstanceView{};
    };
    env.folders = [this] {
      std::shared_ptr<Service> tools = registry_.Find<Service>();
      return tools ? tools->ToolDirs() : std::vector<std::string>{};
    };
    env.close_tools = [this] { CloseServiceTools(registry_); };
    env.ensure_tools = [this] { return EnsureServiceTools(registry_); };
    env.plugin_control_view = control_view;
    env.client_bridge = [bridge = client_bridge_] { return bridge->Views(); };
    env.op = &lifetime_.OperationLock();
    env.grants = GrantsIn(registry_, facts_.profile);
    env.settings = registry_.Find<PluginSettings>();
    env.defaults = registry_.Find<DefaultPluginState>();
    env.pages = std::make_shared<PluginPages>(std::move(pages));
    env.market = std::make_shared<HostMarket>(std::move(market));
    api_ = std::make_shared<HostToolsApi>(std::move(env));
  });
  return api_;
}

HostToolsView HostToolsArea::View() { return Api()->View(); }

void HostToolsArea::MakeReview() {
  // Drafts provided before the first use (a test's own guest) are kept.
  drafts_ = registry_.Find<PluginDrafts>();
  auto ready = [this] { return lifetime_.Ready(); };
  if (!drafts_) {
    PluginDraftsEnv drafts;
    drafts.config_dir = facts_.profile;
    drafts.guest = WorkUserGuestRunner(registry_);
    drafts.ready = ready;
    drafts_ = std::make_shared<PluginDrafts>(std::move(drafts));
  }

  DraftReviewEnv env;
  env.config_dir = facts_.profile;
  env.client_only = facts_.client_only;
  env.drafts = drafts_;
  env.api = Api();
  env.ready = ready;
  env.plugin_control_view = [this](const web::Request& r) {
    return sessions_.TrustedView(r) || sessions_.RemoteDesktopView(r);
  };
  env.op = &lifetime_.OperationLock();
  env.close_tools = [this] { CloseServiceTools(registry_); };
  env.ensure_tools = [this] { return EnsureServiceTools(registry_); };
  env.grants = GrantsIn(registry_, facts_.profile);
  env.settings = registry_.Find<PluginSettings>();
  review_ = std::make_shared<DraftReview>(std::move(env));
}

std::shared_ptr<PluginDrafts> HostToolsArea::Drafts() {
  std::call_once(review_once_, [this] { MakeReview(); });
  return drafts_;
}

std::shared_ptr<DraftReview> HostToolsArea::Review() {
  std::call_once(review_once_, [this] { MakeReview(); });
  return review_;
}

void HostToolsArea::ServePluginView(web::ResponseWriter& w, web::Request& r) { Api()->Pages()->Serve(w, r); }

namespace {

std::shared_ptr<HostPluginSync> MakePluginSync(serviceapi::Service& s) {
  serviceapi::Lifetime* lifetime = &s.lifetime;
  serviceapi::Registry* registry = &s.neighbours;
  serviceapi::Sessions* sessions = &s.sessions;
  PluginSyncEnv env;
  env.config_dir = s.facts.profile;
  env.version = version::Version();
  env.state = [lifetime, registry] {
    PluginSyncEnv::State st;
    st.closing = lifetime->Closing();
    std::lock_guard lock(lifetime->Lock());
    st.plugins_off = registry->Get<guest::environment::ServicePreferences>().Locked().host_plugins_off;
    st.ready = lifetime->ReadyLocked();
    return st;
  };
  env.headless = [registry] { return RuntimeIn(*registry).ContainerConfigured(); };
  env.plugin_control_view = [sessions](const web::Request& r) {
    return sessions->TrustedView(r) || sessions->RemoteDesktopView(r);
  };
  env.dismissed = [registry](std::string_view name) {
    std::shared_ptr<DefaultPluginState> defaults = registry->Find<DefaultPluginState>();
    return defaults && defaults->Dismissed(name);
  };
  env.close_tools = [registry] { CloseServiceTools(*registry); };
  env.ensure_tools = [registry] { return EnsureServiceTools(*registry); };
  env.op = &lifetime->OperationLock();
  return std::make_shared<HostPluginSync>(std::move(env));
}

// The endpoint of the current host-tools instance, read under the host
// tools' lock; none without a running instance.
std::shared_ptr<Bridge> CurrentEndpoint(serviceapi::Registry& registry) {
  std::shared_ptr<Service> tools = registry.Find<Service>();
  if (!tools) return nullptr;
  std::shared_ptr<Instance> inst = tools->Current();
  return inst ? inst->bridge : nullptr;
}

}  // namespace

base::Error Install(serviceapi::Service& s) {
  auto area = std::make_shared<HostToolsArea>(s);
  if (base::Error err = s.neighbours.Provide<HostToolsArea>(area)) return err;
  if (base::Error err = serviceapi::ProvideUnlessPresent<ServerClientPluginBridge>(
          s.neighbours, area->ClientBridge())) {
    return err;
  }
  // A full service has host tools of its own, unless its starter gave it
  // others (provided before the installs run).
  if (!s.facts.instance_id.empty() && !s.neighbours.Find<HostTools>()) {
    if (auto own = ProvideOwnTools(s); !own) return own.error();
  }
  HostToolsArea* a = area.get();
  serviceapi::RouteTable& t = s.routes;
  t.Handle("GET /api/host-tools", [a](web::ResponseWriter& w, web::Request& r) { a->Api()->HandleGet(w, r); });
  t.Handle("POST /api/host-tools", [a](web::ResponseWriter& w, web::Request& r) { a->Api()->HandlePost(w, r); });
  t.Handle("POST /api/host-tools/call",
           [a](web::ResponseWriter& w, web::Request& r) { a->Api()->Pages()->Call(w, r); });
  t.Handle("GET /api/host-tools/market",
           [a](web::ResponseWriter& w, web::Request& r) { a->Api()->Market()->HandleMarket(w, r); });
  t.Handle("GET /api/host-tools/icon",
           [a](web::ResponseWriter& w, web::Request& r) { a->Api()->Market()->HandleIcon(w, r); });
  t.Handle("GET /api/host-tools/drafts",
           [a](web::ResponseWriter& w, web::Request& r) { a->Review()->HandleList(w, r); });
  t.Handle("GET /api/host-tools/drafts/file",
           [a](web::ResponseWriter& w, web::Request& r) { a->Review()->HandleFile(w, r); });
  t.Handle("POST /api/host-tools/drafts/install",
           [a](web::ResponseWriter& w, web::Request& r) { a->Review()->HandleInstall(w, r); });
  t.Handle("POST /api/host-tools/drafts/discard",
           [a](web::ResponseWriter& w, web::Request& r) { a->Review()->HandleDiscard(w, r); });
  std::shared_ptr<HostPluginSync> sync = MakePluginSync(s);
  t.Handle("GET /api/host-tools/sync", [sync](web::ResponseWriter& w, web::Request& r) { sync->HandleGet(w, r); });
  t.Handle("POST /api/host-tools/sync", [sync](web::ResponseWriter& w, web::Request& r) { sync->HandlePost(w, r); });
  ClientBridgeRouteEnv bridge;
  serviceapi::Sessions* sessions = &s.sessions;
  serviceapi::Registry* registry = &s.neighbours;
  bridge.remote_desktop = [sessions](const web::Request& r) { return sessions->RemoteDesktopView(r); };
  bridge.current_bridge = [registry] { return CurrentEndpoint(*registry); };
  bridge.lifetime = s.lifetime.Context();
  t.Handle("POST /api/host-tools/client-bridge", ClientBridgeHandler(area->ClientBridge(), bridge));
  return s.schedule.AddCloseStep("client-bridge", [bridge = area->ClientBridge()] {
    bridge->Close();
    return base::Error{};
  });
}

}  // namespace tolv::tools::hosttools
