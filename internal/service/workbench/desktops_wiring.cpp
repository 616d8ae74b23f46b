#include "internal/service/workbench/desktops_wiring.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/manager.h"
#include "internal/desktop/desktopapps/install.h"
#include "internal/desktop/desktopapps/ops.h"
#include "internal/desktop/desktopapps/route.h"
#include "internal/files/clipboard/channel.h"
#include "internal/guest/environment/exit_location.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/routes.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/jobs/runner.h"
#include "internal/guest/maintenance/maintenance.h"
#include "internal/service/workbench/account_network_wiring.h"
#include "internal/service/workbench/desktopcodex_wiring.h"
#include "internal/service/workbench/managed_host.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/safety_wiring.h"
#include "internal/foundation/version/version.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {

namespace {

// An install script run behind the install proxy, dialling through the
// environment's egress, in the environment directory.
base::Error RunInstallScript(Server& s, const base::Context& ctx, const std::string& script,
                             desktop::claudedesktop::Writer out, const desktop::desktopapps::PreparedInstall* app = nullptr) {
  guest::maintenance::RunOptions o;
  if (app) {
    o.extra_https_hosts = app->hosts;
    o.app_id = app->apt_app_id;
    o.plugin_name = app->unreviewed_plugin;
  }
  if (s.maintenance_host_tables) o.tables = *s.maintenance_host_tables;
  o.container = s.Runtime().ContainerConfigured();
  Server* sp = &s;
  // The service's own check of the applied managed proxy.
  o.applied = [sp](const std::string& config_dir, const std::string& proxy_url,
                   const std::string& revision) {
    guest::environment::NetworkConfig facts;
    facts.proxy_url = proxy_url;
    facts.proxy_revision = revision;
    return sp->Network().RequireManagedProxy(facts, config_dir);
  };
  o.output = out;
  o.status = out;
  guest::maintenance::GuestAccess guest;
  guest.ssh_command = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommandWithForwarding(args);
  };
  guest.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  guest.run = [sp](const base::Context& c, const std::string& line) {
    return sp->Runtime().Guest(c, line);
  };
  guest.environment_dir = [sp] { return sp->Runtime().EnvironmentDir(sp->profile); };
  return guest::maintenance::runInstallMaintenanceScript(ctx, s.config_path, script, std::move(o), guest);
}

// The running job's log; none outside a job.
desktop::claudedesktop::Writer JobOutputOf(Server& s) {
  std::shared_ptr<jobs::Execution> e = s.Jobs().CurrentExecution();
  if (!e) return {};
  return [e](std::string_view data) { e->Write(data); };
}

// A job of this kind and target for the request, answered with its
// record or the runner's refusal.
void LaunchJob(Server& s, web::ResponseWriter& w, web::Request& r, std::string_view kind,
               std::string_view target, std::function<base::Error()> body) {
  guest::environment::AnswerSubmission(
      w, s.JobRunner().Submit(jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path), kind,
                              target, std::move(body)));
}

// The workbench key for a desktop, or the locked account's text.
base::Result<crypto::SecureBytes> DesktopKeyOf(Server& s) {
  std::shared_ptr<Account> account = s.AccountObject();
  if (!account) return base::Fail(std::string("请先登录 Tolv，再打开 Claude Desktop"));
  return account->DesktopKey();
}

}  // namespace

