// The exit rule of a proxy exit and the mainland check: normalising and
// validating a policy, binding an unbound one to the first exit seen, and
// judging an observed exit against it and against the built-in list of
// mainland IPv4 blocks. Pure logic; the list is read once at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/preferences.h"
#include "internal/network/exitpolicy/location.h"
#include "internal/foundation/netip/netip.h"

namespace tolv::network::exitpolicy {

// The policy record is the environment's (config.json's exit_policy and
// the proxy store's exit policies share it); Normalized is its own.
using Policy = guest::environment::ExitPolicy;

// The words of a judgement.
using State = std::string;
inline constexpr std::string_view kPassed = "passed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kUnknown = "unknown";

// A judgement: its state and the user's message.
struct Judgement {
  State state;
  std::string message;
  friend bool operator==(const Judgement&, const Judgement&) = default;
};

// The first broken rule of the normalised policy.
base::Error Validate(const Policy& policy);
// Whether the normalised policy lacks a field its mode and scope need.
bool NeedsBinding(const Policy& policy);
// The normalised policy with its unbound fields taken from a location that
// passes the mainland check; a bound field is never replaced.
Policy BindMissing(const Policy& policy, const Location& location);
// The observed exit judged against the policy.
Judgement Evaluate(const Policy& policy, std::string_view exit_ip,
                   const std::optional<Location>& location);

// A list of IPv4 blocks, searched in sorted order. The answers equal those
// of a scan of the blocks in list order.
class PrefixList {
 public:
  PrefixList() = default;
  explicit PrefixList(const std::vector<netip::Prefix>& prefixes);
  bool Contains(const netip::IPAddr& ip) const;
  size_t size() const { return starts_.size(); }

 private:
  std::vector<uint32_t> starts_;   // sorted
  std::vector<uint32_t> max_end_;  // the largest last address up to each start
};

// The blocks of a list text: fields separated by white space, each a
// canonical IPv4 prefix of /8 or longer.
base::Result<std::vector<netip::Prefix>> parseMainlandPrefixes(std::string_view text);

// The mainland list and its build error.
struct MainlandList {
  PrefixList list;
  base::Error error;
  static MainlandList FromText(std::string_view text);
};

// The built-in list, built on first use.
const MainlandList& BundledMainland();
// The built-in list's text.
std::string_view BundledMainlandText();

// The mainland check alone, against the built-in list or the given one.
Judgement CheckExitCountry(std::string_view exit_ip, const std::optional<Location>& location);
Judgement CheckExitCountry(const MainlandList& mainland, std::string_view exit_ip,
                           const std::optional<Location>& location);

// A public IPv4 address: parses as IPv4 (mapped forms excluded), global
// unicast, not private.
std::optional<netip::IPAddr> PublicIPv4(std::string_view text);

}  // namespace tolv::network::exitpolicy
