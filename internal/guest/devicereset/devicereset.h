// The guest's device identity and its care from the workbench page: the
// identity the guest presents (host name, accounts, display and sound), the
// host-name change, the quick device reset that gives the guest a new
// identity in place (a job of kind "device-reset"), the rebuild of an
// environment whose storage is broken (the same job kind), the device check, the
// guest disk space report and clean-up, and the device-reset archives of
// the container backend.
//
//   GET  /api/environment/device-reset
//        {"identity": <stored guest profile or null>,
//         "machine": {"exists", "hostname", "has_identity"},
//         "container", "running", "can_reset", "blocked_by",
//         "can_rebuild", "rebuild_blocked_by", "storage_problem",
//         "archives": [], "archives_supported", "archives_message",
//         "job": <the running device-reset job or null>}
//   POST /api/environment/device-reset/hostname   {"hostname": "..."}
//        the view above after the change, or the refusal.
//   POST /api/environment/device-reset/preview    {}
//        {"identity": <a freshly drawn identity, not stored>}
//   POST /api/environment/device-reset/execute    {} or {"rebuild": true}
//        the job record of the "device-reset" job: the quick reset, or with
//        rebuild the storage records of a broken storage set aside, the
//        environment record reconciled and the storage recovery cleared, so
//        that the next start sets the environment up afresh.
//   POST /api/environment/device-reset/restore        {"archive_id": "..."}
//   POST /api/environment/device-reset/delete-archive {"archive_id": "..."}
//        the container archive operations; a VM environment has none.
//   POST /api/environment/device-check            {}
//        {"status", "items": [{"id", "status", "label", "detail", ...}]}
//   POST /api/environment/disk-space              {"clean": bool}
//        {"cleaned", "before", "after", "freed", "items": [...]}
//
// The service hands in what these routes need of it through RoutesEnv and
// the Machine interface, so that this package never depends on the core.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/vm/config/guestidentity/guestidentity.h"
#include "internal/foundation/web/http.h"

