// A valid environment configuration for the egress tests: the given proxy,
// the default DoH server and explicit time zone, locale and language.
#pragma once

#include <string>

#include "internal/network/netconfig/netconfig.h"

namespace tolv::network::egress::testing {

inline netconfig::Config ConfigFor(const std::string& proxy_url, bool split = false) {
  netconfig::Config c;
  c.proxy_url = proxy_url;
  c.dns_url = std::string(netconfig::kDefaultDoHURL);
  c.timezone = "Etc/UTC";
  c.locale = "en_US.UTF-8";
  c.browser_language = "en-US";
  c.tls_client_hello_split = split;
  return c;
}

}  // namespace tolv::network::egress::testing
