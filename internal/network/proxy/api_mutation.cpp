/*
 * Screens a proxy change request and, once it passes, launches the change as a background job.
 * Each failed check answers the request and returns, so the job starts only after the last of
 * them. The order decides which refusal a caller sees: a managed host is turned away before the
 * body is read.
 */
#include "internal/network/proxy/api_mutation.h"

#include "internal/network/netconfig/netconfig.h"
#include "internal/network/proxy/core_process.h"
#include "internal/network/proxy/input_rules.h"
#include "internal/network/proxy/ops.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::network::proxy {

namespace {

constexpr std::string_view kActionMismatch = "字段 action 与请求路径不一致：此接口执行 ";
constexpr std::string_view kActionMismatchEnd = "，可省略 action";

}  // namespace

bool RequireLocalConfigAccess(Service& s, web::ResponseWriter& w, const web::Request& r) {
  if (s.HasTrustedView(r)) return true;
  web::Error(w, std::string(kLocalConfigRefusal), 403);
  return false;
}

void ProxyMutation(Service& s, ProxyChanges& changes, web::ResponseWriter& w, web::Request& r) {
  // 1.
  if (base::Result<guest::environment::Config> c = netconfig::Load(s.ConfigPath()); c && c->IsManagedHost())
    return web::Error(w, std::string(kManagedHostRefusal), 409);
  // 2.
  const std::string action = r.PathValue("action");
  if (action == "import-local" && !RequireLocalConfigAccess(s, w, r)) return;
  // 3.
  Input in;
  // On failure nothing more is written here, so the reply is left to ReadJSON, which gets w for
  // that.
  if (!webjson::ReadJSON(w, r, in, kMutationBodyLimit)) return;
  // 4.
  if (!KnownProxyAction(action)) return web::Error(w, "404 page not found", 404);
  // 5.
  if (!in.action.empty() && in.action != action)
    return web::Error(w, std::string(kActionMismatch) + action + std::string(kActionMismatchEnd),
                      400);
  // 6.
  if (base::Error e = CheckProxyInput(action, in)) {
    // The header has to be set before RequestError writes the reply.
    w.header().Set("X-Tolv-Recovery", "capabilities");
    return webjson::RequestError(w, e);
  }
  // 7.
  if (ReapplyingProxyAction(action)) {
    base::Result<std::string> core = Ops().core_path ? Ops().core_path() : CorePath();
    if (!core) return web::Error(w, core.error().message(), 409);
  }
  // 8.
  const uint64_t pause_version = s.PauseVersion();
  // 9.
  s.LaunchRequest(w, r, "proxy", [&s, &changes, action, pause_version, in]() -> base::Error {
    // Runs inside the job: action, in and pause_version are copies, while s and changes are
    // references and must outlive it. pause_version dates from the request, not from when the job
    // runs.
    return JobFailure(changes.ChangeProxy(action, pause_version, in, s.JobSnapshot().id));
  });
}

}  // namespace tolv::network::proxy
