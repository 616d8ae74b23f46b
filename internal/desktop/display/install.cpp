/*
 * Wires the guest displays into the service. Install builds one shared Displays from a Core whose
 * members are mostly closures over the service's parts, publishes it in the registry, then adds
 * two routes and a close step that share it. The closures look up the environment runtime on each
 * call rather than while the Core is built, so this install doesn't itself need that runtime to be
 * present. A failure to publish ends the install before any route is added.
 */
#include "internal/desktop/display/install.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/browser/browser/controller_call.h"
#include "internal/desktop/display/displays.h"
#include "internal/guest/containerenv/containerenv.h"
#include "internal/guest/environment/runtime.h"

namespace tolv::desktop::display {
namespace {

// Deadline for the state query; a query that fails on it yields no address rather than an error.
constexpr auto kDisplayStateLimit = std::chrono::seconds(3);

// The container's display address: a runtime that does not load is an
// error; an unknown state, or one that is not ready, gives none.
base::Result<std::optional<std::string>> ContainerVNCAddress(
    const std::string& profile, guest::environment::Runtime& runtime,
    serviceapi::Environment& env, const base::Context& ctx) {
  guest::containerenv::Options o;
  o.managed_host = [&env] { return env.ManagedHost(); };
  o.environment_dir = runtime.EnvironmentDir(profile);
  auto rt = guest::containerenv::Runtime::Load(profile, std::move(o));
  if (!rt) return base::Fail(rt.error());
  auto [state_ctx, cancel] = base::WithTimeout(ctx, kDisplayStateLimit);
  auto state = rt->StateOf(state_ctx);
  cancel();
  // An empty address counts as none too, so a caller that gets a value never gets an empty string.
  if (!state || !state->ready || state->vnc_address.empty()) return std::optional<std::string>();
  return std::optional<std::string>(state->vnc_address);
}

// The closures hold pointers into the service, so it must outlive the Core and every copy of it;
// the profile alone is captured by value.
Core CoreFor(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  serviceapi::Environment* env = &s.environment;
  serviceapi::Events* events = &s.events;
  const serviceapi::Registry* hood = &s.neighbours;
  auto runtime = [hood]() -> guest::environment::Runtime& {
    return hood->Get<guest::environment::Runtime>();
  };
  Core c;
  // The address of the service's own lock, not a new one, so code that locks through the Core
  // excludes that lock's other holders.
  c.mu = &life->Lock();
  c.ready_locked = [life] { return life->ReadyLocked(); };
  c.token_locked = [env] { return env->GuestTokenLocked(); };
  c.lifetime = [life] { return life->Context(); };
  c.vm_running = [runtime](const base::Context& ctx) { return runtime().VMRunning(ctx); };
  c.is_managed_host = [env] { return env->ManagedHost(); };
  c.container_configured = [runtime] { return runtime().ContainerConfigured(); };
  c.container_vnc = [runtime, env, profile = s.facts.profile](const base::Context& ctx) {
    return ContainerVNCAddress(profile, runtime(), *env, ctx);
  };
  c.ssh_target = [runtime] { return runtime().SSHTarget(); };
  c.guest_quick = [runtime](const base::Context& ctx, const std::string& script) {
    return runtime().Guest(ctx, script);
  };
  c.wrap_as_work_user = [runtime](const std::string& line) {
    return runtime().WrapAsWorkUser(line);
  };
  c.guest_api = browser::browser::ControllerCallThrough(s.neighbours);
  c.stream.origin = s.facts.origin;
  c.stream.log = [events](std::string_view level, std::string_view source,
                          std::string_view message) { events->Log(level, source, message); };
  c.stream.ssh_command = [runtime](const std::vector<std::string>& args) {
    return runtime().SSHCommand(args);
  };
  return c;
}

}  // namespace

base::Error Install(serviceapi::Service& s) {
  auto displays =
      std::make_shared<Displays>(CoreFor(s), s.neighbours.Find<Scheduler>());
  if (base::Error err = s.neighbours.Provide<Displays>(displays)) return err;
  // The handler keeps its own shared_ptr, so the displays live at least as long as the route.
  s.routes.Handle("GET /api/vnc", [displays](web::ResponseWriter& w, web::Request& r) {
    displays->VNC(w, r);
  });
  s.routes.Handle("POST /api/claude-desktop/resize",
                  [displays](web::ResponseWriter& w, web::Request& r) {
                    displays->ClaudeDesktopResize(w, r);
                  });
  // By now the object is published and both routes are registered; an error from adding the step
  // is returned without undoing them.
  return s.schedule.AddCloseStep("display", [displays] {
    displays->Close();
    return base::Error{};
  });
}

}  // namespace tolv::desktop::display
