// The host-tools endpoint against a floor measured in the same run:
//   - round trip of tools/call run_command {"command":"true"} under a
//     standing allowance, over one kept-alive loopback connection;
//   - floor: the median 401 round trip on the same endpoint plus the median
//     posix_spawn-and-wait of /bin/sh -c true from this program;
//   - tools/list requests per second idle and with eight background jobs.
// Prints the medians and ratios and whether each goal is met (ratio at most
// 1.5; tools/list with jobs at least 90 % of idle); exits 1 only when the
// measurement itself fails.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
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

double ListRate(web::testing::RawClient& c, const std::string& auth, int n) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto start = Clock::now();
  for (int i = 0; i < n; i++) RoundTrip(c, auth, body);
  return n / std::chrono::duration<double>(Clock::now() - start).count();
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

  double idle = ListRate(c, auth, rounds * 2);
  for (int i = 0; i < 8; i++) (void)jobs->Start("sleep 120", "", "/", "", {}, std::chrono::seconds(120));
  double busy = ListRate(c, auth, rounds * 2);
  jobs->Close();
  std::printf("hosttools tools/list: idle %.0f req/s, eight jobs %.0f req/s, ratio %.2f (goal >= 0.90: %s)\n", idle,
              busy, busy / idle, busy >= 0.9 * idle ? "met" : "missed");
  (void)(*bridge)->Close();
  return 0;
}
