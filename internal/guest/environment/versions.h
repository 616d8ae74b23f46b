// The guest's versions and their updates: what the versions route reads
// from the guest (the components manifest and the installed tools), how it
// classifies them, and the two update jobs: the tools update
// (`update-tools`, after the components when they are not current) and the
// environment update (the components refreshed and restarted through
// `vm-start`, then the network check). Also the guest install view of the
// install record.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/components/components.h"
#include "internal/guest/environment/bringup.h"
#include "internal/guest/environment/runtime.h"
#include "internal/foundation/web/http.h"

namespace tolv::guest::environment {

struct RoutesEnv;  // routes.h

// The limit of the versions route's guest probe.
inline constexpr std::chrono::seconds kVersionsLimit{25};

// The answer when the guest cannot be read.
inline constexpr std::string_view kVersionsUnreadable = "环境版本暂时无法读取，请恢复连接后重试。";

// The tools whose installed versions the probe reads, in order.
const std::vector<std::string>& ProbedTools();

// What the probe read in the guest: its manifest (none when the guest has
// none, or one that does not decode) and, for each probed tool, the first
// line its --version printed ("" when it is not installed).
struct GuestVersions {
  std::optional<components::GuestManifest> manifest;
  std::map<std::string, std::string> tools;
};

// The guest script of the probe: the update marker of either directory,
// the manifest of /etc/workbench or the former /etc/tolv, and the tools.
std::string VersionsProbeScript();

// Parses the probe's output; an error when it is not the probe's.
base::Result<GuestVersions> ParseVersionsProbe(std::string_view output);

enum class VersionStatus { kCurrent, kUpdateRequired, kRecoveryRequired, kUnknown };

// "current", "update_required", "recovery_required" or "unknown".
std::string_view VersionStatusName(VersionStatus status);

// The status of what the probe read (none: the guest could not be read):
// unknown without a reading; recovery_required without a manifest or while
// it is updating; update_required while it is not current; else current.
VersionStatus ClassifyVersions(const std::optional<GuestVersions>& read);

// The text that goes with a status; "" for current.
std::string VersionStatusMessage(VersionStatus status);

// Whether the tools update must apply the components first: the guest has
// no manifest, or one that is not current.
bool ComponentsFirst(const std::optional<components::GuestManifest>& manifest);

// Reads the guest's versions within ctx; the guest's failure otherwise.
base::Result<GuestVersions> ReadGuestVersions(Runtime& rt, const base::Context& ctx);

// The body of the tools update job: requires a running environment whose
// versions can be read, applies the components through `vm-start` and
// attaches again when they are not current, then runs `update-tools`.
base::Error UpgradeEnvironmentTools(Host& host, Runtime& rt, const base::Context& ctx,
                                    const RunTolvOptions& options = {});

// The reason the environment update closes the network with.
inline constexpr std::string_view kUpdatingComponents = "正在更新环境组件";

// The body of the environment update job: closes the network with
// kUpdatingComponents, refreshes the components and restarts them through
// `vm-start`, attaches, and runs the network check unless the user paused
// the network.
base::Error UpdateEnvironment(Host& host, Runtime& rt, const base::Context& ctx,
                              const RunTolvOptions& options = {});

// GET /api/environment/versions, POST /api/environment/tools,
// POST /api/environment/update, GET and DELETE
// /api/environment/guest-systems.
std::vector<std::pair<std::string, web::HandlerFunc>> VersionRoutes(
    const std::shared_ptr<const RoutesEnv>& env);

}  // namespace tolv::guest::environment
