#include "internal/vm/drivers/proto/guestservice.h"

namespace tolv::vm::drivers::proto {

std::string HostString(const ::IPPort& p) {
  std::string port = std::to_string(p.port());
  if (p.ip().find(':') != std::string::npos) return "[" + p.ip() + "]:" + port;
  return p.ip() + ":" + port;
}

}  // namespace tolv::vm::drivers::proto
