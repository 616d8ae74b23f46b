/*
 * Builds the host-tools objects of one Server and connects them to its state. Each factory fills
 * an environment struct, mostly with callbacks that capture the Server by reference, so the Server
 * must outlive what is built here. Plain values such as the profile path are copied when a factory
 * runs, while callbacks read the current state at each call. The accessors build their object
 * once, at first use, and the route handlers go through them. Locked state is copied out under
 * s.mu, and the objects that change plugins share the one operation lock s.op.
 */
#include "internal/workbench/hosttools_wiring.h"

#include <utility>

#include "internal/account/service_account.h"
#include "internal/agentroutes/workspace_control.h"
#include "internal/approvalprompt/approvalprompt.h"
#include "internal/approvals/approvals.h"
#include "internal/environment/settings.h"
#include "internal/hosttools/api.h"
#include "internal/hosttools/client_bridge_remote.h"
#include "internal/hosttools/default_plugins.h"
#include "internal/hosttools/draft_review.h"
#include "internal/hosttools/drafts.h"
#include "internal/hosttools/guest_runner.h"
#include "internal/hosttools/market_api.h"
#include "internal/hosttools/pages.h"
#include "internal/hosttools/grants.h"
#include "internal/hosttools/guest_plugins.h"
#include "internal/hosttools/settings.h"
#include "internal/hosttools/sync_remote.h"
#include "internal/hosttools/instance.h"
#include "internal/hosttools/loader.h"
#include "internal/hosttools/wording.h"
#include "internal/projects/area.h"
#include "internal/version/version.h"
#include "internal/workbench/agent_wiring.h"
#include "internal/workbench/managed_host.h"
#include "internal/workbench/sessions.h"
#include "internal/workbench/terminals_wiring.h"

