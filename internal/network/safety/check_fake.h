// The service around a safety check run or a monitor round in a test: the
// real fake gate controller, a guest and a browser that answer like the
// stand-in ones (the check channel raising the gate's counters), and the
// state writes recorded.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include "internal/foundation/json/nlohmann.h"
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/network/safety/safety_check.h"
#include "internal/network/safety/test_util.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/test_server.h"
#include "tests/fixtures/fake_gate/fake_gate.h"

namespace tolv::network::safety::test_util {

// The probe input inside a probe command: its last Base64 word.
inline nlohmann::json ProbeInputOf(const std::string& command) {
  auto b64 = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                                 c == '/' || c == '='; };
  size_t end = command.size();
  while (end > 0 && !b64(command[end - 1])) --end;
  size_t begin = end;
  while (begin > 0 && b64(command[begin - 1])) --begin;
  base::Result<std::string> text =
      base::Base64Decode(std::string_view(command).substr(begin, end - begin),
                         base::Base64Alphabet::Std);
  if (!text) return nullptr;
  return nlohmann::json::parse(*text, nullptr, false);
}

// A guest whose every answer agrees with Configured().
inline GuestObservation GoodBoundary(const std::string& timezone) {
  GuestObservation g;
  g.tz = g.system_timezone = timezone;
  g.lang = g.lc_all = "en_US.UTF-8";
  g.locale_valid = true;
  g.locale_expected = "en_US.UTF-8";
  g.locale_generated = g.locale_loadable = true;
  g.localtime_target = "/usr/share/zoneinfo/" + timezone;
  g.utc_offset_expected = g.utc_offset_actual = g.utc_offset_system = 0;
  g.private_file = "unreachable";
  g.shared_file = true;
  g.ipv6_default_routes = 0;
  g.ipv6_global_addresses = 0;
  g.udp_attempted = true;
  g.link_local_connected = false;
  g.proxy_endpoint_connected = false;
  g.dns_udp_attempted = true;
  g.dns_tcp_connected = g.dot_connected = false;
  g.resolvers = {2, true};
  return g;
}

// The service around the run: the real fake gate controller, a guest and
// a browser that answer like the stand-in ones (the check channel raising
// the gate's counters), the state writes recorded.
template <class Base = CheckHost>
class CheckFakeOf : public test_util::FakeHostOf<Base> {
 public:
  using Fake = test_util::FakeHostOf<Base>;
  using Fake::audits;
  using Fake::container;
  using Fake::inspected;
  using Fake::located;
  using Fake::mu;
  using Fake::own;
  using typename Base::ExitVerdict;
  using typename Base::RunStart;
  using Clock = std::chrono::system_clock;
  CheckFakeOf(testing::FakeGate& g, std::string config_dir, std::string env_dir, std::string origin)
      : gate(g), config_dir_(std::move(config_dir)), env_dir_(std::move(env_dir)),
        origin_(std::move(origin)) {
    container = true;
    inspected = Host::ContainerConfinement{true, true};
    located = guest::environment::Location{};
    located->country_code = "JP";
    located->country = "Japan";
    located->timezone = "Asia/Tokyo";
    located->checked_at = base::FormatRFC3339Nano(Clock::now());
    own = [this](const base::Context& ctx, const std::string& command) {
      return Probe(ctx, command);
    };
  }

  bool Fault() const { return gate.State()["status"].value("fault", false); }

  base::Result<std::string> Probe(const base::Context&, const std::string& command) {
    nlohmann::json input = ProbeInputOf(command);
    const std::string stage = input.value("stage", "");
    {
      std::lock_guard lock(mu);
      stages.push_back(stage);
    }
    if (on_probe) on_probe(stage);
    GuestObservation g;
    if (stage == "boundary") {
      if (boundary_error) return base::Fail(boundary_error);
      g = GoodBoundary(config.timezone);
      if (boundary_reachable) {
        std::ofstream(input.value("shared_file", ""), std::ios::trunc)
            << input.value("challenge", "") << ":guest";
      }
      if (tweak_boundary) tweak_boundary(g);
    } else if (stage == "environment") {
      if (environment_error) return base::Fail(environment_error);
      g = GoodBoundary(config.timezone);
      if (tweak_environment) tweak_environment(g);
    } else if (Fault()) {
      g.egress = {503, "", "proxy_unavailable", "", std::nullopt};
      g.dns = {503, "", "proxy_unavailable", "", std::nullopt};
      gate.Control({{"bump", {{"fault_tcp", 1}, {"fault_dns", 1}}}});
    } else {
      g.egress = {200, exit_ip, "", "", std::nullopt};
      g.dns = {200, "", "", "", std::nullopt};
      gate.Control({{"bump", {{"probe_tcp", 1}, {"probe_dns", 1}}}});
      if (tweak_network) tweak_network(g);
    }
    base::Result<std::string> out = json::Encode(g);
    return out;
  }

  base::Result<std::string> BrowserAudit(const base::Context&, const std::string& body) override {
    nlohmann::json req = nlohmann::json::parse(body);
    nlohmann::json reply = {{"timezone", req["timezone"]},
                            {"expected_timezone", req["timezone"]},
                            {"language", "en-US"},
                            {"platform", "Linux x86_64"}};
    if (req.value("network", false)) {
      if (Fault()) {
        reply["network"] = {{"status", 503}, {"ip", ""}, {"error", "proxy_unavailable"}};
        gate.Control({{"bump", {{"fault_tcp", 1}}}});
      } else {
        reply["network"] = {{"status", 200}, {"ip", exit_ip}};
      }
    }
    if (!browser_audit.is_null()) reply.update(browser_audit);
    std::lock_guard lock(mu);
    audits.push_back(body);
    return reply.dump();
  }

