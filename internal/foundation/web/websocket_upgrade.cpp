#include "internal/foundation/web/websocket_upgrade.h"

#include <string>

namespace tolv::web {

base::Result<std::unique_ptr<WebSocket>> UpgradeWithCompression(std::string_view origin,
                                                                ResponseWriter& w, Request& r,
                                                                bool compress, int64_t read_limit) {
  UpgradeOptions options;
  options.enable_compression = compress;
  options.read_limit = read_limit;
  options.check_origin = [origin = std::string(origin)](const Request& req) {
    return req.header.Has("Origin") && req.header.Get("Origin") == origin;
  };
  auto ws = Upgrade(w, r, options);
  if (!ws) return ws;
  // The connection ends at once, without a close frame, when the request's
  // activity, the account epoch or the service's lifetime ends.
  (*ws)->CloseWhenDone(r.ctx);
  StartWebSocketKeepalive(r.ctx, ws->get(), kWebSocketKeepalive);
  return ws;
}

void StartWebSocketKeepalive(const base::Context& ctx, WebSocket* ws,
                             std::chrono::nanoseconds interval) {
  if (ws == nullptr || interval <= std::chrono::nanoseconds::zero() || ctx.done()) return;
  // The keep-alive stops at the first failed ping; a connection closed
  // because ctx ended fails the next one.
  ws->StartKeepAlive(interval, kWebSocketPingTimeout);
}

}  // namespace tolv::web
