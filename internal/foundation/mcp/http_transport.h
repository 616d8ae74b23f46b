// The server side of the streamable HTTP transport, stateless: one POST
// carries one message, and every request gets a server object of its own.
// A request is answered 200 application/json, or one text/event-stream
// event when the Accept header lists text/event-stream and not
// application/json; a notification or a response 202 with no body; GET,
// DELETE and other methods 405. No session id is issued and the
// MCP-Protocol-Version header is not checked. A body over 4 MiB gets 413
// "request body exceeds 4194304 bytes"; a body that is not JSON 400 with
// -32700, and an invalid message 400 with -32600.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "internal/foundation/mcp/server.h"
#include "internal/foundation/web/http.h"

namespace tolv::mcp {

inline constexpr size_t kMaxRequestBody = kMaxMessage;

using ServerFactory = std::function<std::unique_ptr<Server>(const web::Request& r)>;

web::HandlerFunc StreamableHTTPHandler(ServerFactory factory);

}  // namespace tolv::mcp
