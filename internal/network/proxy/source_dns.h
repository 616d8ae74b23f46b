// Source DNS policies: the DNS-over-HTTPS servers a subscription names for
// its own node host names (its dns.proxy-server-nameserver), kept per source
// and turned into the core's per-host name-server policy. Only remote HTTPS
// resolvers are taken: no plain DNS, no address of this machine or of a
// private network, no user information, no routing suffix but "#DIRECT".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

// Recognises, with base::Is, every failure of the strict check.
const base::Error& ErrUnsupportedSourceNodeDNS();

// A failure of the strict check: its text is the wrapped error's, and it
// answers yes to "is ErrUnsupportedSourceNodeDNS".
class SourceNodeDNSError : public base::ErrorNode {
 public:
  explicit SourceNodeDNSError(base::Error err) : err_(std::move(err)) {}
  std::string message() const override { return err_.message(); }
  bool matches(const base::Error& target) const override {
    return target == ErrUnsupportedSourceNodeDNS();
  }

 private:
  base::Error err_;
};

// The usable entries of a list, at most 4; never fails.
std::vector<std::string> FilterNodeDNS(const std::vector<std::string>& list);
// The cleaned node DNS list of a source document; empty when it names none.
std::vector<std::string> SubscriptionNodeDNS(std::string_view content);
bool IsSafeSourceDNS(std::string_view url, LocalServers& local);
bool PrivateDNSHost(std::string_view host);
// The checked list of a stored source, or a SourceNodeDNSError.
base::Result<std::vector<std::string>> ValidateSourceDNS(const std::vector<std::string>& list);
bool ExactDNSHost(std::string_view host);
// Node server host -> DoH list, for hosts of sources that name their own.
base::Result<std::map<std::string, std::vector<std::string>>> SourceDNSPolicies(
    const Store& s, const BlockedMap& blocked);

}  // namespace tolv::network::proxy
