#include "internal/network/netsettings/install.h"

#include <memory>
#include <utility>

#include "internal/browser/browser/area.h"
#include "internal/foundation/jobs/answer.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/network/netsettings/netsettings.h"

namespace tolv::network::netsettings {

namespace {

constexpr std::string_view kSafetyFeature = "网络安全检查";

}  // namespace

base::Error Install(serviceapi::Service& s) {
  const serviceapi::Registry* hood = &s.neighbours;
  jobs::Runner* runner = &s.job_runner;
  s.routes.Handle("POST /api/safety/close", [hood](web::ResponseWriter& w, web::Request& r) {
    std::shared_ptr<GateState> state = hood->Find<GateState>();
    if (!state) return webjson::NotBuilt(w, kSafetyFeature);
    state->HandlePause(w, r);
  });
  s.routes.Handle("GET /api/safety/report", [hood](web::ResponseWriter& w, web::Request& r) {
    std::shared_ptr<GateState> state = hood->Find<GateState>();
    if (!state) return webjson::NotBuilt(w, kSafetyFeature);
    state->HandleReport(w, r);
  });
  // The manual check, as the job "safety": the guest browser's, else the
  // network state's own check, else the network's.
  s.routes.Handle("POST /api/safety/check", [hood, runner](web::ResponseWriter& w, web::Request& r) {
    if (!hood->Find<GateState>()) return webjson::NotBuilt(w, kSafetyFeature);
    jobs::AnswerSubmission(
        w, runner->Submit(
               jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path), "safety", "",
               [hood, runner]() -> base::Error {
                 if (std::shared_ptr<browser::browser::Area> area = hood->Find<browser::browser::Area>())
                   return area->RunManualSafetyCheck();
                 const base::Context ctx = runner->OperationContext();
                 if (std::shared_ptr<GateState> state = hood->Find<GateState>())
                   if (const SafetyCheckRun& run = state->SafetyCheckRunner()) return run(ctx);
                 static AbsentNetwork absent;
                 std::shared_ptr<Network> network = hood->Find<Network>();
                 return (network ? *network : absent).RunSafetyCheck(ctx);
               }));
  });
  return {};
}

}  // namespace tolv::network::netsettings
