// One-shot tolv-client commands: start the client once with a fixed command
// line, wait for it with a time-out and hand back the JSON value it prints.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "shell/src/sidecar/sidecar.h"

namespace tolv::shell {

// The largest standard output a command may write: 8 MiB.
inline constexpr size_t kClientOutputLimit = size_t{8} << 20;

// Runs tolv-client with args (the command word first). While a serve child
// is recorded its executable and configuration path are used; otherwise the
// located executable and the manager's default configuration path. Blocks
// for at most the time-out plus 3 s plus the start of the process.
std::expected<nlohmann::ordered_json, std::string> RunClientCommand(
    SidecarState& manager, const ClientSearch& search, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout);

// The reply value in a command's output: the whole trimmed text when it is
// one JSON value, else the first line that is one.
std::optional<nlohmann::ordered_json> ParseReplyJson(std::string_view output);

}  // namespace tolv::shell
