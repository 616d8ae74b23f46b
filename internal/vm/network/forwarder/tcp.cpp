#include "internal/vm/network/forwarder/tcp.h"

#include "internal/base/log.h"
#include "internal/vm/network/forwarder/relay.h"
#include "internal/web/dialer.h"

namespace tolv::vm::network::forwarder {
namespace {

const char kDenied[] = "destination denied by outbound policy";

std::string HostPort(const netip::IPAddr& ip, uint16_t port) { return ip.String() + ":" + std::to_string(port); }

}  // namespace

netip::Prefix linkLocal() { return *netip::ParsePrefix("169.254.0.0/16"); }

base::Result<std::unique_ptr<web::Conn>> dialAllowed(const Outbound& outbound, std::string_view network,
                                                      const netip::IPAddr& ip, uint16_t port,
                                                      const DialContextFunc& dial) {
  if (outbound && !outbound.Allows(network, ip, port)) return base::Fail(kDenied);
  auto conn = dial(base::Context::Background(), network, HostPort(ip, port));
  if (!conn) return conn;
  if (outbound && !outbound.Allows(network, ip, port)) {
    (void)(*conn)->Close();
    return base::Fail(kDenied);
  }
  return conn;
}

stack::TCPForwarder TCP(TCPOptions options) {
  auto o = std::make_shared<TCPOptions>(std::move(options));
  if (!o->dial) {
    // The host's own dialer; the host side gets keep-alive every minute.
    auto dialer = std::make_shared<web::TCPDialer>(web::TCPDialerOptions{.keep_alive = std::chrono::seconds(60)});
    o->dial = [dialer](const base::Context& ctx, std::string_view network, std::string_view address) {
      return dialer->Dial(ctx, network, address);
    };
  }
  return [o](std::unique_ptr<stack::TCPRequest> request) {
    const stack::TCPEndpointID& id = request->ID();
    netip::IPAddr dst = id.local.Unmap();
    if (!o->ec2MetadataAccess && linkLocal().Contains(dst)) return request->Reset();
    if (o->nat) {
      std::lock_guard lock(o->nat->mu);
      if (auto it = o->nat->entries.find(dst); it != o->nat->entries.end()) dst = it->second;
    }
    if (!dst.Is4()) return request->Reset();
    auto outside = dialAllowed(o->outbound, "tcp", dst, id.local_port, o->dial);
    if (!outside) {
      base::log::Debug("net.Dial() = " + outside.error().message());
      return request->Reset();
    }
    auto guest = request->Complete();
    if (!guest) {
      (void)(*outside)->Close();
      base::log::Debug("r.CreateEndpoint() = " + guest.error().message());
      return;
    }
    Relay(**guest, **outside);
  };
}

}  // namespace tolv::vm::network::forwarder
