#include "internal/service/workbench/hosttools_wiring.h"

#include <utility>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/agents/agentroutes/workspace_control.h"
#include "internal/tools/approvalprompt/approvalprompt.h"
#include "internal/tools/approvals/approvals.h"
#include "internal/guest/environment/settings.h"
#include "internal/tools/hosttools/api.h"
#include "internal/tools/hosttools/client_bridge_remote.h"
#include "internal/tools/hosttools/default_plugins.h"
#include "internal/tools/hosttools/draft_review.h"
#include "internal/tools/hosttools/drafts.h"
#include "internal/tools/hosttools/guest_runner.h"
#include "internal/tools/hosttools/market_api.h"
#include "internal/tools/hosttools/pages.h"
#include "internal/tools/hosttools/grants.h"
#include "internal/tools/hosttools/guest_plugins.h"
#include "internal/tools/hosttools/settings.h"
#include "internal/tools/hosttools/sync_remote.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/loader.h"
#include "internal/tools/hosttools/wording.h"
#include "internal/files/projects/area.h"
#include "internal/foundation/serviceapi/client_config.h"
#include "internal/foundation/version/version.h"
#include "internal/service/workbench/agent_wiring.h"
#include "internal/service/workbench/managed_host.h"
#include "internal/service/workbench/sessions.h"
#include "internal/agents/terminals/host_cli.h"

