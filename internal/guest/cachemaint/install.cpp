#include "internal/guest/cachemaint/install.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/guest/cachemaint/cachemaint.h"
#include "internal/guest/environment/runtime.h"

namespace tolv::guest::cachemaint {

base::Error Install(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Facts* facts = &s.facts;
  const serviceapi::Registry* hood = &s.neighbours;
  Env env;
  env.try_operation = [life] { return std::unique_lock(life->OperationLock(), std::try_to_lock); };
  env.run = [life, facts] {
    // The run key is the instance id; this build has no network gate whose
    // run id would follow it.
    std::lock_guard lock(life->Lock());
    return std::pair{facts->instance_id, life->ReadyLocked() && !life->ClosingLocked()};
  };
  env.execute = [facts, hood](const base::Context& ctx, const ProgramRequest& request) {
    return runCacheMaintenance(
        ctx, request, facts->profile, [hood](const base::Context& c, const std::string& script) {
          return hood->Get<environment::Runtime>().Guest(c, script);
        });
  };
  auto maintenance = std::make_shared<cacheMaintenance>(std::move(env));
  for (auto& [pattern, handler] : Routes(maintenance)) s.routes.Handle(pattern, std::move(handler));
  return {};
}

}  // namespace tolv::guest::cachemaint
