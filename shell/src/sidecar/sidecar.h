// The desktop shell's side of `tolv-client`: finding the executable, the one
// long-running `serve` child (start, ready line, exit watch, stop, status),
// and the quota post to a running child.
//
// Every tolv-client child is started the same way: the located executable,
// TOLV_CONFIG naming the configuration file, standard input from /dev/null,
// standard output and standard error as pipes, and (through internal/foundation/proc) a
// session and process group of its own, so it has no controlling terminal
// and dies with the shell. The process group stands in for a job object:
// releasing a serve record kills the whole group, also when the child itself
// has already exited and only what it started is left.
//
// Locks: the sidecar lock (SidecarState::LockState) guards SidecarFields; each
// child slot, each StderrBuffer and the change-callback slot have their own.
// No code here holds two of them at once, nor any of them across a wait for
// a process or the network.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "shell/src/app/poison_lock.h"
#include "shell/src/sidecar/cloud_meta.h"

namespace tolv::proc {
class Child;
class ProcessGroup;
}
namespace tolv::web {
class Client;
}

namespace tolv::shell {

// Texts shown to the user.
inline constexpr std::string_view kClientMissingText =
    "未找到 tolv-client 组件，请重新安装QuillBox。";
inline constexpr std::string_view kSidecarLockBrokenText = "QuillBox进程状态锁异常。";

// The lines a child wrote to standard error since the last reset: at most
// 2048 bytes, one separator and one line.
class StderrBuffer {
 public:
  void AddLine(std::string_view line);
  // A copy of the text; empty when the lock is broken.
  std::string Text();
  PoisonableMutex& mutex() { return mu_; }

 private:
  PoisonableMutex mu_{"标准错误缓存锁异常。"};
  std::string text_;
};

// Copies each line of fd into buf until the end of the stream, a read
// error or a line that is not valid UTF-8; from then on it only drains the
// pipe (so the writer never blocks nor meets a closed pipe) until the end of
// the stream or until stop_fd becomes readable.
void CollectStderr(int fd, int stop_fd, StderrBuffer& buf);

// What a valid ready line gives.
struct ServeReady {
  std::string url;  // normalised
  std::string connection_id;
  uint32_t pid = 0;
  uint16_t port = 0;
  friend bool operator==(const ServeReady&, const ServeReady&) = default;
};
using ReadyResult = std::expected<ServeReady, std::string>;

// Judges one line of a serve child's standard output: empty when the line
// is to be skipped, else the final result.
std::optional<ReadyResult> CheckReadyLine(std::string_view line, uint32_t child_pid);

// Reads fd until a line decides (CheckReadyLine) or the output ends, hands
// the result to `send` once, then drains the pipe as CollectStderr does.
void ReadReadyLine(int fd, int stop_fd, uint32_t child_pid,
                   const std::function<void(ReadyResult)>& send);

// Where the executable may be. Candidates, first match wins: R/resources,
// R, E, E/resources, then the development folder.
struct ClientSearch {
  std::optional<std::string> resource_dir;    // R
  std::optional<std::string> executable_dir;  // E
  std::string development_dir;
};
// The search of the running shell: no R beyond the one given, E = the
// folder of this program, and the source tree's shell/resources.
ClientSearch DefaultClientSearch(std::optional<std::string> resource_dir);
// The first candidate that is a regular file (following links) and not
// itself a symbolic link.
std::optional<std::string> LocateTolvClient(const ClientSearch& search);

// Appends TOLV_CONFIG=path to a child's environment entries.
void SetTolvConfigEnv(std::vector<std::string>& env, std::string_view config_path);

// The child process of a serve record, shared with its exit watcher. Empty
// once someone reaped it.
struct ChildSlot {
  std::mutex mu;
  std::shared_ptr<proc::Child> child;
};

class ServeIo;

// One running `serve` child. Destroying it kills the child's process group
// (whether or not the child itself still runs) and joins its reader threads.
struct ServeChild {
  std::string binary_path;
  std::string config_path;
  std::string url;
  std::string connection_id;
  std::shared_ptr<ChildSlot> slot;
  // Kept apart from the child, which the exit watcher may have reaped and
  // dropped while processes it started live on.
  std::shared_ptr<proc::ProcessGroup> group;
  std::unique_ptr<ServeIo> io;
  uint32_t pid = 0;
  uint16_t port = 0;

