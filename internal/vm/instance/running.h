// The running record as the environment commands read it: whose keeper
// keeps the instance, whether that keeper still lives (its pid AND its start
// token, so a reused pid is never taken for it), and the leftovers of a
// keeper that died (a stale record, a QEMU of the instance).
#pragma once

#include <optional>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/records.h"

namespace tolv::vm::instance {

struct Layout;

enum class KeeperState {
  kNone,   // no running record
  kAlive,  // the recorded process runs and carries the recorded start token
  kStale,  // a record whose process is gone, or whose pid now names another process
};

struct KeeperView {
  KeeperState state = KeeperState::kNone;
  guest::environment::RunningProfile record;  // as read (kAlive and kStale)
};

// Reads tolv-running.json of the instance folder. An unreadable or
// malformed record counts as stale.
KeeperView ReadKeeper(const std::string& instance_dir);

// The state of a record: alive only when the pid runs and its start token
// equals the recorded one. A record without a start token is alive only
// while its pid runs (the platform gave no token when it was written).
KeeperState StateOf(const guest::environment::RunningProfile& record);

// Removes what a dead keeper left: the running record (only when it still
// names that keeper) and a QEMU process of this instance that outlived it
// (recognised by its command line, never by the pid file alone).
base::Error ClearStale(const Layout& layout, const guest::environment::RunningProfile& record);

// The pid in the instance's qemu.pid when that process is this instance's
// QEMU; none otherwise.
std::optional<int> InstanceQemu(const Layout& layout);

}  // namespace tolv::vm::instance
