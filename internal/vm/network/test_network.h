// For tests: the configuration the VM driver's start builds for
// 192.168.5.0/24, a whole file read as bytes, and a GET on a running
// network's control socket.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/vm/config/httpclientutil/httpclientutil.h"
#include "internal/vm/network/config.h"
#include "internal/foundation/web/http.h"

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

// The status and body of a GET of target on the control socket at
// endpoint; a failed request is a test failure and gives status 0.
struct ControlReply {
  int status = 0;
  std::string body;
};

inline ControlReply ControlGet(const std::string& endpoint, const std::string& target) {
  auto client = config::httpclientutil::NewHTTPClientWithSocketPath(endpoint);
  EXPECT_TRUE(client) << endpoint << ": " << (client ? "" : client.error().message());
  if (!client) return {};
  auto r = (*client)->Get(base::Context::Background(), "http://usernet" + target);
  EXPECT_TRUE(r) << target << ": " << (r ? "" : r.error().message());
  if (!r) return {};
  auto body = web::ReadAll(r->body.get());
  r->body->Close();
  return ControlReply{r->status, body.value_or("")};
}

}  // namespace tolv::vm::network
