// What the guest is told about the endpoint: the endpoint token file, the
// server entry that the guest's Claude clients get as "computer", and the
// relay program that Claude Desktop starts for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/mcp/jsonrpc.h"

namespace tolv::tools::hosttools {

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
// The configuration program's text (assets/guest/host-tools/configure.py).
std::string_view ConfigureProgram();

// The configuration program's standard input: "ENTRY = " and the entry's
// JSON text as a JSON string, "\nRELAY = " and the relay program as one,
// "\nHOST_MODE = " True or False, a line feed, then the program.
std::string HostToolsConfigInputMode(std::string_view entry_json, bool host_mode);

// What a guest command fed with input gave (the guest link's quick input).
struct GuestRun {
  std::string out;
  std::string err;
  base::Error error;
};
using GuestInputFunc = std::function<GuestRun(const base::Context& ctx, const std::string& command,
                                              std::string_view input, int64_t limit)>;

// The most output a configuration run may give.
inline constexpr int64_t kConfigOutputLimit = 65536;

// Runs "exec python3 - computer <action>" in the guest with the entry of
// token and the host-mode flag; a failure carries the guest's trimmed error
// output after ": " when there is any.
base::Error WriteHostToolsConfigMode(const base::Context& ctx, const GuestInputFunc& guest,
                                     std::string_view token, std::string_view action, bool host_mode);

}  // namespace tolv::tools::hosttools
