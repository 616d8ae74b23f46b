// The Windows Host Compute Network service (computenetwork.dll): networks
// and endpoints made from JSON settings, found by name and deleted. This
// host has no such service: every call answers ErrNoHostNetworkService().
// Tests put a service of their own behind the interface.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

// "the Host Compute Network service is not supported on this host".
const base::Error& ErrNoHostNetworkService();
// A lookup by name found no object of that name.
const base::Error& ErrHcnNotFound();

struct HcnNetwork {
  std::string id;
  std::string name;
};

struct HcnIpConfig {
  std::string ip_address;
  int prefix_length = 0;
};

struct HcnEndpoint {
  std::string id;
  std::string name;
  std::string network_id;  // HostComputeNetwork
  std::string mac_address;
  std::vector<HcnIpConfig> ip_configurations;
};

class HostNetworkService {
 public:
  virtual ~HostNetworkService() = default;
  virtual base::Result<HcnNetwork> NetworkByName(const std::string& name) = 0;
  virtual base::Result<HcnNetwork> CreateNetwork(const std::string& settings) = 0;
  virtual base::Error DeleteNetwork(const HcnNetwork& network) = 0;
  virtual base::Result<HcnEndpoint> EndpointByName(const std::string& name) = 0;
  virtual base::Result<HcnEndpoint> CreateEndpoint(const HcnNetwork& network, const std::string& settings) = 0;
  virtual base::Error DeleteEndpoint(const HcnEndpoint& endpoint) = 0;
};

// The service of this host.
HostNetworkService& HostNetworks();

}  // namespace tolv::platform
