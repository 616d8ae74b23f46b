/*
 * Connects the desktop entry's handlers to one Server. A service that is neither client-only nor a
 * desktop entry gets the desktop-local route, which works through callbacks that read the Server
 * when they are called. A desktop entry gets the owner route instead, and its remote gateway is
 * handed a desktop gateway. The callbacks and handlers keep a plain pointer or reference to the
 * Server, so it must outlive them.
 */
#include "internal/service/workbench/desktop_entry_wiring.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "internal/hosts/desktopentry/gateway.h"
#include "internal/hosts/desktopentry/local_client.h"
#include "internal/hosts/desktopentry/owners.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/random.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/service/workbench/handoff.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/server.h"
#include "internal/service/workbench/terminals_wiring.h"

namespace tolv::service::workbench {

hosts::desktopentry::LocalRoutesEnv DesktopLocalEnvFor(Server& s) {
  Server* sp = &s;
  hosts::desktopentry::LocalRoutesEnv env;
  // Copied once, unlike the callbacks below, so a later change of the Server's flag does not reach
  // this environment.
  env.client_only = s.client_only;
  env.identity = [sp] { return sp->identity; };
  env.token = [sp] { return sp->token; };
  env.instance_id = [sp] { return sp->instance_id; };
  env.op = &s.op;
  env.job = [sp] { return sp->Jobs().Snapshot(); };
  env.vm_owners = [sp] { return ControllerVMOwners(sp->profile, sp->Runtime()); };
  env.live_terminals = [sp] { return sp->Terminals().Snapshot(); };
  env.conversations_active = [sp] { return !sp->Terminals().ActiveAccounts().empty(); };
  // A service with no remote gateway counts as not remote, so the pointer is tested before it is
  // used.
  env.remote_active = [sp] { return sp->remote && sp->remote->IsRemote(); };
  // ClosingLocked is called with mu held. A closing service reports busy even when no job runs.
  env.busy = [sp] {
    std::lock_guard lock(sp->mu);
    return sp->ClosingLocked() || sp->Jobs().Busy();
  };
  // Open needs all three: an account area in the registry, an access flag that is set, and an
  // epoch that exists and has not ended.
  env.account_open = [sp] {
    std::shared_ptr<Account> account = sp->registry.Find<Account>();
    if (!account) return false;
    auto [epoch, open] = account->AccessForService();
    return open && epoch && !epoch->done();
  };
  env.hand_over = [sp](web::ResponseWriter& w) { HandoffWithVMOwnerLocked(*sp, w, ""); };
  env.hand_over_preserving_vm = [sp](web::ResponseWriter& w) { HandoffPreservingVMLocked(*sp, w); };
  // Hands back the id of the submitted job, not the outcome of the stop. Inside the job the result
  // of the network revocation is dropped, so a failure there does not keep the environment from
  // stopping; only StopEnvironment's error becomes the job's.
  env.submit_stop = [sp]() -> base::Result<std::string> {
    auto job = sp->JobRunner().Submit("", "stop", "", [sp]() -> base::Error {
      (void)sp->Gate().RevokeNetworkNow("正在停止本机环境", true);
      // The terminals close before the guest goes, as every stop does.
      CloseTerminalsBeforeStop(*sp);
      return sp->Runtime().StopEnvironment(sp->JobRunner().OperationContext());
    });
    if (!job) return base::Fail(job.error());
    return job->id;
  };
  return env;
}

void RegisterDesktopLocalRoutes(Server& s, RouteTable& table) {
  if (s.desktop_entry) {
    // The owner table is made with the table of routes, before serving.
    if (!s.desktop_owners) s.desktop_owners = std::make_shared<hosts::desktopentry::Owners>();
    table.HandleFunc("POST /api/desktop-owner", [&s](web::ResponseWriter& w, web::Request& r) {
      hosts::desktopentry::HandleDesktopOwner(*s.desktop_owners, s.token, w, r);
    });
  }
  if (s.client_only || s.desktop_entry) return;
  // The environment is built once, at registration, and lives inside the handler.
  table.HandleFunc("POST /api/desktop-local/{action}",
                   [env = DesktopLocalEnvFor(s)](web::ResponseWriter& w, web::Request& r) {
                     hosts::desktopentry::HandleDesktopLocal(env, w, r);
                   });
}

// Needs s.remote to be set already, since it is dereferenced without a test.
void AttachDesktopEntry(Server& s, const std::string& local_config, hosts::remote::ConnectFunc connect) {
  hosts::desktopentry::GatewayEnv env;
  env.store = s.remote->shared_store();
  env.connect = std::move(connect);
  const char* owner = std::getenv(hosts::desktopentry::kOwnerPIDEnv);
  // The last argument is true only for a variable that is set and not empty.
  env.local = hosts::desktopentry::NewDesktopLocalController(local_config, s.exe,
                                                      owner != nullptr && *owner != '\0');
  const char* window_only = std::getenv("TOLV_DESKTOP_WINDOW_ONLY");
  // Only the exact value "1" counts; "true", "0" or an unset variable leave it false.
  env.window_only = window_only != nullptr && std::string_view(window_only) == "1";
  env.client_platform = std::string(platform::HostPlatform());
  env.random_token = [] { return platform::RandomToken(); };
  s.remote->SetDesktop(std::make_shared<hosts::desktopentry::DesktopGateway>(std::move(env)));
}

}  // namespace tolv::service::workbench
