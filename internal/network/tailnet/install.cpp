#include "internal/network/tailnet/install.h"

#include <chrono>
#include <memory>
#include <utility>

#include "internal/foundation/jobs/answer.h"
#include "internal/foundation/jobs/job.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/network/tailnet/tailnet.h"
#include "internal/tools/hosttools/external.h"
#include "internal/tools/hosttools/grants.h"
#include "internal/tools/hosttools/hosttools.h"
#include "internal/tools/hosttools/instance.h"

namespace tolv::network::tailnet {

base::Error Install(serviceapi::Service& s) {
  const serviceapi::Registry* hood = &s.neighbours;
  serviceapi::Lifetime* life = &s.lifetime;
  // The runtime the service was given, looked up when it is needed.
  auto runtime = [hood]() -> guest::environment::Runtime& {
    return hood->Get<guest::environment::Runtime>();
  };
  Env env;
  env.profile = s.facts.profile;
  jobs::Manager* manager = &s.jobs;
  jobs::Runner* runner = &s.job_runner;
  env.readiness = [life, manager] {
    bool ready = false;
    {
      std::lock_guard lock(life->Lock());
      ready = life->ReadyLocked();
    }
    return std::pair{ready, manager->Busy()};
  };
  env.launch_request = [runner](web::ResponseWriter& w, web::Request& r, std::string_view kind,
                                std::function<base::Error()> body) {
    jobs::AnswerSubmission(
        w, runner->Submit(jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path), kind,
                          "", std::move(body)));
  };
  env.set_message = [runner](std::string_view text) { runner->SetMessage(text); };
  env.operation_context = [runner] { return runner->OperationContext(); };
  env.vm_running = [runtime](const base::Context& ctx) { return runtime().VMRunning(ctx); };
  // The service's own host tools, when it runs them.
  env.ensure_host_tools = [hood] {
    if (std::shared_ptr<tools::hosttools::Service> tools = hood->Find<tools::hosttools::Service>())
      (void)tools->Ensure();
  };
  // The service's own host tools, else the neighbours' (a service has one
  // of them at most).
  env.close_host_tools = [hood] {
    if (std::shared_ptr<tools::hosttools::Service> tools = hood->Find<tools::hosttools::Service>())
      return tools->Close();
    if (std::shared_ptr<tools::hosttools::HostTools> tools = hood->Find<tools::hosttools::HostTools>())
      tools->Close();
  };
  env.plugin_call = [hood](const base::Context& ctx, const std::string& tool,
                           const std::string& args) -> base::Result<json::Value> {
    std::shared_ptr<tools::hosttools::Service> tools = hood->Find<tools::hosttools::Service>();
    std::shared_ptr<tools::hosttools::Instance> inst = tools ? tools->Current() : nullptr;
    if (inst) {
      for (const auto& p : inst->plugins) {
        auto* ext = dynamic_cast<tools::hosttools::External*>(p.get());
        if (ext == nullptr || p->Name() != kPluginName) continue;
        auto r = ext->CallFromViewText(ctx, tool, args, std::chrono::nanoseconds(0));
        if (!r && base::As<tools::hosttools::RefusedError>(r.error()))
          return base::Fail(base::WithCause(r.error().message(), ErrCallRefused()));
        return r;
      }
    }
    return base::Fail("the plugin is not running");
  };
  env.guest = [runtime](const base::Context& ctx, const std::string& script) {
    return runtime().Guest(ctx, script);
  };
  env.ssh_target = [runtime] { return runtime().SSHTarget(); };
  env.ssh_command = [runtime](const std::vector<std::string>& args) {
    return runtime().SSHCommand(args);
  };
  env.linux_template = [profile = s.facts.profile](std::string_view script) {
    return guest::guestprofile::LinuxTemplate(profile, script);
  };
  env.payload = [hood](std::string_view arch) {
    std::shared_ptr<PayloadSource> source = hood->Find<PayloadSource>();
    if (source && source->payload) return source->payload(arch);
    return BuiltInPayload(arch);
  };
  // The service's one grant store: the host tools' when they made it, else
  // made here for both.
  std::shared_ptr<tools::hosttools::HostGrantStore> grants =
      s.neighbours.Find<tools::hosttools::HostGrantStore>();
  if (!grants && !s.facts.profile.empty()) {
    grants = std::make_shared<tools::hosttools::HostGrantStore>(
        s.facts.profile + "/" + std::string(tools::hosttools::kHostGrantsFile));
    if (base::Error err = s.neighbours.Provide<tools::hosttools::HostGrantStore>(grants)) return err;
  }
  env.grant = [grants](const std::string& key, const std::vector<std::string>& permissions) -> base::Error {
    if (!grants) return base::Error::New("no grant store");
    return grants->Grant(key, permissions);
  };
  auto panel = std::make_shared<Tailnet>(std::move(env));
  for (auto& [pattern, handler] : panel->Routes()) {
    s.routes.Handle(pattern, [panel, handler](web::ResponseWriter& w, web::Request& r) { handler(w, r); });
  }
  return {};
}

}  // namespace tolv::network::tailnet
