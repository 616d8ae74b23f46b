#include "internal/service/workbench/fileinput_wiring.h"

#include <memory>
#include <mutex>
#include <string>

#include "internal/accounts/workbenchaccount/guest.h"
#include "internal/browser/browser/area.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/files/projects/area.h"
#include "internal/agents/terminals/session.h"
#include "internal/service/workbench/managed_host.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/projects_wiring.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

base::Result<std::string> GuestBrowserRequest(Server& s, const base::Context& ctx,
                                              std::string_view method, std::string_view path,
                                              const std::string& body) {
  Server* sp = &s;
  std::shared_ptr<accounts::workbenchaccount::Guest> guest = sp->Neighbourhood().account_guest;
  if (!guest && sp->browser_area) {
    // The service's own controller client, with the token of the attach.
    std::string token;
    {
      std::lock_guard lock(sp->mu);
      if (!sp->ready) return base::Fail(browser::browser::ErrNotReady());
      token = sp->credentials.token;
    }
    return sp->browser_area->Client().Request(ctx, token, method, path, body);
  }
  if (!guest) return base::Fail(std::string("browser controller is unreachable"));
  accounts::workbenchaccount::BrowserController controller;
  {
    std::lock_guard lock(sp->mu);
    if (sp->ready) controller = guest->BrowserControllerLocked();
  }
  if (!controller.ready) return base::Fail(std::string("browser controller is unreachable"));
  auto reply = guest->API(ctx, method, path, body, controller.token);
  if (!reply) return base::Fail(reply.error());
  if (reply->first != 200) return base::Fail(reply->second);
  return reply->second;
}

files::fileinput::Core FileInputCoreFor(Server& s) {
  Server* sp = &s;
  files::fileinput::Core c;
  c.config_dir = s.profile;
  c.mu = &s.mu;
  c.ready_locked = [sp] { return sp->ready; };
  c.terminal_open_locked = [sp](const std::string& id) {
    if (!sp->terminal_manager) return false;
    auto t = sp->terminal_manager->Get(id);
    return t && !t->closed();
  };
  c.allow_unclean_locked = [sp] { return sp->preferences.transfer_allow_unclean; };
  c.managed_host = [sp] { return IsManagedHost(*sp); };
  // Commands and answer paths name the work user "tolv" and its home: the
  // guest profile's rewrite gives this guest's own.
  c.linux_template = [sp](const std::string& text) { return guest::guestprofile::LinuxTemplate(sp->profile, text); };
  c.ssh_command = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommand(args);
  };
  c.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  c.guest = [sp](const base::Context& ctx, const std::string& script) {
    return sp->Runtime().Guest(ctx, script);
  };
  c.environment_dir = [sp] { return sp->Runtime().EnvironmentDir(sp->profile); };
  c.guest_api = [sp](const base::Context& ctx, std::string_view method, std::string_view path,
                     const std::string& body) {
    return GuestBrowserRequest(*sp, ctx, method, path, body);
  };
  c.browser_action = [sp](const base::Context& ctx, const std::string& body) {
    return BrowserAction(*sp, ctx, body);
  };
  c.browser_upload = [sp](web::ResponseWriter& w, web::Request& r) {
    if (!sp->browser_area) return webjson::NotBuilt(w, "环境浏览器与手机连接");
    sp->browser_area->Upload(w, r);
  };
  c.op = &s.op;
  c.lock_project_operation = [sp](const base::Context& ctx) {
    return sp->project_area && sp->project_area->LockProjectOperation(ctx);
  };
  c.job_running = [sp] { return sp->Jobs().Busy(); };
  c.connect_project = [sp](const std::string& folder) -> base::Result<std::string> {
    if (!sp->project_area) return base::Fail(std::string("请先通过打开项目添加该文件夹"));
    return sp->project_area->ConnectProject(folder, false);
  };
  return c;
}

void RegisterFileInputRoutes(Server& s, RouteTable& table) {
  auto area = std::make_shared<files::fileinput::Area>(FileInputCoreFor(s));
  s.fileinput_area = area;
  (void)s.registry.Provide<files::fileinput::Area>(area);
  using Handler = void (files::fileinput::Area::*)(web::ResponseWriter&, web::Request&);
  auto bind = [area](Handler h) -> web::HandlerFunc {
    return [area, h](web::ResponseWriter& w, web::Request& r) { ((*area).*h)(w, r); };
  };
  table.HandleFunc("POST /api/input/files/{action}", bind(&files::fileinput::Area::Action));
  table.HandleFunc("POST /api/input/files/{target}/{id}", bind(&files::fileinput::Area::Upload));
  table.HandleFunc("GET /api/input/files/desktop/requests", bind(&files::fileinput::Area::Requests));
  table.HandleFunc("POST /api/input/paste/start", bind(&files::fileinput::Area::PasteStart));
  table.HandleFunc("POST /api/input/paste/cancel", bind(&files::fileinput::Area::PasteCancel));
  table.HandleFunc("POST /api/input/text", bind(&files::fileinput::Area::Text));
  table.HandleFunc("POST /api/input/image", bind(&files::fileinput::Area::Image));
}

}  // namespace tolv::service::workbench
