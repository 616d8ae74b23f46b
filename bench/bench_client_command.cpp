// The shell's one-shot command runner against the least a program can do to
// run the same command: `tolv-client app-update` through RunClientCommand
// (executable choice, environment, pipes, reader threads, exit wait, reply
// parsing) and through a bare fork, exec, read of standard output and wait.
// A third run between them, proc::Start with standard output read on the
// calling thread and Wait, tells the share of the process layer (its own
// process group, the parent-death signal from the spawner thread, the
// supervisor thread) from the runner's own. The three take turns, each
// first in turn, so that all see the same machine; the medians and the
// ratios to the bare run are the figures (goal: runner at most 1.1 times
// the bare run).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/proc/proc.h"
#include "shell/src/sidecar/client_command.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tolv::shell;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// fork, exec, read standard output to its end, wait. True when the child
// printed something and exited 0.
bool BareRun(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args, e = env;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(null_fd, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(null_fd);
  std::string data;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid > 0 && !data.empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ClientCommandVsBareRun(benchmark::State& state) {
  const std::string client = TOLV_CLIENT_PATH;
  const std::string root = (std::filesystem::temp_directory_path() /
                            ("bench-client-command-" + std::to_string(::getpid())))
                               .string();
  std::filesystem::create_directories(root);
  SidecarState manager(root);
  ClientSearch search;
  search.resource_dir = std::filesystem::path(client).parent_path().string();
  const std::vector<std::string> args = {"app-update"};

  // The bare run gets the environment the runner gives its child: this
  // process's own plus TOLV_CONFIG.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  SetTolvConfigEnv(env, manager.DefaultConfigPath());
  std::vector<std::string> bare_argv = {client};
  bare_argv.insert(bare_argv.end(), args.begin(), args.end());

  // proc::Start as the runner calls it, without the runner's own parts.
  auto proc_run = [&]() {
    tolv::proc::Command cmd;
    cmd.name = client;
    cmd.args = args;
    SetTolvConfigEnv(cmd.env, manager.DefaultConfigPath());
    cmd.in = tolv::proc::Input::Null();
    cmd.out = tolv::proc::Sink::Pipe();
    cmd.err = tolv::proc::Sink::Pipe();
    auto child = tolv::proc::Start(tolv::base::Context::Background(), std::move(cmd));
    if (!child) return false;
    std::string data;
    char buf[65536];
    for (ssize_t n; (n = ::read((*child)->out().fd(), buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    return !(*child)->Wait() && !data.empty();
  };

  enum Kind { kRunner, kProc, kBare };
  std::vector<double> us[3];
  int first = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 3; ++turn) {
      const Kind kind = static_cast<Kind>((first + turn) % 3);
      const auto start = Clock::now();
      if (kind == kRunner) {
        auto r = RunClientCommand(manager, search, args, std::chrono::seconds(30));
        if (!r) state.SkipWithError(("runner: " + r.error()).c_str());
      } else if (kind == kProc) {
        if (!proc_run()) state.SkipWithError("proc::Start run failed");
      } else if (!BareRun(client, bare_argv, env)) {
        state.SkipWithError("bare run failed");
      }
      us[kind].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    first = (first + 1) % 3;
  }
  if (!us[kBare].empty()) {
    const double bare = Median(us[kBare]);
    state.counters["bare_median_us"] = bare;
    state.counters["runner_median_us"] = Median(us[kRunner]);
    state.counters["proc_median_us"] = Median(us[kProc]);
    state.counters["runner_ratio"] = Median(us[kRunner]) / bare;
    state.counters["proc_ratio"] = Median(us[kProc]) / bare;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_ClientCommandVsBareRun)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
