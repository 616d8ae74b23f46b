// The host-tools endpoint against a floor measured in the same run:
//   - round trip of tools/call run_command {"command":"true"} under a
//     standing allowance, over one kept-alive loopback connection;
//   - floor: the median 401 round trip on the same endpoint plus the median
//     posix_spawn-and-wait of /bin/sh -c true from this program;
//   - tools/list requests per second idle and with eight background jobs
//     running (started, then settled, before the count begins), in
//     alternating rounds so that a change in the machine's load falls on
//     both sides.
// Prints the medians and ratios and whether each goal is met (ratio at most
// 1.5; tools/list with jobs at least 90 % of idle); exits 1 only when the
// measurement itself fails.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/hosttools/bench_util.h"
#include "internal/hosttools/bridge.h"
#include "internal/hosttools/command.h"
#include "internal/hosttools/jobs.h"
#include "internal/web/test_client.h"

extern char** environ;

namespace {

using namespace tolv;
using Clock = std::chrono::steady_clock;
using bench::Median;
using bench::RoundTrip;

double SpawnTrue() {
  const char* argv[] = {"/bin/sh", "-c", "true", nullptr};
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
  int status;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// How long each tools/list count runs; seven rounds of each side alternate.
constexpr std::chrono::milliseconds kListSpan(400);

// tools/list round trips per second over at least the given time.
double ListRate(web::testing::RawClient& c, const std::string& auth, std::chrono::milliseconds span) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto start = Clock::now();
  int n = 0;
  while (Clock::now() - start < span) {
    for (int i = 0; i < 50; i++) RoundTrip(c, auth, body);
    n += 50;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// A tools/call through the endpoint; its structured result (null when the
// call failed).
mcp::Value CallTool(web::testing::RawClient& c, const std::string& auth, const mcp::Value& params) {
  std::string reply;
  mcp::Value req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}};
  if (RoundTrip(c, auth, mcp::Compact(req), &reply) != 200) return nullptr;
  auto v = json::Parse(reply);
  if (!v || !v->contains("result") || !(*v)["result"].contains("structuredContent")) return nullptr;
  return (*v)["result"]["structuredContent"];
}

// Starts eight background commands through the endpoint and returns their
// ids once each has printed its mark and the machine has had a moment to
// settle: the count that follows sees jobs running, not jobs starting.
std::vector<std::string> StartEightJobs(web::testing::RawClient& c, const std::string& auth) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; i++) {
    mcp::Value out = CallTool(c, auth, {{"name", "run_command"},
                                        {"arguments", {{"command", "echo up; exec sleep 120"}, {"background", true}}}});
    if (!out.is_object() || !out.contains("job")) return {};
    ids.push_back(out["job"].get<std::string>());
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (const auto& id : ids) {
    for (;;) {
      mcp::Value out = CallTool(c, auth, {{"name", "command_job"}, {"arguments", {{"job", id}}}});
      if (!out.is_object() || out.value("running", false) != true) return {};
      if (out.value("output", "") == "up\n") break;
      if (Clock::now() > deadline) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return ids;
}

bool StopJobs(web::testing::RawClient& c, const std::string& auth, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    mcp::Value out = CallTool(c, auth, {{"name", "command_job"}, {"arguments", {{"job", id}, {"stop", true}}}});
    if (!out.is_object() || out.value("running", false)) return false;
  }
  return true;
}

}  // namespace

int main() {
  int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 200;
  auto jobs = std::make_shared<hosttools::Jobs>();
  auto cmd = std::make_shared<hosttools::Command>();
  cmd->allow_any_dir = true;
  cmd->jobs = jobs;
  cmd->approve = [](const base::Context&, const hosttools::CommandRequest&) { return base::Error(); };
  std::string token(64, 'b');
  auto bridge = hosttools::Bridge::Start(token, {cmd});
  if (!bridge) {
    std::fprintf(stderr, "start: %s\n", bridge.error().message().c_str());
    return 1;
  }
  std::string addr = (*bridge)->Addr();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  web::testing::RawClient c(port);
  if (!c.connected()) {
    std::fprintf(stderr, "cannot connect to %s\n", addr.c_str());
    return 1;
  }
  std::string auth = "Bearer " + token;
  std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_command","arguments":{"command":"true"}}})";
  std::vector<double> tool, refused, spawn;
  for (int i = 0; i < rounds; i++) {
    auto t0 = Clock::now();
    if (int st = RoundTrip(c, auth, call); st != 200) {
      std::fprintf(stderr, "run_command round trip: status %d\n", st);
      return 1;
    }
    auto t1 = Clock::now();
    if (int st = RoundTrip(c, "", call); st != 401) {
      std::fprintf(stderr, "refused round trip: status %d\n", st);
      return 1;
    }
    auto t2 = Clock::now();
    tool.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    refused.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    spawn.push_back(SpawnTrue());
  }
  double floor = Median(refused) + Median(spawn);
  double ratio = Median(tool) / floor;
  std::printf("hosttools run_command: median %.0f us; floor %.0f us (401 %.0f + spawn %.0f); ratio %.2f (goal <= 1.5: %s)\n",
              Median(tool), floor, Median(refused), Median(spawn), ratio, ratio <= 1.5 ? "met" : "missed");

  std::vector<double> idle_rates, busy_rates;
  for (int round = 0; round < 7; round++) {
    // The same pause as after the jobs start: the commands stopped in the
    // round before have gone, and both sides begin alike.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    idle_rates.push_back(ListRate(c, auth, kListSpan));
    auto ids = StartEightJobs(c, auth);
    if (ids.size() != 8) {
      std::fprintf(stderr, "the eight background commands did not start\n");
      return 1;
    }
    busy_rates.push_back(ListRate(c, auth, kListSpan));
    if (!StopJobs(c, auth, ids)) {
      std::fprintf(stderr, "the background commands did not stop\n");
      return 1;
    }
  }
  std::string each;
  for (size_t i = 0; i < idle_rates.size(); i++) {
    char r[32];
    std::snprintf(r, sizeof r, "%s%.2f", i > 0 ? ", " : "", busy_rates[i] / idle_rates[i]);
    each += r;
  }
  std::printf("hosttools tools/list: per round eight jobs / idle %s\n", each.c_str());
  double idle = Median(idle_rates);
  double busy = Median(busy_rates);
  std::printf("hosttools tools/list: idle %.0f req/s, eight jobs %.0f req/s, ratio %.2f (goal >= 0.90: %s)\n", idle,
              busy, busy / idle, busy >= 0.9 * idle ? "met" : "missed");
  (void)(*bridge)->Close();
  return 0;
}