desktop::claudedesktop::Core DesktopsCoreFor(Server& s) {
  Server* sp = &s;
  desktop::claudedesktop::Core c;
  c.mu = &s.mu;
  c.closing_locked = [sp] { return sp->ClosingLocked(); };
  c.install_tls12_compat_locked = [sp] { return sp->preferences.install_tls12_compat; };
  c.lifetime = [sp] { return sp->LifetimeContext(); };
  c.vm_running = [sp](const base::Context& ctx) { return sp->Runtime().VMRunning(ctx); };
  c.is_managed_host = [sp] { return IsManagedHost(*sp); };
  c.guest = [sp](const base::Context& ctx, const std::string& script) {
    return sp->Runtime().Guest(ctx, script);
  };
  c.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  c.ssh_command = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommand(args);
  };
  c.wrap_as_work_user = [sp](const std::string& line) { return sp->Runtime().WrapAsWorkUser(line); };
  c.linux_template = [sp](std::string_view script) {
    return guest::guestprofile::LinuxTemplate(sp->profile, script);
  };
  c.launch_request = [sp](web::ResponseWriter& w, web::Request& r, std::string_view kind,
                          std::function<base::Error()> body) {
    LaunchJob(*sp, w, r, kind, "", std::move(body));
  };
  c.set_message = [sp](std::string_view text) { sp->JobRunner().SetMessage(text); };
  c.operation_context = [sp] { return sp->JobRunner().OperationContext(); };
  c.job_output = [sp] { return JobOutputOf(*sp); };
  c.desktop_key = [sp] { return DesktopKeyOf(*sp); };
  c.displays = s.displays;
  c.run_install_maintenance_script = [sp](const base::Context& ctx, const std::string& script,
                                          desktop::claudedesktop::Writer out) {
    return RunInstallScript(*sp, ctx, script, std::move(out));
  };
  c.keep_network_alive_during_install = [sp](const base::Context& ctx) {
    return KeepNetworkAliveDuringInstall(*sp, ctx);
  };
  c.host_tools_serving = [sp] {
    std::shared_ptr<tools::hosttools::Service> tools = sp->host_tools_service;
    return tools && tools->Serving();
  };
  c.sync_host_tools_config_now = [sp](const base::Context& ctx) {
    if (std::shared_ptr<tools::hosttools::Service> tools = sp->host_tools_service) tools->SyncConfigNow(ctx);
  };
  c.container_configured = [sp] { return sp->Runtime().ContainerConfigured(); };
  c.instance_dir = [sp] { return guest::environment::InstanceDir(sp->profile); };
  // Lock order: op, then the accounts lock (held only around the load,
  // the change and the save, never across a guest command).
  c.with_accounts = [sp](const std::function<base::Result<bool>(accounts::claudeaccounts::ClaudeAccountList&)>& f)
      -> base::Error {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->claude_accounts;
    if (!accounts) return base::Error::New("Claude accounts are not available");
    std::lock_guard lock(accounts->manager().mu);
    auto list = accounts->Load();
    if (!list) return list.error();
    auto changed = f(*list);
    if (!changed) return changed.error();
    return *changed ? accounts->Save(*list) : base::Error{};
  };
  c.access = [sp]() -> std::optional<base::Context> {
    std::shared_ptr<Account> account = sp->AccountObject();
    if (!account) return std::nullopt;
    auto [epoch, open] = account->AccessForService();
    if (!open) return std::nullopt;
    return epoch;
  };
  c.begin_activity = [sp](const base::Context& ctx) -> base::Result<desktop::claudedesktop::Core::Activity> {
    auto a = sp->BeginActivity(ctx);
    if (!a) return base::Fail(a.error());
    return desktop::claudedesktop::Core::Activity{a->ctx, std::move(a->end)};
  };
  c.op = &s.op;
  c.has_trusted_view = [sp](const web::Request& r) { return HasTrustedView(*sp, r); };
  c.raise_catalog_revision = [sp] { sp->desktop_catalog_revision.fetch_add(1); };
  c.ensure_account_network = AccountNetworkStarter(s);
  c.check_account_browser_node = [sp](const base::Context& ctx, std::string_view node) {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->claude_accounts;
    if (!accounts) return base::Error::New("账号出口不可用，请检查节点或确认切换出口。");
    return accounts->CheckAccountBrowserNode(ctx, node);
  };
  c.open_account_browser_page = [sp](const base::Context& ctx, const std::string& url,
                                     const accounts::claudeaccounts::ClaudeAccount& account) {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->claude_accounts;
    if (!accounts) return base::Error::New("账号浏览器未能打开，请检查 Chromium 和账号出口。");
    return accounts->OpenAccountBrowserPage(ctx, url, account);
  };
  c.region_overrides = [sp](std::string_view node) {
    bool timezone = false;
    bool language = false;
    {
      std::lock_guard lock(sp->mu);
      timezone = sp->preferences.auto_timezone;
      language = sp->preferences.auto_language;
    }
    guest::environment::RegionOverrides o =
        guest::environment::AccountRegionOverrides(sp->profile, node, timezone, language, nullptr);
    return desktop::claudedesktop::Core::Region{o.timezone, o.browser_language};
  };
  c.clipboard = [sp](web::ResponseWriter& w, web::Request& r, const std::string& id) {
    std::shared_ptr<files::clipboard::Channels> channels = sp->registry.Find<files::clipboard::Channels>();
    if (!channels) return web::Error(w, "剪贴板暂不可用", 503);
    channels->Serve(w, r, id);
  };
  c.log = [](std::string_view level, std::string_view source, std::string_view message) {
    eventlog::Log(level, source, message);
  };
  return c;
}

