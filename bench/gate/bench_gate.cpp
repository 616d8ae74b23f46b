// Gate round trips, the authorisation rule and the mainland check.
//
//   BM_GateStatusClient / BM_GateStatusCurl: GET /status through the gate
//     client against fake_gate, and `curl --unix-socket` doing the same
//     request in the same run; one connection per request for both. Goal:
//     the client at least as many per second as curl.
//   BM_AuthorizesAndOpenRule / BM_CopyReport: Authorizes plus the open rule
//     on a 14-check report, and copying the report alone (the floor). Goal:
//     under 3 times the floor.
//   BM_MainlandSorted / BM_MainlandScan: the sorted search against a scan
//     of every prefix in list order, on the built-in list. Goal: at least
//     50 times faster.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "internal/network/exitpolicy/policy.h"
#include "internal/network/gate/client.h"
#include "internal/network/gate/report.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "tests/fixtures/fake_gate/fake_gate.h"

namespace tolv {
namespace {

// The folder is declared before the fake gate because the gate's initialiser reads dir.path().
// Members are destroyed in reverse order, so the gate goes away while its folder still exists.
struct Gate {
  platform::testing::TempDir dir{"bench-gate"};
  std::unique_ptr<testing::FakeGate> fake = std::make_unique<testing::FakeGate>(dir.path());
};

// Built on the first call and kept until the process exits, so both status benchmarks talk to one
// running gate and its start-up stays out of their loops.
Gate& SharedGate() {
  static Gate g;
  return g;
}

void BM_GateStatusClient(benchmark::State& state) {
  Gate& g = SharedGate();
  if (!g.fake->ok()) return state.SkipWithError("fake gate did not start");
  for (auto _ : state) {
    // Opening the client is inside the timed loop on purpose: a curl process also starts from
    // nothing for each request, so neither side may reuse earlier set-up.
    base::Result<network::gate::GateClient> c = network::gate::OpenGateClient(g.dir.path());
    if (!c) return state.SkipWithError(c.error().message().c_str());
    base::Result<network::gate::GateStatus> s = c->Status(base::Context::Background());
    if (!s) return state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s->epoch);
  }
  state.SetItemsProcessed(state.iterations());
}
// Much of a round trip is spent waiting for the other side, which this thread's CPU time would
// miss, so rates are taken from the wall clock.
BENCHMARK(BM_GateStatusClient)->UseRealTime();

void BM_GateStatusCurl(benchmark::State& state) {
  Gate& g = SharedGate();
  if (!g.fake->ok()) return state.SkipWithError("fake gate did not start");
  // Read once before the loop, so fetching the token is not part of the curl timing.
  std::string token = g.fake->Token();
  for (auto _ : state) {
    proc::Command cmd;
    cmd.name = "curl";
    // With -f curl exits non-zero on an HTTP error status, so a refused request fails the
    // benchmark at Wait instead of counting as a quick success. The connection goes to the socket
    // path; the host in the URL is not looked up.
    cmd.args = {"-s", "-f", "--unix-socket", g.dir.path() + "/gate.sock", "-H",
                "Authorization: Bearer " + token, "http://tolv/status"};
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    if (!child) return state.SkipWithError("curl did not start");
    if ((*child)->Wait()) return state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateStatusCurl)->UseRealTime();

network::gate::SafetyReport FourteenChecks(std::chrono::system_clock::time_point now) {
  network::gate::SafetyReport r =
      network::gate::NewSafetyReport("0123456789abcdef0123456789abcdef", "run", "check", "fp", now, true);
  // Runs before the two additions below, so those keep the state and evidence their own functions
  // give them.
  for (network::gate::SafetyCheck& c : r.checks) {
    c.state = "passed";
    c.evidence = "已确认";
  }
  r.checks.push_back(network::gate::ReputationCheck(now));
  r.checks.push_back(network::gate::LanguageSuggestionCheck(now));
  return r;
}

// A core with fixed answers: ready, not closing, no job running. Only the mutex is real; SubmitJob
// drops its function without running it and returns an empty error.
class BenchCore : public network::netsettings::Core {
 public:
  std::mutex& Mu() override { return mu_; }
  std::string ConfigDir() override { return "/nonexistent"; }
  std::string ConfigPath() override { return "/nonexistent/config.json"; }
  std::string InstanceDir() override { return "/nonexistent"; }
  bool VMRunning() override { return false; }
  bool ReadyLocked() override { return true; }
  bool ClosingLocked() override { return false; }
  std::string RunningJobLocked() override { return ""; }
  void CancelCheckAndMonitorLocked() override {}
  base::Error SubmitJob(std::string_view, std::function<base::Error()>) override { return {}; }
  base::Context JobContext() override { return base::Context::Background(); }
  void SetJobMessage(std::string_view) override {}
  base::Context Lifetime() override { return base::Context::Background(); }
  void AppendEvent(std::string_view, std::string_view, std::string_view) override {}
  void Log(std::string_view, std::string_view, std::string_view) override {}

 private:
  std::mutex mu_;
};

void BM_AuthorizesAndOpenRule(benchmark::State& state) {
  auto now = std::chrono::system_clock::now();
  BenchCore core;
  network::netsettings::GateStateOptions o;
  o.core = &core;
  // The clock is frozen at the moment the report is made, so however long the loop runs, the
  // report does not age and the five-minute limit below stays ahead.
  o.now = [now] { return now; };
  network::netsettings::GateState st(std::move(o));
  network::gate::GateStatus s;
  s.mode = "open";
  s.policy = "tolv-safety/3";
  s.policy_verified = true;
  // Run and configuration repeat the "run" and "fp" that FourteenChecks puts in the report; keep
  // the two places in step.
  s.run_id = "run";
  s.configuration = "fp";
  s.epoch = 1;
  s.until = network::gate::ReportTime(now + std::chrono::minutes(5));
  s.report = FourteenChecks(now);
  st.publishGate(s);
  // Taken once, after publishGate and around the whole loop, so the figure holds the rule's cost
  // without a lock and unlock per iteration.
  std::lock_guard lock(core.Mu());
  // Proves once that the answer is yes, so the loop cannot end up timing an early refusal.
  if (!st.networkOpenLocked(now)) return state.SkipWithError("the report does not authorise");
  for (auto _ : state) benchmark::DoNotOptimize(st.networkOpenLocked(now));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthorizesAndOpenRule);

void BM_CopyReport(benchmark::State& state) {
  network::gate::SafetyReport r = FourteenChecks(std::chrono::system_clock::now());
  for (auto _ : state) {
    // The copy is also destroyed in each iteration, so the floor includes freeing it.
    network::gate::SafetyReport copy = r;
    benchmark::DoNotOptimize(copy.checks.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyReport);

std::vector<netip::IPAddr> Addresses() {
  // The fixed seed gives both mainland benchmarks the same 4096 addresses in the same order, drawn
  // from the full 32-bit range.
  std::mt19937 rng(7);
  std::vector<netip::IPAddr> out;
  for (int i = 0; i < 4096; ++i) out.push_back(netip::FromV4(rng()));
  return out;
}

void BM_MainlandSorted(benchmark::State& state) {
  const network::exitpolicy::MainlandList& m = network::exitpolicy::BundledMainland();
  std::vector<netip::IPAddr> ips = Addresses();
  size_t i = 0;
  // The mask works as a remainder because 4096 is a power of two: 4095 stays 4095 and 4096 becomes
  // 0. Change it together with the count in Addresses.
  for (auto _ : state) benchmark::DoNotOptimize(m.list.Contains(ips[i++ & 4095]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MainlandSorted);

void BM_MainlandScan(benchmark::State& state) {
  // Parsed before the loop, so only the search is timed.
  std::vector<netip::Prefix> rows = *network::exitpolicy::parseMainlandPrefixes(network::exitpolicy::BundledMainlandText());
  std::vector<netip::IPAddr> ips = Addresses();
  size_t i = 0;
  for (auto _ : state) {
    const netip::IPAddr& ip = ips[i++ & 4095];
    bool hit = false;
    for (const netip::Prefix& p : rows)
      if (p.Contains(ip)) {
        // A hit ends the scan at the first matching prefix, while an address outside the list
        // costs a walk over every row.
        hit = true;
        break;
      }
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MainlandScan);

}  // namespace
}  // namespace tolv
