// The control API of a user-mode network: the switch's MAC table, the
// address leases and traffic statistics, a tunnel into the VM, attaching a
// further VM connection to the switch, and the gateway services' own routes
// under "/services/". Paths match exactly; anything else is "404 page not
// found".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/netip/netip.h"
#include "internal/vm/network/config.h"
#include "internal/vm/network/ippool.h"
#include "internal/vm/network/switch/switch.h"
#include "internal/foundation/web/http.h"

namespace tolv::vm::network {

// Opens a TCP connection from the gateway to an address in the VM.
using GuestDialFunc = std::function<base::Result<std::unique_ptr<web::Conn>>(const base::Context&,
                                                                             const netip::IPAddr&, uint16_t)>;

struct ControlAPIOptions {
  tap::Switch* sw = nullptr;
  IPPool* pool = nullptr;
  // The stack's counters as nested objects of unsigned numbers.
  std::function<json::Value()> stack_stats;
  GuestDialFunc dial_guest;
  // The service handlers, each seeing the path below its prefix.
  web::HandlerFunc forwarder;  // "/services/forwarder"
  web::HandlerFunc dhcp;       // "/services/dhcp"
  web::HandlerFunc dns;        // "/services/dns"
  // The framing of connections that "/connect" attaches.
  Protocol protocol;
};

class ControlAPI {
 public:
  explicit ControlAPI(ControlAPIOptions options) : o_(std::move(options)) {}

  // Every route but "/connect".
  web::HandlerFunc ServicesMux() const;
  // ServicesMux with "/connect".
  web::HandlerFunc Mux() const;
  // Dials "ip:port" in the VM; network must be "tcp" and the host an IP.
  base::Result<std::unique_ptr<web::Conn>> DialContextTCP(const base::Context& ctx, std::string_view network,
                                                          std::string_view address) const;

 private:
  void Serve(web::ResponseWriter& w, web::Request& r, bool with_connect) const;
  void Stats(web::ResponseWriter& w) const;
  void Tunnel(web::ResponseWriter& w, web::Request& r) const;
  void Connect(web::ResponseWriter& w) const;

  ControlAPIOptions o_;
};

// Splits "host:port" ("[v6]:port" too) for network "tcp"; the port is a
// decimal unsigned 16-bit number.
base::Result<std::pair<std::string, uint16_t>> SplitIPPort(std::string_view network, std::string_view address);
// A decimal unsigned 16-bit number; the error names the text and why.
base::Result<uint16_t> ParsePort(std::string_view text);

}  // namespace tolv::vm::network
