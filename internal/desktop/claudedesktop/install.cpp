#include "internal/desktop/claudedesktop/install.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/manager.h"
#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/desktop/claudedesktop/adjust.h"
#include "internal/desktop/desktopapps/install.h"
#include "internal/desktop/desktopapps/ops.h"
#include "internal/desktop/desktopapps/route.h"
#include "internal/desktop/display/displays.h"
#include "internal/files/clipboard/channel.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/jobs/runner.h"
#include "internal/foundation/version/version.h"
#include "internal/guest/environment/exit_location.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/routes.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/guest/maintenance/maintenance.h"
#include "internal/network/accountnet/links.h"
#include "internal/network/netsettings/netsettings.h"
#include "internal/network/safety/install_keepalive.h"
#include "internal/tools/hosttools/instance.h"

namespace tolv::desktop::claudedesktop {
namespace {

// The parts of the service the desktops reach, each looked up when used.
struct Parts {
  serviceapi::Lifetime* life;
  serviceapi::Sessions* sessions;
  serviceapi::Environment* env;
  serviceapi::Events* events;
  const serviceapi::Registry* hood;
  jobs::Manager* jobs;
  jobs::Runner* runner;
  std::string profile;
  std::string config_path;

  explicit Parts(serviceapi::Service& s)
      : life(&s.lifetime),
        sessions(&s.sessions),
        env(&s.environment),
        events(&s.events),
        hood(&s.neighbours),
        jobs(&s.jobs),
        runner(&s.job_runner),
        profile(s.facts.profile),
        config_path(s.facts.config_path) {}

  guest::environment::Runtime& Runtime() const { return hood->Get<guest::environment::Runtime>(); }
  network::netsettings::Network& Network() const {
    static network::netsettings::AbsentNetwork absent;
    std::shared_ptr<network::netsettings::Network> n = hood->Find<network::netsettings::Network>();
    return n ? *n : absent;
  }
  // The preferences record; with the general lock held.
  guest::environment::Preferences& PreferencesLocked() const {
    return hood->Get<guest::environment::ServicePreferences>().Locked();
  }
  std::shared_ptr<accounts::claudeaccounts::Accounts> ClaudeAccounts() const {
    return hood->Find<accounts::claudeaccounts::Accounts>();
  }
};

// An install script run behind the install proxy, dialling through the
// environment's egress, in the environment directory.
base::Error RunInstallScript(const Parts& p, const base::Context& ctx, const std::string& script,
                             Writer out, const desktopapps::PreparedInstall* app = nullptr) {
  guest::maintenance::RunOptions o;
  if (app) {
    o.extra_https_hosts = app->hosts;
    o.app_id = app->apt_app_id;
    o.plugin_name = app->unreviewed_plugin;
  }
  if (auto tables = p.hood->Find<const guest::maintenance::HostTables>()) o.tables = *tables;
  o.container = p.Runtime().ContainerConfigured();
  // The service's own check of the applied managed proxy.
  o.applied = [p](const std::string& config_dir, const std::string& proxy_url,
                  const std::string& revision) {
    guest::environment::NetworkConfig facts;
    facts.proxy_url = proxy_url;
    facts.proxy_revision = revision;
    return p.Network().RequireManagedProxy(facts, config_dir);
  };
  o.output = out;
  o.status = out;
  guest::maintenance::GuestAccess guest;
  guest.ssh_command = [p](const std::vector<std::string>& args) {
    return p.Runtime().SSHCommandWithForwarding(args);
  };
  guest.ssh_target = [p] { return p.Runtime().SSHTarget(); };
  guest.run = [p](const base::Context& c, const std::string& line) { return p.Runtime().Guest(c, line); };
  guest.environment_dir = [p] { return p.Runtime().EnvironmentDir(p.profile); };
  return guest::maintenance::runInstallMaintenanceScript(ctx, p.config_path, script, std::move(o), guest);
}

// The running job's log; none outside a job.
Writer JobOutputOf(const Parts& p) {
  std::shared_ptr<jobs::Execution> e = p.jobs->CurrentExecution();
  if (!e) return {};
  return [e](std::string_view data) { e->Write(data); };
}

// A job of this kind and target for the request, answered with its
// record or the runner's refusal.
void LaunchJob(const Parts& p, web::ResponseWriter& w, web::Request& r, std::string_view kind,
               std::string_view target, std::function<base::Error()> body) {
  guest::environment::AnswerSubmission(
      w, p.runner->Submit(jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path), kind,
                          target, std::move(body)));
}

// The workbench key for a desktop, or the locked account's text.
base::Result<crypto::SecureBytes> DesktopKeyOf(const Parts& p) {
  auto account = p.hood->Find<accounts::workbenchaccount::Account>();
  if (!account) return base::Fail(std::string("请先登录 Tolv，再打开 Claude Desktop"));
  return account->DesktopKey();
}

// One clipboard channel of a desktop through the shared clipboard.
void ServeClipboard(const Parts& p, web::ResponseWriter& w, web::Request& r, const std::string& id) {
  std::shared_ptr<files::clipboard::Channels> channels = p.hood->Find<files::clipboard::Channels>();
  if (!channels) return web::Error(w, "剪贴板暂不可用", 503);
  channels->Serve(w, r, id);
}

}  // namespace

