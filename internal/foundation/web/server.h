// The HTTP/1.1 server: a thread per request in progress, keep-alive,
// time-outs on the request head and on idle connections, limits on the size
// of the head and of chunk framing, request bodies streamed to the handler,
// progress time-outs on body reads and reply writes, graceful shutdown, and
// connections that a handler can take over (Hijack). Idle connections and
// connections still sending their request head, or the start of its body,
// hold no thread: they wait on an event loop, and a pooled thread takes a
// connection over only once a whole request head and the first
// kRequestBodyPrefetch bytes of its body (all of a shorter one) have
// arrived. Near the open-file limit the oldest idle connections are closed
// to make room for new ones. With a certificate and key the server
// speaks TLS: each connection's handshake runs on a thread of its own, within
// a deadline, and never holds up the accepting thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/tls.h"

namespace tolv::web {

// What a handler threw.
struct Panic {
  std::string value;  // the exception's what(), or a note for other throws
  std::string type;   // the type that was thrown, demangled
};

struct ServerOptions {
  // Answers every request. Required.
  HandlerFunc handler;
  // How long the head of a request may take to arrive once its first byte
  // is expected; zero for no limit.
  std::chrono::nanoseconds read_header_timeout{0};
  // How long a kept-alive connection may wait for its next request; zero
  // for no limit.
  std::chrono::nanoseconds idle_timeout{0};
  // How long reading a request body or writing a reply may go without a
  // byte moving before the connection is closed; zero for no limit. It
  // limits stalls, not durations: uploads, streams and long replies that
  // keep moving are never cut. A connection a handler took over is left
  // to the limits its new owner sets.
  std::chrono::nanoseconds stall_timeout = std::chrono::seconds(60);
  // The largest request head (request line and header fields); a larger
  // one is answered 431 and the connection closed. The trailer fields of a
  // chunked body count against the same limit.
  size_t max_header_bytes = 1 << 20;
  // Receives one line per server fault (accept failures, handler panics,
  // misuse of a response writer), from any connection's thread at once.
  // Defaults to standard error.
  std::function<void(std::string_view line)> error_log;
  // Called when a handler throws, on the handler's thread, with the request.
  std::function<void(const Request&, const Panic&)> panic_hook;
  // The parent of every request's context.
  base::Context base_context;
  // Starts the threads that run requests (std::thread when empty). A
  // factory that throws refuses the connection that needed the thread; tests
  // use it to see that happen.
  std::function<std::thread(std::function<void()>)> thread_factory;
  // Serves TLS with this certificate (followed by its chain) and key; plain
  // HTTP when absent. Listen refuses a certificate or key it cannot use.
  std::optional<TLSServerConfig> tls;
  // How long a client may take to complete the TLS handshake once it is
  // connected; zero for no limit.
  std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(10);
  // How long a pooled request thread waits for more work before it ends.
  std::chrono::nanoseconds worker_keep_idle = std::chrono::seconds(10);
  // Called on the event loop after each housekeeping pass (joining request
  // threads that ended, returning memory after a burst). Passes run once a
  // second only while there is such work ahead: a server without request
  // threads and without a burst to clean up after does not wake for them.
  std::function<void()> on_housekeeping;
};

// How much of a request body the server waits for, without holding a
// thread, before the handler runs: the whole body when it is shorter. A
// handler sees a longer body stream in as it arrives.
inline constexpr size_t kRequestBodyPrefetch = 16384;

// "http: Server closed": what Serve returns after Shutdown or Close.
const base::Error& ErrServerClosed();

class Listener;

class Server {
 public:
  // Binds "host:port" (port 0 picks a free port) and prepares to serve.
  static base::Result<std::unique_ptr<Server>> Listen(std::string_view address,
                                                      ServerOptions options);
  // Binds a Unix-domain stream socket at path (an existing file there fails
  // the bind and is left alone). Requests see an empty remote address.
  static base::Result<std::unique_ptr<Server>> ListenUnix(const std::string& path, ServerOptions options);
  // Closes the server, ends the connections that handlers took over and
  // still hold, and waits for every connection thread to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address ("127.0.0.1:41234") and port.
  const std::string& addr() const;
  int port() const;

  // Accepts connections on the calling thread until Shutdown or Close;
  // then returns ErrServerClosed().
  base::Error Serve();
  // Runs Serve on a thread the server owns.
  base::Error Start();

  // Stops accepting, closes idle connections and waits until the requests
  // in progress have finished and their connections are closed. When ctx
  // ends first, the remaining connections are closed at once and ctx's
  // error is returned. Connections taken over by a handler are not waited
  // for; their request contexts end when the server stops.
  base::Error Shutdown(const base::Context& ctx);
  // The same with a deadline.
  base::Error Shutdown(base::Clock::time_point deadline);
  // Stops accepting, closes every connection the server still owns and ends
  // every request's context. Does not wait for handlers to return.
  base::Error Close();

  // Runs f at the start of Shutdown, on the thread that called it: the
  // place to tell taken-over connections to finish. Keep it short.
  void RegisterOnShutdown(std::function<void()> f);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  static base::Result<std::unique_ptr<Server>> Serving(std::unique_ptr<Listener> listener,
                                                       ServerOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::web
