#include "internal/service/workbench/fullmode.h"
#include "internal/network/proxy/install.h"
#include "internal/network/netsettings/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/service/diagnostics/bundle.h"
#include "internal/guest/environment/preferences.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/hosts/remote/instance.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/accounts/workbenchaccount/service_local.h"
#include "internal/browser/phone/area.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/managed_host.h"
#include "internal/foundation/serviceapi/locked_reads.h"
#include "internal/tools/hosttools/install.h"
#include "internal/service/workbench/neighbours.h"

namespace tolv::service::workbench {

namespace {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The guard's hooks, served by the same neighbour objects.
std::shared_ptr<GuardHooks> HooksFor(Server& s) {
  auto hooks = std::make_shared<GuardHooks>();
  if (s.guard_hooks) *hooks = *s.guard_hooks;
  hooks->account = s.registry.Find<Account>();
  hooks->load_installation = [&s](const std::string& profile) {
    return s.Runtime().LoadInstallation(profile);
  };
  // The host command line shows the terminals' proof of the controller
  // token, whether or not the service has host tools.
  hooks->host_cli_proof = agents::terminals::HostCLIProof;
  hooks->storage_recovery_route = [](const web::Request& r) {
    return guest::environment::StorageRecoveryRoute(r.method, r.path);
  };
  hooks->require_storage_ready = [&s] { return s.RequireStorageReady(); };
  // The reads an agent may make while the account is locked, from the area
  // that provided them.
  hooks->locked_agent_read = [&s](web::ResponseWriter& w, web::Request& r) {
    std::shared_ptr<serviceapi::LockedReads> reads = s.registry.Find<serviceapi::LockedReads>();
    return reads && reads->Serve(w, r);
  };
  // The phone area installs itself before the service serves.
  hooks->paired_phone_room = [&s](const web::Request& r) -> std::optional<base::Context> {
    std::shared_ptr<browser::phone::Area> area = s.registry.Find<browser::phone::Area>();
    if (!area) return std::nullopt;
    return area->PairedPhoneRoom(r);
  };
  return hooks;
}

// The guest of the diagnostic export: the environment runtime's.
std::shared_ptr<diagnostics::GuestAccess> GuestAccessOf(Server& s) {
  auto guest = std::make_shared<diagnostics::GuestAccess>();
  guest->recovery_pending = [&s] { return s.StorageRecoveryStatus().first; };
  guest->running = [&s](const base::Context& ctx) { return s.Runtime().VMRunning(ctx); };
  guest->run = [&s](const base::Context& ctx, const std::string& line) {
    return s.Runtime().Guest(ctx, line);
  };
  return guest;
}

}  // namespace

void StartNetworkState(Server& s) {
  const Neighbours& n = s.Neighbourhood();
  if (!n.network_state) return;
  serviceapi::Service view = s.AreaView();
  s.network_state = network::netsettings::StartNetworkState(view, *n.network_state, s.Runtime(), s.Network());
}

base::Error StartFullMode(Server& s, const PushCleanup& push, base::Error* close_err) {
  const Neighbours& n = s.Neighbourhood();
  guest::environment::Runtime& rt = s.Runtime();
  rt.Attach(s.RuntimeHost());
  const base::Context life = s.LifetimeContext();

  // Storage recovery: a failure is recorded and start-up goes on.
  if (base::Error err = rt.RecoverStorage(life, s.profile)) s.FailStorageRecovery(err);

  // The diagnostic bundles collect the guest's journal through the guest
  // link, unless storage recovery is pending or the environment is down.
  // A guest given before start (a test's) is kept.
  if (!s.registry.Find<const diagnostics::GuestAccess>()) {
    (void)s.registry.Provide<const diagnostics::GuestAccess>(GuestAccessOf(s));
  }

  // The remote instance id.
  auto id = hosts::remote::EnsureRemoteInstance(s.profile);
  if (!id) return id.error();
  s.instance_id = *id;

  // The workbench account: the one of account.json, unless the neighbours
  // give their own. A refusal ends the start with the loading step's text.
  {
    if (n.account && !s.registry.Find<accounts::workbenchaccount::Hooks>())
      (void)s.registry.Provide<accounts::workbenchaccount::Hooks>(n.account);
    std::optional<base::Result<std::shared_ptr<Account>>> account =
        s.registry.Get<accounts::workbenchaccount::Hooks>().Load(s.profile);
    if (!account) account = accounts::workbenchaccount::LoadServiceAccount(s.profile);
    if (!*account) return account->error();
    if (**account) (void)s.registry.Provide<Account>(**account);
  }
  std::shared_ptr<Account> account = s.registry.Find<Account>();
  if (account && IsManagedHost(s)) {
    if (base::Error err = account->EnsureManagedAutoUnlock(s.profile + "/managed-trust"))
      eventlog::Log("warn", "account", "QuillBox自动解锁失败：" + err.message());
  }
  push([account] {
    if (account) account->Lock();
  });
  push([&s, close_err] { *close_err = base::Join({*close_err, s.CloseService()}); });
  s.guard_hooks = HooksFor(s);

  // The preferences.
  {
    base::Error problem;
    guest::environment::Preferences prefs = guest::environment::ReadPreferences(s.profile, &problem);
    if (problem) eventlog::Log("warn", "controller", "preferences not read: " + problem.message());
    std::lock_guard lock(s.mu);
    s.preferences = std::move(prefs);
  }

  // The environment, unless a storage recovery is pending.
  if (!s.StorageRecoveryStatus().first) {
    if (base::Error err = rt.PrepareEnvironment(life)) return err;
    if (base::Error err = rt.CacheDeletedStorage())
      eventlog::Log("warn", "storage", "deleted storage check failed: " + err.message());
  }

  // The network intent.
  if (base::Error err = s.Gate().RestoreNetworkIntent())
    eventlog::Log("warn", "network", "network intent not restored: " + err.message());
  {
    std::lock_guard lock(s.mu);
    guest::environment::FillKeyboard(s.preferences);
  }

  // The default configuration, written only when the file is missing.
  if (!FileExists(s.config_path)) {
    if (auto cfg = s.Network().DefaultConfig()) {
      if (!*cfg) return cfg->error();
      std::string bytes = std::move(**cfg);
      if (bytes.empty() || bytes.back() != '\n') bytes += '\n';
      if (base::Error err = platform::WritePrivateFile(s.config_path, bytes)) return err;
    }
  }

  // Plugin settings, and default plugins: the service's own, unless the
  // neighbours bring theirs.
  tools::hosttools::StartPluginState(s.registry, {s.profile, s.client_only, !n.plugins});
  if (n.plugins) {
    if (base::Error err = s.Plugins().EnsureDefaults())
      eventlog::Log("warn", "plugins", "default plugins not installed: " + err.message());
  }

  // A proxy core left by an older version, or one whose configuration
  // sends a proxy to this machine.
  if (base::Error err =
          base::Join({s.ProxyCore().RetireLocalCore(),
                      network::proxy::RetireLocalProxyCoreAtStart(
                          {s.profile, [&s] { return s.Runtime().VMRunning(s.LifetimeContext()); },
                           [&s](std::string_view reason) { return s.Gate().RevokeNetworkNow(reason, false); },
                           [&s] {
                             if (!s.network_state) return;
                             std::lock_guard lock(s.mu);
                             s.network_state->SetProxyNetworkLostLocked(true);
                           }})})) {
    s.Safety().SetMonitorFailure("旧代理核心尚未停止，请迁移到远程节点后重新应用；外网保持关闭");
    eventlog::Log("error", "proxy", "停止旧代理核心失败：" + err.message());
  }

  // Leftover preflight folders, swept on a task of its own (without a proxy
  // core there is nothing to sweep).
  if (std::shared_ptr<network::proxy::Core> core = n.proxy) {
    auto sweep = std::make_shared<std::jthread>([core, profile = s.profile] {
      if (base::Error err = core->SweepPreflight(profile))
        eventlog::Log("warn", "proxy", "清理遗留候选代理失败：" + err.message());
    });
    push([sweep] { sweep->join(); });
  }

  // The gate: closed without a usable configuration, and while paused.
  {
    network::gate::Gate& gate = s.Gate();
    bool usable = false;
    if (auto cfg = s.Network().Load(s.config_path); cfg && *cfg)
      usable = !s.Network().RequireManagedProxy(**cfg, s.profile);
    if (!usable) (void)gate.CloseProxyGate("尚未配置有效节点，外网保持关闭");
    if (gate.NetworkPaused()) (void)gate.CloseProxyGate("网络保持暂停，请手动恢复后再联网");
  }

  // What a test's neighbours add at the full start, before the areas
  // install themselves.
  if (n.on_full_start) n.on_full_start(s);
  return {};
}

base::Error FinishFullStart(Server& s, const PushCleanup& push) {
  guest::environment::Runtime& rt = s.Runtime();
  // Keep-awake and the monitors.
  if (base::Error err = rt.LoadAgentAwake()) eventlog::Log("warn", "agent-awake", err.message());
  push([&rt] { rt.StopAgentAwake(false); });
  s.StartMonitors();

  // The phone link.
  if (base::Error err = s.Phone().Restore())
    s.Phone().SetStatus("无法恢复手机配对，请移除旧记录后重试");
  push([phone = s.registry.Find<browser::phone::Phone>()] {
    if (phone) phone->Stop();
  });
  return {};
}

}  // namespace tolv::service::workbench
