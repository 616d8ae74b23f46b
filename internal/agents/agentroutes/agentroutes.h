// The service's routes for coding agents: the job read, the reduced reads
// an agent still gets while the workbench account is locked, and (in
// native_queue.h) the native-action queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/jobs/job.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/http.h"

namespace tolv::agents::agentroutes {

// Setup progress as a locked workbench shows it: only the phases "image",
// "tools", "packages" and "services", and only the phase and byte counts.
struct LockedSetupProgress {
  std::string phase;
  std::optional<int64_t> received;  // present when known, also when 0
  int64_t total = 0;
};
constexpr auto JsonFields(const LockedSetupProgress*) {
  using P = LockedSetupProgress;
  return json::Fields(json::Field("phase", &P::phase),
                      json::Field("received", &P::received, json::OmitEmpty),
                      json::Field("total", &P::total, json::OmitEmpty));
}

// A job record reduced for a locked workbench: never its target, recovery
// hint, workspace, log, markers or real error text.
struct LockedJob {
  bool account_locked = true;
  std::string id;
  std::string kind;
  std::string initiator;
  bool running = false;
  std::string message;
  std::string error;
  bool canceled = false;
  std::string canceled_by;
  std::string superseded_by;
  std::optional<LockedSetupProgress> setup_progress;
};
constexpr auto JsonFields(const LockedJob*) {
  using J = LockedJob;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("account_locked", &J::account_locked), Field("id", &J::id),
                      Field("kind", &J::kind), Field("initiator", &J::initiator, OmitEmpty),
                      Field("running", &J::running), Field("message", &J::message),
                      Field("error", &J::error, OmitEmpty),
                      Field("canceled", &J::canceled, OmitEmpty),
                      Field("canceled_by", &J::canceled_by, OmitEmpty),
                      Field("superseded_by", &J::superseded_by, OmitEmpty),
                      Field("setup_progress", &J::setup_progress, OmitEmpty));
}

// The message: "进行中" while running, else "已取消" when canceled, else
// "操作失败" (with the error "解锁 Tolv 后可查看失败原因") when it failed,
// else "已完成" for a job that ran, else empty.
LockedJob ReduceJob(const jobs::Job& job);

// GET /api/status while locked.
struct LockedStatus {
  bool account_locked = true;
  bool ready = false;
  bool vm_running = false;
  bool network_open = false;
  bool network_paused = false;
  LockedJob job;
};
constexpr auto JsonFields(const LockedStatus*) {
  using S = LockedStatus;
  using json::Field;
  return json::Fields(Field("account_locked", &S::account_locked), Field("ready", &S::ready),
                      Field("vm_running", &S::vm_running),
                      Field("network_open", &S::network_open),
                      Field("network_paused", &S::network_paused), Field("job", &S::job));
}

// What the agent routes ask of the service.
struct AgentEnv {
  // The current or previous job with this id.
  std::function<std::optional<jobs::Job>(std::string_view id)> find_job;
  // A copy of the current job record.
  std::function<jobs::Job()> job_snapshot;
  // Whether the environment runs (asked before the flags).
  std::function<bool()> vm_running;
  // The ready flag, and the network's open and paused flags now, read
  // together under the service's lock.
  struct Flags {
    bool ready = false;
    bool network_open = false;
    bool network_paused = false;
  };
  std::function<Flags()> flags;
};

inline constexpr std::string_view kJobGone = "Original job no longer available";

// GET /api/agent/jobs/{id}: the full job record, or 410.
void HandleJob(const AgentEnv& env, web::ResponseWriter& w, web::Request& r);

// Asked by the request guard while the account exists and is locked: an
// agent's GET /api/status and GET /api/agent/jobs/{id} (a non-empty id
// without "/") get their reduced answers. Returns false when the guard must
// answer 423 itself (another method, no agent initiator, another path).
bool LockedAgentRead(const AgentEnv& env, web::ResponseWriter& w, web::Request& r);

}  // namespace tolv::agents::agentroutes