void RegisterDesktopRoutes(Server& s, RouteTable& table) {
  if (!s.desktop_area) {
    desktop::claudedesktop::Core core = DesktopsCoreFor(s);
    if (const auto& adjust = s.Neighbourhood().adjust_desktops) adjust(core);
    s.desktop_area = std::make_shared<desktop::claudedesktop::Desktops>(std::move(core));
  }
  if (!s.codex_desktop_area) s.codex_desktop_area = std::make_shared<DesktopCodexArea>(DesktopCodexCoreFor(s));
  std::shared_ptr<desktop::claudedesktop::Desktops> area = s.desktop_area;
  table.HandleFunc("GET /api/claude-desktop", [area](web::ResponseWriter& w, web::Request& r) {
    area->Status(w, r);
  });
  table.HandleFunc("GET /api/claude-desktop/vnc-credentials",
                   [area](web::ResponseWriter& w, web::Request& r) { area->Credentials(w, r); });
  table.HandleFunc("GET /api/claude-desktop/vnc", [area](web::ResponseWriter& w, web::Request& r) {
    area->VNC(w, r);
  });
  table.HandleFunc("POST /api/claude-desktop/{action}",
                   [area](web::ResponseWriter& w, web::Request& r) { area->Action(w, r); });
  table.HandleFunc("GET /api/desktop-instances", [area](web::ResponseWriter& w, web::Request& r) {
    area->Catalog(w, r);
  });
  table.HandleFunc("POST /api/desktop-instances", [area](web::ResponseWriter& w, web::Request& r) {
    area->NewAccountDesktop(w, r);
  });
  table.HandleFunc("POST /api/desktop-instances/restore-default",
                   [area](web::ResponseWriter& w, web::Request& r) { area->RestoreDefaultDesktop(w, r); });
  table.HandleFunc("DELETE /api/desktop-instances/{id}",
                   [area](web::ResponseWriter& w, web::Request& r) { area->DeleteAccountDesktop(w, r); });
  desktop::desktopapps::RouteCore apps;
  Server* sp = &s;
  apps.container_configured = [sp] { return sp->Runtime().ContainerConfigured(); };
  apps.vm_running = [sp](const base::Context& ctx) { return sp->Runtime().VMRunning(ctx); };
  // The folder of the app-update configuration for a desktop entry that
  // has one, else the environment profile folder.
  apps.plugin_base = [sp] {
    if (sp->desktop_entry && !sp->app_update_config_path.empty()) {
      return std::filesystem::path(sp->app_update_config_path).parent_path().string();
    }
    return sp->profile;
  };
  apps.version = version::Version();
  apps.switched_off = [sp] {
    std::lock_guard lock(sp->mu);
    return sp->preferences.host_plugins_off;
  };
  apps.guest = [sp](const base::Context& ctx, const std::string& script) {
    return sp->Runtime().Guest(ctx, script);
  };
  apps.wrap_as_work_user = [sp](const std::string& line) { return sp->Runtime().WrapAsWorkUser(line); };
  apps.stream_socket = [area](web::ResponseWriter& w, web::Request& r, std::string_view path) {
    area->StreamDesktopSocket(w, r, path);
  };
  apps.stream_command = [area](web::ResponseWriter& w, web::Request& r, const std::string& command) {
    area->StreamDesktopCommand(w, r, command);
  };
  apps.clipboard = [sp](web::ResponseWriter& w, web::Request& r, const std::string& id) {
    std::shared_ptr<files::clipboard::Channels> channels = sp->registry.Find<files::clipboard::Channels>();
    if (!channels) return web::Error(w, "剪贴板暂不可用", 503);
    channels->Serve(w, r, id);
  };
  if (!s.desktop_app_ops) {
    desktop::desktopapps::OpsCore ops;
    ops.running_job = [sp] {
      jobs::Job job = sp->Jobs().Snapshot();
      return desktop::desktopapps::OpsCore::RunningJob{job.running, job.kind, job.target};
    };
    ops.begin_activity = [sp]() -> base::Result<desktop::desktopapps::OpsCore::Activity> {
      auto a = sp->BeginActivity(base::Context::Background());
      if (!a) return base::Fail(a.error());
      return desktop::desktopapps::OpsCore::Activity{a->ctx, std::move(a->end)};
    };
    ops.log = [](std::string_view level, std::string_view source, std::string_view message) {
      eventlog::Log(level, source, message);
    };
    s.desktop_app_ops = std::make_shared<desktop::desktopapps::Ops>(std::move(ops));
  }
  apps.ops = s.desktop_app_ops;
  apps.session.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  apps.session.ssh_command = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommand(args);
  };
  apps.session.guest = [sp](const base::Context& ctx, const std::string& script) {
    return sp->Runtime().Guest(ctx, script);
  };
  apps.session.is_managed_host = [sp] { return IsManagedHost(*sp); };
  apps.session.linux_template = [sp](std::string_view script) {
    return guest::guestprofile::LinuxTemplate(sp->profile, script);
  };
  apps.session.desktop_key = [sp] { return DesktopKeyOf(*sp); };
  desktop::desktopapps::ChangeCore change;
  change.launch_request = [sp](web::ResponseWriter& w, web::Request& r, std::string_view kind,
                               const std::string& target, std::function<base::Error()> body) {
    LaunchJob(*sp, w, r, kind, target, std::move(body));
  };
  change.ops = s.desktop_app_ops;
  change.set_message = [sp](std::string_view text) { sp->JobRunner().SetMessage(text); };
  change.operation_context = [sp] { return sp->JobRunner().OperationContext(); };
  change.job_output = [sp] { return JobOutputOf(*sp); };
  change.mu = &s.mu;
  change.closing_locked = [sp] { return sp->ClosingLocked(); };
  change.install_tls12_compat_locked = [sp] { return sp->preferences.install_tls12_compat; };
  change.keep_network_alive_during_install = [sp](const base::Context& ctx) {
    return KeepNetworkAliveDuringInstall(*sp, ctx);
  };
  change.run_desktop_script = [area](const std::string& script, std::chrono::seconds limit) {
    return area->RunDesktopScript(script, limit);
  };
  change.prepare = [](const desktop::desktopapps::desktopAppTarget& t) {
    desktop::desktopapps::desktopAppReview review = desktop::desktopapps::ReviewFor(desktop::desktopapps::reviewedDesktopApps(), t.plugin);
    return desktop::desktopapps::prepareDesktopAppInstall(review.appID, review.digests, review.httpsHosts, t,
                                                 desktop::desktopapps::DesktopAppInstallScript, version::Version());
  };
  change.run_install_maintenance_script = [sp](const base::Context& ctx, const std::string& script,
                                               desktop::desktopapps::Writer out,
                                               const desktop::desktopapps::PreparedInstall& prepared) {
    return RunInstallScript(*sp, ctx, script, std::move(out), &prepared);
  };
  change.tls12_prelude = std::string(desktop::claudedesktop::TLS12Prelude());
  if (const auto& adjust = s.Neighbourhood().adjust_desktop_apps) adjust(change);
  apps.change = [change](web::ResponseWriter& w, web::Request& r, const std::string& action,
                         const desktop::desktopapps::desktopAppTarget& t) {
    desktop::desktopapps::LaunchDesktopAppChange(change, w, r, action, t);
  };
  auto app_routes = std::make_shared<desktop::desktopapps::Apps>(std::move(apps));
  for (const char* pattern : {"GET /api/desktop-apps/{plugin}/{app}/{action}",
                              "POST /api/desktop-apps/{plugin}/{app}/{action}"}) {
    table.HandleFunc(pattern, [app_routes](web::ResponseWriter& w, web::Request& r) {
      app_routes->Route(w, r);
    });
  }
  table.HandleFunc("GET /api/desktop-instances/{id}/{action}",
                   [area](web::ResponseWriter& w, web::Request& r) { area->AccountDesktop(w, r); });
  table.HandleFunc("POST /api/desktop-instances/{id}/{action}",
                   [area](web::ResponseWriter& w, web::Request& r) { area->AccountDesktop(w, r); });
  table.HandleFunc("POST /api/desktop-instances/{id}/metadata",
                   [area](web::ResponseWriter& w, web::Request& r) {
                     area->UpdateAccountDesktopMetadata(w, r);
                   });
}

}  // namespace tolv::service::workbench
