// An HTTP/2 server over one connection that is already established (a TLS
// stream of any kind): the peer starts with the connection preface, there is
// no upgrade from HTTP/1. Each stream becomes an ordinary Request and
// ResponseWriter pair handled on a thread of its own, so any HandlerFunc
// serves it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/http.h"

namespace tolv::web {

struct HTTP2ServerOptions {
  HandlerFunc handler;
  // Streams open at once; a peer past it has its new streams refused.
  uint32_t max_concurrent_streams = 16;
  // The largest request header block (names and values with 32 bytes each,
  // as HTTP/2 counts them); a larger one resets its stream.
  size_t max_header_bytes = 16384;
  // The connection is closed after this long without an open stream.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(300);
  // The receive windows offered: large enough that a reply of a few MiB is
  // not held back by round trips.
  int32_t stream_window = 4 << 20;
  int32_t connection_window = 16 << 20;
};

// Serves conn until the peer closes it, the idle time-out passes or ctx
// ends; request contexts derive from ctx and end with their stream. Returns
// once every handler has returned, with conn closed; the result is ctx's
// error, none while ctx is live.
base::Error ServeHTTP2(const base::Context& ctx, Conn& conn, const HTTP2ServerOptions& options);

}  // namespace tolv::web