  // ---- CheckHost ----
  std::mutex& SafetyOp() override { return safety_op; }
  RunStart BeginRun(std::function<void()> c) override {
    std::lock_guard lock(state_mu);
    RunStart s{previous, paused};
    if (!paused) cancel = std::move(c);
    return s;
  }
  void EndRun() override {
    std::lock_guard lock(state_mu);
    cancel = nullptr;
    ended = true;
  }
  bool NetworkPaused() override {
    std::lock_guard lock(state_mu);
    return paused;
  }
  void SetSafetyError(const std::string& text) override {
    std::lock_guard lock(state_mu);
    safety_error = text;
  }
  void SetExitIP(const std::string& ip) override {
    std::lock_guard lock(state_mu);
    stored_exit_ip = ip;
  }
  void SetVerifiedAt(Clock::time_point t) override {
    std::lock_guard lock(state_mu);
    verified_at = t;
  }
  void SetHostIsolation(const HostIsolationReport& r) override {
    std::lock_guard lock(state_mu);
    isolation = r;
  }
  bool AutoLanguage() override { return auto_language; }
  base::Context OperationContext() override { return base::Context::Background(); }
  base::Error Attach(const base::Context&) override { return attach_error; }
  base::Result<guest::environment::Config> LoadConfig() override { return config; }
  base::Error RequireManagedProxy(const guest::environment::Config&) override { return {}; }
  base::Error CloseProxyGate(std::string_view reason) override {
    proxy_closes.emplace_back(reason);
    return {};
  }
  base::Result<gate::GateClient> GateClient() override { return gate::OpenGateClient(gate.dir()); }
  void PublishGate(const gate::GateStatus& s) override {
    std::lock_guard lock(state_mu);
    published.push_back(s);
  }
  void PublishReport(const gate::SafetyReport& r) override {
    std::lock_guard lock(state_mu);
    reports.push_back(r);
  }
  std::string ConfigDir() override { return config_dir_; }
  std::string EnvironmentDir() override { return env_dir_; }
  std::string Origin() override { return origin_; }
  std::pair<std::string, base::Error> ProbeLocation(const base::Context&,
                                                    const guest::environment::Config&, bool) override {
    return {R"({"ip":")" + exit_ip + R"(","country_code":"JP"})", {}};
  }
  ExitVerdict BindAndEvaluateExit(guest::environment::ExitPolicy& policy, const std::string&) override {
    policy.country_code = "JP";
    return {"passed", ""};
  }
  base::Error SaveExitPolicyConfig(const guest::environment::Config& c) override {
    saved_policies.push_back(c.exit_policy);
    return {};
  }
  base::Result<std::string> ProbeExitIP(const base::Context&, const guest::environment::Config&) override {
    if (on_exit_probe) on_exit_probe();
    return exit_ip;
  }
  HostIsolationRunner HostIsolationProbe() override { return isolation_runner; }
  // The host's clock: the system clock moved on by ahead.
  Clock::time_point Now() override {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::nanoseconds(ahead_ns.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ahead_ns += d.count(); }

  testing::FakeGate& gate;
  std::mutex safety_op, state_mu;
  guest::environment::Config config;
  std::string exit_ip = "192.0.2.10";
  bool boundary_reachable = true;
  bool auto_language = false;
  std::function<void(GuestObservation&)> tweak_boundary, tweak_environment, tweak_network;
  base::Error boundary_error;
  base::Error environment_error;
  std::function<void(const std::string& stage)> on_probe;
  std::function<void()> on_exit_probe;  // the host exit stage's probe
  std::atomic<int64_t> ahead_ns{0};
  nlohmann::json browser_audit;
  base::Error attach_error;
  HostIsolationRunner isolation_runner;
  // Under state_mu.
  std::optional<gate::GateStatus> previous;
  bool paused = false;
  std::function<void()> cancel;
  bool ended = false;
  std::string safety_error = "earlier";
  std::string stored_exit_ip;
  Clock::time_point verified_at{};
  std::optional<HostIsolationReport> isolation;
  std::vector<gate::GateStatus> published;
  std::vector<gate::SafetyReport> reports;
  std::vector<std::string> stages, proxy_closes;
  std::vector<guest::environment::ExitPolicy> saved_policies;

 private:
  std::string config_dir_, env_dir_, origin_;
};

using CheckFake = CheckFakeOf<>;


// A run's surroundings: the fake gate in instance/, a service that refuses
// its settings route without a session, and a configuration that the
// fake's guest agrees with.
template <class Fake>
class CheckFixture : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    for (const char* d : {"config", "env", "instance"})
      std::filesystem::create_directories(Path(d));
    gate_.emplace(Path("instance"));
    ASSERT_TRUE(gate_->ok());
    server_.emplace([](web::ResponseWriter& w, web::Request& r) {
      if (r.path == "/api/settings" && r.header.Get("Cookie").empty()) return w.WriteHeader(401);
      w.WriteHeader(404);
    });
    host_.emplace(*gate_, Path("config"), Path("env"),
                  "http://127.0.0.1:" + std::to_string(server_->port()));
    guest::environment::Config& c = host_->config;
    c.timezone = "UTC";
    c.locale = "en_US.UTF-8";
    c.browser_language = "en-US";
    c.proxy_url = "socks5://127.0.0.1:7890";
    c.exit_policy = {"dynamic", "any", "", "", "", ""};
    gate_->Control({{"set", {{"supports_observed_close", true},
                             {"configuration", c.Fingerprint()}}}});
  }

  std::optional<testing::FakeGate> gate_;
  std::optional<web::testing::TestServer> server_;
  std::optional<Fake> host_;
  LocationCache cache_;
};

}  // namespace tolv::network::safety::test_util
