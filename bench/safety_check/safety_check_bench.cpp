// The wall time of a good safety check of the full-mode service against the
// stand-in guest (POST /api/safety/check until its job ends, through
// tolv-fullmode-harness on the stand of tests/fixtures/safety_stand.h),
// side by side with the same work done directly in the same run: the three
// guest probe runs of a check (boundary, network, and network while the
// gate's fault is on) over ssh into the stand-in guest with the same
// program and inputs, the two /audit requests straight to the fake browser
// controller (over an SSH forward made beforehand), and the host exit probe
// through the fake core with tolv-netprobe (against an exit echo service
// of this program). Five runs of each, interleaved; the medians and their
// ratio. Goal: at most 1.5.
//
//   safety_check_bench [HARNESS [NETPROBE]]
//
// Runs as root (the stand-in guest's namespaces). Everything lives in a
// temporary folder removed on the way out; every wait is bounded.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/context.h"
#include "internal/guest/environment/records.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/proc/proc.h"
#include "internal/network/safety/observations.h"
#include "internal/foundation/ssh/openssh.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/test_certs.h"
#include "tests/fixtures/fake_gate/fake_gate.h"
#include "tests/fixtures/netfakes/netfakes.h"
#include "tests/fixtures/safety_stand.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/service_instance.h"

namespace tolv {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
// An odd number, so Median has one true middle value. The warm-up pair in Main comes on top and is
// not measured.
constexpr int kRuns = 5;

// Ends the whole program with status 1. Being noreturn, it can close a function that returns a
// value, as in Job, without a return after it.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "safety_check_bench: %s\n", what.c_str());
  std::exit(1);
}

// Keeps the fraction of a millisecond, since the target duration counts in double.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so the caller's runs keep their order. With five values it picks index 2, the
// third smallest; an even count would give the upper of the two middle ones. The list must not be
// empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Holds the running service, the fake gate and the SSH forward that both sides of the comparison
// use. Up must finish before Check or Reference: they need its session cookie, gate, forward port
// and token.
class Stand {
 public:
  explicit Stand(std::string harness) : h_(std::move(harness)) {}
  // Takes things down against the order of Up: first the forward, then the gate, and last the
  // service. StopForward does nothing if no forward was started.
  ~Stand() {
    StopForward();
    gate_.reset();
    h_.Stop();
  }

  // The order matters. The stand is prepared in the config folder before the service starts, the
  // cookie is needed by every Get and Job, and the gate must exist before FinishSafetyStand. The
  // forward comes last because it reads the instance's ssh.config and browser-token.
  void Up() {
    if (std::string err = h_.Prepare(); !err.empty()) Die(err);
    if (base::Error err = platform::EnsurePrivateDir(h_.config_dir())) Die(err.message());
    if (base::Error err = e2e::PrepareSafetyStand(h_.config_dir())) Die(err.message());
    if (std::string err = h_.Start({"serve"}); !err.empty()) Die(err);
    cookie_ = h_.SessionCookie();
    gate_ = std::make_unique<testing::FakeGate>(Instance());
    if (!gate_->ok()) Die("the fake gate controller did not start");
    Job("/api/proxy/import", {{"name", "bench"}, {"content", e2e::kSafetyStandNode}});
    // The node's id is read back from the service after the import, and the select job below needs
    // it. The first node of the first source is taken.
    json proxy = Get("/api/proxy");
    Job("/api/proxy/select", {{"node_id", proxy["sources"][0]["nodes"][0]["id"]}});
    Job("/api/start", json::object());
    if (base::Error err = e2e::FinishSafetyStand(h_.config_dir(), *gate_)) Die(err.message());
    StartForward();
  }

  // POST /api/safety/check until its job ends; dies unless it passed.
  Clock::duration Check() {
    // The time covers the POST, the status polling in Job and the last status reply.
    const auto start = Clock::now();
    json job = Job("/api/safety/check", json::object());
    const auto took = Clock::now() - start;
    // A job without an error field counts as passed, just like one whose error is empty.
    if (job.value("error", "") != "") Die("the check failed: " + job.dump());
    return took;
  }

