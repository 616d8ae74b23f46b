/*
 * Connects the cache maintenance handlers to the service: its operation lock, its run key with
 * readiness, and a runner that sends scripts to the guest. The callbacks hold a plain Server
 * pointer, so the Server must outlive the handlers.
 */
#include "internal/service/workbench/cache_maintenance_wiring.h"

#include <memory>
#include <utility>

#include "internal/guest/cachemaint/cachemaint.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

void RegisterCacheMaintenanceRoutes(Server& s, RouteTable& table) {
  Server* sp = &s;
  guest::cachemaint::Env env;
  // Never waits. The returned lock may be empty, so the receiver must test it; a held one frees
  // the operation lock when it is destroyed.
  env.try_operation = [sp] { return std::unique_lock(sp->op, std::try_to_lock); };
  env.run = [sp] {
    // The run key is the instance id; this build has no network gate whose
    // run id would follow it.
    std::lock_guard lock(sp->mu);
    return std::pair{sp->instance_id, sp->ready && !sp->ClosingLocked()};
  };
  env.execute = [sp](const base::Context& ctx, const guest::cachemaint::ProgramRequest& request) {
    return guest::cachemaint::runCacheMaintenance(
        ctx, request, sp->profile,
        [sp](const base::Context& c, const std::string& script) {
          return sp->Runtime().Guest(c, script);
        });
  };
  auto maintenance = std::make_shared<guest::cachemaint::cacheMaintenance>(std::move(env));
  for (auto& [pattern, handler] : guest::cachemaint::Routes(maintenance))
    table.HandleFunc(pattern, std::move(handler));
}

}  // namespace tolv::service::workbench
