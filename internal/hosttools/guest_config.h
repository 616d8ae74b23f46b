// What the guest is told about the endpoint: the endpoint token file, the
// server entry that the guest's Claude clients get as "computer", and the
// relay program that Claude Desktop starts for it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/mcp/jsonrpc.h"

namespace tolv::hosttools {

// The guest's TCP port of the endpoint (on its 127.0.0.1).
inline constexpr int kGuestPort = 18962;
// The endpoint's Unix socket in a virtual machine guest.
inline constexpr const char* kGuestSocket = "/run/host-tools/mcp.sock";

// The endpoint token: the trimmed content of host-tools.token in the
// configuration folder when it has at least 32 characters; otherwise a new
// token, written there with a line feed, readable and writable by the owner
// only. A read error other than a missing file is returned.
base::Result<std::string> HostToolsToken(const std::string& config_dir);

// {"type":"http","url":"http://127.0.0.1:18962/","headers":{"Authorization":"Bearer <token>"}}
mcp::Value HostToolsEntry(std::string_view token);

// The relay program's text (assets/guest/host-tools/relay.py).
std::string_view RelayProgram();

}  // namespace tolv::hosttools
