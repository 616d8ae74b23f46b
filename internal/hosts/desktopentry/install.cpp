/*
 * Connects the desktop code to its two hosts: a service's route table and a remote gateway.
 * Install chooses routes by the service's facts, so a desktop entry gets the owner route, a full
 * service gets the desktop-local routes, and a client-only service that is no desktop entry gets
 * neither. The desktop-local handler reaches the service through LocalRoutesEnv, a set of
 * callbacks that LocalEnvFor fills. AttachToGateway works on the other side, giving a remote
 * gateway a DesktopGateway whose local environment is run by a DesktopLocalController.
 */
#include "internal/hosts/desktopentry/install.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/agents/terminals/terminals.h"
#include "internal/foundation/serviceapi/controller.h"
#include "internal/foundation/serviceapi/stop.h"
#include "internal/guest/environment/runtime.h"
#include "internal/hosts/controller/protocol.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/random.h"
#include "internal/hosts/desktopentry/gateway.h"
#include "internal/hosts/desktopentry/local_client.h"
#include "internal/hosts/desktopentry/local_routes.h"
#include "internal/hosts/desktopentry/owners.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/network/gate/gate.h"

namespace tolv::hosts::desktopentry {

namespace {

// What the desktop-local routes need of the service; the neighbours are
// looked up on every call.
LocalRoutesEnv LocalEnvFor(serviceapi::Service& s) {
  // The callbacks hold plain pointers into s, so s must outlive the routes that carry this
  // environment.
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Registry* hood = &s.neighbours;
  jobs::Manager* job_slot = &s.jobs;
  jobs::Runner* runner = &s.job_runner;
  auto controller = [hood] { return hood->Find<serviceapi::Controller>(); };
  LocalRoutesEnv env;
  env.client_only = s.facts.client_only;
  env.identity = [hood] {
    std::shared_ptr<controller::ControllerIdentity> identity =
        hood->Find<controller::ControllerIdentity>();
    return identity ? *identity : controller::ControllerIdentity{};
  };
  env.token = [controller] {
    std::shared_ptr<serviceapi::Controller> c = controller();
    return c ? c->Token() : std::string();
  };
  // The id is copied here, unlike the neighbours, so a later change of the fact doesn't reach the
  // routes.
  env.instance_id = [id = s.facts.instance_id] { return id; };
  env.op = &life->OperationLock();
  env.job = [job_slot] { return job_slot->Snapshot(); };
  env.vm_owners = [controller]() -> base::Result<std::vector<std::string>> {
    std::shared_ptr<serviceapi::Controller> c = controller();
    // Without a controller the list is empty and the call succeeds; a failure of VMOwners itself
    // still reaches the caller.
    if (!c) return std::vector<std::string>{};
    return c->VMOwners();
  };
  env.live_terminals = [hood] {
    std::shared_ptr<agents::terminals::Terminals> t = hood->Find<agents::terminals::Terminals>();
    return t ? t->Snapshot() : std::vector<std::string>{};
  };
  env.conversations_active = [hood] {
    std::shared_ptr<agents::terminals::Terminals> t = hood->Find<agents::terminals::Terminals>();
    return t && !t->ActiveAccounts().empty();
  };
  env.remote_active = [hood] {
    std::shared_ptr<remote::Gateway> gateway = hood->Find<remote::Gateway>();
    return gateway && gateway->IsRemote();
  };
  // Closing counts as busy too. The job slot is asked while the lifetime lock is held, so that
  // lock comes before any lock Busy takes.
  env.busy = [life, job_slot] {
    std::lock_guard lock(life->Lock());
    return life->ClosingLocked() || job_slot->Busy();
  };
  env.account_open = [hood] {
    std::shared_ptr<accounts::workbenchaccount::Account> account =
        hood->Find<accounts::workbenchaccount::Account>();
    if (!account) return false;
    auto [epoch, open] = account->AccessForService();
    // Access counts as open only with the open flag set, an epoch present and that epoch not yet
    // done.
    return open && epoch && !epoch->done();
  };
  env.hand_over = [controller](web::ResponseWriter& w) { controller()->HandOverLocked(w); };
  env.hand_over_preserving_vm = [controller](web::ResponseWriter& w) {
    controller()->HandOverPreservingVMLocked(w);
  };
  // Hands back the id of the submitted job, not the outcome of the stop; the job itself ends with
  // the error of StopEnvironment.
  env.submit_stop = [hood, runner]() -> base::Result<std::string> {
    auto job = runner->Submit("", "stop", "", [hood, runner]() -> base::Error {
      // Network access is revoked first. The gate may be absent and its result is dropped, so
      // neither keeps the environment from stopping.
      if (std::shared_ptr<network::gate::Gate> gate = hood->Find<network::gate::Gate>())
        (void)gate->RevokeNetworkNow("正在停止本机环境", true);
      // The terminals close before the guest goes, as every stop does.
      if (std::shared_ptr<serviceapi::BeforeStop> before = hood->Find<serviceapi::BeforeStop>())
        before->CloseTerminals();
      return hood->Get<guest::environment::Runtime>().StopEnvironment(runner->OperationContext());
    });
    if (!job) return base::Fail(job.error());
    return job->id;
  };
  return env;
}

}  // namespace

base::Error Install(serviceapi::Service& s) {
  if (s.facts.desktop_entry) {
    const serviceapi::Registry* hood = &s.neighbours;
    s.routes.Handle("POST /api/desktop-owner", [hood](web::ResponseWriter& w, web::Request& r) {
      std::shared_ptr<Owners> owners = hood->Find<Owners>();
      std::shared_ptr<serviceapi::Controller> controller = hood->Find<serviceapi::Controller>();
      HandleDesktopOwner(*owners, controller->Token(), w, r);
    });
  }
  // A desktop entry already has its one route at this point and must not get the desktop-local
  // ones.
  if (s.facts.client_only || s.facts.desktop_entry) return {};
  // The environment is built once, at installation, and the handler keeps it for every request.
  s.routes.Handle("POST /api/desktop-local/{action}",
                  [env = LocalEnvFor(s)](web::ResponseWriter& w, web::Request& r) {
                    HandleDesktopLocal(env, w, r);
                  });
  return {};
}

void AttachToGateway(remote::Gateway& gateway, const std::string& local_config,
                     const std::string& exe, remote::ConnectFunc connect) {
  GatewayEnv env;
  env.store = gateway.shared_store();
  env.connect = std::move(connect);
  const char* owner = std::getenv(kOwnerPIDEnv);
  // A set but empty variable counts as no owner. With an owner, the local controller may replace
  // an idle standalone one.
  env.local = NewDesktopLocalController(local_config, exe, owner != nullptr && *owner != '\0');
  const char* window_only = std::getenv("TOLV_DESKTOP_WINDOW_ONLY");
  // Just the exact text 1 turns this on; "0", "true" or an unset variable leave it off.
  env.window_only = window_only != nullptr && std::string_view(window_only) == "1";
  env.client_platform = std::string(platform::HostPlatform());
  env.random_token = [] { return platform::RandomToken(); };
  gateway.SetDesktop(std::make_shared<DesktopGateway>(std::move(env)));
}

}  // namespace tolv::hosts::desktopentry
