// The exit location of a configuration's route: the exit address through
// the egress (the exit-IP probe), the mainland check, then the address
// looked up by the geolocation services over an HTTP client whose every
// connection is dialled through the configuration's egress, within one
// overall limit and refusing redirects. LocationJSON (gate_state.h) gives
// a location its record form with the suggestions of its country.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/network/egress/exit_probe.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/network/exitpolicy/geolocation.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/dialer.h"

namespace tolv::network::netsettings {

// The lookup client's overall limit.
inline constexpr std::chrono::seconds kLocationLookupLimit{8};

struct LocationLookupOptions {
  std::chrono::nanoseconds limit = kLocationLookupLimit;
  // Where the lookup's connections come from; empty: the configuration's
  // egress dialer.
  std::shared_ptr<web::Dialer> dialer;
  // TLS trust of the services (the system's when empty).
  web::TLSConfig tls;
  // The geolocation services; empty: the default table.
  std::vector<exitpolicy::Provider> providers;
  // The exit-IP probe of ProbeLocation.
  egress::ExitProbeOptions exit_probe;
};

// The lookup's client over transport: the overall limit on each exchange
// and every redirect refused with "redirect refused".
web::Client LookupClient(std::shared_ptr<web::RoundTripper> transport,
                         std::chrono::nanoseconds limit = kLocationLookupLimit);

// The address looked up through client (fallback allows the extra
// service); the error on failure.
base::Result<exitpolicy::Location> LookupLocation(const base::Context& ctx, web::Client& client,
                                                   const netip::IPAddr& ip, bool fallback,
                                                   const std::vector<exitpolicy::Provider>& providers);

// The location of one exit address over the configuration's egress:
// "出口地址无效" for an address that does not parse; the egress's own error;
// else LookupLocation over a client with the overall limit whose redirects
// are refused with "redirect refused".
std::pair<exitpolicy::Location, base::Error> ProbeLocationForIP(
    const base::Context& ctx, std::string_view ip, bool fallback, const guest::environment::Config& config,
    const LocationLookupOptions& options = {});

// The configuration's exit: its address (an empty location and the probe's
// error when it cannot be found), the mainland check of the bare address
// (the address and the check time with the check's message when it
// fails), the lookup (the address and time with its error), and the check
// again with the location (the location with the check's message unless it
// passes).
std::pair<exitpolicy::Location, base::Error> ProbeLocation(const base::Context& ctx,
                                                            bool fallback,
                                                            const guest::environment::Config& config,
                                                            const LocationLookupOptions& options = {});

}  // namespace tolv::network::netsettings
