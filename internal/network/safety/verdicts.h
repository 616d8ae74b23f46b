// The stages of a safety check run that collect evidence, and the rules by
// which each checkable id of the report gets its state, evidence and
// remedy. Every verdict publishes the whole report, so the workbench's
// check list fills in while the run proceeds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/network/gate/client.h"
#include "internal/network/gate/report.h"
#include "internal/network/safety/exit_checks.h"
#include "internal/network/safety/observations.h"
#include "internal/network/safety/safety_check.h"

namespace tolv::network::safety {

// The two temporary probe files of a run: created exclusively with random
// names (an existing file is never opened or removed), removed on every way
// out, the share file first.
class ProbeFiles {
 public:
  ProbeFiles() = default;
  ~ProbeFiles() { Remove(); }
  ProbeFiles(const ProbeFiles&) = delete;
  ProbeFiles& operator=(const ProbeFiles&) = delete;

  // A new empty private file in dir (mode 0600).
  base::Error CreatePrivate(const std::string& dir);
  // A new share file in dir.
  base::Error CreateShare(const std::string& dir);
  // Writes the challenge into the share file and flushes it to disk.
  base::Error WriteChallenge(std::string_view challenge);
  // The share file's content from its start, at most 256 bytes.
  base::Result<std::string> ReadShare() const;
  // Closes and removes the share file, then the private file.
  void Remove();

  const std::string& private_path() const { return private_path_; }
  const std::string& share_path() const { return share_path_; }

 private:
  std::string private_path_, share_path_;
  int private_fd_ = -1, share_fd_ = -1;
};

// The state of one run that the stages share.
struct CheckRun {
  CheckRun(CheckHost& h, LocationCache& c, const base::Context& x, gate::GateClient g)
      : host(h), cache(c), ctx(x), client(std::move(g)) {}
  CheckHost& host;
  LocationCache& cache;
  const base::Context& ctx;
  gate::GateClient client;
  guest::environment::Config config;
  gate::GateStatus base;      // the reply to "check"
  gate::GateStatus run;       // the latest status of this check
  gate::GateStatus boundary;  // read right after the boundary probe
  gate::SafetyReport report;
  ProbeFiles files;
  std::optional<GuestObservation> boundary_observation;
  TerminalNetworkSample terminal;
  BrowserAudit browser;
  std::string host_exit_ip;
  base::Error host_exit_err;
};

// Sets the check's verdict (checked now) and publishes the report.
void SetVerdict(CheckRun& r, std::string_view id, std::string_view state, std::string evidence,
                std::string_view remedy);

// The stages, in the order of a run. An error ends the run; every other
// finding is a verdict.
base::Error BoundaryStage(CheckRun& r);
base::Error TerminalStage(CheckRun& r);
void BrowserStage(CheckRun& r);
base::Error FailClosedDrill(CheckRun& r);
void HostExitStage(CheckRun& r);
void HostIsolationStage(CheckRun& r);

// The verdicts of the boundary observation (the six checks of the boundary
// stage) against the base and boundary statuses.
void BoundaryVerdicts(CheckRun& r, const GuestObservation& g, const ProbeInput& input,
                      const LayoutFacts& layout);

}  // namespace tolv::network::safety
