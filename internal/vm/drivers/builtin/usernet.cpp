/*
 * Starts the user-mode network for the QEMU driver and hands back a client and a stop function.
 * The options are checked and translated first, the network is started under its own cancellable
 * context, and the client is made last. A failure after the context exists goes through the same
 * stop function, so a failed start leaves no network behind.
 */
#include "internal/vm/drivers/builtin/usernet.h"

#include <memory>
#include <utility>

#include "internal/foundation/base/task_group.h"
#include "internal/foundation/netip/netip.h"
#include "internal/vm/network/client/usernet.h"
#include "internal/vm/network/start.h"

namespace tolv::vm::drivers::builtin {
namespace {

namespace usernet = network::usernet;

// The driver's side of the client: the instance the driver started with
// gives the guest's MAC, host name and host table.
class DriverClient final : public qemu::UsernetClient {
 public:
  DriverClient(std::unique_ptr<usernet::Client> client, std::shared_ptr<driver::Instance> instance)
      : client_(std::move(client)), instance_(std::move(instance)) {}

  base::Error ConfigureDriver(const base::Context& ctx, int ssh_local_port) override {
    // The instance may be null: the network starts without one, and only this call needs it.
    if (!instance_) return base::Error::New("the user-mode network has no instance to configure");
    return client_->ConfigureDriver(ctx, *instance_, ssh_local_port);
  }
  base::Error UnExposeSSH(int ssh_local_port) override { return client_->UnExposeSSH(ssh_local_port); }

 private:
  std::unique_ptr<usernet::Client> client_;
  std::shared_ptr<driver::Instance> instance_;
};

// The subnet's network address (its host bits cleared), which the client
// derives the gateway from.
base::Result<netip::IPAddr> SubnetAddress(const std::string& subnet) {
  auto prefix = netip::ParsePrefix(subnet);
  // Unmapping first lets an IPv4 address in IPv6-mapped form pass; other IPv6 subnets are refused.
  if (!prefix || !prefix->addr.Unmap().Is4()) return base::Fail("invalid CIDR address: " + subnet);
  uint32_t mask = prefix->bits == 0 ? 0 : ~uint32_t{0} << (32 - prefix->bits);
  return netip::FromV4(prefix->addr.Unmap().V4() & mask);
}

}  // namespace

base::Result<qemu::UsernetHandle> StartUsernet(const base::Context& ctx, const qemu::UsernetOptions& opts) {
  if (!opts.async) return base::Fail("the user-mode network of the QEMU driver starts only in the background");
  auto subnet = SubnetAddress(opts.subnet);
  if (!subnet) return std::unexpected(subnet.error());

  usernet::GVisorNetstackOpts start;
  start.GatewayMACAddress = opts.gateway_mac;
  start.MTU = opts.mtu;
  start.QemuSocket = opts.qemu_socket;
  start.Endpoint = opts.endpoint;
  start.Subnet = opts.subnet;
  start.Async = true;
  start.DefaultLeases = opts.default_leases;
  // Stopped and stop each capture a copy, and both copies must refer to one slot for the wait to
  // see the signal.
  base::OneSlot<bool> stopped;
  start.Stopped = [stopped] { stopped.Put(true); };

  auto [child, cancel] = base::WithCancel(ctx);
  // Cancelling only asks the network to end; the wait is what makes its sockets gone on return. It
  // uses a background context because the driver's own may already be cancelled.
  auto stop = [cancel, stopped] {
    cancel();
    (void)stopped.Wait(base::Context::Background());
  };
  // Calling stop here relies on Stopped being called after a failed start too; without that the
  // wait would never end.
  if (base::Error err = usernet::StartGVisorNetstack(child, std::move(start))) {
    stop();
    return std::unexpected(err);
  }
  // The client checks the control socket, so it is made once that listens.
  auto client = usernet::Client::Create(opts.endpoint, *subnet);
  if (!client) {
    stop();
    return std::unexpected(client.error());
  }
  return qemu::UsernetHandle{std::make_shared<DriverClient>(std::move(*client), opts.instance), stop};
}

}  // namespace tolv::vm::drivers::builtin
