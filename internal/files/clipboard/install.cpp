/*
 * Builds the clipboard channels from the service's parts and puts them behind the HTTP routes and
 * in the registry. CoreFor wraps the lifetime, facts and registry in callbacks that look things up
 * when called, and Install keeps the slot and the channels in one shared object. The callbacks
 * hold pointers to the lifetime and the registry, so both must outlive the channels.
 */
#include "internal/files/clipboard/install.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/guestpayload/payload.h"
#include "internal/guest/guestprofile/rewrite.h"

namespace tolv::files::clipboard {
namespace {

// Where the clipboard agent lives among the guest programs.
constexpr std::string_view kBridgeProgram = "/usr/local/libexec/shared-clipboard";

// The slot and the channels over it; the channels go first.
struct Installed {
  // Declared before channels: members are destroyed in reverse order, and the channels point at
  // this slot until they are gone.
  Slot slot;  // guarded by the service's general lock
  std::shared_ptr<Channels> channels;
};

}  // namespace

Core CoreFor(serviceapi::Service& s, Slot* slot) {
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Registry* hood = &s.neighbours;
  // The runtime the service was given, looked up when it is needed.
  auto runtime = [hood]() -> guest::environment::Runtime& {
    return hood->Get<guest::environment::Runtime>();
  };
  Core c;
  c.mu = &life->Lock();
  c.slot = slot;
  c.ready_locked = [life] { return life->ReadyLocked(); };
  c.closing_locked = [life] { return life->ClosingLocked(); };
  // A program that cannot be found becomes empty text here, not an error.
  c.bridge_program = [] { return guest::guestpayload::Program(kBridgeProgram).value_or(""); };
  c.linux_template = [profile = s.facts.profile](std::string_view script) {
    return guest::guestprofile::LinuxTemplate(profile, script);
  };
  c.ssh_target = [runtime] { return runtime().SSHTarget(); };
  c.ssh_command = [runtime](const std::vector<std::string>& args) {
    return runtime().SSHCommand(args);
  };
  c.origin = s.facts.origin;
  c.vm_running = [runtime](const base::Context& ctx) { return runtime().VMRunning(ctx); };
  c.allow_unclean_locked = [hood] {
    std::shared_ptr<guest::environment::Preferences> prefs =
        hood->Find<guest::environment::Preferences>();
    // Without a preferences record the answer is false, so unclean files are not let through by
    // default.
    return prefs && prefs->transfer_allow_unclean;
  };
  return c;
}

base::Error Install(serviceapi::Service& s) {
  auto installed = std::make_shared<Installed>();
  installed->channels = std::make_shared<Channels>(CoreFor(s, &installed->slot));
  // Shares ownership of the whole Installed but points at the channels, so the slot lives as long
  // as any handler or the registry holds a copy.
  std::shared_ptr<Channels> channels(installed, installed->channels.get());
  // On failure no route has been added yet.
  if (base::Error err = s.neighbours.Provide<Channels>(channels)) return err;
  s.routes.Handle("GET /api/clipboard", [channels](web::ResponseWriter& w, web::Request& r) {
    channels->Serve(w, r, "");
  });
  auto files = [channels](web::ResponseWriter& w, web::Request& r) { channels->ServeFiles(w, r); };
  s.routes.Handle("POST /api/clipboard/files", files);
  s.routes.Handle("GET /api/clipboard/files/{id}", files);
  s.routes.Handle("DELETE /api/clipboard/files/{id}", files);
  return {};
}

}  // namespace tolv::files::clipboard
