// Where an exit address is: public HTTPS geolocation services asked one
// after the other through the caller's HTTP client (never directly), and
// only an answer that echoes the same address with a valid country code and
// time zone accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/network/exitpolicy/location.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/web/client.h"

namespace tolv::network::exitpolicy {

// One geolocation service: its display name, HTTPS origin, the path and
// query with "IP" standing for the address, and how its reply is read.
struct Provider {
  std::string name;
  std::string origin;
  std::string path;
  bool require_success = false;
  bool country_field_code = false;  // the code is in "country"
  bool country_only = false;        // keep country and time zone only
};

// The services, in order: five, and a sixth with extended.
std::vector<Provider> DefaultProviders(bool extended);
// The same paths and flags with other names and origins (tools and tests
// swap the whole table); origins beyond the list are ignored.
std::vector<Provider> ProvidersWith(const std::vector<std::pair<std::string, std::string>>& named,
                                    bool extended);

// The first accepted answer of the providers in order; on total failure
// "已测得出口 IP，但位置查询均失败（<name>：<reason>；...）；请重试或切换节点。未使用直连回退".
// A done context stops the lookup with its error.
base::Result<Location> LookupWithOptions(const base::Context& ctx, web::Client& client,
                                         const netip::IPAddr& ip, bool extended,
                                         const std::vector<Provider>& providers);

// One service's answer for ip at url (8 s).
base::Result<Location> QueryLocation(const base::Context& ctx, web::Client& client,
                                     const std::string& url, bool require_success,
                                     bool country_field_code, const netip::IPAddr& ip);

// The network details of one decoded reply; none when it names none.
std::optional<NetworkDetails> DecodeNetwork(const json::Value& reply);
// The first candidate that is a usable name; none when none is.
std::optional<std::string> NetworkName(const std::vector<std::string>& candidates);
// "AS13335" or "13335" as a number; 0 when it is none.
uint32_t ASNValue(std::string_view text);
// A code of exactly length letters A-Z, trimmed; else empty.
std::string DBCode(std::string_view text, size_t length);
// "ISP/MOB" and "SES/AIC" as they are, else DBCode of 3.
std::string DBUsageType(std::string_view text);

}  // namespace tolv::network::exitpolicy
