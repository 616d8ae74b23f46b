// The WebSocket bridge of `agent socket`: a WebSocket of the service as JSON
// lines on standard input and output.
#pragma once

#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/websocket.h"

namespace tolv::agents::agentcli {

inline constexpr int64_t kSocketMessageLimit = 32 * 1024 * 1024;
inline constexpr auto kSocketSendTimeout = std::chrono::seconds(30);

// Bridges an open WebSocket: writes the connected line, sends each frame
// line read from in_fd, writes each message received as a line to out_fd,
// and ends when the socket ends (ctx's end closes it). Closing the input
// (its end, or the bridge ending) never waits for the agent's next line.
base::Error Bridge(const base::Context& ctx, web::WebSocket& ws, int in_fd, int out_fd);

// `agent socket PATH`: checks the path, connects to the scope's service and
// bridges the WebSocket at PATH.
base::Error Socket(const base::Context& ctx, const std::string& config_path,
                   const std::string& scope, const std::string& connection,
                   const std::string& path, int in_fd, int out_fd);

}  // namespace tolv::agents::agentcli
