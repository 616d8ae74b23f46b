// Whether the environment runs or exists, as the bring-up, the monitors and
// the routes ask it: a VM instance's running record with a live keeper, a
// prepared instance folder, a built base.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tolv::environment {

// The findings of the guest's connection facts that leave it attached but
// unusable until its components are rebuilt or updated.
const base::Error& ErrComponentsMissingOrInterrupted();
const base::Error& ErrComponentsNeedUpdate();
// The finding of credentials that cannot be used.
inline constexpr std::string_view kBrowserControlMissing = "浏览器控制服务尚未安装";

// Whether an attach failed on one of the two component findings above.
bool GuestComponentsUnavailable(const base::Error& err);

// An instance folder holds a ready VM instance: vuvu.yaml is a regular file
// (links followed) and so is at least one of disk, diffdisk and basedisk.
bool VuvuInstanceReady(const std::string& instance_dir);

// The environment's own instance is ready, or else the base marker
// <config>/state/.burrowkit-base-version exists and state/vuvu/base is
// ready.
bool VuvuEnvironmentPrepared(const std::string& config_dir);

// The VM instance of the two directories runs: its tolv-running.json names
// a live process (pid above 0) that still carries the recorded start token.
// An empty environment directory, or a record that cannot be read or
// parsed, is not alive.
bool VMAlive(const std::string& config_dir, const std::string& environment_dir);

}  // namespace tolv::environment
