// The runner behind RunSetup, RunStart and RunUpdateTools, with the seams
// its tests use: the install proxy's dial operation and host tables, and
// the SSH program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/guestprofile/profile.h"
#include "internal/maintenance/maintenance.h"
#include "internal/netconfig/netconfig.h"
#include "internal/vm/provision/provision.h"

namespace tolv::vm::provision {

enum class Kind { kSetup, kStart, kUpdateTools };

// The guest unit a run's script runs in.
inline constexpr std::string_view kUnit = "environment-provision";

struct Seams {
  // The install proxy's outbound dial; empty: the egress dialer made from
  // the configuration.
  maintenance::DialFunc dial;
  // The software sources the install proxy lets through; none: the
  // build's tables.
  std::optional<maintenance::HostTables> tables;
  // The SSH program; empty: the system's.
  std::string ssh_program;
};

// The script of a run, as the guest's shell reads it after the install
// proxy's scope: the settings the commands received, the working
// directory, then the setup script, the start script, or the tool updates
// followed by the start script's component steps, rewritten for the
// profile.
std::string AssembleScript(Kind kind, const netconfig::Config& config,
                           const guestprofile::Profile* profile, std::string_view guest_workdir);

// The tool step of setup and update-tools (after the tool library): the
// package lists refreshed, Chromium and the browser controller's runtime,
// then each tool of the library. A failed tool is reported and named in
// the shell variable tolv_tools_failed; the step goes on.
std::string ToolStep();

// Runs a script in the guest under the install proxy's scope (the script
// as AssembleScript gives it). operation names the run in its failure.
base::Error RunScript(const base::Context& ctx, const Guest& guest, const Options& opts,
                      const netconfig::Config& config, std::string_view script,
                      std::string_view operation, const Seams& seams = {});

// Loads the configuration from opts.config_path, assembles the script of
// kind and runs it.
base::Error Run(const base::Context& ctx, Kind kind, const Guest& guest, const Options& opts,
                const Seams& seams = {});

}  // namespace tolv::vm::provision
