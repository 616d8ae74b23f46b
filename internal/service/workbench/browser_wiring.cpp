/*
 * Builds the callbacks through which the browser area reaches the service, and maps the browser
 * paths to the area's methods. A controller connection goes either over TCP to the address the
 * container environment reports or through an ssh child that forwards to the controller address;
 * the dialer callback picks between them. Callbacks that need the service hold a plain Server
 * pointer, so the Server must outlive the area. Those with names ending in _locked take no lock
 * here: the caller must already hold Server::mu.
 */
#include "internal/service/workbench/browser_wiring.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/browser/browser/extension_import.h"
#include "internal/guest/containerenv/containerenv.h"
#include "internal/guest/environment/agent_settings.h"
#include "internal/guest/environment/settings.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/files/fileinput/fileinput.h"
#include "internal/files/projects/area.h"
#include "internal/service/workbench/managed_host.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

namespace {

// Limit for one container state query during a dial; the query also ends with the service's
// lifetime context.
constexpr auto kContainerStateLimit = std::chrono::seconds(3);

// The `ssh -W 127.0.0.1:18500 <target>` child of one controller connection:
// the guest link's command with ssh's own diagnostics on (its first option
// "-oLogLevel=INFO" in place of "-q"), so that the way it ends can be told.
browser::browser::TunnelCommand GuestTunnel(Server& s) {
  Server* sp = &s;
  return [sp]() -> base::Result<proc::Command> {
    // Target and command are asked for on every call, so each new connection uses the values of
    // that moment.
    auto target = sp->Runtime().SSHTarget();
    if (!target) return base::Fail(target.error());
    auto cmd = sp->Runtime().SSHCommand(
        {"-T", "-W", std::string(browser::browser::kControllerAddress), *target});
    if (!cmd) return base::Fail(cmd.error());
    // A command that begins "-q", "-T" becomes "-oLogLevel=INFO", "-T"; without a leading "-q" the
    // option is inserted and every argument is kept. ssh takes the first value given for an
    // option, so in front it wins over a later LogLevel option.
    if (!cmd->args.empty() && cmd->args.front() == "-q") {
      cmd->args.front() = "-oLogLevel=INFO";
    } else {
      cmd->args.insert(cmd->args.begin(), "-oLogLevel=INFO");
    }
    return cmd;
  };
}

// The browser address of the container environment, asked per dial.
base::Result<std::string> ContainerBrowserAddress(Server& s) {
  guest::containerenv::Options o;
  Server* sp = &s;
  o.managed_host = [sp] { return IsManagedHost(*sp); };
  o.environment_dir = s.Runtime().EnvironmentDir(s.profile);
  auto rt = guest::containerenv::Runtime::Load(s.profile, std::move(o));
  if (!rt) return base::Fail(rt.error());
  // The context is cancelled right after the query, before the result is looked at, so no return
  // path below can leave it open.
  auto [ctx, cancel] = base::WithTimeout(s.LifetimeContext(), kContainerStateLimit);
  auto state = rt->StateOf(ctx);
  cancel();
  if (!state) return base::Fail(state.error());
  // A container that is not ready and a ready one without an address both give ErrNotReady; a
  // failed load or query keeps its own error.
  if (!state->ready || state->browser_address.empty()) return base::Fail(browser::browser::ErrNotReady());
  return state->browser_address;
}

}  // namespace

