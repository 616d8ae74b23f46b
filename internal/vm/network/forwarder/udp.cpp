#include "internal/vm/network/forwarder/udp.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/task_group.h"

namespace tolv::vm::network::forwarder {
namespace {

// The forwarder's state, shared by its copies: the options and the flows
// with their relays. The last copy to go closes every flow and waits for
// its relay and reply loops. The relays hold no reference to it, so that
// is never one of them.
struct Flows {
  explicit Flows(UDPOptions o) : options(std::move(o)) {}
  ~Flows() {
    std::vector<std::weak_ptr<UDPProxy>> live;
    {
      std::lock_guard lock(mu);
      live.swap(proxies);
    }
    for (auto& weak : live) {
      if (auto proxy = weak.lock()) proxy->Close();
    }
    relays.Close();
  }

  UDPOptions options;
  std::mutex mu;  // a leaf: proxies
  std::vector<std::weak_ptr<UDPProxy>> proxies;
  base::TaskGroup relays;
};

}  // namespace

stack::UDPForwarder UDP(UDPOptions options) {
  auto flows = std::make_shared<Flows>(std::move(options));
  return [flows](stack::UDPRequest& request) {
    const UDPOptions* o = &flows->options;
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
    {
      std::lock_guard lock(flows->mu);
      std::erase_if(flows->proxies, [](const std::weak_ptr<UDPProxy>& p) { return p.expired(); });
      flows->proxies.push_back(proxy);
    }
    // The relay runs off the stack's thread; the flow's endpoint and host
    // sockets close when it ends.
    if (base::Error err = flows->relays.Go([proxy] {
          proxy->Run();
          proxy->Close();
        })) {
      base::log::Err("udp flow: " + err.message());
      proxy->Close();
    }
  };
}

}  // namespace tolv::vm::network::forwarder
