#include "internal/vm/network/forwarder/udp.h"

#include <thread>

#include "internal/base/log.h"

namespace tolv::vm::network::forwarder {

stack::UDPForwarder UDP(UDPOptions options) {
  auto o = std::make_shared<UDPOptions>(std::move(options));
  return [o](stack::UDPRequest& request) {
    const stack::TCPEndpointID& id = request.ID();
    netip::IPAddr dst = id.local.Unmap();
    uint16_t port = id.local_port;
    if (!o->ec2MetadataAccess && linkLocal().Contains(dst)) return;
    if (dst == netip::FromV4(0xffffffff)) return;
    if (o->nat) {
      std::lock_guard lock(o->nat->mu);
      if (auto it = o->nat->entries.find(dst); it != o->nat->entries.end()) dst = it->second;
    }
    if (!dst.Is4() || !o->outbound.Allows("udp", dst, port)) return;
    auto endpoint = request.CreateEndpoint();
    if (!endpoint) {
      base::log::Err("r.CreateEndpoint() = " + endpoint.error().message());
      return;
    }
    auto listener = std::make_shared<autoStoppingListener>(std::move(*endpoint), o->idle);
    Outbound outbound = o->outbound;
    DialContextFunc plain = [dst, port](const base::Context&, std::string_view, std::string_view) {
      return DialUDP(dst, port);
    };
    auto proxy = UDPProxy::NewUDPProxy(
        listener, [outbound, dst, port, plain] { return dialAllowed(outbound, "udp", dst, port, plain); }, o->idle);
    // The relay runs off the stack's thread; the flow's endpoint closes
    // when it ends.
    std::thread([proxy, listener] {
      proxy->Run();
      (void)listener->Close();
    }).detach();
  };
}

}  // namespace tolv::vm::network::forwarder