browser::browser::Core BrowserCoreFor(Server& s) {
  Server* sp = &s;
  browser::browser::Core c;
  c.lifetime = [sp] { return sp->LifetimeContext(); };
  c.mu = &s.mu;
  c.ready_locked = [sp] { return sp->ready; };
  c.token_locked = [sp] { return sp->credentials.token; };
  c.closing_locked = [sp] { return sp->ClosingLocked(); };
  c.closing_error = ErrServiceClosing();
  c.home_url_locked = [sp] { return sp->preferences.browser_home_url; };
  // Never waits: nullopt means that another operation holds the lock. Otherwise the caller must
  // run the returned function exactly once, since skipping it leaves the lock held and a second
  // call unlocks what is no longer owned.
  c.try_operation = [sp]() -> std::optional<std::function<void()>> {
    if (!sp->op.try_lock()) return std::nullopt;
    return std::function<void()>([sp] { sp->op.unlock(); });
  };
  // Chosen once, when the client is made.
  c.dialer = [sp]() -> browser::browser::ControllerDial {
    if (sp->Runtime().ContainerConfigured()) {
      return browser::browser::TCPControllerDial([sp] { return ContainerBrowserAddress(*sp); });
    }
    return browser::browser::SSHControllerDial(GuestTunnel(*sp));
  };
  c.environment_dir = [sp] { return sp->Runtime().EnvironmentDir(sp->profile); };
  c.config_dir = s.profile;
  // The projects area is looked up on each call, so one provided after this core was made is still
  // found. Without it connecting a folder is an error, whereas project_paths below answers with an
  // empty list.
  c.connect_project = [sp](const std::string& folder) -> base::Result<std::string> {
    std::shared_ptr<files::projects::Area> projects = sp->registry.Find<files::projects::Area>();
    if (!projects) return base::Fail(std::string("请先通过打开项目添加该文件夹"));
    return projects->ConnectProject(folder, false);
  };
  c.project_paths = [sp]() -> base::Result<std::vector<std::string>> {
    std::shared_ptr<files::projects::Area> projects = sp->registry.Find<files::projects::Area>();
    if (!projects) return std::vector<std::string>{};
    return projects->Paths();
  };
  c.default_home = std::string(guest::environment::kDefaultHomePage);
  c.guest_path = [](const std::string& host) { return guest::environment::GuestPath(host); };
  c.validate_home = [](std::string_view text) { return guest::environment::ValidateBrowserHome(text); };
  // Changes one key through the shared preferences writer, so a key that another part changed
  // meanwhile is kept. The url is captured by reference, which relies on Update running the edit
  // before it returns.
  c.save_home = [sp](const std::string& url) {
    return guest::environment::Writer().Update(
        sp->RuntimeHost(), [&url](guest::environment::Preferences& p) { p.browser_home_url = url; });
  };
  // Recovery and the manual safety check: the service's check, and the
  // interruption record of its network state.
  c.run_safety_check = [sp](const base::Context& ctx) {
    return sp->RuntimeHost().RunSafetyCheck(ctx);
  };
  // Reduces the current record to one number, so that two calls can be compared: run "r1" closed
  // at "t1" hashes the text "r1", a line break, "t1". No network state and no record both give
  // nullopt. std::hash promises equal results only within one run of the program, so the number
  // must not be stored.
  c.interruption_locked = [sp]() -> std::optional<uint64_t> {
    if (!sp->network_state) return std::nullopt;
    const std::optional<network::netsettings::NetworkInterruption>& rec =
        sp->network_state->InterruptionLocked();
    if (!rec) return std::nullopt;
    return std::hash<std::string>{}(rec->run_id + "\n" + rec->closed_at);
  };
  // Without a network state the service counts as not paused.
  c.network_paused_locked = [sp] {
    return sp->network_state && sp->network_state->NetworkPausedLocked();
  };
  c.record_interruption_check_locked = [sp](const std::string& reason) {
    if (!sp->network_state) return;
    // Bound by reference, so the stored record itself and not a copy is passed on; if there is no
    // record by now, nothing is recorded.
    std::optional<network::netsettings::NetworkInterruption>& rec = sp->network_state->InterruptionLocked();
    if (rec) sp->network_state->recordInterruptionCheckLocked(*rec, reason, {});
  };
  c.operation_context = [sp] { return sp->JobRunner().OperationContext(); };
  c.attach = [sp](const base::Context& ctx) { return sp->Runtime().AttachGuest(ctx); };
  // Drops the script's output: the area learns only whether it failed, and with which error.
  c.guest = [sp](const base::Context& ctx, const std::string& script) -> base::Error {
    auto out = sp->Runtime().Guest(ctx, script);
    return out ? base::Error() : out.error();
  };
  c.set_message = [sp](std::string_view message) { sp->JobRunner().SetMessage(message); };
  // Files.
  c.allow_unclean_locked = [sp] { return sp->preferences.transfer_allow_unclean; };
  c.poll_desktop_files = [sp](const base::Context& ctx) -> base::Result<std::string> {
    std::shared_ptr<files::fileinput::Area> files = sp->registry.Find<files::fileinput::Area>();
    if (!files) return base::Fail(std::string("桌面文件传递尚未就绪"));
    auto polled = files->PollAllDesktopFiles(ctx);
    if (!polled) return base::Fail(polled.error());
    return polled->dump();
  };
  return c;
}

void RegisterBrowserRoutes(Server& s, RouteTable& table) {
  // An area set beforehand is kept. It is offered to the registry either way, and the routes are
  // registered whatever Provide answers.
  if (!s.browser_area) s.browser_area = std::make_shared<browser::browser::Area>(BrowserCoreFor(s));
  (void)s.registry.Provide<browser::browser::Area>(s.browser_area);
  std::shared_ptr<browser::browser::Area> area = s.browser_area;
  using Handler = void (browser::browser::Area::*)(web::ResponseWriter&, web::Request&);
  // Turns a pointer to a member function into a handler. Each handler holds the area by shared
  // pointer, so the area lives at least as long as the route table keeps one.
  auto bind = [area](Handler h) -> web::HandlerFunc {
    return [area, h](web::ResponseWriter& w, web::Request& r) { ((*area).*h)(w, r); };
  };
  table.HandleFunc("GET /api/browser/tabs", bind(&browser::browser::Area::Browser));
  // POST /api/browser/clipboard and /preferences below fit this pattern too, so the table has to
  // prefer a literal path to {action} for them to reach their own methods.
  table.HandleFunc("POST /api/browser/{action}", bind(&browser::browser::Area::Browser));
  table.HandleFunc("POST /api/input", bind(&browser::browser::Area::RemoteInput));
  table.HandleFunc("GET /api/browser/events", bind(&browser::browser::Area::Events));
  table.HandleFunc("POST /api/browser/clipboard", bind(&browser::browser::Area::Clipboard));
  table.HandleFunc("GET /api/browser/preferences", bind(&browser::browser::Area::Preferences));
  table.HandleFunc("POST /api/browser/preferences", bind(&browser::browser::Area::Preferences));
  table.HandleFunc("POST /api/browser/extensions/upload", bind(&browser::browser::Area::ExtensionUpload));
  table.HandleFunc("POST /api/browser/files/uploads/{id}", bind(&browser::browser::Area::Upload));
  table.HandleFunc("GET /api/browser/files/downloads/{id}", bind(&browser::browser::Area::Download));
  table.HandleFunc("GET /api/browser/files/downloads/{id}/{action}", bind(&browser::browser::Area::Download));
  table.HandleFunc("GET /api/browser/files/saved", bind(&browser::browser::Area::SavedDownloads));
  // The gateway answers these before the table; they are listed here so
  // that the table holds every route.
  table.HandleFunc("GET /api/client/browser-extensions", browser::browser::LocalBrowserExtensions);
  table.HandleFunc("POST /api/client/browser-extensions", browser::browser::LocalBrowserExtensions);
}

}  // namespace tolv::service::workbench
