/*
 * Builds the InstanceEnv through which the host-tools Service sees one Server: its state, guest
 * link, approvals, account and plugin settings. Most callbacks look up what they need when they
 * are called, so an area provided later is still found. The approval brokers, the plugin settings
 * and the plugin loader are instead taken once, while MakeHostTools runs. The remaining functions
 * read the registry's HostToolsArea and convert its view for the workspace-control status. Many
 * callbacks hold the Server by reference, so it must outlive the instance.
 */
#include "internal/service/workbench/hosttools_wiring.h"

#include <utility>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/agents/agentroutes/workspace_control.h"
#include "internal/tools/approvalprompt/approvalprompt.h"
#include "internal/tools/approvals/approvals.h"
#include "internal/guest/environment/settings.h"
#include "internal/tools/hosttools/api.h"
#include "internal/tools/hosttools/install.h"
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

// The host tools' objects, which their install provides.
std::shared_ptr<tools::hosttools::HostToolsArea> AreaOf(Server& s) {
  return s.registry.Find<tools::hosttools::HostToolsArea>();
}

}  // namespace

std::shared_ptr<tools::hosttools::GuestPlugins> GuestPluginsOf(Server& s) {
  std::shared_ptr<tools::hosttools::HostToolsArea> area = AreaOf(s);
  return area ? area->Guest() : nullptr;
}

std::shared_ptr<tools::hosttools::PluginDrafts> PluginDraftsOf(Server& s) {
  std::shared_ptr<tools::hosttools::HostToolsArea> area = AreaOf(s);
  return area ? area->Drafts() : nullptr;
}

// Without the area this gives a default view, not a null, so callers can read its folders and
// plugins without a test.
tools::hosttools::HostToolsView HostToolsViewOf(Server& s) {
  std::shared_ptr<tools::hosttools::HostToolsArea> area = AreaOf(s);
  return area ? area->View() : tools::hosttools::HostToolsView{};
}

