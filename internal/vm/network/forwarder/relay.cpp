#include "internal/vm/network/forwarder/relay.h"

#include <thread>
#include <vector>

namespace tolv::vm::network::forwarder {
namespace {

void Copy(web::Conn& from, web::Conn& to) {
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!to.Write(std::string_view(buf.data(), *n))) {
      // The destination is gone: nothing more can reach it.
      from.Close();
      break;
    }
  }
  to.CloseWrite();
}

}  // namespace

void Relay(web::Conn& a, web::Conn& b) {
  std::thread back([&] { Copy(b, a); });
  Copy(a, b);
  back.join();
  a.Close();
  b.Close();
}

}  // namespace tolv::vm::network::forwarder
