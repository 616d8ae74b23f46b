/*
 * Fills the audio area's core with callbacks into one Server and routes the two sound streams to a
 * shared Audio object. The callbacks hold a plain pointer to the Server, so it must outlive the
 * Audio and both handlers, while each handler keeps the Audio itself alive through a shared
 * pointer.
 */
#include "internal/service/workbench/audio_wiring.h"

#include <memory>
#include <string>

#include "internal/guest/guestprofile/rewrite.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

desktop::audio::Core AudioCoreFor(Server& s) {
  Server* sp = &s;
  desktop::audio::Core c;
  c.mu = &s.mu;
  c.closing_locked = [sp] { return sp->ClosingLocked(); };
  c.update_required = [sp] { return sp->Runtime().GuestUpdateState().required; };
  c.vm_running = [sp](const base::Context& ctx) { return sp->Runtime().VMRunning(ctx); };
  c.linux_template = [sp](std::string_view script) {
    return guest::guestprofile::LinuxTemplate(sp->profile, script);
  };
  c.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  c.ssh_command = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommand(args);
  };
  c.wrap_as_work_user = [sp](const std::string& line) { return sp->Runtime().WrapAsWorkUser(line); };
  c.origin = s.origin;
  return c;
}

void RegisterAudioRoutes(Server& s, RouteTable& table) {
  // An Audio that is already set is kept, so a second call adds no second object and both routes
  // share one.
  if (!s.audio_streams) s.audio_streams = std::make_shared<desktop::audio::Audio>(AudioCoreFor(s));
  std::shared_ptr<desktop::audio::Audio> streams = s.audio_streams;
  table.HandleFunc("GET /api/audio", [streams](web::ResponseWriter& w, web::Request& r) {
    streams->Output(w, r);
  });
  table.HandleFunc("GET /api/audio/input", [streams](web::ResponseWriter& w, web::Request& r) {
    streams->Input(w, r);
  });
}

}  // namespace tolv::service::workbench
