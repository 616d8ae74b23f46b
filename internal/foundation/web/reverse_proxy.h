// A reverse proxy handler: each incoming request is copied into an outgoing
// one, rewritten by a director hook, sent through a RoundTripper, and the
// reply is streamed back. Bodies are never held whole; server-sent events
// are flushed event by event; an upgraded connection (101, WebSocket) is
// carried in both directions until either side ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"

namespace tolv::web {

struct ReverseProxyOptions {
  // Rewrites the outgoing request: it arrives with the incoming method,
  // path, query, header (hop-by-hop fields removed) and body, and an "http"
  // URL without host; the director sets at least the scheme and host. The
  // Host sent is out.host, or the URL's host when that is empty.
  std::function<void(ClientRequest& out, const Request& in)> director;
  // Sends the requests; DefaultTransport() when null.
  std::shared_ptr<RoundTripper> transport;
  // Zero: flush only for server-sent events and bodies of unknown length.
  // Negative: flush after every piece of the reply body. Positive: flush
  // when at least this long has passed since the last flush.
  std::chrono::nanoseconds flush_interval{0};
  // Changes the reply before anything of it is written (headers, status, or
  // the body itself). An error sends the request to the error handler.
  std::function<base::Error(ClientResponse&)> modify_response;
  // Answers a failed request (no reply, or modify_response refused it).
  // The default logs the error and replies 502 with no body.
  std::function<void(ResponseWriter&, const Request&, const base::Error&)> error_handler;
  // Adds the client's address to X-Forwarded-For.
  bool add_x_forwarded_for = false;
  // Receives one line per proxy failure; standard error when empty.
  std::function<void(std::string_view)> error_log;
  // The size of the pieces the reply body is copied in.
  size_t buffer_size = 128 * 1024;
};

class ReverseProxy {
 public:
  explicit ReverseProxy(ReverseProxyOptions options);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that serves through this proxy (the proxy must outlive it).
  HandlerFunc Handler() const;

 private:
  void Fail(ResponseWriter& w, const Request& r, const base::Error& err) const;
  void ServeUpgrade(ResponseWriter& w, Request& r, ClientResponse& resp) const;
  ReverseProxyOptions options_;
};

// A director that sends every request to target: its scheme and host, its
// path joined before the request's path, and its query joined before the
// request's query with "&".
std::function<void(ClientRequest&, const Request&)> SingleHostDirector(url::URL target);

// Removes the hop-by-hop fields: those named by Connection, and
// Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, TE, Trailer, Transfer-Encoding and Upgrade.
void RemoveHopByHopHeaders(Header& h);

}  // namespace tolv::web
