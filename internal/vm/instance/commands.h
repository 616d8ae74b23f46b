// The environment commands of a Linux host: `setup`, `vm-start [--reset]`,
// `stop --keep-proxy [base-building]` and `update-tools`, which the
// workbench service runs as hidden children of its own executable, and the
// keeper that `vm-start` leaves running for the instance.
//
//   setup         makes the instance <config>/state/vuvu/<instance>: a disk
//                 that is a copy-on-write overlay over the bound image, the
//                 guest's host key and the work user's key (ed25519, made
//                 here), the seed volume cidata.iso that gives them to the
//                 guest; boots it once, runs the setup script, powers it off
//                 and writes vuvu.yaml last, so that an instance with
//                 vuvu.yaml is a prepared one.
//   vm-start      starts the keeper (`tolv __keeper <instance dir>`, in a
//                 session of its own with its output in keeper.log) and
//                 returns once the guest answers SSH with its pinned host key
//                 and the start script finished; the keeper's lines reach the
//                 command's output. It gives up when the job's stop marker
//                 <config>/stopped-jobs/<TOLV_JOB_ID> appears. --reset ends a
//                 running guest first.
//   stop          asks the keeper to shut the guest down (the power button,
//                 then the driver's forced stop after its time limit) and
//                 waits until it is gone; a dead keeper's leftovers (its
//                 record, a QEMU of the instance) are cleared.
//   update-tools  runs the tools update in the running guest.
//
// A start that fails for a reason known here prints "Error: QEMU 启动失败：
// <reason>" (QEMU missing or failing, the guest not booting) or another
// "Error: " line that names the reason (no image bound, no instance).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::vm::instance {

// Runs one environment command (`setup`, `vm-start [--reset]`,
// `stop --keep-proxy [base-building]`, `update-tools`) for the
// configuration file config_path, writing its output lines to out. The exit
// status.
int RunCommand(const std::string& config_path, const std::vector<std::string>& words,
               const std::function<void(std::string_view)>& out);

// The hidden word that starts a keeper: `<program> __keeper <instance dir>`.
inline constexpr std::string_view kKeeperWord = "__keeper";

// The keeper's life: boots the instance's guest, records itself as the
// process that keeps it running, runs the start script, reports on the
// descriptor status_fd (when >= 0; closed once the guest is ready or the
// start failed), and stays until SIGTERM (or SIGINT, SIGHUP) or the guest's
// own end; it then ends the guest and everything it started. The exit
// status.
int RunKeeper(const std::string& instance_dir, int status_fd);

// The lines on the keeper's status descriptor that end its start.
inline constexpr std::string_view kKeeperReady = "TOLV_KEEPER_STATUS ready";
inline constexpr std::string_view kKeeperFailed = "TOLV_KEEPER_STATUS failed";

}  // namespace tolv::vm::instance
