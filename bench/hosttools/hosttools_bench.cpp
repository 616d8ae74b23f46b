// The host-tools endpoint against a floor measured in the same run:
//   - round trip of tools/call run_command {"command":"true"} under a
//     standing allowance, over one kept-alive loopback connection;
//   - floor: the median 401 round trip on the same endpoint plus the median
//     posix_spawn-and-wait of /bin/sh -c true from this program;
//   - tools/list requests per second idle, with eight background jobs
//     running (started, then settled, before the count begins), and beside
//     eight plain processes of the same command started by this program
//     (not jobs: what the machine's load alone costs the endpoint), in
//     rounds that take every order of the sides, so that a change in the
//     machine's load and the side before fall alike on every side; with
//     the voluntary context switches of this process per thousand requests
//     on each side (the jobs' threads waking would show there).
// Prints the medians and ratios and whether each goal is met (ratio at most
// 1.5; tools/list with jobs at least 90 % of idle); exits 1 only when the
// measurement itself fails.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/hosttools/bench_util.h"
#include "internal/tools/hosttools/bridge.h"
#include "internal/tools/hosttools/command.h"
#include "internal/tools/hosttools/jobs.h"
#include "internal/foundation/web/test_client.h"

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

// How long each tools/list count runs; twelve rounds of the three sides.
constexpr std::chrono::milliseconds kListSpan(400);

// This process's voluntary context switches so far, every thread counted.
long VoluntarySwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

struct ListCount {
  double rate = 0;      // round trips per second
  double switches = 0;  // voluntary context switches per 1000 round trips
};

// tools/list round trips over at least the given time.
ListCount ListRate(web::testing::RawClient& c, const std::string& auth, std::chrono::milliseconds span) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  long switches = VoluntarySwitches();
  auto start = Clock::now();
  int n = 0;
  while (Clock::now() - start < span) {
    for (int i = 0; i < 50; i++) RoundTrip(c, auth, body);
    n += 50;
  }
  ListCount out;
  out.rate = n / std::chrono::duration<double>(Clock::now() - start).count();
  out.switches = 1000.0 * static_cast<double>(VoluntarySwitches() - switches) / n;
  return out;
}

// The jobs' command, shared by the plain processes.
constexpr const char* kJobCommand = "echo up; exec sleep 120";

// Eight processes of the jobs' command started here with posix_spawn, each
// writing into a pipe of its own; returned once each has printed its mark
// and after the same settling pause as the jobs. Empty when one failed.
std::vector<pid_t> StartEightPlain() {
  std::vector<pid_t> pids;
  auto fail = [&] {
    for (pid_t p : pids) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    return std::vector<pid_t>{};
  };
  for (int i = 0; i < 8; i++) {
    int fds[2];
    if (pipe(fds) != 0) return fail();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const char* argv[] = {"/bin/sh", "-c", kJobCommand, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return fail();
    }
    pids.push_back(pid);
    char mark[8];
    ssize_t got = read(fds[0], mark, sizeof mark);
    close(fds[0]);
    if (got != 3) return fail();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return pids;
}

void StopPlain(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) kill(p, SIGKILL);
  for (pid_t p : pids) waitpid(p, nullptr, 0);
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
                                        {"arguments", {{"command", kJobCommand}, {"background", true}}}});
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
  auto jobs = std::make_shared<tolv::tools::hosttools::Jobs>();
  auto cmd = std::make_shared<tolv::tools::hosttools::Command>();
  cmd->allow_any_dir = true;
  cmd->jobs = jobs;
  cmd->approve = [](const base::Context&, const tolv::tools::hosttools::CommandRequest&) { return base::Error(); };
  std::string token(64, 'b');
  auto bridge = tolv::tools::hosttools::Bridge::Start(token, {cmd});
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

  std::vector<double> idle_rates, busy_rates, plain_rates, idle_sw, busy_sw, plain_sw;
  auto keep = [](const ListCount& n, std::vector<double>& rates, std::vector<double>& sw) {
    rates.push_back(n.rate);
    sw.push_back(n.switches);
  };
  // Each side in turn: 0 idle, 1 eight jobs, 2 eight plain processes.
  auto side = [&](int which) -> bool {
    // The same pause as after the commands start: those stopped before
    // have gone, and every side begins alike.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (which == 0) {
      keep(ListRate(c, auth, kListSpan), idle_rates, idle_sw);
    } else if (which == 1) {
      auto ids = StartEightJobs(c, auth);
      if (ids.size() != 8) {
        std::fprintf(stderr, "the eight background commands did not start\n");
        return false;
      }
      keep(ListRate(c, auth, kListSpan), busy_rates, busy_sw);
      if (!StopJobs(c, auth, ids)) {
        std::fprintf(stderr, "the background commands did not stop\n");
        return false;
      }
    } else {
      auto pids = StartEightPlain();
      if (pids.size() != 8) {
        std::fprintf(stderr, "the eight plain processes did not start\n");
        return false;
      }
      keep(ListRate(c, auth, kListSpan), plain_rates, plain_sw);
      StopPlain(pids);
    }
    return true;
  };
  // Twelve rounds, each order of the three sides twice, so that each side
  // follows each other side (and its stop) as often.
  constexpr int kOrders[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 1, 0}, {0, 2, 1}, {1, 2, 0}, {2, 0, 1}};
  for (int round = 0; round < 12; round++) {
    for (int which : kOrders[round % 6]) {
      if (!side(which)) return 1;
    }
  }
  auto per_round = [&](const std::vector<double>& side) {
    std::string each;
    for (size_t i = 0; i < idle_rates.size(); i++) {
      char r[32];
      std::snprintf(r, sizeof r, "%s%.2f", i > 0 ? ", " : "", side[i] / idle_rates[i]);
      each += r;
    }
    return each;
  };
  std::printf("hosttools tools/list: per round eight jobs / idle %s\n", per_round(busy_rates).c_str());
  std::printf("hosttools tools/list: per round eight plain processes / idle %s\n", per_round(plain_rates).c_str());
  double idle = Median(idle_rates);
  double busy = Median(busy_rates);
  double plain = Median(plain_rates);
  std::printf("hosttools tools/list: context switches per 1000 requests: idle %.0f, eight jobs %.0f, eight plain %.0f\n",
              Median(idle_sw), Median(busy_sw), Median(plain_sw));
  std::printf("hosttools tools/list: idle %.0f req/s, eight plain processes %.0f req/s, ratio %.2f (the machine's share)\n",
              idle, plain, plain / idle);
  std::printf("hosttools tools/list: idle %.0f req/s, eight jobs %.0f req/s, ratio %.2f (goal >= 0.90: %s); "
              "eight jobs / eight plain %.2f\n",
              idle, busy, busy / idle, busy >= 0.9 * idle ? "met" : "missed", busy / plain);
  (void)(*bridge)->Close();
  return 0;
}
