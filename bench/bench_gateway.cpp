// The remote gateway's forwarding cost, measured over loopback TCP against a
// stand-in remote service: download throughput through the gateway versus
// straight from the service, and the time of a small request each way (the
// difference is what the gateway adds). The SSH leg is not part of this
// measure: the session transport here dials the service directly.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "internal/hosts/remote/gateway.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/server.h"

namespace {

using namespace tolv;

// Measures HTTP requests over loopback, once straight to a small server and once through a gateway
// in front of it. Rig builds the whole chain: the remote server, a gateway whose connect callback
// makes a session pointing at that server, and a local server that hands its requests to the
// gateway. The benchmarks share one Rig and differ only in the URL and expected size they pass to
// Fetch. The gateway must report its connection as up before requests are sent through it, so Rig
// waits for that.
constexpr size_t kDownload = 64 << 20;

struct Rig {
  std::unique_ptr<web::Server> remote;
  std::unique_ptr<tolv::hosts::remote::Gateway> gateway;
  std::unique_ptr<web::Server> local;
  std::string connection_id;
  std::string remote_url, local_url;

  Rig() {
    web::ServerOptions ro;
    // The path /api/big streams kDownload bytes, and every other path, such as /api/status, gets
    // the short JSON reply.
    ro.handler = [](web::ResponseWriter& w, web::Request& r) {
      if (r.path == "/api/big") {
        w.header().Set("Content-Type", "application/octet-stream");
        w.header().Set("Content-Length", std::to_string(kDownload));
        static const std::string block(256 << 10, 'x');
        // The blocks must add up to the declared length: 64 MiB is 256 blocks of 256 KiB. A size
        // that is no multiple of the block would send more than Content-Length says.
        for (size_t sent = 0; sent < kDownload; sent += block.size()) {
          if (!w.Write(block)) return;
        }
        return;
      }
      w.header().Set("Content-Type", "application/json");
      (void)w.Write("{\"ok\":true}\n");
    };
    remote = std::move(*web::Server::Listen("127.0.0.1:0", ro));
    (void)remote->Start();
    // Port 0 lets the system choose, so the address can only be put together once the server
    // listens.
    const std::string origin = "http://127.0.0.1:" + std::to_string(remote->port());
    remote_url = origin;

    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tolv-bench-gw-XXXXXX";
    tolv::hosts::remote::GatewayOptions options;
    options.config_dir = ::mkdtemp(tmpl);
    options.client_platform = "linux";
    options.connect =
        [origin](const base::Context& ctx, bool, std::span<const unsigned char>,
                 const tolv::hosts::remote::PhaseFunc&,
                 const tolv::hosts::remote::HostProfile&) -> base::Result<std::shared_ptr<tolv::hosts::remote::Session>> {
      // The session gets its own context below the caller's, and a function that cancels just that
      // context and reports no error.
      auto [sctx, cancel] = base::WithCancel(ctx);
      auto s = std::make_shared<tolv::hosts::remote::Session>(sctx, tolv::hosts::remote::PublicManifest{}, origin, [cancel] {
        cancel();
        return base::Error{};
      });
      s->transport = std::make_shared<web::Transport>();
      return s;
    };
    // No service around it: the gateway's host is the absent one.
    gateway = std::make_unique<tolv::hosts::remote::Gateway>(std::move(options));
    tolv::hosts::remote::ManagedTunnelConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.user = "u";
    auto started = gateway->ConnectManaged(cfg);
    connection_id = started->state.connection_id;
    // The id is known before the connection is up. Waiting here keeps the connection setup out of
    // the timings.
    while (gateway->manager().Snapshot().state != "connected") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    web::ServerOptions lo;
    // The handler keeps a pointer to this Rig, so the object must stay at its address while the
    // local server runs.
    lo.handler = [this](web::ResponseWriter& w, web::Request& r) {
      if (!gateway->Route(w, r)) web::NotFound(w);
    };
    local = std::move(*web::Server::Listen("127.0.0.1:0", lo));
    (void)local->Start();
    local_url = "http://127.0.0.1:" + std::to_string(local->port());
  }
  ~Rig() {
    // The local server goes first because its handler uses the gateway, and the remote one last
    // because the gateway's session points at it.
    local.reset();
    gateway->Close();
    gateway.reset();
    remote.reset();
  }
};

// The first caller pays for the setup. The benchmarks call this before Fetch enters its timed
// loop, so that cost is not measured.
Rig& TheRig() {
  static Rig* rig = new Rig();  // lives for the whole program
  return *rig;
}

// A want of 0 means that the body's size is neither checked nor reported as throughput.
void Fetch(benchmark::State& state, const std::string& url, size_t want) {
  web::Client client;
  std::string buf(256 << 10, '\0');
  for (auto _ : state) {
    auto resp = client.Get(base::Context::Background(), url);
    if (!resp || resp->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    size_t got = 0;
    for (;;) {
      auto n = resp->body->Read(buf.data(), buf.size());
      if (!n) {
        state.SkipWithError("read failed");
        return;
      }
      // A read of zero bytes is the end of the body; a failed read has already left the function
      // above.
      if (*n == 0) break;
      got += *n;
    }
    if (want != 0 && got != want) {
      state.SkipWithError("short body");
      return;
    }
  }
  if (want != 0) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * want));
}

void BM_DownloadDirect(benchmark::State& state) {
  Fetch(state, TheRig().remote_url + "/api/big", kDownload);
}
void BM_DownloadThroughGateway(benchmark::State& state) {
  Rig& rig = TheRig();
  Fetch(state, rig.local_url + "/api/big?connection=" + rig.connection_id, kDownload);
}
void BM_SmallDirect(benchmark::State& state) {
  Fetch(state, TheRig().remote_url + "/api/status", 0);
}
void BM_SmallThroughGateway(benchmark::State& state) {
  Rig& rig = TheRig();
  Fetch(state, rig.local_url + "/api/status?connection=" + rig.connection_id, 0);
}

// Wall time is used because much of the work happens in the servers' threads, which the CPU time
// of the benchmark's own thread would miss.
BENCHMARK(BM_DownloadDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadThroughGateway)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallThroughGateway)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
