// For tests: the configuration the VM driver's start builds for
// 192.168.5.0/24, and a whole file read as bytes.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "internal/vm/network/config.h"

namespace tolv::vm::network {

inline Configuration DriverConfiguration() {
  Configuration c;
  c.MTU = 1500;
  c.Subnet = "192.168.5.0/24";
  c.GatewayIP = "192.168.5.2";
  c.GatewayMacAddress = "5a:94:ef:e4:0c:dd";
  c.DHCPStaticLeases = {{"192.168.5.15", "52:55:55:12:34:56"}, {"192.168.5.2", "5a:94:ef:e4:0c:dd"}};
  c.NAT = {{"192.168.5.2", "127.0.0.1"}};
  c.GatewayVirtualIPs = {"192.168.5.2"};
  return c;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tolv::vm::network