std::shared_ptr<tools::hosttools::Service> MakeHostTools(Server& s) {
  tools::hosttools::InstanceEnv env;
  env.client_only = s.client_only;
  env.config_dir = s.profile;
  env.version = version::Version();
  // Takes a new snapshot at each call. Whatever asks another area or calls a method of the server
  // comes first, and mu is locked only for the plain copies at the end. Closing() has a
  // ClosingLocked() twin for callers that already hold mu, so it must stay above the lock.
  env.state = [&s] {
    tools::hosttools::ServiceState st;
    st.managed_host = IsManagedHost(s);
    st.closing = s.Closing();
    std::vector<std::string> shared;
    if (std::shared_ptr<files::projects::Area> projects = s.registry.Find<files::projects::Area>()) {
      // A failed read of the paths leaves the list of shares empty and is not reported. Of the
      // paths that are read, only those whose share is live now are kept: three projects with one
      // live share give one entry.
      if (auto paths = projects->Paths()) {
        for (const auto& p : *paths)
          if (projects->ShareLive(p)) shared.push_back(p);
      }
    }
    std::string client = s.client_mounts.OpenProject();
    // SetReady of the runtime host writes ready under this lock, and StorePreferences the
    // preferences, so both are copied under it.
    std::lock_guard lock(s.mu);
    st.host_tools = s.preferences.host_tools;
    st.plugins_off = s.preferences.host_plugins_off;
    st.workspace = s.preferences.workspace;
    st.ready = s.ready;
    st.client_workspace = std::move(client);
    st.project_shares = std::move(shared);
    return st;
  };
  env.grants = tools::hosttools::GrantsIn(s.registry, s.profile);
  env.lifetime = [&s] { return s.LifetimeContext(); };
  // This is the server's own operation mutex, not a copy; the runtime host and the job service
  // hand out the same one. CloseService holds it while it calls HostTools().Close(), so a Close
  // that locked it again would deadlock.
  env.op = &s.op;
  // Runtime() falls back to the absent form when no neighbour brought a runtime, so the link
  // callbacks need no null test.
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
  // Without HostCLIUses there is nothing to ask, and the empty error lets the project through.
  env.check_project = [&s](const std::string& folder) {
    auto uses = s.registry.Find<agents::terminals::HostCLIUses>();
    return uses ? uses->CheckProject(folder) : base::Error();
  };
  env.native_ask = [](const base::Context& ctx, const std::string& title, const std::string& text) {
    return tools::approvalprompt::AskScope(ctx, title, text);
  };
  // The broker is captured as a shared pointer and so lives as long as the callback. Without one
  // web_ask stays unset, and a broker that appears later is not picked up; remote_ask below
  // follows the same rule.
  if (std::shared_ptr<tools::approvals::WebBroker> broker = s.Approvals().WebQuestions()) {
    env.web_ask = [broker](const base::Context& ctx, const tools::approvals::WebRequest& r) { return broker->Ask(ctx, r); };
  }
  if (std::shared_ptr<tools::approvals::RemoteApprovalHub> hub = s.Approvals().RemoteQuestions()) {
    env.remote_ask = [hub](const base::Context& ctx, const tools::approvals::RemotePrompt& p) { return hub->Ask(ctx, p); };
  }
  env.account_epoch = [&s]() -> std::optional<base::Context> {
    std::shared_ptr<Account> account = s.registry.Find<Account>();
    // No account gives nullopt, which the caller can tell apart from an epoch's context.
    if (!account) return std::nullopt;
    return account->CurrentEpoch();
  };
  env.start_workspace_control = [&s]() -> base::Result<tools::hosttools::ControlBridge> {
    // A plugin change through the API: a reload on a task of its own.
    auto bridge = StartWorkspaceControlBridge(s, [&s] {
      // The scheduler is looked up when a change arrives; without one the change schedules no
      // reload.
      if (std::shared_ptr<agents::agentroutes::ReloadScheduler> reloads = s.host_tools_reloads) reloads->Schedule();
    });
    if (!bridge) return base::Fail(bridge.error());
    // Both callbacks below need the bridge, so it moves into a shared pointer. After close has
    // run, the object itself stays valid for plugin_env until the last callback is dropped.
    std::shared_ptr<agents::agentroutes::WorkspaceControlBridge> shared = std::move(*bridge);
    tools::hosttools::ControlBridge out;
    out.close = [shared] { shared->Close(); };
    out.plugin_env = [shared](std::string_view name, std::string_view kind) {
      return agents::agentroutes::WorkspaceControlPluginEnv(shared.get(), name, kind);
    };
    return out;
  };
  // A client-only service leaves this callback unset.
  if (!s.client_only) {
    env.guest_plugin_command = [&s](const base::Context& ctx, const std::string& dir, const tools::plugins::Manifest& m) {
      return GuestPluginsOf(s)->Command(ctx, dir, m);
    };
  }
  // Every new endpoint offers the tools of the connected client's plugins.
  env.apply_to_bridge = [&s](tools::hosttools::Bridge& endpoint) {
    if (auto bridge = s.registry.Find<tools::hosttools::ServerClientPluginBridge>()) (void)bridge->ApplyToBridge(&endpoint);
  };
  // A loader set beforehand is kept. A new one is stored on the server too, so a second call
  // reuses it.
  if (!s.plugin_loader) s.plugin_loader = std::make_shared<tools::hosttools::FolderPluginLoader>();
  env.plugins = s.plugin_loader;
  if (auto settings = s.registry.Find<tools::hosttools::PluginSettings>()) {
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
    // The count comes from the view's tool list, whether or not the plugin is loaded: the built-in
    // commands entry shows 7 tools with loaded false.
    e.tool_count = static_cast<int64_t>(p.tools.size());
    e.core = p.built_in;
    out.extensions.push_back(std::move(e));
  }
  return out;
}

agents::agentroutes::HostToolsView WorkspaceControlView(Server& s) {
  // The area's view can list plugins before an instance exists, so this test, not the view, makes
  // the answer empty.
  if (!s.host_tools_service) return {};
  return WorkspaceControlView(HostToolsViewOf(s));
}

base::Error EnsureHostTools(Server& s) {
  // The local copy keeps the instance alive through Ensure() even if the server's member is
  // replaced meanwhile.
  std::shared_ptr<tools::hosttools::Service> tools = s.host_tools_service;
  return tools ? tools->Ensure() : base::Error{};
}

}  // namespace tolv::service::workbench
