// The projects area of the full-mode service: the known folders and the
// project list (store.h) as the service reads them, the project operation
// lock, the shares that mount a host folder in the guest by reverse SSHFS
// (the SSH process runs sshfs in slave mode; this process serves SFTP,
// confined to the folder, over its pipes), their failure records, and the
// routes that open, save, remove and refresh projects and browse the
// server's folders.
//
// The area reaches the rest of the service only through its Core. Locks:
// the service's operation lock `op` and state lock `mu` (Core); `mu` is
// never held across a guest command, a process start, a wait or a mount.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/proc/proc.h"
#include "internal/files/projects/projects.h"
#include "internal/files/projects/store.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/http.h"

namespace tolv::sharing::folders {
class ClientMounts;
}

namespace tolv::files::projects {

// One terminal as the idle check sees it.
struct TerminalUse {
  std::string workspace;
  bool closed = false;
};

// The failure record of one folder; also an error that carries it.
struct ShareFailure {
  std::string path;
  std::string message;
  std::string recovery;  // left out when empty
  friend bool operator==(const ShareFailure&, const ShareFailure&) = default;
};

constexpr auto JsonFields(const ShareFailure*) {
  return json::Fields(json::Field("path", &ShareFailure::path),
                      json::Field("message", &ShareFailure::message),
                      json::Field("recovery", &ShareFailure::recovery, json::OmitEmpty));
}

class ShareError : public base::ErrorNode {
 public:
  explicit ShareError(ShareFailure f) : f_(std::move(f)) {}
  std::string message() const override { return f_.message; }
  const ShareFailure& failure() const { return f_; }

 private:
  ShareFailure f_;
};

// What the area needs of the service.
struct Core {
  std::string config_dir;
  std::mutex* op = nullptr;  // the operation lock
  std::mutex* mu = nullptr;  // the state lock
  // Called with mu held.
  std::function<bool()> ready_locked;
  std::function<bool()> closing_locked;
  // Whether a job runs (takes the job manager's own lock).
  std::function<bool()> job_running;
  // The project operations waiting for op and the signal of the network
  // monitor's tick that holds it (null when none); both guarded by mu.
  int* operation_waiters = nullptr;
  std::shared_ptr<base::Signal>* monitor_done = nullptr;
  // The account epoch a request context carries; nullopt: none.
  std::function<std::optional<base::Context>(const base::Context&)> epoch;
  std::function<base::Context()> lifetime;
  // The running job's context, else the lifetime context.
  std::function<base::Context()> operation_context;
  // Preferences, with mu held: the active workspace and the file cache
  // switch.
  std::function<std::string()> active_workspace_locked;
  std::function<bool()> file_cache_locked;
  // Writes workbench.json with this active workspace and then sets it in
  // the service (takes mu itself; never across the write).
  std::function<base::Error(const std::string&)> write_active_workspace;
  // The client folder shares in the guest (they take mu themselves; the
  // project open from one is the client's override of the workspace);
  // null: none.
  sharing::folders::ClientMounts* client_mounts = nullptr;
  // The guest link.
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> guest;
  std::function<base::Result<proc::Command>(const std::vector<std::string>&)> ssh_command;
  std::function<base::Result<std::string>()> ssh_target;
  // The environment directory (reachable in the guest without a share).
  std::function<std::string()> environment_dir;
  std::function<bool()> managed_host;
  // The guest work user's name.
  std::function<std::string()> work_user;
  // The terminal list; the host command line's use of any of the folders
  // (its own lock).
  std::function<std::vector<TerminalUse>()> terminals;
  std::function<bool(const std::vector<std::string>&)> host_cli_uses;
  std::shared_ptr<Conversations> conversations;
  // One action of the guest browser controller: its JSON reply.
  std::function<base::Result<std::string>(const base::Context&, const std::string&)>
      browser_action;
  // The processes that keep the environment running.
  std::function<base::Result<std::vector<std::string>>()> vm_owners;
  // Restarts the plugins that use the project folder (returns at once).
  std::function<void()> restart_project_plugins;
  // The budget of one mount (preparation and verification).
  std::chrono::milliseconds mount_budget{15000};
  // How long a project operation waits behind a network monitor tick.
  std::chrono::milliseconds monitor_wait{15000};
};

// The texts of the area that other parts show too.
inline constexpr std::string_view kOperationBusy = "另一个操作仍在进行，请稍候";
inline constexpr std::string_view kNotReadyOrBusy = "环境尚未就绪或正在处理其他操作，请稍后重试";
inline constexpr std::string_view kSystemFolder = "系统目录不能共享";

// Whether folder is "/", lies at or below a system folder, or is one of
// the system's place folders (/tmp, /srv, /mnt, /media) itself (each also
// in its resolved form); a published client-share path is not.
bool IsSystemFolder(std::string_view folder);

// The guest command of a reverse-SSHFS mount: sshfs in slave mode on the
// SSH process's pipes mounts remote_q (shell-quoted, ":" and the folder as
// the serving side names it) at q with options; as user (through sudo)
// when user is not empty.
std::string SlaveSshfsCommand(std::string_view remote_q, std::string_view q,
                              std::string_view options, std::string_view user);

class Area : public Projects {
 public:
  explicit Area(Core core);
  ~Area() override;

