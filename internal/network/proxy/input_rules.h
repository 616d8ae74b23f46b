// The proxy actions and the rules a change request must pass before its
// job starts.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/network/proxy/input.h"

namespace tolv::network::proxy {

// The ten actions of POST /api/proxy/{action}.
bool KnownProxyAction(std::string_view action);
// The actions that apply the store to the core and so need its program.
bool ReapplyingProxyAction(std::string_view action);

// An https URL with a host, without user information or fragment.
bool SubscriptionURL(std::string_view text);

// An IP address or host name of at most 253 bytes, after trimming white
// space and then brackets.
bool ValidServerAddress(std::string_view server);

// The first broken input rule's text; none when the input passes.
base::Error CheckProxyInput(std::string_view action, const Input& in);

// The largest source content an import or edit takes.
inline constexpr size_t kMaxSourceContent = 8 << 20;

}  // namespace tolv::network::proxy
