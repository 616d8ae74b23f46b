#include "internal/tools/hosttools/own_tools.h"

#include <optional>
#include <utility>
#include <vector>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/files/projects/area.h"
#include "internal/foundation/version/version.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/guest/environment/settings.h"
#include "internal/sharing/folders/client_mounts.h"
#include "internal/tools/approvalprompt/approvalprompt.h"
#include "internal/tools/approvals/approvals.h"
#include "internal/tools/hosttools/client_bridge_remote.h"
#include "internal/tools/hosttools/guest_plugins.h"
#include "internal/tools/hosttools/install.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/loader.h"
#include "internal/tools/hosttools/plugin_off.h"
#include "internal/tools/hosttools/settings.h"

namespace tolv::tools::hosttools {

guest::environment::Runtime& RuntimeIn(serviceapi::Registry& registry) {
  std::shared_ptr<guest::environment::Runtime> rt = registry.Find<guest::environment::Runtime>();
  if (rt) return *rt;
  static std::shared_ptr<guest::environment::Runtime> absent = guest::environment::AbsentRuntime();
  return *absent;
}

void CloseServiceTools(serviceapi::Registry& registry) {
  if (std::shared_ptr<Service> tools = registry.Find<Service>()) return tools->Close();
  if (std::shared_ptr<HostTools> tools = registry.Find<HostTools>()) tools->Close();
}

base::Error EnsureServiceTools(serviceapi::Registry& registry) {
  std::shared_ptr<Service> tools = registry.Find<Service>();
  return tools ? tools->Ensure() : base::Error{};
}

base::Error SetServicePluginOn(serviceapi::Registry& registry, const std::string& config_dir,
                               const std::string& folder, bool on) {
  guest::environment::ServicePreferences& prefs = registry.Get<guest::environment::ServicePreferences>();
  const std::string current = prefs.Copy().host_plugins_off;
  return SetHostPluginOn(config_dir, folder, on, current, [&prefs](const std::string& off_list) {
    return prefs.Update([&off_list](guest::environment::Preferences& p) { p.host_plugins_off = off_list; });
  });
}

namespace {

// What the instance reads of the service in one go: the preferences and the
// ready mark under the general lock, the shares before it.
ServiceState StateOf(serviceapi::Lifetime& lifetime, serviceapi::Registry& registry,
                     serviceapi::Environment& environment) {
  ServiceState st;
  st.managed_host = environment.ManagedHost();
  st.closing = lifetime.Closing();
  std::vector<std::string> shared;
  if (std::shared_ptr<files::projects::Area> projects = registry.Find<files::projects::Area>()) {
    if (auto paths = projects->Paths()) {
      for (const auto& p : *paths)
        if (projects->ShareLive(p)) shared.push_back(p);
    }
  }
  std::shared_ptr<sharing::folders::ClientMounts> mounts = registry.Find<sharing::folders::ClientMounts>();
  std::string client = mounts ? mounts->OpenProject() : std::string();
  std::lock_guard lock(lifetime.Lock());
  const guest::environment::Preferences& prefs = registry.Get<guest::environment::ServicePreferences>().Locked();
  st.host_tools = prefs.host_tools;
  st.plugins_off = prefs.host_plugins_off;
  st.workspace = prefs.workspace;
  st.ready = lifetime.ReadyLocked();
  st.client_workspace = std::move(client);
  st.project_shares = std::move(shared);
  return st;
}

InstanceEnv OwnToolsEnv(serviceapi::Service& s) {
  serviceapi::Lifetime* lifetime = &s.lifetime;
  serviceapi::Registry* registry = &s.neighbours;
  serviceapi::Environment* environment = &s.environment;
  InstanceEnv env;
  env.client_only = s.facts.client_only;
  env.config_dir = s.facts.profile;
  env.version = version::Version();
  env.state = [lifetime, registry, environment] { return StateOf(*lifetime, *registry, *environment); };
  env.grants = GrantsIn(*registry, s.facts.profile);
  env.lifetime = [lifetime] { return lifetime->Context(); };
  env.op = &lifetime->OperationLock();
  env.link.ssh_command = [registry](const std::vector<std::string>& a) { return RuntimeIn(*registry).SSHCommand(a); };
  env.link.ssh_command_with_forwarding = [registry](const std::vector<std::string>& a) {
    return RuntimeIn(*registry).SSHCommandWithForwarding(a);
  };
  env.link.ssh_target = [registry] { return RuntimeIn(*registry).SSHTarget(); };
  env.link.container_configured = [registry] { return RuntimeIn(*registry).ContainerConfigured(); };
  // Host mode is off on a managed host, so the forward's owner is always
  // the login user.
  env.link.owner_expr = [] { return std::string("\"$(id -u)\""); };
  env.guest_input = [registry](const base::Context& ctx, const std::string& command, std::string_view input,
                               int64_t limit) {
    guest::environment::GuestOutput out = RuntimeIn(*registry).GuestInput(ctx, command, input, limit);
    return GuestRun{std::move(out.out), std::move(out.err), std::move(out.error)};
  };
  env.guest_path = [](const std::string& folder) { return guest::environment::GuestPath(folder); };
  env.check_project = [registry](const std::string& folder) {
    auto uses = registry->Find<agents::terminals::HostCLIUses>();
    return uses ? uses->CheckProject(folder) : base::Error();
  };
  env.native_ask = [](const base::Context& ctx, const std::string& title, const std::string& text) {
    return approvalprompt::AskScope(ctx, title, text);
  };
  // The approvals are the ones the service was started with, provided
  // before the installs run; each surface they lack does not answer.
  if (std::shared_ptr<approvals::Approvals> given = registry->Find<approvals::Approvals>()) {
    if (std::shared_ptr<approvals::WebBroker> broker = given->WebQuestions()) {
      env.web_ask = [broker](const base::Context& ctx, const approvals::WebRequest& r) { return broker->Ask(ctx, r); };
    }
    if (std::shared_ptr<approvals::RemoteApprovalHub> hub = given->RemoteQuestions()) {
      env.remote_ask = [hub](const base::Context& ctx, const approvals::RemotePrompt& p) { return hub->Ask(ctx, p); };
    }
  }
  env.account_epoch = [registry]() -> std::optional<base::Context> {
    auto account = registry->Find<accounts::workbenchaccount::Account>();
    if (!account) return std::nullopt;
    return account->CurrentEpoch();
  };
  env.start_workspace_control = [registry]() -> base::Result<ControlBridge> {
    std::shared_ptr<WorkspaceControlStart> start = registry->Find<WorkspaceControlStart>();
    if (!start) return base::Fail(base::Error::New("this service serves no workspace-control API"));
    return start->Start();
  };
  if (!s.facts.client_only) {
    env.guest_plugin_command = [registry](const base::Context& ctx, const std::string& dir,
                                          const plugins::Manifest& m) -> base::Result<proc::Command> {
      std::shared_ptr<HostToolsArea> area = registry->Find<HostToolsArea>();
      if (!area) return base::Fail(base::Error::New("this service runs no guest plugins"));
      return area->Guest()->Command(ctx, dir, m);
    };
  }
  // Every new endpoint offers the tools of the connected client's plugins.
  env.apply_to_bridge = [registry](Bridge& endpoint) {
    if (auto bridge = registry->Find<ServerClientPluginBridge>()) (void)bridge->ApplyToBridge(&endpoint);
  };
  env.plugins = std::make_shared<FolderPluginLoader>();
  env.plugin_settings_env = [registry](const base::Context&,
                                       const plugins::Manifest& m) -> base::Result<std::vector<std::string>> {
    std::shared_ptr<PluginSettings> settings = registry->Find<PluginSettings>();
    if (!settings) return std::vector<std::string>{};
    return settings->Env(m);
  };
  env.plugin_uses_secrets = [registry](const plugins::Manifest& m) {
    std::shared_ptr<PluginSettings> settings = registry->Find<PluginSettings>();
    return settings && settings->UsesSecrets(m);
  };
  return env;
}

}  // namespace

base::Result<std::shared_ptr<Service>> ProvideOwnTools(serviceapi::Service& s) {
  if (s.neighbours.Find<HostTools>() || s.neighbours.Find<Service>())
    return base::Fail(base::Error::New("the service has host tools already"));
  auto tools = std::make_shared<Service>(OwnToolsEnv(s));
  if (base::Error err = s.neighbours.Provide<Service>(tools)) return base::Fail(err);
  if (base::Error err = s.neighbours.Provide<HostTools>(tools)) return base::Fail(err);
  // The attach step: the host tools follow the environment being ready.
  std::weak_ptr<Service> weak = tools;
  if (base::Error err = s.schedule.AddReadyStep([weak] {
        if (std::shared_ptr<Service> own = weak.lock()) (void)own->Ensure();
      })) {
    return base::Fail(err);
  }
  // After every healthy environment check they are brought in line.
  serviceapi::Lifetime* lifetime = &s.lifetime;
  if (base::Error err = s.schedule.AfterPass("environment", [weak, lifetime](const base::Context& ctx) {
        std::shared_ptr<Service> own = weak.lock();
        if (own && lifetime->Ready() && !ctx.done()) (void)own->Ensure();
      })) {
    return base::Fail(err);
  }
  return tools;
}

}  // namespace tolv::tools::hosttools
