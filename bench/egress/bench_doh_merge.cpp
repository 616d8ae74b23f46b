// The node DoH cache under 1,000 concurrent lookups of one key: how many
// queries reach the resolver (one is expected: the lookups of a key wait
// for the one in flight) and how long the burst takes. The resolver is the
// test fixtures' DoH server over TLS on loopback with a throw-away CA.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/network/proxy/node_dns.h"
#include "internal/foundation/web/test_certs.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv {
namespace {

void BM_DoHCacheMergedLookups(benchmark::State& state) {
  const int lookups = static_cast<int>(state.range(0));
  auto ca = web::testing::MakeCA("bench CA");
  auto cert = web::testing::MakeServerCert(*ca, "doh", "IP:127.0.0.1");
  netfakes::FakeDoH doh({cert->cert_pem, cert->key_pem});
  doh.Script("node.example.test", {.a = {"1.2.3.4"}, .delay = std::chrono::milliseconds(50)});
  network::proxy::SetDoHTLSConfig({.root_cas_pem = ca->cert_pem});
  const std::vector<std::string> resolvers{doh.URL()};
  int64_t queries = 0;
  int64_t answered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    network::proxy::ServerDNSCache cache;  // a cold cache each round
    const size_t queries_before = doh.log().size();
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    threads.reserve(lookups);
    for (int i = 0; i < lookups; ++i) {
      threads.emplace_back([&] {
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return go; });
        }
        network::proxy::DNSLookupResult r = cache.Lookup("node.example.test", resolvers, {}, false, false);
        if (r.ok && !r.addrs.empty()) ok.fetch_add(1);
      });
    }
    state.ResumeTiming();
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
    for (std::thread& t : threads) t.join();
    state.PauseTiming();
    answered += ok.load();
    queries += static_cast<int64_t>(doh.log().size() - queries_before);
    state.ResumeTiming();
  }
  state.counters["network_queries"] =
      benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kAvgIterations);
  state.counters["answered"] =
      benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DoHCacheMergedLookups)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolv
