// The tailnet panel (internal/network/tailnet) wired to the Server: its readiness
// and job, the guest link, the host tools and their plugin "tailscale",
// the guest profile and the grant store.
#include <memory>
#include <utility>

#include "internal/guest/environment/routes.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/tools/hosttools/external.h"
#include "internal/tools/hosttools/grants.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/network/tailnet/tailnet.h"
#include "internal/service/workbench/hosttools_wiring.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

void RegisterTailnetRoutes(Server& s, RouteTable& table) {
  Server* sp = &s;
  network::tailnet::Env env;
  env.profile = s.profile;
  env.readiness = [sp] {
    bool ready = false;
    {
      std::lock_guard lock(sp->mu);
      ready = sp->ready;
    }
    return std::pair{ready, sp->Jobs().Busy()};
  };
  env.launch_request = [sp](web::ResponseWriter& w, web::Request& r, std::string_view kind,
                            std::function<base::Error()> body) {
    guest::environment::AnswerSubmission(
        w, sp->JobRunner().Submit(jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path), kind,
                                  "", std::move(body)));
  };
  env.set_message = [sp](std::string_view text) { sp->JobRunner().SetMessage(text); };
  env.operation_context = [sp] { return sp->JobRunner().OperationContext(); };
  env.vm_running = [sp](const base::Context& ctx) { return sp->Runtime().VMRunning(ctx); };
  env.ensure_host_tools = [sp] { EnsureHostTools(*sp); };
  env.close_host_tools = [sp] { sp->HostTools().Close(); };
  env.plugin_call = [sp](const base::Context& ctx, const std::string& tool,
                         const std::string& args) -> base::Result<json::Value> {
    std::shared_ptr<tools::hosttools::Service> tools = sp->host_tools_service;
    std::shared_ptr<tools::hosttools::Instance> inst = tools ? tools->Current() : nullptr;
    if (inst) {
      for (const auto& p : inst->plugins) {
        auto* ext = dynamic_cast<tools::hosttools::External*>(p.get());
        if (ext == nullptr || p->Name() != network::tailnet::kPluginName) continue;
        auto r = ext->CallFromViewText(ctx, tool, args, std::chrono::nanoseconds(0));
        if (!r && base::As<tools::hosttools::RefusedError>(r.error()))
          return base::Fail(base::WithCause(r.error().message(), network::tailnet::ErrCallRefused()));
        return r;
      }
    }
    return base::Fail("the plugin is not running");
  };
  env.guest = [sp](const base::Context& ctx, const std::string& script) { return sp->Runtime().Guest(ctx, script); };
  env.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  env.ssh_command = [sp](const std::vector<std::string>& args) { return sp->Runtime().SSHCommand(args); };
  env.linux_template = [sp](std::string_view script) { return guest::guestprofile::LinuxTemplate(sp->profile, script); };
  env.payload = [sp](std::string_view arch) {
    if (sp->tailnet_payload) return sp->tailnet_payload(arch);
    return network::tailnet::BuiltInPayload(arch);
  };
  if (!s.host_grants && !s.profile.empty()) {
    s.host_grants =
        std::make_shared<tools::hosttools::HostGrantStore>(s.profile + "/" + std::string(tools::hosttools::kHostGrantsFile));
  }
  env.grant = [sp](const std::string& key, const std::vector<std::string>& permissions) -> base::Error {
    if (!sp->host_grants) return base::Error::New("no grant store");
    return sp->host_grants->Grant(key, permissions);
  };
  auto panel = std::make_shared<network::tailnet::Tailnet>(std::move(env));
  for (auto& [pattern, handler] : panel->Routes()) {
    table.HandleFunc(pattern, [panel, handler](web::ResponseWriter& w, web::Request& r) { handler(w, r); });
  }
}

}  // namespace tolv::service::workbench
