// The gateway's DHCP server: every discover gets an offer and every request
// an acknowledgement, with the address the pool holds for the client's MAC.
// It never refuses and a lease never expires.
#pragma once

#include <functional>
#include <memory>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/task_group.h"
#include "internal/vm/network/config.h"
#include "internal/vm/network/ippool.h"
#include "internal/vm/network/packet_conn.h"
#include "internal/vm/network/dhcp/dhcpv4.h"
#include "internal/foundation/web/http.h"

namespace tolv::vm::network::stack {
class Stack;
}

namespace tolv::vm::network::dhcp {

// Answers one request through conn to peer.
using Handler = std::function<void(PacketConn& conn, const UDPAddr& peer, const Message& request)>;

// The per-request function of the server.
Handler MakeHandler(IPPool& pool, const Configuration& config);

class Server;

// The most requests answered on threads of their own at once. Answering
// one never blocks, so past that (or when no thread can be had) a request
// is answered on the serving thread itself.
inline constexpr size_t kMaxWorkers = 16;

// The gateway's UDP socket on port 67 of any of its addresses, open for
// broadcast.
base::Result<std::unique_ptr<PacketConn>> Dial(stack::Stack& stack);
// A server on that socket.
base::Result<std::unique_ptr<Server>> New(const Configuration& config, stack::Stack& stack, IPPool& pool);

class Server {
 public:
  // conn is the gateway's UDP socket on port 67, open for broadcast.
  Server(const Configuration& config, std::unique_ptr<PacketConn> conn, IPPool& pool);
  ~Server();

  // Reads requests of up to 4096 bytes until reading fails and returns that
  // failure. Datagrams that do not decode are skipped; each request is
  // answered on a task of its own, or where none can be had on the serving
  // thread. A client without an address is answered at 255.255.255.255 on
  // its own port.
  base::Error Serve();
  // How a request's task starts: the group's Go unless set (before Serve).
  // Tests give one that fails; an error, or an exception as std::thread
  // throws (std::system_error), counts as no task.
  void SetStart(std::function<base::Error(base::TaskGroup&, std::function<void()>)> start) {
    start_ = std::move(start);
  }
  // Ends Serve.
  void Close();

  // The HTTP handler of "/leases": the pool's leases as a JSON object.
  web::HandlerFunc Mux() const;

 private:
  std::unique_ptr<PacketConn> conn_;
  IPPool& pool_;
  Handler handler_;
  std::function<base::Error(base::TaskGroup&, std::function<void()>)> start_;
  bool inlineLogged_ = false;  // only Serve's thread
  base::TaskGroup tasks_{base::Context::Background(), kMaxWorkers};
};

}  // namespace tolv::vm::network::dhcp
