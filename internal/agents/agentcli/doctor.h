// `agent doctor`: a read-only report of what stands between an agent and a
// working workbench, and the host inspection of `agent host.inspect`.
#pragma once

#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/json/codec.h"

namespace tolv::agents::agentcli {

// The full report for this machine's configuration and its service. Never
// fails: every problem is a check record.
json::Value Doctor(const base::Context& ctx, const std::string& config_path, bool client);

// One host-virtualization check record; with_platform adds "platform".
json::Value HostVirtualizationCheck(const base::Context& ctx, const std::string& config_dir,
                                    bool client);

// The environment's check from the reply of `status`: code, status and
// next action.
json::Value EnvironmentCheck(const json::Value& status);

// The inspection record of host.inspect.
json::Value InspectHost(const base::Context& ctx);

// The host record's platform, "linux/amd64" on this system.
std::string HostPlatformText();

}  // namespace tolv::agents::agentcli
