// The keep-awake controller of the service: the preferences, the current run
// (a watch loop that samples agent activity every 5 s, feeds the policy and
// starts or stops the power-request holder by its decision) and the view of
// GET /api/agent-awake. In this system the sample source reports "idle" and
// the preferences are not loaded, so no run starts; the mechanism is whole.
//
// Lock order: the controller's mu, then the phone pairing's lock (released
// first), then the run's mu.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/keepawake/keepawake.h"
#include "internal/foundation/web/http.h"

namespace tolv::keepawake {

struct awakePreferences {
  bool Enabled = false;
  std::string PairedMode;
};
constexpr auto JsonFields(const awakePreferences*) {
  return json::Fields(json::Field("enabled", &awakePreferences::Enabled),
                      json::Field("pairedMode", &awakePreferences::PairedMode));
}

// The reply of GET /api/agent-awake.
struct agentAwakeView {
  bool enabled = false;
  std::string pairedMode;
  bool supported = false;
  bool paired = false;
  bool active = false;
  std::string reason;
  std::string expiresAt;  // RFC 3339
  std::string error;
};
constexpr auto JsonFields(const agentAwakeView*) {
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("enabled", &agentAwakeView::enabled),
                      Field("pairedMode", &agentAwakeView::pairedMode),
                      Field("supported", &agentAwakeView::supported),
                      Field("paired", &agentAwakeView::paired),
                      Field("active", &agentAwakeView::active),
                      Field("reason", &agentAwakeView::reason),
                      Field("expiresAt", &agentAwakeView::expiresAt, OmitEmpty),
                      Field("error", &agentAwakeView::error, OmitEmpty));
}

// One result of the sample source.
struct agentAwakeSample {
  Snapshot snapshot;
  std::string resetReason;  // when set: reset the policy, this is the decision
  base::Error err;
};
using SampleFunc = std::function<agentAwakeSample(const base::Context&)>;
// The holder: Run of keepawake.h, or a stand-in in tests.
using HolderFunc =
    std::function<void(const base::Context&, const std::function<void(const State&)>& report)>;

// The source of this system: reset reason "idle" on every sample.
agentAwakeSample sampleAgentAwake(const base::Context& ctx);

class agentAwakeRun {
 public:
  // Runs until ctx ends: sampler, policy, holder.
  void watch(const base::Context& ctx, const SampleFunc& sample, const HolderFunc& holder,
             std::chrono::nanoseconds tick = std::chrono::seconds(5));
  Decision decision() const;
  State power() const;

  base::CancelFunc cancel;
  std::thread task;

 private:
  mutable std::mutex mu_;
  Decision decision_{"unknown", Time{}, false};
  State power_;
};

class agentAwakeController {
 public:
  struct Options {
    std::function<base::Context()> lifetime;  // the service's lifetime context
    std::function<bool()> paired;             // at least one phone is paired; none: false
    SampleFunc sample;                        // sampleAgentAwake when empty
    HolderFunc holder;                        // Run when empty
    std::chrono::nanoseconds tick = std::chrono::seconds(5);
  };
  explicit agentAwakeController(Options o);
  ~agentAwakeController();

  // Does nothing in this system.
  base::Error loadAgentAwake();
  // Sets the preferences (for a loader; tests).
  void SetPreferences(awakePreferences p);
  // Stops the run and waits for it; starts a new one with restart when the
  // preference is enabled.
  void stopAgentAwake(bool restart);
  // GET and POST /api/agent-awake.
  void agentAwakeSettings(web::ResponseWriter& w, web::Request& r);
  agentAwakeView View();
  bool Running();

 private:
  void startAgentAwakeLocked();
  agentAwakeView ViewLocked();

  Options o_;
  std::mutex mu_;
  awakePreferences prefs_;
  std::shared_ptr<agentAwakeRun> run_;
};

// A terminal program's own status reports in its output:
// ESC ] 7 5 0 1 ; <payload> BEL (or ESC \).
class terminalProgramStatus {
 public:
  explicit terminalProgramStatus(std::string id = "") : id(std::move(id)) {}
  void observe(std::string_view chunk, Time now);
  void status(std::string_view payload, Time now);

  std::string id;
  std::string partial;
  std::string state;
  Time since{};
  Time lastReport{};
};

}  // namespace tolv::keepawake