  // The same work directly.
  Clock::duration Reference(const std::string& netprobe, const std::string& endpoints,
                            const std::string& ca) {
    // The clock starts before the probe files are made, so writing and removing them counts as
    // part of the reference.
    const auto start = Clock::now();
    // The boundary probe with its two probe files.
    const std::string private_file = h_.config_dir() + "/.bench-private-probe";
    const std::string share_file =
        guest::environment::EnvironmentDir(h_.config_dir()) + "/.bench-share-probe";
    // Fresh for each run. The same value goes into the share file and into the probe input, so
    // what an earlier run left there would not match.
    const std::string challenge = platform::RandomToken();
    // WritePrivateFile returns an error that tests true on failure, so the second file is written
    // only if the first one worked.
    if (platform::WritePrivateFile(private_file, "x") ||
        platform::WritePrivateFile(share_file, challenge))
      Die("cannot write the probe files");
    network::safety::ProbeInput boundary =
        network::safety::BoundaryProbeInput(Port(), platform::RandomToken().substr(0, 32), private_file,
                                   share_file, challenge);
    boundary.timezone = "UTC";
    boundary.locale = "en_US.UTF-8";
    Probe(boundary);
    ::unlink(share_file.c_str());
    ::unlink(private_file.c_str());
    network::safety::ProbeInput network;
    network.stage = "network";
    Probe(network);
    Audit();
    // The fault is on only for the second network probe and its audit. It is switched off again
    // before the next interleaved Check, which would otherwise start with a faulty gate.
    gate_->Control({{"set", {{"fault", true}}}});
    Probe(network);
    Audit();
    gate_->Control({{"set", {{"fault", false}}}});
    // The host exit probe through the fake core.
    proc::Command cmd;
    cmd.name = netprobe;
    cmd.args = {"--endpoints", endpoints, "--ca", ca, "exit-ip", "--config",
                h_.config_dir() + "/config.json"};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    base::Result<proc::Output> out = proc::Run(ctx, std::move(cmd));
    cancel();
    if (!out || out->out.find("192.0.2.10") == std::string::npos)
      Die("tolv-netprobe exit-ip: " + (out ? out->out + out->err : out.error().message()));
    return Clock::now() - start;
  }

  const std::string& config_dir() const { return h_.config_dir(); }

 private:
  std::string Instance() const { return e2e::ServiceInstanceDir(h_.config_dir()); }
  int64_t Port() const {
    const std::string origin = h_.control().origin;
    return std::stoll(origin.substr(origin.rfind(':') + 1));
  }

