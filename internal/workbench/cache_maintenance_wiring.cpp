/*
 * Gives the cache maintenance area its view of the service: a lock on the operation mutex, a run
 * key with a readiness flag, and a way to run scripts in the guest. The area's own pairs of
 * pattern and handler then go into the route table.
 */
#include "internal/workbench/cache_maintenance_wiring.h"

#include <memory>
#include <utility>

#include "internal/cachemaint/cachemaint.h"
#include "internal/workbench/routes.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

void RegisterCacheMaintenanceRoutes(Server& s, RouteTable& table) {
  Server* sp = &s;
  cachemaint::Env env;
  // Does not wait: when another operation holds the mutex, the returned lock owns nothing, and the
  // caller has to test it.
  env.try_operation = [sp] { return std::unique_lock(sp->op, std::try_to_lock); };
  env.run = [sp] {
    // The run key is the instance id; this build has no network gate whose
    // run id would follow it.
    std::lock_guard lock(sp->mu);
    // Read under one lock, so the id and the readiness belong to the same moment.
    return std::pair{sp->instance_id, sp->ready && !sp->ClosingLocked()};
  };
  env.execute = [sp](const base::Context& ctx, const cachemaint::ProgramRequest& request) {
    return cachemaint::runCacheMaintenance(
        ctx, request, sp->profile,
        [sp](const base::Context& c, const std::string& script) {
          return sp->Runtime().Guest(c, script);
        });
  };
  auto maintenance = std::make_shared<cachemaint::cacheMaintenance>(std::move(env));
  for (auto& [pattern, handler] : cachemaint::Routes(maintenance))
    table.HandleFunc(pattern, std::move(handler));
}

}  // namespace tolv::workbench
