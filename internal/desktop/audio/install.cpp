/*
 * Fills the callbacks of the audio streams from the service's lifetime, facts and registered
 * runtime, then hands one shared Audio to both routes, which are refused or served by the same
 * state.
 */
#include "internal/desktop/audio/install.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/audio/audio.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/guestprofile/rewrite.h"

namespace tolv::desktop::audio {

base::Error Install(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Registry* hood = &s.neighbours;
  // The runtime the service was given, looked up when it is needed.
  auto runtime = [hood]() -> guest::environment::Runtime& {
    return hood->Get<guest::environment::Runtime>();
  };
  Core c;
  // The streams use the service's own lifetime lock. It is borrowed, like the registry pointer, so
  // the service must outlive the routes.
  c.mu = &life->Lock();
  c.closing_locked = [life] { return life->ClosingLocked(); };
  c.update_required = [runtime] { return runtime().GuestUpdateState().required; };
  c.vm_running = [runtime](const base::Context& ctx) { return runtime().VMRunning(ctx); };
  // The profile is captured by value at install time, while the runtime is looked up again at each
  // call.
  c.linux_template = [profile = s.facts.profile](std::string_view script) {
    return guest::guestprofile::LinuxTemplate(profile, script);
  };
  c.ssh_target = [runtime] { return runtime().SSHTarget(); };
  c.ssh_command = [runtime](const std::vector<std::string>& args) {
    return runtime().SSHCommand(args);
  };
  c.wrap_as_work_user = [runtime](const std::string& line) {
    return runtime().WrapAsWorkUser(line);
  };
  c.origin = s.facts.origin;
  // Shared ownership keeps the streams alive in both handlers after Install returns.
  auto streams = std::make_shared<Audio>(std::move(c));
  s.routes.Handle("GET /api/audio", [streams](web::ResponseWriter& w, web::Request& r) {
    streams->Output(w, r);
  });
  s.routes.Handle("GET /api/audio/input", [streams](web::ResponseWriter& w, web::Request& r) {
    streams->Input(w, r);
  });
  return {};
}

}  // namespace tolv::desktop::audio
