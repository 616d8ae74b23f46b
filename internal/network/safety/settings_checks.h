// The guest's settings against the applied configuration, and the facts of
// the environment's boundaries read on the host. A comparison gives its
// differences as one user text joined by "；" (empty when all agree).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/network/safety/observations.h"

namespace tolv::network::safety {

// glibc's rule for a locale name's codeset: "en_US.UTF-8" and "en_US.utf8"
// are one name, "de_DE.8859-1" becomes "de_DE.iso88591".
std::string NormalizedLocale(std::string_view name);
// False for an empty observed name; else the normalised names are equal.
bool SameLocale(std::string_view observed, std::string_view configured);

std::string GuestLocaleIssue(const GuestObservation& g, const guest::environment::Config& c);
std::string EffectiveTimezoneIssue(const GuestObservation& g, const guest::environment::Config& c);
std::string LinuxGuestSettingsMismatch(const GuestObservation& g, const guest::environment::Config& c);
std::string BrowserSettingsMismatch(const BrowserObservation& b, const guest::environment::Config& c);

// Why the guest's name resolution could bypass the encrypted DNS path;
// failed when the text proves a bypass, not when the evidence is only
// incomplete. Empty text: the guest is confined.
struct DNSBypass {
  std::string text;
  bool failed = false;
};
DNSBypass DNSBypassIssue(const GuestObservation& g);

// The user proxy endpoint as the guest would address it; port 0 when there
// is none.
struct ProxyEndpoint {
  std::string host;
  int64_t port = 0;
};
ProxyEndpoint GuestProxyEndpoint(std::string_view management_host, const guest::environment::Config& c);

// The VM definition (vuvu.yaml) against the workspace: shares confined when
// its one mount is the workspace, writable, over reverse sshfs with the
// built-in SFTP driver; network confined when it has no network of its own.
// A definition that does not parse is confined on neither side.
struct LayoutFacts {
  bool shares_confined = false;
  bool network_confined = false;
};
LayoutFacts VMLayout(std::string_view vuvu_yaml, std::string_view workspace,
                     std::string_view workspace_guest_path);

// The layout facts of the environment: a container's inspection, else the
// VM definition against the workspace. Any failure: confined on neither
// side.
LayoutFacts InspectVMLayout(Host& host, const base::Context& ctx);

// Whether a running VM shares the environment folder in the current layout:
// exactly one writable reverse-SSHFS share of the workspace at its guest
// path, served by the built-in SFTP server. A definition that cannot be
// read: not current.
bool TransferShareLayoutCurrent(const LayoutFacts& facts);

// Whether the service at origin answers GET /api/settings without a session
// with 401 (a direct connection, 3 s, every redirect refused).
bool ManagementRequiresSession(const base::Context& ctx, std::string_view origin);

}  // namespace tolv::network::safety
