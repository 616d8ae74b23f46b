// Requests per second of a tiny handler over one kept-alive loopback
// connection, and the cost of routing through a table the size of the
// service's (about 200 patterns).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/foundation/web/mux.h"
#include "internal/foundation/web/server.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/server.h"

namespace {

using tolv::web::Request;
using tolv::web::ResponseWriter;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one reply with a Content-Length; false on any surprise.
bool ReadReply(int fd, std::string& buf) {
  for (;;) {
    size_t head = buf.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > head) return false;
      size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= head + 4 + len) {
        buf.erase(0, head + 4 + len);
        return true;
      }
    }
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

void BM_KeepAliveRequests(benchmark::State& state) {
  tolv::web::ServeMux mux;
  (void)mux.Handle("GET /api/status", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{\"ok\":true}");
  });
  tolv::web::ServerOptions opts;
  opts.handler = mux.AsHandler();
  opts.max_header_bytes = 16384;
  auto server = tolv::web::Server::Listen("127.0.0.1:0", std::move(opts));
  if (!server || (*server)->Start()) {
    state.SkipWithError("cannot start the server");
    return;
  }
  int fd = Connect((*server)->port());
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  for (auto _ : state) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()) ||
        !ReadReply(fd, buf)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveRequests)->UseRealTime();

void BM_RouteTable(benchmark::State& state) {
  tolv::web::ServeMux mux;
  const char* areas[] = {"cli/sessions", "terminals", "desktop-instances",   "host-tools", "proxy",
                         "environment",  "browser",   "mobile/cli/sessions", "account",    "vault"};
  for (const char* area : areas) {
    for (int i = 0; i < 5; ++i) {
      std::string base = std::string("/api/") + area + "/r" + std::to_string(i);
      (void)mux.Handle("GET " + base, [](ResponseWriter&, Request&) {});
      (void)mux.Handle("POST " + base, [](ResponseWriter&, Request&) {});
      (void)mux.Handle("GET " + base + "/{id}", [](ResponseWriter&, Request&) {});
      (void)mux.Handle("POST " + base + "/{id}/{action}", [](ResponseWriter&, Request&) {});
    }
  }
  (void)mux.Handle("GET /", [](ResponseWriter&, Request&) {});
  tolv::web::ResponseRecorder w;
  for (auto _ : state) {
    Request r;
    r.method = "POST";
    r.target = "/api/vault/r4/abc/open";
    r.path = r.target;
    mux.ServeHTTP(w, r);
    benchmark::DoNotOptimize(r.pattern);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteTable);

// The service's own route table (its pending routes of every mode, its
// own routes and the web files under "GET /"), about 200 patterns, and one
// lookup for each kind of request it serves.
tolv::web::ServeMux& ServiceMux() {
  static tolv::web::ServeMux* mux = [] {
    auto* m = new tolv::web::ServeMux;
    auto nothing = [](ResponseWriter&, Request&) {};
    for (const char* p :
         {"GET /api/agent/routes", "POST /api/launch", "POST /api/session", "GET /healthz",
          "GET /api/vnc-credentials", "GET /api/client/language", "POST /api/client/language",
          "GET /api/diagnostics", "POST /api/diagnostics/events", "GET /api/diagnostics/export"}) {
      (void)m->Handle(p, nothing);
    }
    for (const auto& route : tolv::service::workbench::PendingRoutes()) {
      (void)m->Handle(route.pattern, nothing);  // a pattern of two modes is refused once
    }
    (void)m->Handle("GET /", nothing);
    return m;
  }();
  return *mux;
}

void BM_ServiceRoutes(benchmark::State& state) {
  struct Case {
    const char* method;
    const char* path;
  };
  static const Case kCases[] = {
      {"GET", "/healthz"},                                // a literal route
      {"POST", "/api/cli/sessions/abc123/restore"},       // wildcards deep in the table
      {"GET", "/assets/index-4f2a9c.js"},                 // the web files
      {"DELETE", "/api/diagnostics"},                     // 405 with Allow
      {"GET", "/api/mobile/cli/sessions/s1/metadata/x"},  // nothing: the web files' 404 path
  };
  const Case& c = kCases[state.range(0)];
  tolv::web::ServeMux& mux = ServiceMux();
  state.SetLabel(std::string(c.method) + " " + c.path + " among " +
                 std::to_string(mux.Patterns().size()) + " patterns");
  for (auto _ : state) {
    tolv::web::ResponseRecorder w;
    Request r;
    r.method = c.method;
    r.target = c.path;
    r.path = c.path;
    mux.ServeHTTP(w, r);
    benchmark::DoNotOptimize(r.pattern);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceRoutes)->DenseRange(0, 4);

// One request through the request guard of a client-only service in front
// of the service's route table: the health check, a page of the web files
// (an activity of the service) and a missing web file, whose 404 the guard
// logs (a stream of them is what a hostile page can send).
void BM_GuardedRequests(benchmark::State& state) {
  struct Case {
    const char* path;
    int status;
  };
  static const Case kCases[] = {{"/healthz", 200}, {"/index.html", 200}, {"/missing.js", 404}};
  const Case& c = kCases[state.range(0)];
  std::string dir = (std::filesystem::temp_directory_path() / "tolv-bench-guard-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  {
    tolv::web::ServeMux mux;
    auto answer = [](ResponseWriter& w, Request& r) {
      if (r.path == "/missing.js") {
        tolv::web::NotFound(w);
        return;
      }
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write("<!doctype html><title>QuillBox</title>");
    };
    (void)mux.Handle("GET /healthz", answer);
    for (const auto& route : tolv::service::workbench::PendingRoutes()) {
      (void)mux.Handle(route.pattern, answer);
    }
    (void)mux.Handle("GET /", answer);
    tolv::service::workbench::Server s;
    s.profile = dir;
    s.origin = "http://127.0.0.1:17777";
    s.port = 17777;
    s.session = "session";
    s.client_only = true;
    tolv::web::HandlerFunc guard = tolv::service::workbench::Guard(s, mux.AsHandler());
    state.SetLabel(std::string("GET ") + c.path);
    for (auto _ : state) {
      tolv::web::ResponseRecorder w;
      Request r;
      r.method = "GET";
      r.target = c.path;
      r.path = c.path;
      r.host = "127.0.0.1:17777";
      guard(w, r);
      if (w.status() != c.status) {
        state.SkipWithError("unexpected status");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_GuardedRequests)->DenseRange(0, 2)->UseRealTime();

}  // namespace
