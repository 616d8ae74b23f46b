// The HTTP client and the reverse proxy on loopback: download throughput
// straight from a server and through a proxy in front of it, and the time
// of a small request both ways (kept-alive connections in both cases).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/reverse_proxy.h"
#include "internal/foundation/web/server.h"

namespace {

using namespace tolv;

constexpr size_t kDownload = 64u << 20;
constexpr size_t kPiece = 64u << 10;

void Upstream(web::ResponseWriter& w, web::Request& r) {
  if (r.path == "/small") {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{\"ok\":true}");
    return;
  }
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Length", std::to_string(kDownload));
  std::string piece(kPiece, 'd');
  for (size_t sent = 0; sent < kDownload; sent += kPiece) {
    if (!w.Write(piece)) return;
  }
}

// An upstream server and a proxy server in front of it, shared by every
// benchmark of the program.
struct Servers {
  Servers() {
    web::ServerOptions up;
    up.handler = Upstream;
    upstream = std::move(*web::Server::Listen("127.0.0.1:0", std::move(up)));
    (void)upstream->Start();
    web::ReverseProxyOptions po;
    po.director = web::SingleHostDirector(
        *url::Parse("http://127.0.0.1:" + std::to_string(upstream->port())));
    po.transport = std::make_shared<web::Transport>();
    po.flush_interval = std::chrono::nanoseconds(-1);  // as the gateway runs it
    proxy = std::make_unique<web::ReverseProxy>(std::move(po));
    web::ServerOptions front;
    front.handler = proxy->Handler();
    proxied = std::move(*web::Server::Listen("127.0.0.1:0", std::move(front)));
    (void)proxied->Start();
  }
  std::string URL(bool through_proxy, std::string_view path) const {
    int port = through_proxy ? proxied->port() : upstream->port();
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  std::unique_ptr<web::Server> upstream;
  std::unique_ptr<web::ReverseProxy> proxy;
  std::unique_ptr<web::Server> proxied;
};

Servers& Shared() {
  static Servers* s = new Servers();  // lives until the program ends
  return *s;
}

void BM_Download(benchmark::State& state) {
  const bool through_proxy = state.range(0) != 0;
  web::Client client({.transport = std::make_shared<web::Transport>()});
  const std::string url = Shared().URL(through_proxy, "/download");
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    auto resp = client.Get(base::Context::Background(), url);
    if (!resp) {
      state.SkipWithError(resp.error().message().c_str());
      return;
    }
    size_t total = 0;
    for (;;) {
      auto got = resp->body->Read(buf.data(), buf.size());
      if (!got || *got == 0) break;
      total += *got;
    }
    if (total != kDownload) {
      state.SkipWithError("short download");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
  state.SetLabel(through_proxy ? "through proxy" : "direct");
}
BENCHMARK(BM_Download)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallRequest(benchmark::State& state) {
  const bool through_proxy = state.range(0) != 0;
  web::Client client({.transport = std::make_shared<web::Transport>()});
  const std::string url = Shared().URL(through_proxy, "/small");
  char buf[256];
  for (auto _ : state) {
    auto resp = client.Get(base::Context::Background(), url);
    if (!resp || resp->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    while (true) {
      auto got = resp->body->Read(buf, sizeof buf);
      if (!got || *got == 0) break;
    }
  }
  state.SetLabel(through_proxy ? "through proxy" : "direct");
}
BENCHMARK(BM_SmallRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
