// The helper of bench/service/bringup.sh:
//
//   bringup_bench_helper snapshot
//       prints the guest script of an attach (the login-browser marker line
//       with the preference off, then the guest connection snapshot) as the
//       service builds it
//   bringup_bench_helper start PORT ORIGIN COOKIE RUNS
//       RUNS times: POST /api/start, then GET /api/status every millisecond
//       over one kept-alive connection until the job is no longer running;
//       prints each run's milliseconds (and fails on a job error)
//   bringup_bench_helper floor INSTANCE-DIR TARGET RUNS
//       RUNS times the same SSH work done bare: one `ssh -F ssh.config -T
//       TARGET -- exec /bin/bash --noprofile --norc -c SCRIPT`, then one
//       `ssh -W 127.0.0.1:18500` connection carrying GET /health and POST
//       /homepage with the controller's token; prints each run's milliseconds
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/text.h"
#include "internal/guest/environment/attach.h"
#include "internal/guest/guestlink/link.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/client.h"

namespace {

using namespace tolv;
using Clock = std::chrono::steady_clock;

class NoPlace final : public tolv::guest::guestlink::Place {
 public:
  std::string InstanceDir() override { return ""; }
  base::Context LifetimeContext() override { return base::Context::Background(); }
  std::string SSHTarget() override { return ""; }
};

std::string AttachGuestScript() {
  NoPlace place;
  tolv::guest::guestlink::Link link(place, "");
  return tolv::guest::environment::AttachScript(false, link.GuestConnectionSnapshotScript());
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Start(const std::string& port, const std::string& origin, const std::string& cookie, int runs) {
  web::Client client;
  const std::string base = "http://127.0.0.1:" + port;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto req = web::NewRequest(base::Context::Background(), "POST", base + "/api/start", "{}");
    if (!req) return 1;
    req->host = "localhost:" + port;  // the name the service answers to
    req->header.Set("Origin", origin);
    req->header.Set("Cookie", cookie);
    req->header.Set("Content-Type", "application/json");
    auto resp = client.Do(std::move(*req));
    if (!resp) return std::fprintf(stderr, "start: %s\n", resp.error().message().c_str()), 1;
    auto body = web::ReadAllLimited(resp->body.get(), 1 << 20);
    (void)resp->body->Close();
    const nlohmann::json job = nlohmann::json::parse(body ? *body : "", nullptr, false);
    if (resp->status != 200 || !job.is_object())
      return std::fprintf(stderr, "start: %d %s\n", resp->status, body ? body->c_str() : ""), 1;
    const std::string id = job.value("id", "");
    for (;;) {
      auto status = web::NewRequest(base::Context::Background(), "GET", base + "/api/status", "");
      status->host = "localhost:" + port;
      status->header.Set("Cookie", cookie);
      auto r = client.Do(std::move(*status));
      if (!r) return 1;
      auto text = web::ReadAllLimited(r->body.get(), 8 << 20);
      (void)r->body->Close();
      const nlohmann::json s = nlohmann::json::parse(text ? *text : "", nullptr, false);
      if (s.is_object() && s.contains("job") && s["job"].value("id", "") == id &&
          !s["job"].value("running", true)) {
        if (!s["job"].value("error", "").empty())
          return std::fprintf(stderr, "start: %s\n", s["job"].dump().c_str()), 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("%.3f\n", Ms(Clock::now() - t0));
    std::fflush(stdout);
  }
  return 0;
}

int RunSSH(std::vector<std::string> args, std::string input, std::string* out = nullptr) {
  proc::Command cmd;
  cmd.name = "ssh";
  cmd.args = std::move(args);
  cmd.in = proc::Input::Data(std::move(input));
  if (out) cmd.out = proc::Sink::To([out](std::string_view d) { out->append(d); });
  auto child = proc::Start(base::Context::Background(), std::move(cmd));
  if (!child) return 1;
  (void)(*child)->Wait();
  return (*child)->status().code;
}

int Floor(const std::string& instance, const std::string& target, int runs) {
  std::ifstream in(instance + "/browser-token");
  std::stringstream token;
  token << in.rdbuf();
  const std::string script = AttachGuestScript();
  const std::string body = R"({"url":"https://www.wikipedia.org/"})";
  const std::string requests =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:18500\r\nAuthorization: Bearer " + token.str() +
      "\r\n\r\nPOST /homepage HTTP/1.1\r\nHost: 127.0.0.1:18500\r\nAuthorization: Bearer " +
      token.str() + "\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const std::string config = instance + "/ssh.config";
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (RunSSH({"-F", config, "-T", target, "--", "exec", "/bin/bash", "--noprofile", "--norc",
                "-c", base::ShellQuote(script)},
               "") != 0) {
      return std::fprintf(stderr, "floor: the snapshot failed\n"), 1;
    }
    std::string replies;
    if (RunSSH({"-F", config, "-W", "127.0.0.1:18500", target}, requests, &replies) != 0)
      return std::fprintf(stderr, "floor: the controller connection failed\n"), 1;
    const size_t first = replies.find("HTTP/1.1 200");
    if (first == std::string::npos || replies.find("HTTP/1.1 200", first + 1) == std::string::npos)
      return std::fprintf(stderr, "floor: the controller answered %s\n", replies.c_str()), 1;
    std::printf("%.3f\n", Ms(Clock::now() - t0));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "snapshot" && argc == 2) {
    std::fputs(AttachGuestScript().c_str(), stdout);
    return 0;
  }
  if (mode == "start" && argc == 6) return Start(argv[2], argv[3], argv[4], std::stoi(argv[5]));
  if (mode == "floor" && argc == 5) return Floor(argv[2], argv[3], std::stoi(argv[4]));
  std::fprintf(stderr,
               "usage: bringup_bench_helper snapshot | start PORT ORIGIN COOKIE RUNS | "
               "floor INSTANCE-DIR TARGET RUNS\n");
  return 2;
}