Core CoreFor(serviceapi::Service& s) {
  const Parts p(s);
  Core c;
  c.mu = &p.life->Lock();
  c.closing_locked = [p] { return p.life->ClosingLocked(); };
  c.install_tls12_compat_locked = [p] { return p.PreferencesLocked().install_tls12_compat; };
  c.lifetime = [p] { return p.life->Context(); };
  c.vm_running = [p](const base::Context& ctx) { return p.Runtime().VMRunning(ctx); };
  c.is_managed_host = [p] { return p.env->ManagedHost(); };
  c.guest = [p](const base::Context& ctx, const std::string& script) {
    return p.Runtime().Guest(ctx, script);
  };
  c.ssh_target = [p] { return p.Runtime().SSHTarget(); };
  c.ssh_command = [p](const std::vector<std::string>& args) { return p.Runtime().SSHCommand(args); };
  c.wrap_as_work_user = [p](const std::string& line) { return p.Runtime().WrapAsWorkUser(line); };
  c.linux_template = [p](std::string_view script) {
    return guest::guestprofile::LinuxTemplate(p.profile, script);
  };
  c.launch_request = [p](web::ResponseWriter& w, web::Request& r, std::string_view kind,
                         std::function<base::Error()> body) {
    LaunchJob(p, w, r, kind, "", std::move(body));
  };
  c.set_message = [p](std::string_view text) { p.runner->SetMessage(text); };
  c.operation_context = [p] { return p.runner->OperationContext(); };
  c.job_output = [p] { return JobOutputOf(p); };
  c.desktop_key = [p] { return DesktopKeyOf(p); };
  c.displays = s.neighbours.Find<display::Displays>();
  c.run_install_maintenance_script = [p](const base::Context& ctx, const std::string& script,
                                         Writer out) {
    return RunInstallScript(p, ctx, script, std::move(out));
  };
  c.keep_network_alive_during_install = [p](const base::Context& ctx) {
    return p.hood->Get<network::safety::InstallKeepAlive>().During(ctx);
  };
  c.host_tools_serving = [p] {
    std::shared_ptr<tools::hosttools::Service> tools = p.hood->Find<tools::hosttools::Service>();
    return tools && tools->Serving();
  };
  c.sync_host_tools_config_now = [p](const base::Context& ctx) {
    if (auto tools = p.hood->Find<tools::hosttools::Service>()) tools->SyncConfigNow(ctx);
  };
  c.container_configured = [p] { return p.Runtime().ContainerConfigured(); };
  c.instance_dir = [p] { return guest::environment::InstanceDir(p.profile); };
  // Lock order: op, then the accounts lock (held only around the load,
  // the change and the save, never across a guest command).
  c.with_accounts = [p](const std::function<base::Result<bool>(accounts::claudeaccounts::ClaudeAccountList&)>& f)
      -> base::Error {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = p.ClaudeAccounts();
    if (!accounts) return base::Error::New("Claude accounts are not available");
    std::lock_guard lock(accounts->manager().mu);
    auto list = accounts->Load();
    if (!list) return list.error();
    auto changed = f(*list);
    if (!changed) return changed.error();
    return *changed ? accounts->Save(*list) : base::Error{};
  };
  c.access = [p]() -> std::optional<base::Context> {
    auto account = p.hood->Find<accounts::workbenchaccount::Account>();
    if (!account) return std::nullopt;
    auto [epoch, open] = account->AccessForService();
    if (!open) return std::nullopt;
    return epoch;
  };
  c.begin_activity = [p](const base::Context& ctx) -> base::Result<Core::Activity> {
    auto a = p.life->BeginActivity(ctx);
    if (!a) return base::Fail(a.error());
    return Core::Activity{a->ctx, std::move(a->end)};
  };
  c.op = &p.life->OperationLock();
  c.has_trusted_view = [p](const web::Request& r) { return p.sessions->TrustedView(r); };
  c.raise_catalog_revision = [p] { p.env->RaiseDesktopCatalogRevision(); };
  c.ensure_account_network = [p](const base::Context& ctx, const std::string& account_id,
                                 const std::string& node) -> base::Error {
    auto nets = p.hood->Find<network::accountnet::AccountNetworks>();
    if (!nets) return base::Error::New("账号出口不可用，请检查节点或确认切换出口。");
    return nets->EnsureAccountNetwork(ctx, account_id, node);
  };
  c.check_account_browser_node = [p](const base::Context& ctx, std::string_view node) {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = p.ClaudeAccounts();
    if (!accounts) return base::Error::New("账号出口不可用，请检查节点或确认切换出口。");
    return accounts->CheckAccountBrowserNode(ctx, node);
  };
  c.open_account_browser_page = [p](const base::Context& ctx, const std::string& url,
                                    const accounts::claudeaccounts::ClaudeAccount& account) {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = p.ClaudeAccounts();
    if (!accounts) return base::Error::New("账号浏览器未能打开，请检查 Chromium 和账号出口。");
    return accounts->OpenAccountBrowserPage(ctx, url, account);
  };
  c.region_overrides = [p](std::string_view node) {
    bool timezone = false;
    bool language = false;
    {
      std::lock_guard lock(p.life->Lock());
      timezone = p.PreferencesLocked().auto_timezone;
      language = p.PreferencesLocked().auto_language;
    }
    guest::environment::RegionOverrides o =
        guest::environment::AccountRegionOverrides(p.profile, node, timezone, language, nullptr);
    return Core::Region{o.timezone, o.browser_language};
  };
  c.clipboard = [p](web::ResponseWriter& w, web::Request& r, const std::string& id) {
    ServeClipboard(p, w, r, id);
  };
  c.log = [p](std::string_view level, std::string_view source, std::string_view message) {
    p.events->Log(level, source, message);
  };
  return c;
}

