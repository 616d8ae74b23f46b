// The WebSocket upgrade that the service's streaming routes share: the
// Origin must be the service origin, compression only when the route asks
// for it, the connection ends with the request's context, and an empty ping
// keeps it alive every 25 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/websocket.h"

namespace tolv::web {

inline constexpr auto kWebSocketKeepalive = std::chrono::seconds(25);
inline constexpr auto kWebSocketPingTimeout = std::chrono::seconds(5);

// Upgrades r when its Origin is exactly origin (the service origin). On a
// refused handshake the reply (403 for a foreign Origin, 400 for a malformed
// handshake, the status text and "Sec-Websocket-Version: 13") has been
// written and the error is returned.
// Incoming messages are held to read_limit bytes after decompression (see
// UpgradeOptions::read_limit); a larger one closes the connection with 1009.
base::Result<std::unique_ptr<WebSocket>> UpgradeWithCompression(
    std::string_view origin, ResponseWriter& w, Request& r, bool compress,
    int64_t read_limit = kDefaultReadLimit);

// Sends an empty ping every interval (each within 5 s) until a ping fails or
// the connection closes; the connection is closed when ctx ends. Does nothing
// for a missing connection or an interval that is not positive.
void StartWebSocketKeepalive(const base::Context& ctx, WebSocket* ws,
                             std::chrono::nanoseconds interval);

}  // namespace tolv::web
