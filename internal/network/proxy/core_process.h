// The managed proxy core as a process: finding the outside core beside the
// client, its configuration test, starting it detached in a session of its
// own with the running configuration bound to the uplink, the record that
// proves the running process's identity (pid, executable, start time), and
// stopping it only when the recorded process is provably this installation's
// core.
//
// Start and Stop for one configuration directory must not overlap; their
// callers keep them apart. Start skips a restart when the running core is
// bound to the current uplink and passes readiness: every caller that changed
// the store must therefore Stop the core first (apply does), or the old core
// keeps running what it ran before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/eventlog/stream.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/fd.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

inline constexpr std::string_view kCoreName = "mihomo";

// The running-core record, proxy/managed-process.json.
struct ManagedProcessRecord {
  uint32_t pid = 0;
  std::string executable;
  int64_t created = 0;  // the process's start time in Unix nanoseconds
};
constexpr auto JsonFields(const ManagedProcessRecord*) {
  return json::Fields(json::Field("pid", &ManagedProcessRecord::pid),
                      json::Field("executable", &ManagedProcessRecord::executable),
                      json::Field("created", &ManagedProcessRecord::created));
}

std::string ProxyDir(const std::string& config_dir);
std::string ManagedRecordPath(const std::string& config_dir);

// The end of the missing-core message: the core is an outside program of
// the Mihomo kind that Debian does not package and the build does not make.
inline constexpr std::string_view kMissingCoreHint =
    "源码构建不含代理核心：Debian 未打包 Mihomo 类的外部代理核心，请自行放到上述位置";

// The core beside the executable at exe, or in ../proxy-core, cleaned.
base::Result<std::string> CorePathFor(const std::string& exe);
// CorePathFor of this program.
base::Result<std::string> CorePath();

// Exactly HOME=<home>, then TMPDIR of this process when it is not empty.
std::vector<std::string> CoreEnvironment(const std::string& home);

// Who a process is: its executable as /proc names it and its start time.
struct CoreIdentity {
  std::string executable;
  int64_t created = 0;
};
// A pid whose executable cannot be read fails with an error satisfying
// base::Is(err, base::ErrPermission()).
base::Result<CoreIdentity> IdentifyCore(int pid);
// The same start time and the same cleaned executable, byte for byte.
bool SameCore(uint32_t pid, const std::string& executable, int64_t created,
              const std::string& image, int64_t image_created);
// The recorded process runs and is the recorded one; any failure is false.
bool RecordedCoreRunning(uint32_t pid, const std::string& executable, int64_t created);

// The event store of the configuration directory (<config>/logs).
std::shared_ptr<const eventlog::Store> ConfigLogStore(const std::string& config_dir);
// The stream the managed core writes to: source "proxy", and for every line
// that reports a failed dial a short dial-failure event appended before the
// line itself.
std::unique_ptr<eventlog::Stream> CoreLogStream(std::shared_ptr<const eventlog::Store> store,
                                                const std::string& config_dir, std::string level);

base::Error Validate(const base::Context& ctx, const std::string& config_dir, const Store& s);
base::Error Start(const base::Context& ctx, const std::string& config_dir, const Store& s);
base::Error StopWindowsCore(const std::string& config_dir);
base::Error Stop(const std::string& config_dir);
base::Error ConfirmStopped(const base::Context& ctx, const std::string& config_dir);
base::Error RemoveStaleCore(const std::string& config_dir);
base::Error RemoveWindowsCoreSocket(const std::string& config_dir);
base::Error StopWindowsCoreAfterFailure(const std::string& config_dir, const base::Error& err);

// ---- Shared with preflight cores -----------------------------------------------

// The fixed text of a configuration the core refused.
inline constexpr std::string_view kCoreValidationText =
    "随附的 Mihomo 核心未通过配置校验，请核对节点协议和参数；可在设置的“日志与诊断”中导出诊断包查看"
    "校验记录；原配置已保留";
inline constexpr std::string_view kCoreStartTimeoutText = "代理核心启动超时，请查看私有代理日志";
inline constexpr std::string_view kCoreStopTimeoutText = "Tolv 代理进程未能及时停止";

// Runs "<exe> -t -d <home> -f <file>" under 15 s with its output on a
// "proxy-validation" stream of the configuration's event store.
base::Error RunCoreTest(const base::Context& ctx, const std::string& config_dir,
                        const std::string& exe, const std::string& home, const std::string& file);