base::Error Install(serviceapi::Service& s) {
  const Parts p(s);
  Core core = CoreFor(s);
  if (auto adjustment = s.neighbours.Find<CoreAdjustment>(); adjustment && adjustment->adjust)
    adjustment->adjust(core);
  auto area = std::make_shared<Desktops>(std::move(core));
  if (base::Error err = s.neighbours.Provide<Desktops>(area)) return err;
  auto& routes = s.routes;
  routes.Handle("GET /api/claude-desktop", [area](web::ResponseWriter& w, web::Request& r) {
    area->Status(w, r);
  });
  routes.Handle("GET /api/claude-desktop/vnc-credentials",
                [area](web::ResponseWriter& w, web::Request& r) { area->Credentials(w, r); });
  routes.Handle("GET /api/claude-desktop/vnc", [area](web::ResponseWriter& w, web::Request& r) {
    area->VNC(w, r);
  });
  routes.Handle("POST /api/claude-desktop/{action}",
                [area](web::ResponseWriter& w, web::Request& r) { area->Action(w, r); });
  routes.Handle("GET /api/desktop-instances", [area](web::ResponseWriter& w, web::Request& r) {
    area->Catalog(w, r);
  });
  routes.Handle("POST /api/desktop-instances", [area](web::ResponseWriter& w, web::Request& r) {
    area->NewAccountDesktop(w, r);
  });
  routes.Handle("POST /api/desktop-instances/restore-default",
                [area](web::ResponseWriter& w, web::Request& r) { area->RestoreDefaultDesktop(w, r); });
  routes.Handle("DELETE /api/desktop-instances/{id}",
                [area](web::ResponseWriter& w, web::Request& r) { area->DeleteAccountDesktop(w, r); });
  desktopapps::RouteCore apps;
  apps.container_configured = [p] { return p.Runtime().ContainerConfigured(); };
  apps.vm_running = [p](const base::Context& ctx) { return p.Runtime().VMRunning(ctx); };
  // The folder of the app-update configuration for a desktop entry that
  // has one, else the environment profile folder.
  apps.plugin_base = [p, desktop_entry = s.facts.desktop_entry,
                      app_update_config_path = s.facts.app_update_config_path] {
    if (desktop_entry && !app_update_config_path.empty()) {
      return std::filesystem::path(app_update_config_path).parent_path().string();
    }
    return p.profile;
  };
  apps.version = version::Version();
  apps.switched_off = [p] {
    std::lock_guard lock(p.life->Lock());
    return p.PreferencesLocked().host_plugins_off;
  };
  apps.guest = [p](const base::Context& ctx, const std::string& script) {
    return p.Runtime().Guest(ctx, script);
  };
  apps.wrap_as_work_user = [p](const std::string& line) { return p.Runtime().WrapAsWorkUser(line); };
  apps.stream_socket = [area](web::ResponseWriter& w, web::Request& r, std::string_view path) {
    area->StreamDesktopSocket(w, r, path);
  };
  apps.stream_command = [area](web::ResponseWriter& w, web::Request& r, const std::string& command) {
    area->StreamDesktopCommand(w, r, command);
  };
  apps.clipboard = [p](web::ResponseWriter& w, web::Request& r, const std::string& id) {
    ServeClipboard(p, w, r, id);
  };
  desktopapps::OpsCore ops_core;
  ops_core.running_job = [p] {
    jobs::Job job = p.jobs->Snapshot();
    return desktopapps::OpsCore::RunningJob{job.running, job.kind, job.target};
  };
  ops_core.begin_activity = [p]() -> base::Result<desktopapps::OpsCore::Activity> {
    auto a = p.life->BeginActivity(base::Context::Background());
    if (!a) return base::Fail(a.error());
    return desktopapps::OpsCore::Activity{a->ctx, std::move(a->end)};
  };
  ops_core.log = [p](std::string_view level, std::string_view source, std::string_view message) {
    p.events->Log(level, source, message);
  };
  auto ops = std::make_shared<desktopapps::Ops>(std::move(ops_core));
  if (base::Error err = s.neighbours.Provide<desktopapps::Ops>(ops)) return err;
  apps.ops = ops;
  apps.session.ssh_target = [p] { return p.Runtime().SSHTarget(); };
  apps.session.ssh_command = [p](const std::vector<std::string>& args) {
    return p.Runtime().SSHCommand(args);
  };
  apps.session.guest = [p](const base::Context& ctx, const std::string& script) {
    return p.Runtime().Guest(ctx, script);
  };
  apps.session.is_managed_host = [p] { return p.env->ManagedHost(); };
  apps.session.linux_template = [p](std::string_view script) {
    return guest::guestprofile::LinuxTemplate(p.profile, script);
  };
  apps.session.desktop_key = [p] { return DesktopKeyOf(p); };
  desktopapps::ChangeCore change;
  change.launch_request = [p](web::ResponseWriter& w, web::Request& r, std::string_view kind,
                              const std::string& target, std::function<base::Error()> body) {
    LaunchJob(p, w, r, kind, target, std::move(body));
  };
  change.ops = ops;
  change.set_message = [p](std::string_view text) { p.runner->SetMessage(text); };
  change.operation_context = [p] { return p.runner->OperationContext(); };
  change.job_output = [p] { return JobOutputOf(p); };
  change.mu = &p.life->Lock();
  change.closing_locked = [p] { return p.life->ClosingLocked(); };
  change.install_tls12_compat_locked = [p] { return p.PreferencesLocked().install_tls12_compat; };
  change.keep_network_alive_during_install = [p](const base::Context& ctx) {
    return p.hood->Get<network::safety::InstallKeepAlive>().During(ctx);
  };
  change.run_desktop_script = [area](const std::string& script, std::chrono::seconds limit) {
    return area->RunDesktopScript(script, limit);
  };
  change.prepare = [](const desktopapps::desktopAppTarget& t) {
    desktopapps::desktopAppReview review = desktopapps::ReviewFor(desktopapps::reviewedDesktopApps(), t.plugin);
    return desktopapps::prepareDesktopAppInstall(review.appID, review.digests, review.httpsHosts, t,
                                                 desktopapps::DesktopAppInstallScript, version::Version());
  };
  change.run_install_maintenance_script = [p](const base::Context& ctx, const std::string& script,
                                              desktopapps::Writer out,
                                              const desktopapps::PreparedInstall& prepared) {
    return RunInstallScript(p, ctx, script, std::move(out), &prepared);
  };
  change.tls12_prelude = std::string(TLS12Prelude());
  if (auto adjustment = s.neighbours.Find<AppChangeAdjustment>(); adjustment && adjustment->adjust)
    adjustment->adjust(change);
  apps.change = [change](web::ResponseWriter& w, web::Request& r, const std::string& action,
                         const desktopapps::desktopAppTarget& t) {
    desktopapps::LaunchDesktopAppChange(change, w, r, action, t);
  };
  auto app_routes = std::make_shared<desktopapps::Apps>(std::move(apps));
  for (const char* pattern : {"GET /api/desktop-apps/{plugin}/{app}/{action}",
                              "POST /api/desktop-apps/{plugin}/{app}/{action}"}) {
    routes.Handle(pattern, [app_routes](web::ResponseWriter& w, web::Request& r) {
      app_routes->Route(w, r);
    });
  }
  routes.Handle("GET /api/desktop-instances/{id}/{action}",
                [area](web::ResponseWriter& w, web::Request& r) { area->AccountDesktop(w, r); });
  routes.Handle("POST /api/desktop-instances/{id}/{action}",
                [area](web::ResponseWriter& w, web::Request& r) { area->AccountDesktop(w, r); });
  routes.Handle("POST /api/desktop-instances/{id}/metadata",
                [area](web::ResponseWriter& w, web::Request& r) {
                  area->UpdateAccountDesktopMetadata(w, r);
                });
  if (base::Error err = s.schedule.AddCloseStep("claudedesktop", [area] {
        area->Close();
        return base::Error{};
      }))
    return err;
  return s.schedule.AddCloseStep("desktop-apps", [ops] {
    ops->Close();
    return base::Error{};
  });
}

}  // namespace tolv::desktop::claudedesktop
