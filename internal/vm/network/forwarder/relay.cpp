#include "internal/vm/network/forwarder/relay.h"

#include <future>
#include <memory>

#include "internal/foundation/web/worker_pool.h"

namespace tolv::vm::network::forwarder {
namespace {

void Copy(web::Conn& from, web::Conn& to) {
  constexpr size_t kSize = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kSize]);  // not zeroed: read into first
  while (true) {
    auto n = from.Read(buf.get(), kSize);
    if (!n || *n == 0) break;
    if (!to.Write(std::string_view(buf.get(), *n))) {
      // The destination is gone: nothing more can reach it.
      from.Close();
      break;
    }
  }
  to.CloseWrite();
}

}  // namespace

void RelayOneWay(web::Conn& from, web::Conn& to) { Copy(from, to); }

void Relay(web::Conn& a, web::Conn& b) {
  // The way back runs on a thread of the shared pool, which an idle one
  // takes at once: a connection's first answer does not wait for a thread
  // to start.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> back = done->get_future();
  web::SharedWorkerPool().Submit(
      [&a, &b, done] {
        Copy(b, a);
        done->set_value();
      },
      [&a, &b, done](const base::Error&) {
        // No thread for the way back: neither way is relayed.
        a.Close();
        b.Close();
        done->set_value();
      });
  Copy(a, b);
  back.wait();
  a.Close();
  b.Close();
}

}  // namespace tolv::vm::network::forwarder