namespace tolv::workbench {

namespace {

// The one grant store of the service, made at the first need.
std::shared_ptr<hosttools::HostGrantStore> HostGrantsOf(Server& s) {
  // One mutex for the whole process. The API, the draft review and the host-tools service ask for
  // the store from separate places, possibly on different threads, and must all get the same
  // object. Without a profile the result is null and nothing is remembered, so a later call tries
  // again.
  static std::mutex made;
  std::lock_guard lock(made);
  if (!s.host_grants && !s.profile.empty()) {
    s.host_grants = std::make_shared<hosttools::HostGrantStore>(s.profile + "/" + std::string(hosttools::kHostGrantsFile));
  }
  return s.host_grants;
}

// Commands run in the guest as its work user, over the environment's SSH.
std::shared_ptr<hosttools::GuestRunner> WorkUserGuestRunner(Server& s) {
  // The runtime is asked for again at each command instead of being captured, so a runner made
  // early still follows the one the Server has at that moment.
  hosttools::GuestLink link;
  link.ssh_command = [&s](const std::vector<std::string>& a) { return s.Runtime().SSHCommand(a); };
  link.ssh_target = [&s] { return s.Runtime().SSHTarget(); };
  return hosttools::NewSSHGuestRunner(std::move(link),
                                      [&s](const std::string& line) { return s.Runtime().WrapAsWorkUser(line); });
}

std::shared_ptr<hosttools::GuestPlugins> MakeGuestPlugins(Server& s) {
  hosttools::GuestPluginsEnv env;
  env.config_dir = s.profile;
  env.client_only = s.client_only;
  env.runner = WorkUserGuestRunner(s);
  env.settings_env = [&s](const base::Context&,
                          const plugins::Manifest& m) -> base::Result<std::vector<std::string>> {
    // Looked up at each call, so settings attached after this object was made still count. Without
    // them the plugin gets an empty list of variables, not an error.
    std::shared_ptr<hosttools::PluginSettings> settings = s.plugin_settings;
    if (!settings) return std::vector<std::string>{};
    return settings->Env(m);
  };
  env.guest_project_dir = [&s] {
    std::shared_ptr<hosttools::Service> tools = s.host_tools_service;
    return tools ? tools->GuestActiveProjectDir() : std::string();
  };
  env.state = [&s] {
    // The lock is already held here, hence ClosingLocked(). Both flags come from the same moment.
    std::lock_guard lock(s.mu);
    return hosttools::GuestPluginsEnv::State{s.ready, s.ClosingLocked()};
  };
  env.lifetime = [&s] { return s.LifetimeContext(); };
  // The market and the API are reached only when these callbacks run. The API in turn reaches the
  // guest plugins through a callback. If both factories fetched the other object directly, the
  // first use would re-enter its own call_once and hang.
  env.market_cached = [&s](const base::Context& ctx) { return HostToolsApiOf(s)->Market()->Cached(ctx); };
  env.market_entries = [&s](const base::Context& ctx) { return HostToolsApiOf(s)->Market()->Entries(ctx, false); };
  env.installed = [&s] { return HostToolsViewOf(s).plugins; };
  return std::make_shared<hosttools::GuestPlugins>(std::move(env));
}

std::shared_ptr<hosttools::HostToolsApi> MakeHostToolsApi(Server& s) {
  hosttools::PagesEnv pages;
  pages.base_dir = ClientConfigDir(s);
  pages.desktop_entry = s.desktop_entry;
  pages.version = version::Version();
  pages.origin = [&s] { return s.origin; };
  pages.plugins_off = [&s] {
    // The returned string is a copy made before the lock is released, so the caller never reads
    // the preference while another thread changes it.
    std::lock_guard lock(s.mu);
    return s.preferences.host_plugins_off;
  };
  pages.running_plugin = [&s](std::string_view name) -> std::shared_ptr<hosttools::ExternalPlugin> {
    std::shared_ptr<hosttools::Service> tools = s.host_tools_service;
    // Searches the plugins of the current view by exact name. The shared pointer keeps the plugin
    // object alive for the caller even if the instance drops it meanwhile. Null means that there
    // is no service or that no such plugin runs.
    if (!tools) return nullptr;
    for (const auto& p : tools->View().plugins) {
      if (p->Name() == name) return p;
    }
    return nullptr;
  };
  pages.plugin_control_view = [&s](const web::Request& r) { return HasPluginControlView(s, r); };

  hosttools::MarketEnv market;
  market.config_dir = s.profile;
  market.version = version::Version();
  market.close_tools = [&s] { s.HostTools().Close(); };
  market.refresh_guest_catalog = [&s] { GuestPluginsOf(s)->RefreshCatalogAsync(); };

  hosttools::HostToolsApiEnv env;
  env.config_dir = s.profile;
  env.client_only = s.client_only;
  env.version = version::Version();
  env.state = [&s] {
    hosttools::HostApiState st;
    // Closing() is asked before s.mu is taken; code that already holds the lock uses
    // ClosingLocked() instead. Keep this order when adding fields.
    st.closing = s.Closing();
    std::lock_guard lock(s.mu);
    st.prefs.host_tools = s.preferences.host_tools;
    st.prefs.plugins_off = s.preferences.host_plugins_off;
    st.ready = s.ready;
    return st;
  };
  // Through the one preferences writer; the service lock is never held
  // across the write.
  env.write_prefs = [&s](const hosttools::HostPrefs& next) -> base::Error {
    // Assigns just the two host-tools fields of the preferences it is handed and leaves the others
    // as they are. Note that plugins_off is stored as host_plugins_off.
    return environment::Writer().Update(s.RuntimeHost(), [&next](environment::Preferences& p) {
      p.host_tools = next.host_tools;
      p.host_plugins_off = next.plugins_off;
    });
  };
  env.managed_host = [&s] { return IsManagedHost(s); };
  env.headless = [&s] { return s.Runtime().ContainerConfigured(); };
  env.instance = [&s] {
    std::shared_ptr<hosttools::Service> tools = s.host_tools_service;
    return tools ? tools->View() : hosttools::InstanceView{};
  };
  env.folders = [&s] {
    std::shared_ptr<hosttools::Service> tools = s.host_tools_service;
    return tools ? tools->ToolDirs() : std::vector<std::string>{};
  };
  env.close_tools = [&s] { s.HostTools().Close(); };
  env.ensure_tools = [&s] { return EnsureHostTools(s); };
  env.plugin_control_view = [&s](const web::Request& r) { return HasPluginControlView(s, r); };
  env.client_bridge = [&s] {
    std::shared_ptr<hosttools::ServerClientPluginBridge> bridge = s.client_bridge;
    return bridge ? bridge->Views() : std::vector<hosttools::HostClientBridgeView>{};
  };
  // The address, not a copy: the plugin sync, the draft review and the host-tools service get the
  // same lock, so an operation of one can exclude those of the others.
  env.op = &s.op;
  env.grants = HostGrantsOf(s);
  // These two pointers are copied now, and the API is built only once. Settings or default plugins
  // attached to the Server after the first HostToolsApiOf call are not seen by it.
  env.settings = s.plugin_settings;
  env.defaults = s.default_plugins;
  env.pages = std::make_shared<hosttools::PluginPages>(std::move(pages));
  env.market = std::make_shared<hosttools::HostMarket>(std::move(market));
  return std::make_shared<hosttools::HostToolsApi>(std::move(env));
}

// The endpoint of the current host-tools instance, read under the host
// tools' lock; none without a running instance.
std::shared_ptr<hosttools::Bridge> CurrentEndpoint(Server& s) {
  std::shared_ptr<hosttools::Service> tools = s.host_tools_service;
  if (!tools) return nullptr;
  std::shared_ptr<hosttools::Instance> inst = tools->Current();
  // A service can exist without a current instance, so both steps are checked. The returned
  // pointer shares ownership and stays valid if the instance is replaced while the caller uses it.
  return inst ? inst->bridge : nullptr;
}

std::shared_ptr<hosttools::HostPluginSync> MakePluginSync(Server& s) {
  hosttools::PluginSyncEnv env;
  env.config_dir = s.profile;
  env.version = version::Version();
  env.state = [&s] {
    hosttools::PluginSyncEnv::State st;
    st.closing = s.Closing();
    std::lock_guard lock(s.mu);
    st.plugins_off = s.preferences.host_plugins_off;
    st.ready = s.ready;
    return st;
  };
  env.headless = [&s] { return s.Runtime().ContainerConfigured(); };
  env.plugin_control_view = [&s](const web::Request& r) { return HasPluginControlView(s, r); };
  env.dismissed = [&s](std::string_view name) {
    std::shared_ptr<hosttools::DefaultPluginState> defaults = s.default_plugins;
    // Without default-plugin state no plugin counts as dismissed.
    return defaults && defaults->Dismissed(name);
  };
  env.close_tools = [&s] { s.HostTools().Close(); };
  env.ensure_tools = [&s] { return EnsureHostTools(s); };
  env.op = &s.op;
  return std::make_shared<hosttools::HostPluginSync>(std::move(env));
}

}  // namespace

// Callers that arrive together wait for one construction and then share the result. The profile
// and the client-only flag are copied in at that time, so they must be final before the first
// call.
std::shared_ptr<hosttools::GuestPlugins> GuestPluginsOf(Server& s) {
  std::call_once(s.guest_plugins_once, [&s] { s.guest_plugins = MakeGuestPlugins(s); });
  return s.guest_plugins;
}

// For a desktop entry this is the folder of the update configuration file: "/c/tolv/app.json" has
// its last slash at index 7 and gives "/c/tolv". A path without a slash, or with its only slash at
// the start as in "/app.json", falls back to the profile.
std::string ClientConfigDir(const Server& s) {
  if (s.desktop_entry && !s.app_update_config_path.empty()) {
    const size_t slash = s.app_update_config_path.rfind('/');
    if (slash != std::string::npos && slash > 0) return s.app_update_config_path.substr(0, slash);
  }
  return s.profile;
}

std::shared_ptr<hosttools::HostToolsApi> HostToolsApiOf(Server& s) {
  std::call_once(s.host_tools_api_once, [&s] { s.host_tools_api = MakeHostToolsApi(s); });
  return s.host_tools_api;
}

hosttools::HostToolsView HostToolsViewOf(Server& s) { return HostToolsApiOf(s)->View(); }

namespace {

// The environment's ready flag, under the service's lock.
bool EnvironmentReady(Server& s) {
  std::lock_guard lock(s.mu);
  return s.ready;
}

std::shared_ptr<hosttools::PluginDrafts> MakePluginDrafts(Server& s) {
  hosttools::PluginDraftsEnv drafts;
  drafts.config_dir = s.profile;
  drafts.guest = WorkUserGuestRunner(s);
  drafts.ready = [&s] { return EnvironmentReady(s); };
  return std::make_shared<hosttools::PluginDrafts>(std::move(drafts));
}

// Runs only inside draft_review_once, which is what makes the unguarded writes to plugin_drafts
// and draft_review sound between the two accessors.
void MakeDraftReview(Server& s) {
  // Drafts set before the first use (a test's own guest) are kept.
  if (!s.plugin_drafts) s.plugin_drafts = MakePluginDrafts(s);

  hosttools::DraftReviewEnv env;
  env.config_dir = s.profile;
  env.client_only = s.client_only;
  env.drafts = s.plugin_drafts;
  // Builds the API if needed, so host_tools_api_once may run inside draft_review_once. The API's
  // factory must not ask for the drafts or the review, or the two would wait on each other.
  env.api = HostToolsApiOf(s);
  env.ready = [&s] { return EnvironmentReady(s); };
  env.plugin_control_view = [&s](const web::Request& r) { return HasPluginControlView(s, r); };
  env.op = &s.op;
  env.close_tools = [&s] { s.HostTools().Close(); };
  env.ensure_tools = [&s] { return EnsureHostTools(s); };
  env.grants = HostGrantsOf(s);
  env.settings = s.plugin_settings;
  s.draft_review = std::make_shared<hosttools::DraftReview>(std::move(env));
}

}  // namespace

// Shares its once flag with DraftReviewOf, so asking for the drafts also builds the review and
// both work on the same drafts object.
std::shared_ptr<hosttools::PluginDrafts> PluginDraftsOf(Server& s) {
  std::call_once(s.draft_review_once, [&s] { MakeDraftReview(s); });
  return s.plugin_drafts;
}

std::shared_ptr<hosttools::DraftReview> DraftReviewOf(Server& s) {
  std::call_once(s.draft_review_once, [&s] { MakeDraftReview(s); });
  return s.draft_review;
}

// Handlers for the API, the market and the drafts fetch their object at request time, so
// registering them builds none of these. The sync object and the client bridge are made right
// here.
void RegisterHostToolsRoutes(Server& s, RouteTable& table) {
  table.HandleFunc("GET /api/host-tools",
                   [&s](web::ResponseWriter& w, web::Request& r) { HostToolsApiOf(s)->HandleGet(w, r); });
  table.HandleFunc("POST /api/host-tools",
                   [&s](web::ResponseWriter& w, web::Request& r) { HostToolsApiOf(s)->HandlePost(w, r); });
  table.HandleFunc("POST /api/host-tools/call",
                   [&s](web::ResponseWriter& w, web::Request& r) { HostToolsApiOf(s)->Pages()->Call(w, r); });
  table.HandleFunc("GET /api/host-tools/market", [&s](web::ResponseWriter& w, web::Request& r) {
    HostToolsApiOf(s)->Market()->HandleMarket(w, r);
  });
  table.HandleFunc("GET /api/host-tools/icon", [&s](web::ResponseWriter& w, web::Request& r) {
    HostToolsApiOf(s)->Market()->HandleIcon(w, r);
  });
  table.HandleFunc("GET /api/host-tools/drafts",
                   [&s](web::ResponseWriter& w, web::Request& r) { DraftReviewOf(s)->HandleList(w, r); });
  table.HandleFunc("GET /api/host-tools/drafts/file",
                   [&s](web::ResponseWriter& w, web::Request& r) { DraftReviewOf(s)->HandleFile(w, r); });
  table.HandleFunc("POST /api/host-tools/drafts/install",
                   [&s](web::ResponseWriter& w, web::Request& r) { DraftReviewOf(s)->HandleInstall(w, r); });
  table.HandleFunc("POST /api/host-tools/drafts/discard",
                   [&s](web::ResponseWriter& w, web::Request& r) { DraftReviewOf(s)->HandleDiscard(w, r); });
  // After this function returns, the two handlers below are what keeps this object alive; nothing
  // on the Server points to it.
  std::shared_ptr<hosttools::HostPluginSync> sync = MakePluginSync(s);
  table.HandleFunc("GET /api/host-tools/sync",
                   [sync](web::ResponseWriter& w, web::Request& r) { sync->HandleGet(w, r); });
  table.HandleFunc("POST /api/host-tools/sync",
                   [sync](web::ResponseWriter& w, web::Request& r) { sync->HandlePost(w, r); });
  // A bridge that is already set is kept. It has to exist before the handler is made, because the
  // handler receives the pointer itself and not a way to look it up later.
  if (!s.client_bridge) s.client_bridge = std::make_shared<hosttools::ServerClientPluginBridge>();
  hosttools::ClientBridgeRouteEnv bridge;
  bridge.remote_desktop = [&s](const web::Request& r) { return HasRemoteDesktopView(s, r); };
  // Looked up when called, since the endpoint changes with the host-tools instance. The lifetime
  // context below is taken once, at registration.
  bridge.current_bridge = [&s] { return CurrentEndpoint(s); };
  bridge.lifetime = s.LifetimeContext();
  table.HandleFunc("POST /api/host-tools/client-bridge", hosttools::ClientBridgeHandler(s.client_bridge, bridge));
}

void CloseClientBridge(Server& s) {
  // Closes the bridge but leaves the pointer set, so code that reads it afterwards still finds the
  // closed object.
  if (std::shared_ptr<hosttools::ServerClientPluginBridge> bridge = s.client_bridge) bridge->Close();
}

void ServePluginView(Server& s, web::ResponseWriter& w, web::Request& r) { HostToolsApiOf(s)->Pages()->Serve(w, r); }

std::shared_ptr<hosttools::Service> MakeHostTools(Server& s) {
  hosttools::InstanceEnv env;
  env.client_only = s.client_only;
  env.config_dir = s.profile;
  env.version = version::Version();
  env.state = [&s] {
    hosttools::ServiceState st;
    // Everything that asks another object is gathered before s.mu is taken, so the lock is not
    // held across those calls. The preferences and the ready flag then come from one moment, while
    // the earlier answers may be slightly older.
    st.managed_host = IsManagedHost(s);
    st.closing = s.Closing();
    std::vector<std::string> shared;
    if (s.project_area) {
      // If the paths cannot be read, the list stays empty and the state is still returned.
      // Otherwise only projects whose share is live are passed on.
      if (auto paths = s.project_area->Paths()) {
        for (const auto& p : *paths)
          if (s.project_area->ShareLive(p)) shared.push_back(p);
      }
    }
    std::string client = s.client_mounts.OpenProject();
    std::lock_guard lock(s.mu);
    st.host_tools = s.preferences.host_tools;
    st.plugins_off = s.preferences.host_plugins_off;
    st.workspace = s.preferences.workspace;
    st.ready = s.ready;
    st.client_workspace = std::move(client);
    st.project_shares = std::move(shared);
    return st;
  };
  env.grants = HostGrantsOf(s);
  env.lifetime = [&s] { return s.LifetimeContext(); };
  env.op = &s.op;
  env.link.ssh_command = [&s](const std::vector<std::string>& a) { return s.Runtime().SSHCommand(a); };
  env.link.ssh_command_with_forwarding = [&s](const std::vector<std::string>& a) {
    return s.Runtime().SSHCommandWithForwarding(a);
  };
  env.link.ssh_target = [&s] { return s.Runtime().SSHTarget(); };
  env.link.container_configured = [&s] { return s.Runtime().ContainerConfigured(); };
  // Host mode is off on a managed host, so the forward's owner is always
  // the login user.
  env.link.owner_expr = [] { return std::string("\"$(id -u)\""); };
  env.guest_input = [&s](const base::Context& ctx, const std::string& command, std::string_view input,
                         int64_t limit) {
    environment::GuestOutput out = s.Runtime().GuestInput(ctx, command, input, limit);
    return hosttools::GuestRun{std::move(out.out), std::move(out.err), std::move(out.error)};
  };
  env.guest_path = [](const std::string& folder) { return environment::GuestPath(folder); };
  env.check_project = [&s](const std::string& folder) { return CheckCLIHostProject(s, folder); };
  env.native_ask = [](const base::Context& ctx, const std::string& title, const std::string& text) {
    return approvalprompt::AskScope(ctx, title, text);
  };
  // The broker is fetched once and kept by the callback. Without one web_ask stays empty, as
  // remote_ask does below without a hub, and one that appears later is not picked up by this
  // service.
  if (std::shared_ptr<approvals::WebBroker> broker = s.Approvals().WebQuestions()) {
    env.web_ask = [broker](const base::Context& ctx, const approvals::WebRequest& r) { return broker->Ask(ctx, r); };
  }
  if (std::shared_ptr<approvals::RemoteApprovalHub> hub = s.Approvals().RemoteQuestions()) {
    env.remote_ask = [hub](const base::Context& ctx, const approvals::RemotePrompt& p) { return hub->Ask(ctx, p); };
  }
  // No account gives no epoch at all, which the caller can tell apart from an epoch that has
  // ended. The account is looked up at each call, so a changed account yields its own context.
  env.account_epoch = [&s]() -> std::optional<base::Context> {
    std::shared_ptr<Account> account = s.AccountObject();
    if (!account) return std::nullopt;
    return account->CurrentEpoch();
  };
  env.start_workspace_control = [&s]() -> base::Result<hosttools::ControlBridge> {
    // A plugin change through the API: a reload on a task of its own.
    auto bridge = StartWorkspaceControlBridge(s, [&s] {
      if (std::shared_ptr<agentroutes::ReloadScheduler> reloads = s.host_tools_reloads) reloads->Schedule();
    });
    if (!bridge) return base::Fail(bridge.error());
    // Both callbacks below need the bridge, so it moves into a shared pointer and lives until the
    // last of them is dropped. Calling close therefore does not leave plugin_env with a dangling
    // pointer.
    std::shared_ptr<agentroutes::WorkspaceControlBridge> shared = std::move(*bridge);
    hosttools::ControlBridge out;
    out.close = [shared] { shared->Close(); };
    out.plugin_env = [shared](std::string_view name, std::string_view kind) {
      return agentroutes::WorkspaceControlPluginEnv(shared.get(), name, kind);
    };
    return out;
  };
  // In client-only mode the callback stays empty.
  if (!s.client_only) {
    env.guest_plugin_command = [&s](const base::Context& ctx, const std::string& dir, const plugins::Manifest& m) {
      return GuestPluginsOf(s)->Command(ctx, dir, m);
    };
  }
  // Every new endpoint offers the tools of the connected client's plugins.
  env.apply_to_bridge = [&s](hosttools::Bridge& endpoint) {
    if (std::shared_ptr<hosttools::ServerClientPluginBridge> bridge = s.client_bridge) (void)bridge->ApplyToBridge(&endpoint);
  };
  // A loader set beforehand is kept. A new one is stored on the Server, so a later service made
  // from it uses the same loader.
  if (!s.plugin_loader) s.plugin_loader = std::make_shared<hosttools::FolderPluginLoader>();
  env.plugins = s.plugin_loader;
  // Unlike the guest plugins, this service captures the settings when it is made. They must be
  // attached to the Server first, or both callbacks stay empty.
  if (std::shared_ptr<hosttools::PluginSettings> settings = s.plugin_settings) {
    env.plugin_settings_env = [settings](const base::Context&, const plugins::Manifest& m) {
      return settings->Env(m);
    };
    env.plugin_uses_secrets = [settings](const plugins::Manifest& m) { return settings->UsesSecrets(m); };
  }
  return std::make_shared<hosttools::Service>(std::move(env));
}

agentroutes::HostToolsView WorkspaceControlView(const hosttools::HostToolsView& view) {
  agentroutes::HostToolsView out;
  out.project_folders = view.folders;
  for (const hosttools::HostPluginView& p : view.plugins) {
    agentroutes::ExtensionSummary e;
    e.name = agentroutes::ExtensionName(p.name);
    e.display_name = hosttools::NeutralCatalogText(p.display_name);
    e.version = p.version;
    e.enabled = p.enabled;
    e.loaded = p.loaded;
    e.tool_count = static_cast<int64_t>(p.tools.size());
    e.core = p.built_in;
    out.extensions.push_back(std::move(e));
  }
  return out;
}

agentroutes::HostToolsView WorkspaceControlView(Server& s) {
  // Returns before HostToolsViewOf, which would otherwise build the whole API just to report
  // nothing.
  if (!s.host_tools_service) return {};
  return WorkspaceControlView(HostToolsViewOf(s));
}

std::shared_ptr<hosttools::DefaultPluginState> MakeDefaultPlugins(Server& s) {
  hosttools::DefaultPluginsEnv env;
  // Both conditions are needed: a full service with an empty profile has no folder to deploy into,
  // so deploys is false there too.
  env.deploys = !s.client_only && !s.profile.empty();
  env.config_dir = s.profile;
  env.version = version::Version();
  env.stop_tools = [&s] { s.HostTools().Close(); };
  env.record_on = [&s](const std::string& name, bool on) { return SetHostPluginOn(s, name, on); };
  return std::make_shared<hosttools::DefaultPluginState>(std::move(env));
}

namespace {

// The master key of the service's current workbench account.
class AccountSecretsKey final : public hosttools::SettingsAccount {
 public:
  explicit AccountSecretsKey(Server& s) : s_(s) {}
  // Looks up the account at each use, so the settings object can outlast a change of account.
  // Without an account, or with an empty key, the result is the locked error and fn is not called.
  // The local pointer keeps the account alive while fn runs. The key is handed over as a view, so
  // fn must not keep it after it returns.
  base::Error WithMasterKey(const std::function<base::Error(std::span<const uint8_t>)>& fn) override {
    std::shared_ptr<Account> account = s_.AccountObject();
    if (!account) return hosttools::ErrPluginsLocked();
    return account->WithMasterKey([&](std::span<const uint8_t> key) -> base::Error {
      if (key.empty()) return hosttools::ErrPluginsLocked();
      return fn(key);
    });
  }

 private:
  Server& s_;
};

}  // namespace

std::shared_ptr<hosttools::PluginSettings> MakePluginSettings(Server& s) {
  return std::make_shared<hosttools::PluginSettings>(s.profile, std::make_shared<AccountSecretsKey>(s));
}

// Having no host tools counts as success, so callers need not check for a service first. The local
// copy of the pointer keeps the service alive during Ensure.
base::Error EnsureHostTools(Server& s) {
  std::shared_ptr<hosttools::Service> tools = s.host_tools_service;
  return tools ? tools->Ensure() : base::Error{};
}

}  // namespace tolv::workbench
