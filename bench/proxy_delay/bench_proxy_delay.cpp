// bench_proxy_delay [ROUNDS]
//
// The batch delay test through the full-mode service against a direct
// client, in one run of tolv-fullmode-harness with "network": "real":
//
// (a) POST /api/proxy/delay with 300 node ids, the fake proxy core
//     answering each test after 20 ms; the reference asks the same core for
//     the same 300 tests over its control socket with 4 workers of bare
//     connect, write and read (floor about 300 x 20 ms / 4 = 1.5 s).
//     Goal: the route's wall time at most 1.2x the reference's.
// (b) The median of GET /api/proxy with the core running, as a ratio to the
//     median of GET /api/status in the same run.
//
// Medians of ROUNDS runs (default 5 for (a), 41 requests for (b)).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "bench/proxy/bare_socket.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/settings.h"
#include "internal/network/proxy/store.h"
#include "tests/fixtures/serve_harness.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 300;
constexpr int kTestMs = 20;
constexpr int kWorkers = 4;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_proxy_delay: %s\n", why.c_str());
  std::exit(1);
}

class Service {
 public:
  Service() : h_(TOLV_FULLMODE_HARNESS_PATH) {}
  ~Service() { h_.Stop(); }

  void Start() {
    if (std::string e = h_.Prepare(); !e.empty()) Die(e);
    if (tolv::platform::EnsurePrivateDir(h_.config_dir())) Die("config folder");
    Write("harness.json", {{"network", "real"}});
    std::filesystem::create_directories(Config("state/vuvu/standin"));
    if (std::string e = h_.Start({"serve"}); !e.empty()) Die(e);
    cookie_ = h_.SessionCookie();
    if (cookie_.empty()) Die("no session");
  }
  const std::string& ConfigDir() const { return h_.config_dir(); }
  std::string Config(const std::string& name) const { return h_.config_dir() + "/" + name; }
  void Write(const std::string& name, const json& value) {
    if (tolv::platform::WritePrivateFile(Config(name), value.dump())) Die("write " + name);
  }
  tolv::web::testing::Reply Post(const std::string& target, const json& body) {
    auto r = h_.PostJSON(target, body.dump(), cookie_);
    if (!r) Die("no reply to " + target);
    return *r;
  }
  tolv::web::testing::Reply Get(const std::string& target) {
    auto r = h_.GetAs(target, cookie_);
    if (!r) Die("no reply to " + target);
    return *r;
  }
  // Starts a proxy change and waits for its job to end without error.
  void Change(const std::string& action, const json& body) {
    tolv::web::testing::Reply r = Post("/api/proxy/" + action, body);
    if (r.status != 200) Die(action + ": " + r.body);
    const std::string id = json::parse(r.body).value("id", "");
    for (int i = 0; i < 1200; ++i) {
      json s = json::parse(Get("/api/status").body, nullptr, false);
      if (s.is_object() && s.contains("job") && s["job"].value("id", "") == id &&
          !s["job"].value("running", true)) {
        if (std::string e = s["job"].value("error", ""); !e.empty()) Die(action + ": " + e);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Die(action + ": the job did not end");
  }

 private:
  tolv::e2e::ServeHarness h_;
  std::string cookie_;
};

std::string Nodes() {
  std::string out = "proxies:\n";
  for (int i = 0; i < kNodes; ++i)
    out += "  - {name: n" + std::to_string(i) + ", type: socks5, server: 198.51.100." +
           std::to_string(1 + i % 250) + ", port: " + std::to_string(1000 + i) + "}\n";
  return out;
}

// The 300 tests straight to the core: 4 workers taking the ids in order.
double Direct(const std::string& socket, const std::vector<std::string>& ids) {
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  const auto t = Clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < kWorkers; ++w)
    pool.emplace_back([&] {
      for (size_t at; (at = next.fetch_add(1)) < ids.size();) {
        const std::string reply = tolv::bench::BareSocketGet(
            socket, tolv::network::proxy::DelayPath(ids[at], tolv::network::proxy::kDelayTestURL, std::chrono::seconds(5)));
        if (!reply.starts_with("HTTP/1.1 200")) failed.fetch_add(1);
      }
    });
  for (std::thread& th : pool) th.join();
  const double ms = MsSince(t);
  if (failed.load() != 0) Die(std::to_string(failed.load()) + " direct tests failed");
  return ms;
}

double Route(Service& s, const std::vector<std::string>& ids) {
  const auto t = Clock::now();
  tolv::web::testing::Reply r = s.Post("/api/proxy/delay", {{"node_ids", ids}});
  const double ms = MsSince(t);
  if (r.status != 200) Die("delay route: " + r.body.substr(0, 200));
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || body["results"].size() != ids.size()) Die("delay route: results");
  for (const json& res : body["results"])
    if (res.value("delay", 0) < kTestMs) Die("delay route: " + res.dump());
  return ms;
}

double Request(Service& s, const std::string& target) {
  const auto t = Clock::now();
  tolv::web::testing::Reply r = s.Get(target);
  const double ms = MsSince(t);
  if (r.status != 200) Die(target + ": " + r.body.substr(0, 200));
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Service s;
  s.Start();
  s.Change("import", {{"name", "bench"}, {"content", Nodes()}});
  std::vector<std::string> ids;
  const json settings = json::parse(s.Get("/api/proxy").body);
  for (const json& n : settings["sources"][0]["nodes"]) ids.push_back(n["id"]);
  if (ids.size() != kNodes) Die("import gave " + std::to_string(ids.size()) + " nodes");
  std::filesystem::create_directories(s.Config("proxy"));
  s.Write("proxy/fake-core.json", {{"delay_ms", kTestMs}});
  s.Change("select", {{"node_id", ids[0]}});
  const std::string socket = tolv::network::proxy::Socket(s.ConfigDir());

  // One warm-up of each, then the rounds taken in turn.
  (void)Route(s, ids);
  (void)Direct(socket, ids);
  std::vector<double> route, direct;
  for (int i = 0; i < rounds; ++i) {
    route.push_back(Route(s, ids));
    direct.push_back(Direct(socket, ids));
  }
  std::vector<double> proxy_status, status;
  for (int i = 0; i < 41; ++i) {
    proxy_status.push_back(Request(s, "/api/proxy"));
    status.push_back(Request(s, "/api/status"));
  }
  const double r = Median(route), d = Median(direct);
  const double p = Median(proxy_status), st = Median(status);
  std::printf("proxy delay (a) %d nodes at %d ms a test: POST /api/proxy/delay %.0f ms, direct "
              "client with %d workers %.0f ms (ratio %.2fx, goal <= 1.2x; floor %d ms); median of "
              "%d rounds\n",
              kNodes, kTestMs, r, kWorkers, d, r / d, kNodes * kTestMs / kWorkers, rounds);
  std::printf("proxy delay (b) GET /api/proxy with the core running %.2f ms, GET /api/status "
              "%.2f ms (ratio %.2fx); median of 41\n",
              p, st, p / st);
  return r <= 1.2 * d ? 0 : 2;
}