namespace tolv::service::workbench {

namespace {

// The one grant store of the service, made at the first need.
std::shared_ptr<tools::hosttools::HostGrantStore> HostGrantsOf(Server& s) {
  static std::mutex made;
  std::lock_guard lock(made);
  if (!s.host_grants) s.host_grants = s.registry.Find<tools::hosttools::HostGrantStore>();
  if (!s.host_grants && !s.profile.empty()) {
    s.host_grants = std::make_shared<tools::hosttools::HostGrantStore>(s.profile + "/" + std::string(tools::hosttools::kHostGrantsFile));
    (void)s.registry.Provide<tools::hosttools::HostGrantStore>(s.host_grants);
  }
  return s.host_grants;
}

// Commands run in the guest as its work user, over the environment's SSH.
std::shared_ptr<tools::hosttools::GuestRunner> WorkUserGuestRunner(Server& s) {
  tools::hosttools::GuestLink link;
  link.ssh_command = [&s](const std::vector<std::string>& a) { return s.Runtime().SSHCommand(a); };
  link.ssh_target = [&s] { return s.Runtime().SSHTarget(); };
  return tools::hosttools::NewSSHGuestRunner(std::move(link),
                                      [&s](const std::string& line) { return s.Runtime().WrapAsWorkUser(line); });
}

std::shared_ptr<tools::hosttools::GuestPlugins> MakeGuestPlugins(Server& s) {
  tools::hosttools::GuestPluginsEnv env;
  env.config_dir = s.profile;
  env.client_only = s.client_only;
  env.runner = WorkUserGuestRunner(s);
  env.settings_env = [&s](const base::Context&,
                          const tools::plugins::Manifest& m) -> base::Result<std::vector<std::string>> {
    std::shared_ptr<tools::hosttools::PluginSettings> settings = s.plugin_settings;
    if (!settings) return std::vector<std::string>{};
    return settings->Env(m);
  };
  env.guest_project_dir = [&s] {
    std::shared_ptr<tools::hosttools::Service> tools = s.host_tools_service;
    return tools ? tools->GuestActiveProjectDir() : std::string();
  };
  env.state = [&s] {
    std::lock_guard lock(s.mu);
    return tools::hosttools::GuestPluginsEnv::State{s.ready, s.ClosingLocked()};
  };
  env.lifetime = [&s] { return s.LifetimeContext(); };
  env.market_cached = [&s](const base::Context& ctx) { return HostToolsApiOf(s)->Market()->Cached(ctx); };
  env.market_entries = [&s](const base::Context& ctx) { return HostToolsApiOf(s)->Market()->Entries(ctx, false); };
  env.installed = [&s] { return HostToolsViewOf(s).plugins; };
  return std::make_shared<tools::hosttools::GuestPlugins>(std::move(env));
}

std::shared_ptr<tools::hosttools::HostToolsApi> MakeHostToolsApi(Server& s) {
  tools::hosttools::PagesEnv pages;
  pages.base_dir = ClientConfigDir(s);
  pages.desktop_entry = s.desktop_entry;
  pages.version = version::Version();
  pages.origin = [&s] { return s.origin; };
  pages.plugins_off = [&s] {
    std::lock_guard lock(s.mu);
    return s.preferences.host_plugins_off;
  };
  pages.running_plugin = [&s](std::string_view name) -> std::shared_ptr<tools::hosttools::ExternalPlugin> {
    std::shared_ptr<tools::hosttools::Service> tools = s.host_tools_service;
    if (!tools) return nullptr;
    for (const auto& p : tools->View().plugins) {
      if (p->Name() == name) return p;
    }
    return nullptr;
  };
  pages.plugin_control_view = [&s](const web::Request& r) { return HasPluginControlView(s, r); };

  tools::hosttools::MarketEnv market;
  market.config_dir = s.profile;
  market.version = version::Version();
  market.close_tools = [&s] { s.HostTools().Close(); };
  market.refresh_guest_catalog = [&s] { GuestPluginsOf(s)->RefreshCatalogAsync(); };

  tools::hosttools::HostToolsApiEnv env;
  env.config_dir = s.profile;
  env.client_only = s.client_only;
  env.version = version::Version();
  env.state = [&s] {
    tools::hosttools::HostApiState st;
    st.closing = s.Closing();
    std::lock_guard lock(s.mu);
    st.prefs.host_tools = s.preferences.host_tools;
    st.prefs.plugins_off = s.preferences.host_plugins_off;
    st.ready = s.ready;
    return st;
  };
  // Through the one preferences writer; the service lock is never held
  // across the write.
  env.write_prefs = [&s](const tools::hosttools::HostPrefs& next) -> base::Error {
    return guest::environment::Writer().Update(s.RuntimeHost(), [&next](guest::environment::Preferences& p) {
      p.host_tools = next.host_tools;
      p.host_plugins_off = next.plugins_off;
    });
  };
  env.managed_host = [&s] { return IsManagedHost(s); };
  env.headless = [&s] { return s.Runtime().ContainerConfigured(); };
  env.instance = [&s] {
    std::shared_ptr<tools::hosttools::Service> tools = s.host_tools_service;
    return tools ? tools->View() : tools::hosttools::InstanceView{};
  };
  env.folders = [&s] {
    std::shared_ptr<tools::hosttools::Service> tools = s.host_tools_service;
    return tools ? tools->ToolDirs() : std::vector<std::string>{};
  };
  env.close_tools = [&s] { s.HostTools().Close(); };
  env.ensure_tools = [&s] { return EnsureHostTools(s); };
  env.plugin_control_view = [&s](const web::Request& r) { return HasPluginControlView(s, r); };
  env.client_bridge = [&s] {
    std::shared_ptr<tools::hosttools::ServerClientPluginBridge> bridge = s.client_bridge;
    return bridge ? bridge->Views() : std::vector<tools::hosttools::HostClientBridgeView>{};
  };
  env.op = &s.op;
  env.grants = HostGrantsOf(s);
  env.settings = s.plugin_settings;
  env.defaults = s.default_plugins;
  env.pages = std::make_shared<tools::hosttools::PluginPages>(std::move(pages));
  env.market = std::make_shared<tools::hosttools::HostMarket>(std::move(market));
  return std::make_shared<tools::hosttools::HostToolsApi>(std::move(env));
}

// The endpoint of the current host-tools instance, read under the host
// tools' lock; none without a running instance.
std::shared_ptr<tools::hosttools::Bridge> CurrentEndpoint(Server& s) {
  std::shared_ptr<tools::hosttools::Service> tools = s.host_tools_service;
  if (!tools) return nullptr;
  std::shared_ptr<tools::hosttools::Instance> inst = tools->Current();
  return inst ? inst->bridge : nullptr;
}

std::shared_ptr<tools::hosttools::HostPluginSync> MakePluginSync(Server& s) {
  tools::hosttools::PluginSyncEnv env;
  env.config_dir = s.profile;
  env.version = version::Version();
  env.state = [&s] {
    tools::hosttools::PluginSyncEnv::State st;
    st.closing = s.Closing();
    std::lock_guard lock(s.mu);
    st.plugins_off = s.preferences.host_plugins_off;
    st.ready = s.ready;
    return st;
  };
  env.headless = [&s] { return s.Runtime().ContainerConfigured(); };
  env.plugin_control_view = [&s](const web::Request& r) { return HasPluginControlView(s, r); };
  env.dismissed = [&s](std::string_view name) {
    std::shared_ptr<tools::hosttools::DefaultPluginState> defaults = s.default_plugins;
    return defaults && defaults->Dismissed(name);
  };
  env.close_tools = [&s] { s.HostTools().Close(); };
  env.ensure_tools = [&s] { return EnsureHostTools(s); };
  env.op = &s.op;
  return std::make_shared<tools::hosttools::HostPluginSync>(std::move(env));
}

}  // namespace

std::shared_ptr<tools::hosttools::GuestPlugins> GuestPluginsOf(Server& s) {
  std::call_once(s.guest_plugins_once, [&s] { s.guest_plugins = MakeGuestPlugins(s); });
  return s.guest_plugins;
}

std::string ClientConfigDir(const Server& s) {
  return serviceapi::ClientConfigDir(s.desktop_entry, s.app_update_config_path, s.profile);
}

std::shared_ptr<tools::hosttools::HostToolsApi> HostToolsApiOf(Server& s) {
  std::call_once(s.host_tools_api_once, [&s] { s.host_tools_api = MakeHostToolsApi(s); });
  return s.host_tools_api;
}

tools::hosttools::HostToolsView HostToolsViewOf(Server& s) { return HostToolsApiOf(s)->View(); }

namespace {

// The environment's ready flag, under the service's lock.
bool EnvironmentReady(Server& s) {
  std::lock_guard lock(s.mu);
  return s.ready;
}

std::shared_ptr<tools::hosttools::PluginDrafts> MakePluginDrafts(Server& s) {
  tools::hosttools::PluginDraftsEnv drafts;
  drafts.config_dir = s.profile;
  drafts.guest = WorkUserGuestRunner(s);
  drafts.ready = [&s] { return EnvironmentReady(s); };
  return std::make_shared<tools::hosttools::PluginDrafts>(std::move(drafts));
}

void MakeDraftReview(Server& s) {
  // Drafts set before the first use (a test's own guest) are kept.
  if (!s.plugin_drafts) s.plugin_drafts = MakePluginDrafts(s);

  tools::hosttools::DraftReviewEnv env;
  env.config_dir = s.profile;
  env.client_only = s.client_only;
  env.drafts = s.plugin_drafts;
  env.api = HostToolsApiOf(s);
  env.ready = [&s] { return EnvironmentReady(s); };
  env.plugin_control_view = [&s](const web::Request& r) { return HasPluginControlView(s, r); };
  env.op = &s.op;
  env.close_tools = [&s] { s.HostTools().Close(); };
  env.ensure_tools = [&s] { return EnsureHostTools(s); };
  env.grants = HostGrantsOf(s);
  env.settings = s.plugin_settings;
  s.draft_review = std::make_shared<tools::hosttools::DraftReview>(std::move(env));
}

}  // namespace

std::shared_ptr<tools::hosttools::PluginDrafts> PluginDraftsOf(Server& s) {
  std::call_once(s.draft_review_once, [&s] { MakeDraftReview(s); });
  return s.plugin_drafts;
}

std::shared_ptr<tools::hosttools::DraftReview> DraftReviewOf(Server& s) {
  std::call_once(s.draft_review_once, [&s] { MakeDraftReview(s); });
  return s.draft_review;
}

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
  std::shared_ptr<tools::hosttools::HostPluginSync> sync = MakePluginSync(s);
  table.HandleFunc("GET /api/host-tools/sync",
                   [sync](web::ResponseWriter& w, web::Request& r) { sync->HandleGet(w, r); });
  table.HandleFunc("POST /api/host-tools/sync",
                   [sync](web::ResponseWriter& w, web::Request& r) { sync->HandlePost(w, r); });
  if (!s.client_bridge) s.client_bridge = std::make_shared<tools::hosttools::ServerClientPluginBridge>();
  tools::hosttools::ClientBridgeRouteEnv bridge;
  bridge.remote_desktop = [&s](const web::Request& r) { return HasRemoteDesktopView(s, r); };
  bridge.current_bridge = [&s] { return CurrentEndpoint(s); };
  bridge.lifetime = s.LifetimeContext();
  table.HandleFunc("POST /api/host-tools/client-bridge", tools::hosttools::ClientBridgeHandler(s.client_bridge, bridge));
}