  ServeChild();
  ServeChild(ServeChild&&) noexcept;
  ~ServeChild();
};

struct SidecarFields {
  std::unique_ptr<ServeChild> serve;
  std::optional<std::string> last_error;
  // Raised by every stop and every recorded start.
  uint64_t generation = 0;
};

struct SidecarStatus {
  std::string status;  // "binary_missing", "stopped", "error" or "ready"
  bool binary_found = false;
  std::optional<std::string> binary_path;
  std::optional<std::string> url;
  std::optional<uint16_t> port;
  std::optional<uint32_t> pid;
  std::optional<std::string> connection_id;
  std::optional<std::string> error;
};
nlohmann::ordered_json SerializeSidecarStatus(const SidecarStatus& status);

// The client process manager: the state part the application state holds
// (one for the life of the shell). It keeps the serve record behind the
// sidecar lock, the change callback and the exit watcher threads.
struct SidecarState {
 public:
  // data_root: the shell's `.quillbox` folder.
  explicit SidecarState(std::string data_root);
  // Stops a running child and joins the watcher threads.
  ~SidecarState();
  SidecarState(const SidecarState&) = delete;
  SidecarState& operator=(const SidecarState&) = delete;

  const std::string& data_root() const { return data_root_; }
  // <data root>/cloud-workspace/tolv-client-config.json
  std::string DefaultConfigPath() const;

  // Access to the state under the sidecar lock.
  class Locked {
   public:
    SidecarFields& operator*() { return *state_; }
    SidecarFields* operator->() { return state_; }

   private:
    friend class SidecarState;
    Locked(PoisonGuard g, SidecarFields* s) : guard_(std::move(g)), state_(s) {}
    PoisonGuard guard_;
    SidecarFields* state_;
  };
  // The lock, or kSidecarLockBrokenText.
  std::expected<Locked, std::string> LockState();

  // The change callback (one; a new one replaces the old).
  void SetOnChange(std::function<void()> callback);
  // Calls the callback, if any, while holding its lock.
  void NotifyChanged();
  // A copy of the callback; empty when none or its lock is broken.
  std::function<void()> CopyOnChange();

  // Runs fn on a thread that belongs to the manager: joined once it has
  // ended (at the next Run) or when the manager ends.
  void Run(std::function<void()> fn);

  // Shared with the exit watchers, which may outlive a call into the
  // manager.
  struct Shared {
    PoisonableMutex mu{std::string(kSidecarLockBrokenText)};
    SidecarFields state;
  };
  std::shared_ptr<Shared> shared() { return shared_; }

 private:
  std::string data_root_;
  std::shared_ptr<Shared> shared_;
  PoisonableMutex on_change_mu_{"QuillBox状态通知锁异常。"};
  std::function<void()> on_change_;
  struct Owned {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mu_;
  std::vector<Owned> threads_;
};

struct StartServeOptions {
  // How long the ready line may take.
  std::chrono::milliseconds ready_timeout{25000};
};

// Starts `executable serve --json --managed-config tunnel_path` with
// TOLV_CONFIG = config_path, waits for its ready line and records it. No
// executable (nullopt) fails with kClientMissingText. The missing
// executable, the time-out and a ready-line failure are also kept as the
// state's last error. A failed attempt leaves no process behind.
std::expected<void, std::string> StartServe(SidecarState& manager,
                                            const std::optional<std::string>& executable,
                                            const std::string& tunnel_path,
                                            const std::string& config_path,
                                            StartServeOptions options = {});

// Stops the serve child, if any: asks it with `prepare-update --json --stop`
// (at most 4 s), gives it 1.5 s, then kills its process group. Raises the
// generation even when nothing runs; notifies only when a child was taken.
void StopTolvClient(SidecarState& manager);

// The snapshot for the shell page.
SidecarStatus GetSidecarStatus(SidecarState& manager, const ClientSearch& search);

// POST http://127.0.0.1:<port>/api/client/managed-meta with the quota facts,
// 4 s for the whole exchange. The service answers writes only within its
// session, so the post first opens one as any local caller of the service
// does: with the controller token of control.json in config_dir (the
// client's configuration folder), which must name that port. The record
// must be a private file of the current user and no link, of at most 1 MiB;
// the launch reply is read to at most 256 KiB.
std::expected<void, std::string> PostManagedMeta(web::Client& client, const CloudMeta& meta,
                                                 uint16_t port, const std::string& config_dir);

}  // namespace tolv::shell
