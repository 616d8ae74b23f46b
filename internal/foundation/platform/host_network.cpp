/*
 * Supplies the host network interface on a system without the service: each operation ignores its
 * arguments and returns ErrNoHostNetworkService. HostNetworks hands out one object made on first
 * use, which has no state and so can be shared between threads.
 */
#include "internal/foundation/platform/host_network.h"

namespace tolv::platform {
namespace {

class NoHostNetworkService final : public HostNetworkService {
 public:
  // A lookup fails as unsupported and not as ErrHcnNotFound, so a caller cannot mistake the absent
  // service for an absent network.
  base::Result<HcnNetwork> NetworkByName(const std::string&) override { return base::Fail(ErrNoHostNetworkService()); }
  base::Result<HcnNetwork> CreateNetwork(const std::string&) override { return base::Fail(ErrNoHostNetworkService()); }
  base::Error DeleteNetwork(const HcnNetwork&) override { return ErrNoHostNetworkService(); }
  base::Result<HcnEndpoint> EndpointByName(const std::string&) override {
    return base::Fail(ErrNoHostNetworkService());
  }
  base::Result<HcnEndpoint> CreateEndpoint(const HcnNetwork&, const std::string&) override {
    return base::Fail(ErrNoHostNetworkService());
  }
  base::Error DeleteEndpoint(const HcnEndpoint&) override { return ErrNoHostNetworkService(); }
};

}  // namespace

const base::Error& ErrNoHostNetworkService() {
  return base::Sentinel<ErrNoHostNetworkService>("the Host Compute Network service is not supported on this host");
}

const base::Error& ErrHcnNotFound() { return base::Sentinel<ErrHcnNotFound>("Element not found."); }

HostNetworkService& HostNetworks() {
  static NoHostNetworkService s;
  return s;
}

}  // namespace tolv::platform
