#include "internal/files/fileinput/install.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/accounts/workbenchaccount/guest.h"
#include "internal/agents/terminals/session.h"
#include "internal/browser/browser/area.h"
#include "internal/files/projects/area.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/serviceapi/guest_browser.h"
#include "internal/foundation/serviceapi/managed_host.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/guest/guestprofile/rewrite.h"

namespace tolv::files::fileinput {

base::Result<std::string> GuestBrowserRequest(const serviceapi::Service& s, const base::Context& ctx,
                                              std::string_view method, std::string_view path,
                                              const std::string& body) {
  std::shared_ptr<accounts::workbenchaccount::Guest> guest =
      s.neighbours.Find<accounts::workbenchaccount::Guest>();
  std::shared_ptr<browser::browser::Area> browser = s.neighbours.Find<browser::browser::Area>();
  if (!guest && browser) {
    // The service's own controller client, with the token of the attach.
    std::string token;
    {
      std::lock_guard lock(s.lifetime.Lock());
      if (!s.lifetime.ReadyLocked()) return base::Fail(browser::browser::ErrNotReady());
      token = s.environment.GuestTokenLocked();
    }
    return browser->Client().Request(ctx, token, method, path, body);
  }
  if (!guest) return base::Fail(std::string("browser controller is unreachable"));
  accounts::workbenchaccount::BrowserController controller;
  {
    std::lock_guard lock(s.lifetime.Lock());
    if (s.lifetime.ReadyLocked()) controller = guest->BrowserControllerLocked();
  }
  if (!controller.ready) return base::Fail(std::string("browser controller is unreachable"));
  auto reply = guest->API(ctx, method, path, body, controller.token);
  if (!reply) return base::Fail(reply.error());
  if (reply->first != 200) return base::Fail(reply->second);
  return reply->second;
}

// The browser controller's answer to one action, or why it cannot be had.
base::Result<std::string> BrowserAction(const serviceapi::Service& s, const base::Context& ctx,
                                        const std::string& body) {
  std::shared_ptr<accounts::workbenchaccount::Guest> guest =
      s.neighbours.Find<accounts::workbenchaccount::Guest>();
  std::shared_ptr<browser::browser::Area> browser = s.neighbours.Find<browser::browser::Area>();
  if (!guest && browser) {
    // The service's own controller client: {"action": NAME, ...input}.
    json::Value v = json::Parse(body).value_or(json::Value());
    if (!v.is_object() || !v.contains("action") || !v["action"].is_string())
      return base::Fail(std::string("browser action is invalid"));
    const std::string action = v["action"].get<std::string>();
    v.erase("action");
    if (action == "tabs" && v.empty()) return browser->Action(ctx, "tabs", std::nullopt);
    browser::browser::Input in;
    if (base::Error err = json::DecodeLenient(v.dump(), in)) return base::Fail(err);
    return browser->Action(ctx, action, std::move(in));
  }
  if (!guest) return base::Fail(std::string("browser controller is unreachable"));
  accounts::workbenchaccount::BrowserController controller;
  {
    std::lock_guard lock(s.lifetime.Lock());
    if (s.lifetime.ReadyLocked()) controller = guest->BrowserControllerLocked();
  }
  if (!controller.ready) return base::Fail(std::string("browser controller is unreachable"));
  auto reply = guest->API(ctx, "POST", "/action", body, controller.token);
  if (!reply) return base::Fail(reply.error());
  if (reply->first != 200)
    return base::Fail("browser controller answered " + std::to_string(reply->first));
  return reply->second;
}

Core CoreFor(const serviceapi::Service& s) {
  serviceapi::Service sv = s;
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Registry* hood = &s.neighbours;
  const std::string profile = s.facts.profile;
  Core c;
  c.config_dir = profile;
  c.mu = &life->Lock();
  c.ready_locked = [life] { return life->ReadyLocked(); };
  c.terminal_open_locked = [hood](const std::string& id) {
    auto terminals = hood->Find<agents::terminals::Manager>();
    if (!terminals) return false;
    auto t = terminals->Get(id);
    return t && !t->closed();
  };
  c.allow_unclean_locked = [hood] {
    return hood->Get<guest::environment::ServicePreferences>().Locked().transfer_allow_unclean;
  };
  c.managed_host = [hood] { return hood->Get<serviceapi::ManagedHost>().IsManagedHost(); };
  // Commands and answer paths name the work user "tolv" and its home: the
  // guest profile's rewrite gives this guest's own.
  c.linux_template = [profile](const std::string& text) {
    return guest::guestprofile::LinuxTemplate(profile, text);
  };
  c.ssh_command = [hood](const std::vector<std::string>& args) {
    return hood->Get<guest::environment::Runtime>().SSHCommand(args);
  };
  c.ssh_target = [hood] { return hood->Get<guest::environment::Runtime>().SSHTarget(); };
  c.guest = [hood](const base::Context& ctx, const std::string& script) {
    return hood->Get<guest::environment::Runtime>().Guest(ctx, script);
  };
  c.environment_dir = [hood, profile] {
    return hood->Get<guest::environment::Runtime>().EnvironmentDir(profile);
  };
  c.guest_api = [sv](const base::Context& ctx, std::string_view method, std::string_view path,
                     const std::string& body) { return GuestBrowserRequest(sv, ctx, method, path, body); };
  c.browser_action = [sv](const base::Context& ctx, const std::string& body) {
    return BrowserAction(sv, ctx, body);
  };
  c.browser_upload = [hood](web::ResponseWriter& w, web::Request& r) {
    std::shared_ptr<browser::browser::Area> browser = hood->Find<browser::browser::Area>();
    if (!browser) return webjson::NotBuilt(w, "环境浏览器与手机连接");
    browser->Upload(w, r);
  };
  c.op = &life->OperationLock();
  c.lock_project_operation = [hood](const base::Context& ctx) {
    std::shared_ptr<projects::Area> projects = hood->Find<projects::Area>();
    return projects && projects->LockProjectOperation(ctx);
  };
  jobs::Manager* jobs = &s.jobs;
  c.job_running = [jobs] { return jobs->Busy(); };
  c.connect_project = [hood](const std::string& folder) -> base::Result<std::string> {
    std::shared_ptr<projects::Area> projects = hood->Find<projects::Area>();
    if (!projects) return base::Fail(std::string("请先通过打开项目添加该文件夹"));
    return projects->ConnectProject(folder, false);
  };
  return c;
}

namespace {

// The guest browser's controller as the other areas reach it.
class GuestBrowserOf final : public serviceapi::GuestBrowser {
 public:
  explicit GuestBrowserOf(const serviceapi::Service& s) : s_(s) {}
  base::Result<std::string> Request(const base::Context& ctx, std::string_view method,
                                    std::string_view path, const std::string& body) override {
    return GuestBrowserRequest(s_, ctx, method, path, body);
  }

 private:
  const serviceapi::Service s_;
};

}  // namespace

base::Error Install(serviceapi::Service& s) {
  auto area = std::make_shared<Area>(CoreFor(s));
  if (base::Error err = s.neighbours.Provide<Area>(area)) return err;
  if (base::Error err = s.neighbours.Provide<serviceapi::GuestBrowser>(
          std::make_shared<GuestBrowserOf>(s))) {
    return err;
  }
  auto bind = [area](auto method) { return serviceapi::Bind(area, method); };
  s.routes.Handle("POST /api/input/files/{action}", bind(&Area::Action));
  s.routes.Handle("POST /api/input/files/{target}/{id}", bind(&Area::Upload));
  s.routes.Handle("GET /api/input/files/desktop/requests", bind(&Area::Requests));
  s.routes.Handle("POST /api/input/paste/start", bind(&Area::PasteStart));
  s.routes.Handle("POST /api/input/paste/cancel", bind(&Area::PasteCancel));
  s.routes.Handle("POST /api/input/text", bind(&Area::Text));
  s.routes.Handle("POST /api/input/image", bind(&Area::Image));
  return {};
}

}  // namespace tolv::files::fileinput
