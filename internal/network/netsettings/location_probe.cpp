#include "internal/network/netsettings/location_probe.h"

#include "internal/foundation/base/text.h"
#include "internal/network/egress/egress.h"
#include "internal/network/exitpolicy/policy.h"

namespace tolv::network::netsettings {

namespace {

// The address and the time of the check: what a probe knows of an exit
// whose location it could not take further.
exitpolicy::Location AddressOnly(std::string_view ip) {
  exitpolicy::Location l;
  l.ip = std::string(ip);
  l.checked_at = std::chrono::system_clock::now();
  return l;
}

}  // namespace

web::Client LookupClient(std::shared_ptr<web::RoundTripper> transport,
                         std::chrono::nanoseconds limit) {
  return web::Client({.transport = std::move(transport),
                      .check_redirect = web::RefuseRedirects(base::Error::New("redirect refused")),
                      .timeout = limit});
}

base::Result<exitpolicy::Location> LookupLocation(const base::Context& ctx, web::Client& client,
                                                   const netip::IPAddr& ip, bool fallback,
                                                   const std::vector<exitpolicy::Provider>& providers) {
  const std::vector<exitpolicy::Provider> table =
      providers.empty() ? exitpolicy::DefaultProviders(fallback) : providers;
  base::Result<exitpolicy::Location> found =
      exitpolicy::LookupWithOptions(ctx, client, ip, fallback, table);
  if (!found) return base::Fail(found.error());
  return std::move(*found);
}

std::pair<exitpolicy::Location, base::Error> ProbeLocationForIP(
    const base::Context& ctx, std::string_view ip, bool fallback, const guest::environment::Config& config,
    const LocationLookupOptions& options) {
  std::optional<netip::IPAddr> addr = netip::ParseIP(ip, false);
  if (!addr) return {{}, base::Error::New("出口地址无效")};
  std::shared_ptr<web::Dialer> dialer = options.dialer;
  if (!dialer) {
    auto egress = egress::Egress::New(config);
    if (!egress) return {{}, egress.error()};
    dialer = (*egress)->Dialer();
  }
  auto transport = std::make_shared<web::Transport>(
      web::TransportOptions{.dialer = dialer, .tls = options.tls});
  web::Client client = LookupClient(transport, options.limit);
  auto [limited, cancel] = base::WithTimeout(ctx, options.limit);
  base::Result<exitpolicy::Location> found =
      LookupLocation(limited, client, *addr, fallback, options.providers);
  cancel();
  transport->CloseIdleConnections();
  if (!found) return {{}, found.error()};
  return {std::move(*found), {}};
}

std::pair<exitpolicy::Location, base::Error> ProbeLocation(const base::Context& ctx,
                                                            bool fallback,
                                                            const guest::environment::Config& config,
                                                            const LocationLookupOptions& options) {
  base::Result<std::string> ip = egress::ProbeExitIP(ctx, config, options.exit_probe);
  if (!ip) return {{}, ip.error()};
  exitpolicy::Judgement bare = exitpolicy::CheckExitCountry(*ip, std::nullopt);
  if (bare.state == exitpolicy::kFailed) return {AddressOnly(*ip), base::Error::New(bare.message)};
  auto [location, err] = ProbeLocationForIP(ctx, *ip, fallback, config, options);
  if (err) return {AddressOnly(*ip), err};
  exitpolicy::Judgement judged = exitpolicy::CheckExitCountry(location.ip, location);
  if (judged.state != exitpolicy::kPassed) return {location, base::Error::New(judged.message)};
  return {location, {}};
}

}  // namespace tolv::network::netsettings