void CloseClientBridge(Server& s) {
  if (std::shared_ptr<tools::hosttools::ServerClientPluginBridge> bridge = s.client_bridge) bridge->Close();
}

void ServePluginView(Server& s, web::ResponseWriter& w, web::Request& r) { HostToolsApiOf(s)->Pages()->Serve(w, r); }

std::shared_ptr<tools::hosttools::Service> MakeHostTools(Server& s) {
  tools::hosttools::InstanceEnv env;
  env.client_only = s.client_only;
  env.config_dir = s.profile;
  env.version = version::Version();
  env.state = [&s] {
    tools::hosttools::ServiceState st;
    st.managed_host = IsManagedHost(s);
    st.closing = s.Closing();
    std::vector<std::string> shared;
    if (std::shared_ptr<files::projects::Area> projects = s.registry.Find<files::projects::Area>()) {
      if (auto paths = projects->Paths()) {
        for (const auto& p : *paths)
          if (projects->ShareLive(p)) shared.push_back(p);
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
    guest::environment::GuestOutput out = s.Runtime().GuestInput(ctx, command, input, limit);
    return tools::hosttools::GuestRun{std::move(out.out), std::move(out.err), std::move(out.error)};
  };
  env.guest_path = [](const std::string& folder) { return guest::environment::GuestPath(folder); };
  env.check_project = [&s](const std::string& folder) {
    auto uses = s.registry.Find<agents::terminals::HostCLIUses>();
    return uses ? uses->CheckProject(folder) : base::Error();
  };
  env.native_ask = [](const base::Context& ctx, const std::string& title, const std::string& text) {
    return tools::approvalprompt::AskScope(ctx, title, text);
  };
  if (std::shared_ptr<tools::approvals::WebBroker> broker = s.Approvals().WebQuestions()) {
    env.web_ask = [broker](const base::Context& ctx, const tools::approvals::WebRequest& r) { return broker->Ask(ctx, r); };
  }
  if (std::shared_ptr<tools::approvals::RemoteApprovalHub> hub = s.Approvals().RemoteQuestions()) {
    env.remote_ask = [hub](const base::Context& ctx, const tools::approvals::RemotePrompt& p) { return hub->Ask(ctx, p); };
  }
  env.account_epoch = [&s]() -> std::optional<base::Context> {
    std::shared_ptr<Account> account = s.registry.Find<Account>();
    if (!account) return std::nullopt;
    return account->CurrentEpoch();
  };
  env.start_workspace_control = [&s]() -> base::Result<tools::hosttools::ControlBridge> {
    // A plugin change through the API: a reload on a task of its own.
    auto bridge = StartWorkspaceControlBridge(s, [&s] {
      if (std::shared_ptr<agents::agentroutes::ReloadScheduler> reloads = s.host_tools_reloads) reloads->Schedule();
    });
    if (!bridge) return base::Fail(bridge.error());
    std::shared_ptr<agents::agentroutes::WorkspaceControlBridge> shared = std::move(*bridge);
    tools::hosttools::ControlBridge out;
    out.close = [shared] { shared->Close(); };
    out.plugin_env = [shared](std::string_view name, std::string_view kind) {
      return agents::agentroutes::WorkspaceControlPluginEnv(shared.get(), name, kind);
    };
    return out;
  };
  if (!s.client_only) {
    env.guest_plugin_command = [&s](const base::Context& ctx, const std::string& dir, const tools::plugins::Manifest& m) {
      return GuestPluginsOf(s)->Command(ctx, dir, m);
    };
  }
  // Every new endpoint offers the tools of the connected client's plugins.
  env.apply_to_bridge = [&s](tools::hosttools::Bridge& endpoint) {
    if (std::shared_ptr<tools::hosttools::ServerClientPluginBridge> bridge = s.client_bridge) (void)bridge->ApplyToBridge(&endpoint);
  };
  if (!s.plugin_loader) s.plugin_loader = std::make_shared<tools::hosttools::FolderPluginLoader>();
  env.plugins = s.plugin_loader;
  if (std::shared_ptr<tools::hosttools::PluginSettings> settings = s.plugin_settings) {
    env.plugin_settings_env = [settings](const base::Context&, const tools::plugins::Manifest& m) {
      return settings->Env(m);
    };
    env.plugin_uses_secrets = [settings](const tools::plugins::Manifest& m) { return settings->UsesSecrets(m); };
  }
  return std::make_shared<tools::hosttools::Service>(std::move(env));
}

agents::agentroutes::HostToolsView WorkspaceControlView(const tools::hosttools::HostToolsView& view) {
  agents::agentroutes::HostToolsView out;
  out.project_folders = view.folders;
  for (const tools::hosttools::HostPluginView& p : view.plugins) {
    agents::agentroutes::ExtensionSummary e;
    e.name = agents::agentroutes::ExtensionName(p.name);
    e.display_name = tools::hosttools::NeutralCatalogText(p.display_name);
    e.version = p.version;
    e.enabled = p.enabled;
    e.loaded = p.loaded;
    e.tool_count = static_cast<int64_t>(p.tools.size());
    e.core = p.built_in;
    out.extensions.push_back(std::move(e));
  }
  return out;
}

agents::agentroutes::HostToolsView WorkspaceControlView(Server& s) {
  if (!s.host_tools_service) return {};
  return WorkspaceControlView(HostToolsViewOf(s));
}

std::shared_ptr<tools::hosttools::DefaultPluginState> MakeDefaultPlugins(Server& s) {
  tools::hosttools::DefaultPluginsEnv env;
  env.deploys = !s.client_only && !s.profile.empty();
  env.config_dir = s.profile;
  env.version = version::Version();
  env.stop_tools = [&s] { s.HostTools().Close(); };
  env.record_on = [&s](const std::string& name, bool on) { return SetHostPluginOn(s, name, on); };
  return std::make_shared<tools::hosttools::DefaultPluginState>(std::move(env));
}

namespace {

// The master key of the service's current workbench account.
class AccountSecretsKey final : public tools::hosttools::SettingsAccount {
 public:
  explicit AccountSecretsKey(Server& s) : s_(s) {}
  base::Error WithMasterKey(const std::function<base::Error(std::span<const uint8_t>)>& fn) override {
    std::shared_ptr<Account> account = s_.registry.Find<Account>();
    if (!account) return tools::hosttools::ErrPluginsLocked();
    return account->WithMasterKey([&](std::span<const uint8_t> key) -> base::Error {
      if (key.empty()) return tools::hosttools::ErrPluginsLocked();
      return fn(key);
    });
  }

 private:
  Server& s_;
};

}  // namespace

std::shared_ptr<tools::hosttools::PluginSettings> MakePluginSettings(Server& s) {
  return std::make_shared<tools::hosttools::PluginSettings>(s.profile, std::make_shared<AccountSecretsKey>(s));
}

base::Error EnsureHostTools(Server& s) {
  std::shared_ptr<tools::hosttools::Service> tools = s.host_tools_service;
  return tools ? tools->Ensure() : base::Error{};
}

}  // namespace tolv::service::workbench
