// proxy_bench_helper OP ARG...
//
//   import FILE             parses FILE as a source and imports it into a
//                           fresh store; prints the nanoseconds taken
//   make-store FILE DIR     imports FILE into DIR's store, selects its first
//                           node and saves it (for emit)
//   emit DIR                builds the core configuration of DIR's store;
//                           prints the nanoseconds taken (and the size on
//                           standard error)
//   read DIR                reads DIR's store through a StoreReader once to
//                           fill the cache, then again; prints the
//                           nanoseconds of the second, cached read
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/network/proxy/core_config.h"
#include "internal/network/proxy/import.h"
#include "internal/network/proxy/store.h"

namespace {

using namespace tolv;
using Clock = std::chrono::steady_clock;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

long long Nanos(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Die("usage: proxy_bench_helper OP ARG...");
  std::string op = argv[1];
  if (op == "import" || op == "make-store") {
    std::string content = ReadAll(argv[2]);
    tolv::network::proxy::Store s = tolv::network::proxy::DefaultStore();
    tolv::network::proxy::ImportRequest r;
    r.name = "Bench";
    r.content = content;
    r.id = "0123456789abcdef";
    auto t0 = Clock::now();
    base::Result<tolv::network::proxy::ImportResult> res = tolv::network::proxy::Import(s, r);
    auto t1 = Clock::now();
    if (!res) return Die(res.error().message());
    if (op == "import") {
      std::printf("%lld\n", Nanos(t0, t1));
      return 0;
    }
    if (argc < 4) return Die("usage: make-store FILE DIR");
    s.selected = s.sources[0].nodes[0].id;
    if (base::Error e = tolv::network::proxy::Save(s, argv[3])) return Die(e.message());
    std::fprintf(stderr, "%zu nodes\n", s.sources[0].nodes.size());
    return 0;
  }
  if (op == "emit") {
    base::Result<tolv::network::proxy::Store> s = tolv::network::proxy::Load(argv[2]);
    if (!s) return Die(s.error().message());
    auto t0 = Clock::now();
    base::Result<std::string> out = tolv::network::proxy::RuntimeWithSocket(*s, "/run/bench.sock");
    auto t1 = Clock::now();
    if (!out) return Die(out.error().message());
    std::printf("%lld\n", Nanos(t0, t1));
    std::fprintf(stderr, "%zu bytes\n", out->size());
    return 0;
  }
  if (op == "read") {
    tolv::network::proxy::StoreReader reader;
    base::Result<std::shared_ptr<const tolv::network::proxy::Store>> first = reader.Load(argv[2]);
    if (!first) return Die(first.error().message());
    auto t0 = Clock::now();
    base::Result<std::shared_ptr<const tolv::network::proxy::Store>> again = reader.Load(argv[2]);
    auto t1 = Clock::now();
    if (!again) return Die(again.error().message());
    if (again->get() != first->get()) return Die("the unchanged store was parsed again");
    std::printf("%lld\n", Nanos(t0, t1));
    return 0;
  }
  return Die("unknown operation " + op);
}
