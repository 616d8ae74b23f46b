/*
 * Tells whether an instance's keeper lives and clears what a dead one left. ReadKeeper turns the
 * record file into a state, and InstanceQemu confirms that a pid file still names this instance's
 * QEMU. ClearStale uses both: it ends the leftover QEMU first and removes the record last, so a
 * failed kill leaves the record in place.
 */
#include "internal/vm/instance/running.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/process.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/instance/layout.h"
#include "internal/vm/vuvu/vuvu.h"

namespace tolv::vm::instance {

namespace fileutil = config::fileutil;

KeeperState StateOf(const guest::environment::RunningProfile& record) {
  return record.alive() ? KeeperState::kAlive : KeeperState::kStale;
}

KeeperView ReadKeeper(const std::string& instance_dir) {
  KeeperView view;
  auto text = fileutil::ReadFile(instance_dir + "/" + std::string(guest::environment::kRunningRecordName));
  if (!text) {
    // Only a missing file means that there is no keeper; a file that exists but cannot be read is
    // stale.
    view.state = base::Is(text.error(), base::ErrNotExist()) ? KeeperState::kNone : KeeperState::kStale;
    return view;
  }
  // The size is tested first, so a file over 65536 bytes is never parsed. The record is then
  // reset, as a failed decode may have filled part of it.
  if (text->size() > 64 * 1024 || json::DecodeLenient(*text, view.record)) {
    view.record = {};
    view.state = KeeperState::kStale;
    return view;
  }
  view.state = StateOf(view.record);
  return view;
}

std::optional<int> InstanceQemu(const Layout& layout) {
  auto text = fileutil::ReadFile(layout.QemuPid());
  if (!text) return std::nullopt;
  int pid = 0;
  try {
    // stoi stops at the first character that is no digit, so "4321\n" gives 4321; empty text and
    // overflow throw.
    pid = std::stoi(*text);
  } catch (...) {
    return std::nullopt;
  }
  // kill treats 0 and negative pids as process groups, and 1 is init, so none of them may reach
  // ClearStale.
  if (pid <= 1 || !platform::ProcessAlive(pid)) return std::nullopt;
  if (!vm::IsQEMU(pid, layout.dir, layout.name)) return std::nullopt;
  return pid;
}

base::Error ClearStale(const Layout& layout, const guest::environment::RunningProfile& record) {
  if (auto qemu = InstanceQemu(layout)) {
    // ESRCH means that the process ended between the check and the signal, which is the result
    // wanted.
    if (::kill(*qemu, SIGKILL) != 0 && errno != ESRCH) return base::SysErr("kill", errno);
    // SIGKILL cannot be refused; the process goes as soon as the kernel
    // has torn it down.
    for (int i = 0; i < 400 && platform::ProcessAlive(*qemu); ++i) {
      // 400 rounds of 25 ms wait about 10 seconds at most.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (platform::ProcessAlive(*qemu)) return base::Error::New("the instance's QEMU did not end");
    ::unlink(layout.QemuPid().c_str());
  }
  // The record goes only when it still names the dead keeper: a keeper
  // that started meanwhile keeps its own.
  KeeperView now = ReadKeeper(layout.dir);
  // An unreadable record comes back with default fields, so it is removed only if the caller's
  // record has the default pid and start token too.
  if (now.state == KeeperState::kStale && now.record.pid == record.pid && now.record.started == record.started) {
    if (::unlink(layout.RunningRecord().c_str()) != 0 && errno != ENOENT) {
      return base::PathErr("remove", layout.RunningRecord(), errno);
    }
  }
  return {};
}

}  // namespace tolv::vm::instance
