// Plugin servers through the host-tools endpoint against floors measured in
// the same run with the same fixture server (tests/fixtures/mcp_plugin):
//   - call latency: tools/call echo through the endpoint over one
//     kept-alive loopback connection, against the median direct stdio call
//     of the same tool from this program plus the median 401 round trip on
//     the same endpoint; goal ratio <= 1.5;
//   - restart: from killing the server to the answered next call, against
//     the fixture's own spawn, initialize and tools/list measured directly;
//     goal <= floor x 1.3 + 20 ms.
// Prints the medians and whether each goal is met; exits 1 only when the
// measurement itself fails.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/hosttools/bench_util.h"
#include "internal/tools/hosttools/bridge.h"
#include "internal/tools/hosttools/external.h"
#include "internal/foundation/mcp/stdio_client.h"
#include "internal/tools/plugins/manifest.h"
#include "internal/foundation/web/test_client.h"

namespace {

using namespace tolv;
using Clock = std::chrono::steady_clock;
using bench::Median;
using bench::RoundTrip;

double Micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

proc::Command FixtureCommand(const std::string& dir) {
  proc::Command cmd;
  cmd.name = "python3";
  cmd.args = {dir + "/server.py", dir + "/fixture.json"};
  cmd.dir = dir;
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: plugin_servers_bench <fixture server.py>\n");
    return 1;
  }
  int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 200;
  int restarts = std::max(5, rounds / 20);
  const std::string dir = std::filesystem::temp_directory_path() / ("plugins-bench-" + std::to_string(::getpid()));
  const std::string plugin = dir + "/bench";
  std::filesystem::create_directories(plugin);
  std::filesystem::copy_file(argv[1], plugin + "/server.py", std::filesystem::copy_options::overwrite_existing);
  std::ofstream(plugin + "/fixture.json")
      << R"({"tools":[{"name":"echo","description":"Repeats a text.","inputSchema":{"type":"object"}},)"
         R"({"name":"pid","description":"Reports the process.","inputSchema":{"type":"object"}}]})";
  std::ofstream(plugin + "/plugin.json")
      << R"({"name":"bench","version":"1.0.0","description":"d","permissions":[],"kind":"host",)"
         R"("engines":{"tolv":">=0.1.0"},"contributes":{"mcpServers":[{"id":"main","command":["python3","server.py"]}]}})";
  auto cleanup = [&] { std::filesystem::remove_all(dir); };

  auto manifest = tolv::tools::plugins::LoadManifest(plugin);
  if (!manifest) {
    std::fprintf(stderr, "manifest: %s\n", manifest.error().message().c_str());
    cleanup();
    return 1;
  }
  auto ext = std::make_shared<tolv::tools::hosttools::External>(*manifest, plugin);
  if (base::Error err = ext->Start(base::Context::Background())) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    cleanup();
    return 1;
  }
  std::string token(64, 'c');
  auto bridge = tolv::tools::hosttools::Bridge::Start(token, {ext});
  if (!bridge) {
    std::fprintf(stderr, "endpoint: %s\n", bridge.error().message().c_str());
    cleanup();
    return 1;
  }
  std::string addr = (*bridge)->Addr();
  web::testing::RawClient c(std::stoi(addr.substr(addr.rfind(':') + 1)));
  auto direct = mcp::StdioClient::Start(base::Context::Background(), FixtureCommand(plugin), {"bench", "1"});
  if (!c.connected() || !direct) {
    std::fprintf(stderr, "cannot connect\n");
    cleanup();
    return 1;
  }

  const std::string auth = "Bearer " + token;
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";
  std::vector<double> through, refused, floor_call;
  for (int i = 0; i < rounds; i++) {
    auto t0 = Clock::now();
    if (int st = RoundTrip(c, auth, call); st != 200) {
      std::fprintf(stderr, "echo round trip: status %d\n", st);
      cleanup();
      return 1;
    }
    auto t1 = Clock::now();
    if (int st = RoundTrip(c, "", call); st != 401) {
      std::fprintf(stderr, "refused round trip: status %d\n", st);
      cleanup();
      return 1;
    }
    auto t2 = Clock::now();
    if (!(*direct)->CallTool(base::Context::Background(), "echo", {{"text", "hi"}})) {
      std::fprintf(stderr, "direct call failed\n");
      cleanup();
      return 1;
    }
    auto t3 = Clock::now();
    through.push_back(Micros(t0, t1));
    refused.push_back(Micros(t1, t2));
    floor_call.push_back(Micros(t2, t3));
  }
  (*direct)->Close();
  double floor = Median(floor_call) + Median(refused);
  double ratio = Median(through) / floor;
  std::printf("plugin echo: median %.0f us; floor %.0f us (direct %.0f + 401 %.0f); ratio %.2f (goal <= 1.5: %s)\n",
              Median(through), floor, Median(floor_call), Median(refused), ratio, ratio <= 1.5 ? "met" : "missed");

  std::vector<double> recover, fresh;
  for (int i = 0; i < restarts; i++) {
    auto pid = ext->CallForModel(base::Context::Background(), "pid", "{}");
    if (!pid) {
      std::fprintf(stderr, "pid: %s\n", pid.error().message().c_str());
      cleanup();
      return 1;
    }
    auto text = (*pid)["content"][0]["text"].get<std::string>();
    int p = std::stoi(text.substr(text.find("\"pid\": ") + 7));
    ::kill(p, SIGKILL);
    auto t0 = Clock::now();
    auto answered = ext->CallForModel(base::Context::Background(), "echo", R"({"text":"again"})");
    auto t1 = Clock::now();
    if (!answered) {
      std::fprintf(stderr, "call after the kill: %s\n", answered.error().message().c_str());
      cleanup();
      return 1;
    }
    recover.push_back(Micros(t0, t1));
    auto s0 = Clock::now();
    auto own = mcp::StdioClient::Start(base::Context::Background(), FixtureCommand(plugin), {"bench", "1"});
    if (!own || !(*own)->Request(base::Context::Background(), "tools/list", mcp::Value::object())) {
      std::fprintf(stderr, "direct start failed\n");
      cleanup();
      return 1;
    }
    auto s1 = Clock::now();
    fresh.push_back(Micros(s0, s1));
    (*own)->Close();
  }
  double goal = Median(fresh) * 1.3 + 20000;
  std::printf("plugin restart: median %.1f ms; floor %.1f ms (spawn, initialize, tools/list); goal <= %.1f ms: %s\n",
              Median(recover) / 1000, Median(fresh) / 1000, goal / 1000, Median(recover) <= goal ? "met" : "missed");
  (void)(*bridge)->Close();
  ext->Close();
  cleanup();
  return 0;
}