// A started core: its pid and a pidfd (owned by the waiter; valid while the
// core is unreaped). exited() turns true once the waiter has reaped it.
class CoreProcess {
 public:
  ~CoreProcess();
  int pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  bool exited() const;
  // Waits up to the time for the waiter to reap the core.
  bool WaitExited(std::chrono::milliseconds d) const;
  // The exit's failure text ("exit status 1", "signal: killed"); empty for
  // a zero status or before the exit.
  std::string ExitText() const;
  // SIGKILL (only while unreaped).
  void Kill() const;

  struct State;
  explicit CoreProcess(std::shared_ptr<State> s);

 private:
  std::shared_ptr<State> state_;
  int pid_ = 0;
  int pidfd_ = -1;
};

// Starts "<exe> -d <home> -f <config>" in a session of its own, output into
// stream through a pipe, with a waiter thread that owns the stream and runs
// on_exit (exit text, empty for status zero) once the core has ended and
// the stream is closed. For a core that never outlives its starter (a
// preflight core): the pipe ends with this process.
base::Result<std::shared_ptr<CoreProcess>> LaunchCore(
    const std::string& exe, const std::string& home, const std::string& config,
    std::unique_ptr<eventlog::Stream> stream, std::function<void(const std::string&)> on_exit);

// The same for the managed core of a configuration directory, which
// outlives this process: its output goes into the directory's core output
// file (below), and the waiter follows that file while the core runs.
base::Result<std::shared_ptr<CoreProcess>> LaunchManagedCore(
    const std::string& exe, const std::string& home, const std::string& config,
    const std::string& config_dir, std::function<void(const std::string&)> on_exit);

// ---- The managed core's output ----------------------------------------------
//
// The managed core writes its standard output and error into a pipe read by
// the output keeper (core_output_keeper.cpp), a small process of this same
// executable that outlives the service as the core does, and appends the
// core's output to a private file of the configuration's log folder,
// <config>/logs/proxy-core.log. Past kCoreOutputRotateBytes, at the end of a
// line, the keeper renames the file to proxy-core.log.1 (replacing the older
// one) and starts a new one, so the output never takes more than about two
// rotation sizes, whether or not a service reads it. Whichever service
// process runs follows the file into the event store (CoreLogStream: source
// "proxy", with the dial-failure events), one process at a time: the
// follower holds a lock on <config>/logs/proxy-core.pos, which also keeps
// how far which file (by inode) was read, so that a later service goes on
// where an earlier one stopped, in the rotated file first when the file was
// rotated meanwhile.

inline constexpr int64_t kCoreOutputRotateBytes = 1 << 20;
// The hidden first argument that makes this executable the output keeper.
inline constexpr const char* kCoreOutputKeeperWord = "__proxy-core-output";

// Appends what arrives on in to path, rotating as above at rotate_bytes,
// until in ends; the exit status (0). The keeper's body, open for tests.
int RunCoreOutputKeeper(int in, const std::string& path, int64_t rotate_bytes);

std::string CoreOutputPath(const std::string& config_dir);
std::string CoreOutputPositionPath(const std::string& config_dir);
// The older generation of the output file.
std::string CoreOutputRotatedPath(const std::string& config_dir);

// Opens the output file for the core to write (appending, created private).
base::Result<platform::UniqueFd> OpenCoreOutput(const std::string& config_dir);

// Moves the complete lines written after the last read into the event
// store (the rest of the rotated file first, when the file was rotated since).
// Nothing when another follower holds the file now.
base::Error DrainCoreOutput(const std::string& config_dir);

// When the directory's recorded core runs and no thread of this process
// follows its output, starts one that follows it until the core ends; true
// when it started one. A service calls it on its monitor ticks, so that a
// core started by an earlier service keeps its log.
bool FollowRecordedCoreOutput(const std::string& config_dir);
// Whether a thread of this process follows the directory's output now.
bool CoreOutputFollowed(const std::string& config_dir);
// Ends every thread of this process that watches a core (followers and
// waiters), after a last read of what the cores wrote, and waits for them;
// the cores themselves keep running. Run when the service closes; later
// launches and follows start new threads again.
void StopCoreWatchers();

// A socket of the type (SOCK_STREAM, which also listens, or SOCK_DGRAM)
// bound to 127.0.0.1:port (0: the system picks): its descriptor and the
// bound port.
base::Result<std::pair<int, int>> BindLoopback(int type, int port);

// SIGTERM through the pidfd, SIGKILL after 2 s, and at most 5 s in all;
// "Tolv 代理进程未能及时停止" when it still runs.
base::Error TerminatePidfd(int pidfd);
// Opens a pidfd for pid; ESRCH is a SysError of that errno.
base::Result<int> OpenPidfd(int pid);
// True when the process behind the pidfd has ended (a zombie included).
bool PidfdEnded(int pidfd);

}  // namespace tolv::network::proxy
