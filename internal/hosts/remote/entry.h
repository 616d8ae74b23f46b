// The remote service's entry: the command lines that run it on a Linux or
// Windows host, the command lines of the lifecycle script, and cloudEntry,
// which runs the entry and, on a Linux host where it cannot run, detects,
// starts or deploys the service first and waits for the entry to answer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/hosts/remote/exec.h"

namespace tolv::hosts::remote {

// Receives the phase words of an attempt ("cloud_detect", "cloud_upload_0",
// "cloud_upload_<n>", "cloud_install", "cloud_start", "server_handshake").
using PhaseFunc = std::function<void(std::string_view phase)>;

// What the entry needs of a host profile.
struct EntryTarget {
  std::string platform = "linux";   // "linux" or "windows"
  std::string executable = "tolv";  // "tolv" or an absolute path on the remote host
  std::string config_path;          // empty, or an absolute path on the remote host
};

// Checks (and completes) the fields of a target the way a saved profile is
// normalised: empty platform becomes "linux", empty executable "tolv"; a
// bad field gives an "invalid_profile" error with the profile's texts.
base::Result<EntryTarget> NormalizeEntryTarget(EntryTarget target);

// Single quotes for PowerShell; each of U+0027, U+2018, U+2019, U+201A and
// U+201B inside is preceded by an apostrophe.
std::string PowerShellQuote(std::string_view s);
// The PowerShell command line that runs a script: the script as UTF-16LE,
// Base64, after "powershell.exe -NoLogo -NoProfile -NonInteractive
// -EncodedCommand ".
std::string PowerShellEncodedCommand(std::string_view script);

// The command line that runs `server-entry --json` on the host.
base::Result<std::string> ServerEntryCommand(const EntryTarget& target);

// The lifecycle script sent with every lifecycle command.
std::string_view LifecycleScript();

// The command line that runs the lifecycle script for one action: "bash -c
// <script> tolv-cloud <action> <executable> <config> <extra...>", every word
// quoted.
std::string LifecycleCommand(std::string_view action, const std::vector<std::string>& extra,
                             const EntryTarget& target);

struct CloudEntryOptions {
  // The directory of the server bundles; empty for the directory of the
  // running program.
  std::string bundle_dir;
  // How often, and how far apart, the entry is asked after a start or an
  // installation.
  int handshake_tries = 40;
  std::chrono::nanoseconds handshake_interval = std::chrono::milliseconds(500);
};

// Runs the remote entry (deploying or starting the service first where it
// is needed and `deploy` allows it) and gives the bytes the entry printed.
// The target must be normalised. Failures are remote errors, or the
// context's error while waiting for the entry.
base::Result<std::string> CloudEntry(const base::Context& ctx, RemoteExec& exec, bool deploy,
                                     const PhaseFunc& phase, const EntryTarget& target,
                                     const CloudEntryOptions& options = {});

}  // namespace tolv::hosts::remote