  json Get(const std::string& target) {
    auto r = h_.GetAs(target, cookie_);
    if (!r || r->status != 200) Die("GET " + target + " failed");
    // Parsing does not throw here; a body that is not JSON comes back as a discarded value, which
    // Job screens out with is_object.
    return json::parse(r->body, nullptr, false);
  }
  // Starts a job and waits (at most 5 minutes) for its end.
  json Job(const std::string& target, const json& body) {
    auto r = h_.PostJSON(target, body.dump(), cookie_);
    if (!r || r->status != 200) Die("POST " + target + ": " + (r ? r->body : "no reply"));
    const std::string id = json::parse(r->body, nullptr, false).value("id", "");
    const auto until = Clock::now() + std::chrono::minutes(5);
    while (Clock::now() < until) {
      json s = Get("/api/status");
      // The id must match, so the end of another job is not mistaken for this one. A missing
      // running field is read as true and keeps the loop waiting.
      if (s.is_object() && s["job"].value("id", "") == id && !s["job"].value("running", true))
        return s["job"];
      // The short pause limits the error in Check's time: an end just after a poll is seen about 5
      // ms plus one request later.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Die(target + ": the job did not end");
  }

  // Common start of both ssh command lines: the config file, then the host alias built from the
  // last part of the instance path, so /x/abc gives vuvu-abc. Callers insert their options at
  // index 2, between the two.
  std::vector<std::string> SSH() const {
    const std::string instance = Instance();
    return {"-F", instance + "/ssh.config", "vuvu-" + instance.substr(instance.rfind('/') + 1)};
  }
  // Passes if ssh prints a JSON object. What the probe found is not judged, so the run with the
  // gate's fault on goes through the same way.
  void Probe(const network::safety::ProbeInput& input) {
    base::Result<std::string> command = network::safety::GuestProbeCommand(input);
    if (!command) Die(command.error().message());
    proc::Command cmd;
    cmd.name = ssh::SshExecutable();
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = ssh::SshEnvironment(cmd.name);
    cmd.args = SSH();
    // The arguments become -F, config, -T, host, --, command. Without a terminal the output stays
    // plain for the JSON parser.
    cmd.args.insert(cmd.args.begin() + 2, "-T");
    cmd.args.push_back("--");
    cmd.args.push_back(*command);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::Result<proc::Output> out = proc::Run(ctx, std::move(cmd));
    cancel();
    if (!out || !json::parse(out->out, nullptr, false).is_object())
      Die("guest probe " + input.stage + ": " + (out ? out->out : out.error().message()));
  }

  // An SSH forward of a free loopback port to the guest's browser
  // controller.
  void StartForward() {
    // The address keeps port 0, so the kernel picks a free port at bind and getsockname writes it
    // back into the same struct.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      Die("no free port");
    forward_port_ = ntohs(a.sin_port);
    ::close(s);
    proc::Command cmd;
    cmd.name = ssh::SshExecutable();
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = ssh::SshEnvironment(cmd.name);
    cmd.args = SSH();
    // -N runs no remote command, and ExitOnForwardFailure makes ssh quit if it cannot listen on
    // the port instead of staying up without a forward.
    cmd.args.insert(cmd.args.begin() + 2,
                    {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                     "127.0.0.1:" + std::to_string(forward_port_) + ":127.0.0.1:18500"});
    auto child = proc::Start(forward_ctx_, std::move(cmd));
    if (!child) Die(child.error().message());
    forward_ = std::move(*child);
    // Read before the loop, since AuditOnce sends the token with each try.
    std::ifstream token(Instance() + "/browser-token");
    std::getline(token, token_);
    // ssh needs time to connect, so failed tries are expected. The pauses add up to 10 seconds,
    // plus the time of the tries themselves. Ending on a real audit keeps the connection setup out
    // of the measured runs.
    for (int i = 0; i < 200; ++i) {
      if (AuditOnce()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Die("the browser controller is not reachable over the forward");
  }
  void StopForward() {
    if (forward_) {
      (void)forward_->Kill();
      (void)forward_->Wait();
      forward_.reset();
    }
  }
  // Reports failure instead of dying, so StartForward can retry; Audit turns the same failure into
  // an exit.
  bool AuditOnce() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto req = web::NewRequest(ctx, "POST", "http://127.0.0.1:" + std::to_string(forward_port_) +
                                                "/audit",
                               R"({"network":true,"timezone":"UTC"})");
    bool ok = false;
    if (req) {
      req->header.Set("Content-Type", "application/json");
      req->header.Set("Authorization", "Bearer " + token_);
      web::Client client;
      if (auto resp = client.Do(std::move(*req))) {
        auto text = web::ReadAllLimited(resp->body.get(), 65536);
        (void)resp->body->Close();
        // Needs status 200, a body read within the 64 KiB limit and a JSON object in it; the
        // findings inside are not looked at.
        ok = resp->status == 200 && text && json::parse(*text, nullptr, false).is_object();
      }
    }
    cancel();
    return ok;
  }
  void Audit() {
    if (!AuditOnce()) Die("the /audit request failed");
  }

  e2e::ServeHarness h_;
  std::string cookie_;
  std::unique_ptr<testing::FakeGate> gate_;
  // Has no deadline, unlike the contexts of the single commands, because the forward must last
  // until StopForward kills it.
  base::Context forward_ctx_ = base::Context::Background();
  std::unique_ptr<proc::Child> forward_;
  int forward_port_ = 0;
  std::string token_;
};

int Main(int argc, char** argv) {
  const std::string harness = argc > 1 ? argv[1] : TOLV_FULLMODE_HARNESS_DEFAULT;
  const std::string netprobe = argc > 2 ? argv[2] : TOLV_NETPROBE_DEFAULT;
  if (::geteuid() != 0) Die("the stand-in guest needs root");

  // The reference's exit echo service.
  auto ca = web::testing::MakeCA("bench CA");
  // A failed CA is turned into a failed certificate, so the one check below covers both and ca may
  // be dereferenced from there on.
  auto cert = ca ? web::testing::MakeServerCert(*ca, "echo", "IP:127.0.0.1")
                 : base::Result<web::testing::ThrowAwayCert>(base::Fail("no CA"));
  if (!cert) Die("cannot make certificates");
  // Only /exit1 gives an address and /generate_204 an empty 204; /exit2 to /exit6 get 503, so one
  // of the six services listed below answers.
  netfakes::FakeSite echo({cert->cert_pem, cert->key_pem}, "127.0.0.1",
                          [](web::ResponseWriter& w, web::Request& r) {
                            if (r.path == "/exit1") {
                              (void)w.Write("192.0.2.10\n");
                              return;
                            }
                            w.WriteHeader(r.path == "/generate_204" ? 204 : 503);
                          });

  Stand stand(harness);
  stand.Up();
  const std::string base = "https://127.0.0.1:" + std::to_string(echo.port());
  const std::string endpoints = stand.config_dir() + "/bench-endpoints.json";
  const std::string ca_file = stand.config_dir() + "/bench-ca.pem";
  json services = json::array();
  for (int i = 1; i <= 6; ++i)
    services.push_back({{"id", "s" + std::to_string(i)},
                        {"name", "S" + std::to_string(i)},
                        {"endpoint", base + "/exit" + std::to_string(i)},
                        {"trace", false}});
  if (platform::WritePrivateFile(
          endpoints,
          json{{"exit_services", services}, {"connectivity_check", base + "/generate_204"}}.dump()) ||
      platform::WritePrivateFile(ca_file, ca->cert_pem))
    Die("cannot write the endpoints");

  // One of each to warm up, then the measured runs interleaved.
  (void)stand.Check();
  (void)stand.Reference(netprobe, endpoints, ca_file);
  // Check and reference take turns, so a slow spell of the machine tends to hit both lists and not
  // just one.
  std::vector<double> check, reference;
  for (int i = 0; i < kRuns; ++i) {
    check.push_back(Ms(stand.Check()));
    reference.push_back(Ms(stand.Reference(netprobe, endpoints, ca_file)));
  }
  const double c = Median(check), r = Median(reference);
  std::printf("safety check (POST /api/safety/check to the job's end), median of %d: %.0f ms\n",
              kRuns, c);
  std::printf("reference (3 guest probes over ssh, 2 /audit, tolv-netprobe exit-ip), median of %d: "
              "%.0f ms\n",
              kRuns, r);
  // The unrounded ratio is compared: 1504 ms against 1000 ms prints 1.50 but NOT met. A missed
  // goal still returns 0; only a failed step ends with 1.
  std::printf("ratio %.2f (goal <= 1.5): %s\n", c / r, c / r <= 1.5 ? "met" : "NOT met");
  return 0;
}

}  // namespace
}  // namespace tolv

int main(int argc, char** argv) { return tolv::Main(argc, argv); }
