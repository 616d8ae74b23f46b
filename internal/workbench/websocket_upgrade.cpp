#include "internal/workbench/websocket_upgrade.h"

#include "internal/workbench/server.h"

namespace tolv::workbench {

base::Result<std::unique_ptr<web::WebSocket>> UpgradeWithCompression(const Server& s,
                                                                     web::ResponseWriter& w,
                                                                     web::Request& r, bool compress,
                                                                     int64_t read_limit) {
  web::UpgradeOptions options;
  options.enable_compression = compress;
  options.read_limit = read_limit;
  const std::string origin = s.origin;
  options.check_origin = [origin](const web::Request& req) {
    return req.header.Has("Origin") && req.header.Get("Origin") == origin;
  };
  auto ws = web::Upgrade(w, r, options);
  if (!ws) return ws;
  // The connection ends at once, without a close frame, when the request's
  // activity, the account epoch or the service's lifetime ends.
  (*ws)->CloseWhenDone(r.ctx);
  StartWebSocketKeepalive(r.ctx, ws->get(), kWebSocketKeepalive);
  return ws;
}

void StartWebSocketKeepalive(const base::Context& ctx, web::WebSocket* ws,
                             std::chrono::nanoseconds interval) {
  if (ws == nullptr || interval <= std::chrono::nanoseconds::zero() || ctx.done()) return;
  // The keep-alive stops at the first failed ping; a connection closed
  // because ctx ended fails the next one.
  ws->StartKeepAlive(interval, kWebSocketPingTimeout);
}

}  // namespace tolv::workbench
