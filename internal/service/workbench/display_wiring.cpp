/*
 * Builds the callback table through which the display area sees the workbench service, and hands
 * two HTTP routes to the display object made from it. The callbacks hold a plain Server pointer
 * and read runtime, token and readiness at the moment of the call, so the Server has to outlive
 * them. A container's display address comes from a container runtime loaded anew on each lookup,
 * while controller calls pass through the browser area's client.
 */
#include "internal/service/workbench/display_wiring.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/browser/browser/area.h"
#include "internal/guest/containerenv/containerenv.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/service/workbench/managed_host.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

namespace {

constexpr auto kDisplayStateLimit = std::chrono::seconds(3);

// The container's display address: a runtime that does not load is an
// error; an unknown state, or one that is not ready, gives none.
base::Result<std::optional<std::string>> ContainerVNCAddress(Server& s, const base::Context& ctx) {
  guest::containerenv::Options o;
  Server* sp = &s;
  o.managed_host = [sp] { return IsManagedHost(*sp); };
  o.environment_dir = s.Runtime().EnvironmentDir(s.profile);
  auto rt = guest::containerenv::Runtime::Load(s.profile, std::move(o));
  if (!rt) return base::Fail(rt.error());
  auto [state_ctx, cancel] = base::WithTimeout(ctx, kDisplayStateLimit);
  auto state = rt->StateOf(state_ctx);
  cancel();
  if (!state || !state->ready || state->vnc_address.empty()) return std::optional<std::string>();
  return std::optional<std::string>(state->vnc_address);
}

}  // namespace

ControllerCall BrowserControllerCall(Server& s) {
  Server* sp = &s;
  return [sp](const base::Context& ctx, const std::string& token, std::string_view method,
              std::string_view path, const std::string& body) -> base::Error {
    // The area is looked up per call, not when the function is made, so this function can be built
    // before the browser area exists. Until then a call ends with this error instead of
    // dereferencing null.
    if (!sp->browser_area) return base::Error::New("browser controller is unreachable");
    auto reply = sp->browser_area->Client().Request(ctx, token, method, path, body);
    return reply ? base::Error() : reply.error();
  };
}

desktop::display::Core DisplayCoreFor(Server& s) {
  Server* sp = &s;
  desktop::display::Core c;
  // The two _locked callbacks below read ready and the token without locking, which is why the
  // mutex that guards them travels in the same table. Adding a lock inside them would deadlock a
  // caller that holds it.
  c.mu = &s.mu;
  c.ready_locked = [sp] { return sp->ready; };
  c.token_locked = [sp] { return sp->credentials.token; };
  c.lifetime = [sp] { return sp->LifetimeContext(); };
  c.vm_running = [sp](const base::Context& ctx) { return sp->Runtime().VMRunning(ctx); };
  c.is_managed_host = [sp] { return IsManagedHost(*sp); };
  c.container_configured = [sp] { return sp->Runtime().ContainerConfigured(); };
  c.container_vnc = [sp](const base::Context& ctx) { return ContainerVNCAddress(*sp, ctx); };
  c.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  c.guest_quick = [sp](const base::Context& ctx, const std::string& script) {
    return sp->Runtime().Guest(ctx, script);
  };
  c.wrap_as_work_user = [sp](const std::string& line) { return sp->Runtime().WrapAsWorkUser(line); };
  c.guest_api = BrowserControllerCall(s);
  c.stream.origin = s.origin;
  c.stream.log = [](std::string_view level, std::string_view source, std::string_view message) {
    eventlog::Log(level, source, message);
  };
  c.stream.ssh_command = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommand(args);
  };
  return c;
}

void RegisterDisplayRoutes(Server& s, RouteTable& table) {
  // A display object already on the server is kept. Both handlers share ownership of it, so
  // replacing s.displays after registration leaves the routes serving the earlier object.
  if (!s.displays) s.displays = std::make_shared<desktop::display::Displays>(DisplayCoreFor(s));
  std::shared_ptr<desktop::display::Displays> displays = s.displays;
  table.HandleFunc("GET /api/vnc", [displays](web::ResponseWriter& w, web::Request& r) {
    displays->VNC(w, r);
  });
  table.HandleFunc("POST /api/claude-desktop/resize",
                   [displays](web::ResponseWriter& w, web::Request& r) {
                     displays->ClaudeDesktopResize(w, r);
                   });
}

}  // namespace tolv::service::workbench
