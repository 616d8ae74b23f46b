// A datagram socket of the gateway: what the gateway's services (DHCP, DNS,
// UDP port forwards) read their requests from and answer through. The
// gateway's TCP/IP stack provides them; tests use sockets of the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/web/conn.h"

namespace tolv::vm::network {

struct UDPAddr {
  netip::IPAddr ip;
  uint16_t port = 0;
  // "192.168.5.15:68".
  std::string String() const;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Reads one datagram into buf (a longer one is cut to n bytes) and tells
  // where it came from.
  virtual base::Result<size_t> ReadFrom(char* buf, size_t n, UDPAddr* from) = 0;
  virtual base::Error WriteTo(std::string_view data, const UDPAddr& to) = 0;
  // Ends blocked reads and writes on other threads.
  virtual base::Error Close() = 0;
  // A deadline for the reads that wait after the call; the zero time point
  // means none. A read past it fails with an error that base::IsNetTimeout
  // recognises.
  virtual base::Error SetReadDeadline(base::Clock::time_point) {
    return base::Error::New("read deadlines are not supported");
  }
};

// A stream listener of the gateway (TCP on one of its addresses).
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  virtual base::Result<std::unique_ptr<web::Conn>> Accept() = 0;
  // Ends a blocked Accept.
  virtual base::Error Close() = 0;
};

}  // namespace tolv::vm::network