namespace tolv::guest::devicereset {

// The refusals these routes give, in the words the page shows.
inline constexpr std::string_view kRunning = "环境正在运行，请先停止环境再进行此操作";
inline constexpr std::string_view kNotRunning = "环境尚未启动，请先启动环境";
inline constexpr std::string_view kNoProfile = "这个环境还没有保存的客机身份，请先启动一次环境";
inline constexpr std::string_view kBusy = "另一个操作仍在进行，请稍候";
inline constexpr std::string_view kNoHostname = "请填写主机名";
inline constexpr std::string_view kNoArchives = "虚拟机环境没有设备重置归档：重置在原处进行，旧身份不保留";
inline constexpr std::string_view kNoArchiveId = "缺少归档标识";
inline constexpr std::string_view kDrawFailed = "生成新设备配置失败：";
inline constexpr std::string_view kCheckUnreadable = "设备检查暂时无法完成，请恢复连接后重试。";
inline constexpr std::string_view kDiskUnreadable = "磁盘空间暂时无法读取，请恢复连接后重试。";
inline constexpr std::string_view kStorageHealthy = "环境存储没有损坏，无需重建；要更换设备身份请使用设备重置";
inline constexpr std::string_view kRebuildContainer = "容器环境不能在这里重建，请在容器设置中重新创建容器";
inline constexpr std::string_view kRebuildFailed = "重建环境存储失败：";
inline constexpr std::string_view kRebuildDone = "环境存储已重建，启动环境时将重新安装";

// The environment's virtual machine as the device reset edits it: its
// hardware identity in the instance's configuration. Every edit needs a
// stopped machine.
class Machine {
 public:
  virtual ~Machine() = default;
  struct Identity {
    bool exists = false;  // the instance exists
    std::optional<vm::config::guestidentity::Identity> identity;
  };
  // The instance's identity; exists false when there is no instance.
  virtual base::Result<Identity> Current(const base::Context& ctx) = 0;
  // Writes a new identity; gives the previous one.
  virtual base::Result<std::optional<vm::config::guestidentity::Identity>> Rotate(
      const base::Context& ctx, const vm::config::guestidentity::Identity& identity) = 0;
  // Writes a new host name into the identity.
  virtual base::Error SetHostname(const base::Context& ctx, const std::string& hostname) = 0;
};

// The container backend's archives of earlier identities.
class Archives {
 public:
  virtual ~Archives() = default;
  virtual base::Error Restore(const base::Context& ctx, const std::string& archive_id) = 0;
  virtual base::Error Delete(const base::Context& ctx, const std::string& archive_id) = 0;
};

struct RoutesEnv {
  // The configuration directory, which holds guest-profile.json.
  std::string profile;
  // The operation lock: the host-name change holds it while it writes.
  std::mutex* op = nullptr;
  // Whether a job runs now.
  std::function<bool()> job_busy;
  // The running job's record, when one runs.
  std::function<std::optional<jobs::Job>()> running_job;
  // Submits a job under the service's rules.
  std::function<base::Result<jobs::Job>(std::string initiator, std::string kind, jobs::Step body)>
      submit;
  // Sets the running job's progress text.
  std::function<void(std::string_view)> progress;
  // The context of the running job's body.
  std::function<base::Context()> job_context;
  // Empty while no storage recovery is pending, else the refusal.
  std::function<base::Error()> require_storage_ready;
  // Whether the environment runs, and whether it is a container.
  std::function<bool()> running;
  std::function<bool()> container;
  // The environment's machine (null in a container environment or without
  // a VM backend) and the container's archives (null unless a container
  // is configured).
  std::function<std::shared_ptr<Machine>()> machine;
  std::function<std::shared_ptr<Archives>()> archives;
  // What is wrong with the environment's storage: the pending storage
  // recovery's text, or the storage location's read error; "" when the
  // storage is sound.
  std::function<std::string()> storage_problem;
  // The rebuild's steps: set the broken storage records aside (the data
  // of a custom storage folder stays where it is), reconcile the
  // environment record, and clear the recorded storage recovery.
  std::function<base::Error()> reset_storage;
  std::function<base::Error(const base::Context&)> prepare_environment;
  std::function<void()> clear_storage_recovery;
  // Runs a one-shot script in the guest as its work user.
  std::function<base::Result<std::string>(const base::Context&, const std::string& script)> guest;
};

// ---- The device check and the disk space, as pure functions ----------------

// One line of a check's answer.
struct CheckItem {
  std::string id;
  std::string status;  // "ok", "warning" or "error"
  std::string label;
  std::string detail;
  int64_t total_bytes = 0;
  int64_t available_bytes = 0;
};

struct CheckReport {
  std::string status;  // the worst of the items
  std::vector<CheckItem> items;
};

// The guest script of the device check.
std::string DeviceCheckScript();
// The report of the check's output, judged against the stored host name
// ("" when none is stored); an error when the output is not the script's.
base::Result<CheckReport> ParseDeviceCheck(std::string_view output,
                                           std::string_view stored_hostname);

// What the disk clean-up may free: the package download cache and the
// archived system journal.
struct DiskItem {
  std::string id;
  std::string label;
  int64_t bytes = 0;
};
struct DiskReport {
  int64_t total_bytes = 0;
  int64_t available_bytes = 0;
  std::vector<DiskItem> items;
};
// The guest script that reports the disk, and with clean set first frees
// the items.
std::string DiskSpaceScript(bool clean);
// The reports of the script's output: before and, with clean, after.
base::Result<std::pair<DiskReport, std::optional<DiskReport>>> ParseDiskSpace(
    std::string_view output);

// The routes above.
std::vector<std::pair<std::string, web::HandlerFunc>> Routes(std::shared_ptr<const RoutesEnv> env);

}  // namespace tolv::guest::devicereset
