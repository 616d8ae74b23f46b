#include "internal/service/workbench/clipboard_wiring.h"

#include <memory>
#include <string>
#include <utility>

#include "internal/guest/guestpayload/payload.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

namespace {
// Where the clipboard agent lives among the guest programs.
constexpr std::string_view kBridgeProgram = "/usr/local/libexec/shared-clipboard";
}  // namespace

files::clipboard::Core ClipboardCoreFor(Server& s) {
  Server* sp = &s;
  files::clipboard::Core c;
  c.mu = &s.mu;
  c.slot = &s.clipboard_slot;
  c.ready_locked = [sp] { return sp->ready; };
  c.closing_locked = [sp] { return sp->ClosingLocked(); };
  c.bridge_program = [] { return guest::guestpayload::Program(kBridgeProgram).value_or(""); };
  c.linux_template = [sp](std::string_view script) {
    return guest::guestprofile::LinuxTemplate(sp->profile, script);
  };
  c.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  c.ssh_command = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommand(args);
  };
  c.origin = s.origin;
  c.vm_running = [sp](const base::Context& ctx) { return sp->Runtime().VMRunning(ctx); };
  c.allow_unclean_locked = [sp] { return sp->preferences.transfer_allow_unclean; };
  return c;
}

void RegisterClipboardRoutes(Server& s, RouteTable& table) {
  if (!s.clipboard_channels)
    s.clipboard_channels = std::make_shared<files::clipboard::Channels>(ClipboardCoreFor(s));
  std::shared_ptr<files::clipboard::Channels> channels = s.clipboard_channels;
  table.HandleFunc("GET /api/clipboard", [channels](web::ResponseWriter& w, web::Request& r) {
    channels->Serve(w, r, "");
  });
  auto files = [channels](web::ResponseWriter& w, web::Request& r) { channels->ServeFiles(w, r); };
  table.HandleFunc("POST /api/clipboard/files", files);
  table.HandleFunc("GET /api/clipboard/files/{id}", files);
  table.HandleFunc("DELETE /api/clipboard/files/{id}", files);
}

}  // namespace tolv::service::workbench