  // ---- Projects -------------------------------------------------------------
  void CloseShares() override;
  void RestoreShares() override { RestoreProjectShares(); }
  base::Result<std::vector<std::string>> Paths() override;
  std::vector<std::string> Groups() override;
  std::vector<std::string> ShareErrors() override;

  // ---- The lists --------------------------------------------------------------
  base::Result<std::vector<ProjectGroup>> ProjectGroups();
  base::Result<std::vector<std::string>> ProjectFolders(const std::string& folder);
  // The folder validated, when it is known (or a client mount).
  base::Result<std::string> ProjectWorkspace(const std::string& folder);
  base::Error RememberSharedProject(const std::string& folder);

  // ---- The operation lock -----------------------------------------------------
  // Takes op for a project operation; true when the caller holds it now.
  bool LockProjectOperation(const base::Context& ctx);

  // ---- Shares -----------------------------------------------------------------
  base::Error EnsureProjectShare(const std::string& folder);
  base::Result<std::string> ConnectProject(const std::string& folder, bool remember);
  void RestoreProjectShares();
  // For each folder: its share taken out and closed, its record cleared.
  void DetachProjectFolders(const std::vector<std::string>& folders);
  // Whether a live share of the folder exists.
  bool ShareLive(const std::string& folder);
  // The process ids of the live shares' SSH processes (tests).
  std::vector<int> SharePids();

  // ---- Checks -------------------------------------------------------------------
  base::Error CheckProjectFoldersIdle(const base::Context& ctx,
                                      const std::vector<std::string>& folders,
                                      bool conversation_check);

  // ---- Routes -------------------------------------------------------------------
  void Open(web::ResponseWriter& w, web::Request& r);
  void Save(web::ResponseWriter& w, web::Request& r);
  void Remove(web::ResponseWriter& w, web::Request& r);
  void Refresh(web::ResponseWriter& w, web::Request& r);
  void ListDirectories(web::ResponseWriter& w, web::Request& r);
  void CreateDirectory(web::ResponseWriter& w, web::Request& r);

  // The current workspace: the client's override, else the active one
  // (takes mu itself).
  std::string CurrentWorkspace();

  const Core& core() const { return c_; }

 private:
  struct Share;

  // The known folders with the active workspace read under mu.
  base::Result<std::vector<std::string>> KnownWith(const SharedProjects& record);
  base::Result<std::shared_ptr<Share>> StartShare(proc::Command cmd, const std::string& folder,
                                                  std::optional<std::pair<uint32_t, uint32_t>> owner);
  base::Error MountFolder(const std::string& folder);
  void SetProjectError(const std::string& folder, const base::Error& err);
  base::Error ReplaceRemovedWorkspace(const std::vector<std::string>& removed,
                                      const std::string& workspace);
  std::string ValidationEnvironmentDir();
  base::Result<std::string> Validate(const std::string& folder);

  Core c_;
  // Guarded by mu.
  std::map<std::string, std::shared_ptr<Share>> shares_;
  std::vector<ShareFailure> errors_;
};

// What the route of a failed connect answers: the recovery header of a
// share failure, then 400 with the text.
void AnswerConnectionError(web::ResponseWriter& w, const base::Error& err);

}  // namespace tolv::files::projects
