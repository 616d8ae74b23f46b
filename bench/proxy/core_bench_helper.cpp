// core_bench_helper OP ARG...
//
//   api SOCKET ROUNDS       median ns of one API GET /configs through our
//                           client, then of the floor: a bare connect, write
//                           and read of the same request on the socket
//   start DIR ROUNDS        median ns of Start (uplink "bench0") from a
//                           stopped core to ready, then of the floor: the
//                           core itself run on the same configuration until
//                           its first API answer, polled without pause;
//                           leaves the managed core running
//   tick DIR ROUNDS         median ns of BindingMatches plus RunningStage on
//                           the unchanged running configuration
//   parts DIR               ns of the configuration test and of building
//                           and binding the running configuration, the two
//                           steps of Start that the floor does not have
//   stop DIR                stops the managed core
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/proxy/bare_socket.h"
#include "internal/foundation/proc/proc.h"
#include "internal/network/proxy/binding.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/core_config.h"
#include "internal/network/proxy/core_process.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/store.h"

namespace {

using namespace tolv;
using Clock = std::chrono::steady_clock;

int64_t Median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int64_t Since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
}

int Api(const std::string& socket, int rounds) {
  std::vector<int64_t> ours, floor;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    json::Value reply;
    if (base::Error e = tolv::network::proxy::APIOnSocket(base::Context::Background(), socket, "GET", "/configs",
                                           nullptr, &reply)) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      return 1;
    }
    ours.push_back(Since(t));
    t = Clock::now();
    if (bench::BareSocketGet(socket, "/configs").empty()) return 1;
    floor.push_back(Since(t));
  }
  std::printf("%lld %lld\n", static_cast<long long>(Median(ours)),
              static_cast<long long>(Median(floor)));
  return 0;
}

int Start(const std::string& dir, int rounds) {
  tolv::network::proxy::Ops().physical_interface = [](const base::Context&) -> base::Result<std::string> {
    return std::string("bench0");
  };
  base::Result<tolv::network::proxy::Store> s = tolv::network::proxy::Load(dir);
  if (!s) return 1;
  base::Result<std::string> exe = tolv::network::proxy::Ops().core_path();
  if (!exe) {
    std::fprintf(stderr, "%s\n", exe.error().message().c_str());
    return 1;
  }
  std::vector<int64_t> ours, floor;
  for (int i = 0; i < rounds; ++i) {
    if (base::Error e = tolv::network::proxy::Ops().stop(dir)) return 1;
    auto t = Clock::now();
    if (base::Error e = tolv::network::proxy::Ops().start(base::Context::Background(), dir, *s)) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      return 1;
    }
    ours.push_back(Since(t));
    if (base::Error e = tolv::network::proxy::Ops().stop(dir)) return 1;
    // The floor: the core on the same file, polled until it answers.
    std::string home = tolv::network::proxy::ProxyDir(dir);
    std::string socket = tolv::network::proxy::Socket(dir);
    proc::Command cmd;
    cmd.name = *exe;
    cmd.args = {"-d", home, "-f", tolv::network::proxy::RuntimePath(dir)};
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = tolv::network::proxy::CoreEnvironment(home);
    t = Clock::now();
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    if (!child) return 1;
    while (bench::BareSocketGet(socket, "/version").empty()) {
      if (Since(t) > 15'000'000'000) return 1;
    }
    floor.push_back(Since(t));
    (void)(*child)->Kill();
    (void)(*child)->Wait();
    ::unlink(socket.c_str());
  }
  if (base::Error e = tolv::network::proxy::Ops().start(base::Context::Background(), dir, *s)) return 1;
  std::printf("%lld %lld\n", static_cast<long long>(Median(ours)),
              static_cast<long long>(Median(floor)));
  return 0;
}

int Tick(const std::string& dir, int rounds) {
  base::Result<tolv::network::proxy::Store> s = tolv::network::proxy::Load(dir);
  if (!s) return 1;
  const std::string path = tolv::network::proxy::RuntimePath(dir);
  std::vector<int64_t> ticks;
  for (int i = 0; i <= rounds; ++i) {
    auto t = Clock::now();
    bool bound = tolv::network::proxy::BindingMatches(path, "bench0");
    std::string stage = tolv::network::proxy::RunningStage(base::Context::Background(), dir, *s);
    if (!bound || !stage.empty()) {
      std::fprintf(stderr, "not ready: bound %d stage %s\n", bound, stage.c_str());
      return 1;
    }
    if (i > 0) ticks.push_back(Since(t));  // the first fills the cache
  }
  std::printf("%lld\n", static_cast<long long>(Median(ticks)));
  return 0;
}

int Parts(const std::string& dir) {
  base::Result<tolv::network::proxy::Store> s = tolv::network::proxy::Load(dir);
  if (!s) return 1;
  auto t = Clock::now();
  if (tolv::network::proxy::Validate(base::Context::Background(), dir, *s)) return 1;
  int64_t validate = Since(t);
  t = Clock::now();
  base::Result<std::string> runtime = tolv::network::proxy::Runtime(*s, dir);
  if (!runtime) return 1;
  base::Result<std::string> bound = tolv::network::proxy::BindInterface(*runtime, "bench0");
  if (!bound) return 1;
  std::printf("%lld %lld\n", static_cast<long long>(validate), static_cast<long long>(Since(t)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "api") return Api(a[1], std::atoi(a[2].c_str()));
  if (a.size() == 3 && a[0] == "start") return Start(a[1], std::atoi(a[2].c_str()));
  if (a.size() == 3 && a[0] == "tick") return Tick(a[1], std::atoi(a[2].c_str()));
  if (a.size() == 2 && a[0] == "parts") return Parts(a[1]);
  if (a.size() == 2 && a[0] == "stop") return tolv::network::proxy::Ops().stop(a[1]) ? 1 : 0;
  std::fprintf(stderr, "usage: core_bench_helper api|start|tick|stop ...\n");
  return 2;
}
