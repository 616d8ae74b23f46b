#include "internal/browser/browser/install.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/browser/browser/extension_import.h"
#include "internal/files/fileinput/fileinput.h"
#include "internal/files/projects/area.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/jobs/runner.h"
#include "internal/foundation/serviceapi/provide.h"
#include "internal/guest/containerenv/containerenv.h"
#include "internal/guest/environment/agent_settings.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/guest/environment/settings.h"
#include "internal/network/netsettings/gate_state.h"

namespace tolv::browser::browser {

namespace {

constexpr auto kContainerStateLimit = std::chrono::seconds(3);

// The `ssh -W 127.0.0.1:18500 <target>` child of one controller connection:
// the guest link's command with ssh's own diagnostics on (its first option
// "-oLogLevel=INFO" in place of "-q"), so that the way it ends can be told.
TunnelCommand GuestTunnel(const serviceapi::Registry* hood) {
  return [hood]() -> base::Result<proc::Command> {
    guest::environment::Runtime& rt = hood->Get<guest::environment::Runtime>();
    auto target = rt.SSHTarget();
    if (!target) return base::Fail(target.error());
    auto cmd = rt.SSHCommand({"-T", "-W", std::string(kControllerAddress), *target});
    if (!cmd) return base::Fail(cmd.error());
    if (!cmd->args.empty() && cmd->args.front() == "-q") {
      cmd->args.front() = "-oLogLevel=INFO";
    } else {
      cmd->args.insert(cmd->args.begin(), "-oLogLevel=INFO");
    }
    return cmd;
  };
}

// The browser address of the container environment, asked per dial.
base::Result<std::string> ContainerBrowserAddress(const serviceapi::Registry* hood,
                                                  serviceapi::Lifetime* life,
                                                  serviceapi::Environment* environment,
                                                  const std::string& profile) {
  guest::containerenv::Options o;
  o.managed_host = [environment] { return environment->ManagedHost(); };
  o.environment_dir = hood->Get<guest::environment::Runtime>().EnvironmentDir(profile);
  auto rt = guest::containerenv::Runtime::Load(profile, std::move(o));
  if (!rt) return base::Fail(rt.error());
  auto [ctx, cancel] = base::WithTimeout(life->Context(), kContainerStateLimit);
  auto state = rt->StateOf(ctx);
  cancel();
  if (!state) return base::Fail(state.error());
  if (!state->ready || state->browser_address.empty()) return base::Fail(ErrNotReady());
  return state->browser_address;
}

}  // namespace

Core CoreFor(const serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  serviceapi::Environment* environment = &s.environment;
  const serviceapi::Registry* hood = &s.neighbours;
  jobs::Runner* runner = &s.job_runner;
  const std::string profile = s.facts.profile;
  auto runtime = [hood]() -> guest::environment::Runtime& {
    return hood->Get<guest::environment::Runtime>();
  };
  auto preferences = [hood]() -> guest::environment::ServicePreferences& {
    return hood->Get<guest::environment::ServicePreferences>();
  };
  Core c;
  c.lifetime = [life] { return life->Context(); };
  c.mu = &life->Lock();
  c.ready_locked = [life] { return life->ReadyLocked(); };
  c.token_locked = [environment] { return environment->GuestTokenLocked(); };
  c.closing_locked = [life] { return life->ClosingLocked(); };
  c.closing_error = jobs::ErrServiceClosing();
  c.home_url_locked = [preferences] { return preferences().Locked().browser_home_url; };
  c.try_operation = [life]() -> std::optional<std::function<void()>> {
    if (!life->OperationLock().try_lock()) return std::nullopt;
    return std::function<void()>([life] { life->OperationLock().unlock(); });
  };
  // Chosen once, when the client is made.
  c.dialer = [hood, life, environment, profile, runtime]() -> ControllerDial {
    if (runtime().ContainerConfigured()) {
      return TCPControllerDial([hood, life, environment, profile] {
        return ContainerBrowserAddress(hood, life, environment, profile);
      });
    }
    return SSHControllerDial(GuestTunnel(hood));
  };
  c.environment_dir = [runtime, profile] { return runtime().EnvironmentDir(profile); };
  c.config_dir = profile;
  c.connect_project = [hood](const std::string& folder) -> base::Result<std::string> {
    std::shared_ptr<files::projects::Area> projects = hood->Find<files::projects::Area>();
    if (!projects) return base::Fail(std::string("请先通过打开项目添加该文件夹"));
    return projects->ConnectProject(folder, false);
  };
  c.project_paths = [hood]() -> base::Result<std::vector<std::string>> {
    std::shared_ptr<files::projects::Area> projects = hood->Find<files::projects::Area>();
    if (!projects) return std::vector<std::string>{};
    return projects->Paths();
  };
  c.default_home = std::string(guest::environment::kDefaultHomePage);
  c.guest_path = [](const std::string& host) { return guest::environment::GuestPath(host); };
  c.validate_home = [](std::string_view text) { return guest::environment::ValidateBrowserHome(text); };
  c.save_home = [preferences](const std::string& url) {
    return preferences().Update([&url](guest::environment::Preferences& p) { p.browser_home_url = url; });
  };
  // Recovery and the manual safety check: the service's check, and the
  // interruption record of its network state.
  c.run_safety_check = [hood](const base::Context& ctx) -> base::Error {
    std::shared_ptr<guest::environment::Host> host = hood->Find<guest::environment::Host>();
    return host ? host->RunSafetyCheck(ctx) : base::Error();
  };
  c.interruption_locked = [hood]() -> std::optional<uint64_t> {
    std::shared_ptr<network::netsettings::GateState> state = hood->Find<network::netsettings::GateState>();
    if (!state) return std::nullopt;
    const std::optional<network::netsettings::NetworkInterruption>& rec = state->InterruptionLocked();
    if (!rec) return std::nullopt;
    return std::hash<std::string>{}(rec->run_id + "\n" + rec->closed_at);
  };
  c.network_paused_locked = [hood] {
    std::shared_ptr<network::netsettings::GateState> state = hood->Find<network::netsettings::GateState>();
    return state && state->NetworkPausedLocked();
  };
  c.record_interruption_check_locked = [hood](const std::string& reason) {
    std::shared_ptr<network::netsettings::GateState> state = hood->Find<network::netsettings::GateState>();
    if (!state) return;
    std::optional<network::netsettings::NetworkInterruption>& rec = state->InterruptionLocked();
    if (rec) state->recordInterruptionCheckLocked(*rec, reason, {});
  };
  c.operation_context = [runner] { return runner->OperationContext(); };
  c.attach = [runtime](const base::Context& ctx) { return runtime().AttachGuest(ctx); };
  c.guest = [runtime](const base::Context& ctx, const std::string& script) -> base::Error {
    auto out = runtime().Guest(ctx, script);
    return out ? base::Error() : out.error();
  };
  c.set_message = [runner](std::string_view message) { runner->SetMessage(message); };
  // Files.
  c.allow_unclean_locked = [preferences] { return preferences().Locked().transfer_allow_unclean; };
  c.poll_desktop_files = [hood](const base::Context& ctx) -> base::Result<std::string> {
    std::shared_ptr<files::fileinput::Area> files = hood->Find<files::fileinput::Area>();
    if (!files) return base::Fail(std::string("桌面文件传递尚未就绪"));
    auto polled = files->PollAllDesktopFiles(ctx);
    if (!polled) return base::Fail(polled.error());
    return polled->dump();
  };
  return c;
}

base::Error Install(serviceapi::Service& s) {
  auto made = serviceapi::FindOrProvide<Area>(s.neighbours, [&s] { return std::make_shared<Area>(CoreFor(s)); });
  if (!made) return made.error();
  std::shared_ptr<Area> area = *made;
  // The control the service asks: the neighbours' own, else this area.
  if (base::Error err = serviceapi::ProvideUnlessPresent<Control>(s.neighbours, area)) return err;
  // The full close closes the controller client, also when the neighbours
  // bring their own control.
  if (base::Error err = s.schedule.AddCloseStep("browser", [area] {
        area->Close();
        return base::Error();
      }))
    return err;
  auto bind = [area](auto method) { return serviceapi::Bind(area, method); };
  s.routes.Handle("GET /api/browser/tabs", bind(&Area::Browser));
  s.routes.Handle("POST /api/browser/{action}", bind(&Area::Browser));
  s.routes.Handle("POST /api/input", bind(&Area::RemoteInput));
  s.routes.Handle("GET /api/browser/events", bind(&Area::Events));
  s.routes.Handle("POST /api/browser/clipboard", bind(&Area::Clipboard));
  s.routes.Handle("GET /api/browser/preferences", bind(&Area::Preferences));
  s.routes.Handle("POST /api/browser/preferences", bind(&Area::Preferences));
  s.routes.Handle("POST /api/browser/extensions/upload", bind(&Area::ExtensionUpload));
  s.routes.Handle("POST /api/browser/files/uploads/{id}", bind(&Area::Upload));
  s.routes.Handle("GET /api/browser/files/downloads/{id}", bind(&Area::Download));
  s.routes.Handle("GET /api/browser/files/downloads/{id}/{action}", bind(&Area::Download));
  s.routes.Handle("GET /api/browser/files/saved", bind(&Area::SavedDownloads));
  // The gateway answers these before the table; they are listed here so
  // that the table holds every route.
  s.routes.Handle("GET /api/client/browser-extensions", LocalBrowserExtensions);
  s.routes.Handle("POST /api/client/browser-extensions", LocalBrowserExtensions);
  return {};
}

}  // namespace tolv::browser::browser
