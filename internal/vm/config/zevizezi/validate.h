// Checking a filled instance configuration: every problem at once, one
// message per line in check order, each keeping its cause.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/vm/config/doradize/config.h"

namespace tolv::vm::config::zevizezi {

// None when the filled configuration passes every rule; else all problems
// joined. warn adds the warnings of missing mount locations, the virtio-fs
// queue size and the experimental settings. A "data" or "yq" provisioning
// step without a path ends the check at once.
base::Error Validate(const doradize::ZeviZEZI& y, bool warn);

// The rule operations of Validate.
base::Error ValidatePort(const std::string& field, int64_t port);
bool IsSupportedWindowsShell(std::string_view path);
// Whether child lies in parent (or is parent), by POSIX path rules.
bool IsWithin(std::string_view parent, std::string_view child);
base::Error ValidateFileObject(const doradize::File& file, const std::string& field);
base::Error ValidateNetwork(const doradize::ZeviZEZI& y);
base::Error ValidateReadonlyNames(const doradize::ZeviZEZI& y);
void WarnExperimental(const doradize::ZeviZEZI& y);
// A hardware address of 6, 8 or 20 octets ("aa:bb:..", "aa-bb-..",
// "aabb.ccdd.."); its octet count in *octets, 0 when it does not parse.
base::Error ParseMAC(std::string_view text, size_t* octets);

}  // namespace tolv::vm::config::zevizezi
