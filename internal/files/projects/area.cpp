/*
 * Mounts host project folders in the guest and decides which folders may be used. A connect goes
 * from ConnectProject or RestoreProjectShares to EnsureProjectShare, which validates the folder,
 * and on to MountFolder, which starts an SSH process, serves the folder over its pipes from a
 * thread and waits until the guest sees it. Shares sit in shares_ and failures in errors_, both
 * guarded by the service's mu, which is released before a share is waited for. The known folders
 * are read anew from the project record on each query. LockProjectOperation and
 * CheckProjectFoldersIdle are the gates for callers that change projects.
 */
#include "internal/files/projects/area.h"

#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <string>
#include <utility>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/mounts/workspace.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/folders.h"
#include "internal/sharing/folders/client_mounts.h"
#include "internal/sharing/folders/guest_mount.h"
#include "internal/sharing/folders/share.h"
#include "internal/foundation/web/fd_conn.h"

namespace tolv::files::projects {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClosing = "后台正在更新，请重新打开 Tolv。";
constexpr std::string_view kPrepareFailed = "无法在 Tolv 中准备项目目录";
constexpr std::string_view kNotConnected = "项目文件夹未能连接，原有环境与会话保持运行";
constexpr std::string_view kTimedOut = "项目文件夹连接超时，原有环境与会话保持运行";
constexpr std::string_view kListUnreadable = "无法读取项目列表，请检查项目配置";
constexpr std::string_view kNotKnown = "请先通过打开项目添加该文件夹";
constexpr std::string_view kSavedButNotRecorded = "项目已连接，但未能保存项目记录：";

}  // namespace

// ---- Helpers -------------------------------------------------------------------

bool IsSystemFolder(std::string_view folder) {
  // Comes first, so that such a path is accepted even where it lies below a directory refused
  // further down.
  if (mounts::IsPublishedClientSharePath(folder)) return false;
  const std::string clean = paths::Clean(folder);
  if (clean == "/") return true;
  for (std::string_view dir : platform::SystemDirectories()) {
    if (mounts::StorageContains(dir, clean)) return true;
    // A listed directory that is a link is compared under its target too: if /lib pointed to
    // /usr/lib, then /usr/lib/x would be refused as well. One that cannot be resolved counts by
    // its plain name.
    if (auto resolved = paths::Resolve(dir);
        resolved && *resolved != dir && mounts::StorageContains(*resolved, clean)) {
      return true;
    }
  }
  // The folders the guest's own system uses in place (its temporary files,
  // service data, mount points) are refused themselves; their sub-folders
  // are ordinary project folders.
  for (std::string_view dir : platform::SystemPlaceFolders()) {
    if (clean == dir) return true;
    if (auto resolved = paths::Resolve(dir); resolved && *resolved != dir && clean == *resolved)
      return true;
  }
  return false;
}

// exec lets sshfs or sudo take the place of the remote shell, so the SFTP stream on stdin and
// stdout is its own. remote_q and q must arrive quoted for the shell and options go in as they
// are; user is quoted here.
std::string SlaveSshfsCommand(std::string_view remote_q, std::string_view q,
                              std::string_view options, std::string_view user) {
  const std::string tail =
      "sshfs " + std::string(remote_q) + " " + std::string(q) + " -o " + std::string(options);
  if (user.empty()) return "exec " + tail;
  // With -n sudo fails rather than asking for a password, since stdin carries the SFTP stream.
  return "exec sudo -n -u " + base::ShellQuote(user) + " -H -- " + tail;
}

void AnswerConnectionError(web::ResponseWriter& w, const base::Error& err) {
  if (const auto* share = base::As<ShareError>(err); share && !share->failure().recovery.empty())
    w.header().Set("X-Tolv-Recovery", share->failure().recovery);
  web::Error(w, err.message(), 400);
}

// ---- Shares ----------------------------------------------------------------------

struct Area::Share {
  // A started share must be closed before its last reference goes: destroying a std::thread that
  // was not joined ends the program.
  std::unique_ptr<proc::Child> child;
  std::unique_ptr<web::Conn> conn;
  // Notified by the task as its last step, after it has waited for the SSH process; Live and Close
  // rest on it.
  std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
  std::once_flag once;
  std::thread task;
  std::mutex join_mu;

  // Kills the SSH process and closes the transport, once.
  void Stop() {
    // Reached from Close and from the task itself, possibly at the same moment; call_once lets one
    // of them do the work while the others wait for it.
    std::call_once(once, [this] {
      if (child) (void)child->Kill();
      if (conn) (void)conn->Close();
    });
  }
  // Stops the share and waits until its task has ended.
  void Close() {
    // Must not run on the share's own task, which would then wait for its own end.
    Stop();
    done->wait();
    // Several callers may close one share: the first joins, and later ones find nothing joinable.
    std::lock_guard lock(join_mu);
    if (task.joinable()) task.join();
  }
  bool Live() const { return !done->notified(); }
};

Area::Area(Core core) : c_(std::move(core)) {
  // With this default CheckProjectFoldersIdle can use conversations without a null check.
  if (!c_.conversations) c_.conversations = std::make_shared<AbsentConversations>();
}

Area::~Area() {
  std::map<std::string, std::shared_ptr<Share>> shares;
  {
    std::lock_guard lock(*c_.mu);
    // The map is taken out under mu and waited for after its release. Each share is told to stop
    // before the first wait, so they wind down side by side.
    shares.swap(shares_);
  }
  for (auto& [_, s] : shares) s->Stop();
  for (auto& [_, s] : shares) s->Close();
}

base::Result<std::shared_ptr<Area::Share>> Area::StartShare(
    proc::Command cmd, const std::string& folder,
    std::optional<std::pair<uint32_t, uint32_t>> owner) {
  cmd.in = proc::Input::Pipe();
  cmd.out = proc::Sink::Pipe();
  cmd.err = proc::Sink::Null();
  // Bound to the service's lifetime and not to the mount's time budget, because the process has to
  // run on after MountFolder returns.
  auto child = proc::Start(c_.lifetime(), std::move(cmd));
  if (!child) return base::Fail(child.error());
  const int read_fd = (*child)->out().Release();
  const int write_fd = (*child)->in().Release();
  auto conn = web::NewFdConn(read_fd, write_fd);
  if (!conn) {
    (void)(*child)->Kill();
    (void)(*child)->Wait();
    return base::Fail(conn.error());
  }
  auto share = std::make_shared<Share>();
  share->child = std::move(*child);
  share->conn = std::move(*conn);
  Share* raw = share.get();
  // The task holds the share alive until it has finished.
  std::lock_guard lock(share->join_mu);
  share->task = std::thread([raw, keep = share, folder, owner] {
    if (owner) {
      (void)sharing::folders::ServeConfinedAs(*raw->conn, folder, owner->first, owner->second, false,
                                         {});
    } else {
      (void)sharing::folders::ServeConfined(*raw->conn, folder, false, {});
    }
    // Serving can end while the SSH process still runs. Stop kills it so that Wait does not block
    // on it, and notify comes last so that Close returns after the process has been waited for.
    raw->Stop();
    (void)raw->child->Wait();
    raw->done->notify();
  });
  return share;
}

std::string Area::ValidationEnvironmentDir() {
  return c_.environment_dir ? c_.environment_dir() : std::string();
}

base::Result<std::string> Area::Validate(const std::string& folder) {
  auto checked = mounts::ValidateWorkspace(folder, c_.config_dir, ValidationEnvironmentDir());
  if (!checked) return checked;
  // The validated path can differ from the given one, and a refusal of either is enough.
  if (IsSystemFolder(*checked) || IsSystemFolder(folder))
    return base::Fail(std::string(kSystemFolder));
  return checked;
}

base::Error Area::EnsureProjectShare(const std::string& raw_folder) {
  {
    std::lock_guard lock(*c_.mu);
    if (c_.closing_locked()) return base::Error(base::Fail(std::string(kClosing)).error());
  }
  if (IsSystemFolder(raw_folder)) return base::Fail(std::string(kSystemFolder)).error();
  auto validated = Validate(raw_folder);
  if (!validated) return validated.error();
  const std::string folder = *validated;
  base::Error err = MountFolder(folder);
  if (!err) {
    SetProjectError(folder, {});
  } else if (ProjectWorkspace(folder)) {
    // A failure is recorded just for a folder that ProjectWorkspace knows. A first attempt at a
    // new folder reports its error to the caller and leaves no record.
    SetProjectError(folder, err);
  }
  return err;
}

base::Error Area::MountFolder(const std::string& folder) {
  // Counts as success without an entry in shares_, so ShareLive stays false for this folder.
  if (folder == ValidationEnvironmentDir()) return {};
  std::shared_ptr<Share> ended;
  {
    std::lock_guard lock(*c_.mu);
    auto it = shares_.find(folder);
    if (it != shares_.end()) {
      // A live share makes the call a no-op. One whose task has ended is taken out here and closed
      // below, since Close waits and mu must be free by then.
      if (it->second->Live()) return {};
      ended = it->second;
      shares_.erase(it);
    }
  }
  if (ended) ended->Close();

  // One budget, 15 seconds by default, covers the preparation and the verify rounds below.
  auto [ctx, cancel] = base::WithTimeout(c_.operation_context(), c_.mount_budget);
  base::ScopeExit end_budget([&cancel] { cancel(); });
  const std::string guest_path = paths::Guest(folder);
  const std::string q = base::ShellQuote(guest_path);
  const bool managed = c_.managed_host && c_.managed_host();
  const std::string user = managed && c_.work_user ? c_.work_user() : "";
  auto prepared = c_.guest(ctx, sharing::folders::PrepareMountScript(q, user));
  if (!prepared) return base::WithCause(std::string(kPrepareFailed), prepared.error());
  // The owner parsed from the script's reply goes into both the sshfs options and StartShare, so
  // the mount and the serving side work with the same pair.
  const auto owner = sharing::folders::ParseGuestOwner(*prepared);

  // The probe: created exclusively with a random name, removed on every way
  // out.
  auto probe = sharing::folders::WriteMountProbe(folder);
  if (!probe) {
    return base::WithCause("无法验证项目目录的读写权限：" + probe.error().message(), probe.error());
  }
  base::ScopeExit remove_probe([&probe] { ::unlink(probe->path.c_str()); });

  std::string remote = folder;
  for (char& ch : remote)
    if (ch == '\\') ch = '/';
  bool cache = false;
  {
    std::lock_guard lock(*c_.mu);
    cache = c_.file_cache_locked && c_.file_cache_locked();
  }
  const std::string options = sharing::folders::ShareOptions(owner, cache, "");
  const std::string remote_q = base::ShellQuote(":" + remote);
  const std::string command = SlaveSshfsCommand(
      remote_q, q, options, managed ? (c_.work_user ? c_.work_user() : "tolv") : "");
  auto target = c_.ssh_target();
  if (!target) return target.error();
  auto cmd = c_.ssh_command({"-T", *target, "--", command});
  if (!cmd) return cmd.error();
  auto share = StartShare(std::move(*cmd), folder, owner);
  // From here the share has a running task, so each way out below either stores it in shares_ or
  // closes it.
  if (!share) return share.error();

  // The probe was written into the folder on this side, and the guest finds it under the mount
  // point once the mount is in place; a bare mount point has no such file.
  const std::string verify =
      sharing::folders::MountVerifyCommand(q, base::ShellQuote(paths::Guest(probe->path)), probe->token);
  // Each round asks the guest, then waits up to 100 ms for the share to end, then looks at the
  // budget. The wait is both the polling pause and the early way out: an sshfs that fails after 50
  // ms is reported as not connected, without using up the 15 seconds.
  for (;;) {
    if (c_.guest(ctx, verify)) {
      std::shared_ptr<Share> replaced;
      {
        std::lock_guard lock(*c_.mu);
        auto& slot = shares_[folder];
        // mu was free during the mount, so another call may have filled the slot. Its share is
        // moved out here and closed after mu is released.
        replaced = std::move(slot);
        slot = *share;
      }
      if (replaced) replaced->Close();
      return {};
    }
    if ((*share)->done->wait_for(100ms)) {
      (*share)->Close();
      return base::Fail(std::string(kNotConnected)).error();
    }
    if (ctx.done()) {
      (*share)->Close();
      return base::Fail(std::string(kTimedOut)).error();
    }
  }
}

bool Area::ShareLive(const std::string& folder) {
  std::lock_guard lock(*c_.mu);
  auto it = shares_.find(folder);
  // An ended share can stay in the map until the next MountFolder, so being present is not enough.
  return it != shares_.end() && it->second->Live();
}

std::vector<int> Area::SharePids() {
  std::lock_guard lock(*c_.mu);
  std::vector<int> out;
  for (auto& [_, s] : shares_)
    if (s->Live() && s->child) out.push_back(s->child->pid());
  return out;
}

void Area::SetProjectError(const std::string& folder, const base::Error& err) {
  std::lock_guard lock(*c_.mu);
  // Keeps at most one record per path: an error overwrites the folder's record in place or adds
  // one, and no error removes it.
  auto it = std::find_if(errors_.begin(), errors_.end(),
                         [&](const ShareFailure& f) { return f.path == folder; });
  if (!err) {
    if (it != errors_.end()) errors_.erase(it);
    return;
  }
  ShareFailure f{folder, err.message(), ""};
  if (const auto* share = base::As<ShareError>(err)) f.recovery = share->failure().recovery;
  if (it != errors_.end()) {
    *it = std::move(f);
  } else {
    errors_.push_back(std::move(f));
  }
}

base::Result<std::string> Area::ConnectProject(const std::string& raw, bool remember) {
  std::string folder = raw;
  if (folder.empty()) folder = CurrentWorkspace();
  // A client mount is left to client_mounts: no share is started here and nothing is written to
  // the project list.
  if (sharing::folders::IsClientMountPath(folder)) {
    if (!c_.client_mounts) return base::Fail(std::string(sharing::folders::kClientMountGone));
    return c_.client_mounts->Workspace(folder);
  }
  if (IsSystemFolder(folder)) return base::Fail(std::string(kSystemFolder));
  auto validated = Validate(folder);
  if (!validated) return validated;
  std::string project = *validated;
  if (!remember) {
    // Without remember the folder must already be known; with it, a new folder that passes
    // validation can be added.
    auto known = ProjectWorkspace(project);
    if (!known) return known;
    project = *known;
  }
  if (base::Error err = EnsureProjectShare(project)) return base::Fail(err);
  if (remember) {
    // Saved after the mount worked, so a folder that cannot be connected does not enter the list.
    if (base::Error err = RememberSharedProject(project)) return base::Fail(err);
    return project;
  }
  auto folders = ProjectFolders(project);
  if (!folders) return base::Fail(folders.error());
  for (const std::string& other : *folders) {
    if (other == project || sharing::folders::IsClientMountPath(other)) continue;
    // The first failure ends the call, and shares mounted before it stay up.
    if (base::Error err = EnsureProjectShare(other)) return base::Fail(err);
  }
  return project;
}

void Area::RestoreProjectShares() {
  auto record = ReadSharedProjects(c_.config_dir);
  // An unreadable record does not stop the restore: the active workspace is still tried.
  std::vector<std::string> list = record ? record->paths : std::vector<std::string>{};
  std::string active;
  {
    std::lock_guard lock(*c_.mu);
    active = c_.active_workspace_locked();
  }
  if (!active.empty() && !Contains(list, active)) list.push_back(active);
  std::vector<ShareFailure> failures;
  std::string first;
  for (const std::string& folder : list) {
    if (sharing::folders::IsClientMountPath(folder)) continue;
    if (base::Error err = EnsureProjectShare(folder)) {
      ShareFailure f{folder, err.message(), ""};
      if (const auto* share = base::As<ShareError>(err)) f.recovery = share->failure().recovery;
      failures.push_back(std::move(f));
      continue;
    }
    // For a listed folder this writes nothing; it matters for an active workspace added above. If
    // the write fails, the folder is connected all the same and can still become first.
    if (base::Error err = RememberSharedProject(folder)) {
      failures.push_back({folder, std::string(kSavedButNotRecorded) + err.message(), ""});
    }
    // With A failing and B and C connected, first is B.
    if (first.empty()) first = folder;
  }
  if (active.empty() && !first.empty()) {
    bool still_none = false;
    {
      std::lock_guard lock(*c_.mu);
      // Mounting ran without mu, so a workspace may have been set meanwhile, and that choice wins.
      // The lock ends before write_active_workspace, which takes mu itself.
      still_none = c_.active_workspace_locked().empty();
    }
    if (still_none) (void)c_.write_active_workspace(first);
  }
  std::lock_guard lock(*c_.mu);
  // Replaces the whole list. Errors that EnsureProjectShare recorded during the loop are in
  // failures too, and records from before this run disappear.
  errors_ = std::move(failures);
}

void Area::CloseShares() {
  if (c_.client_mounts) c_.client_mounts->Close();
  std::map<std::string, std::shared_ptr<Share>> shares;
  {
    std::lock_guard lock(*c_.mu);
    shares.swap(shares_);
  }
  for (auto& [_, s] : shares) s->Stop();
  for (auto& [_, s] : shares) s->Close();
}

void Area::DetachProjectFolders(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    std::shared_ptr<Share> share;
    {
      std::lock_guard lock(*c_.mu);
      auto it = shares_.find(folder);
      if (it != shares_.end()) {
        share = it->second;
        shares_.erase(it);
      }
    }
    // Close waits and SetProjectError locks mu, so both come after the lock's scope. A folder
    // without a share still gets its record cleared.
    if (share) share->Close();
    SetProjectError(folder, {});
  }
}

std::string Area::CurrentWorkspace() {
  if (c_.client_mounts) {
    std::string open = c_.client_mounts->OpenProject();
    if (!open.empty()) return open;
  }
  std::lock_guard lock(*c_.mu);
  return c_.active_workspace_locked();
}

// ---- The lists ---------------------------------------------------------------------

base::Result<std::vector<std::string>> Area::KnownWith(const SharedProjects& record) {
  std::string active;
  {
    std::lock_guard lock(*c_.mu);
    active = c_.active_workspace_locked();
  }
  std::vector<std::string> mounts;
  if (c_.client_mounts) c_.client_mounts->Append(mounts);
  return KnownFolders(record, active, mounts);
}

base::Result<std::vector<std::string>> Area::Paths() {
  auto record = ReadSharedProjects(c_.config_dir);
  if (!record) return base::Fail(record.error());
  return KnownWith(*record);
}

base::Result<std::vector<ProjectGroup>> Area::ProjectGroups() {
  auto record = ReadSharedProjects(c_.config_dir);
  if (!record) return base::Fail(record.error());
  // Both steps use the record read above, so a write in between cannot make the groups and the
  // known folders disagree.
  auto known = KnownWith(*record);
  if (!known) return base::Fail(known.error());
  return ListGroups(*record, *known);
}

std::vector<std::string> Area::Groups() {
  std::vector<std::string> out;
  auto groups = ProjectGroups();
  // There is no way to report an error here: an unreadable record gives an empty list, and a group
  // that fails to encode is left out.
  if (!groups) return out;
  for (const ProjectGroup& g : *groups)
    if (auto text = json::Encode(g)) out.push_back(*text);
  return out;
}

std::vector<std::string> Area::ShareErrors() {
  std::vector<ShareFailure> copy;
  {
    std::lock_guard lock(*c_.mu);
    // Copied so that the JSON encoding runs without mu.
    copy = errors_;
  }
  std::vector<std::string> out;
  for (const ShareFailure& f : copy)
    if (auto text = json::Encode(f)) out.push_back(*text);
  return out;
}

base::Result<std::vector<std::string>> Area::ProjectFolders(const std::string& folder) {
  auto groups = ProjectGroups();
  if (!groups) return base::Fail(groups.error());
  return FoldersOf(*groups, folder);
}

base::Result<std::string> Area::ProjectWorkspace(const std::string& raw) {
  std::string folder = raw;
  if (folder.empty()) folder = CurrentWorkspace();
  if (sharing::folders::IsClientMountPath(folder)) {
    if (!c_.client_mounts) return base::Fail(std::string(sharing::folders::kClientMountGone));
    return c_.client_mounts->Workspace(folder);
  }
  auto known = Paths();
  if (!known) return base::Fail(std::string(kListUnreadable));
  // The folder is looked up as given, before ValidateWorkspace runs; ConnectProject passes a path
  // it has already validated.
  if (!Contains(*known, folder)) return base::Fail(std::string(kNotKnown));
  return mounts::ValidateWorkspace(folder, c_.config_dir, ValidationEnvironmentDir());
}

base::Error Area::RememberSharedProject(const std::string& folder) {
  auto record = ReadSharedProjects(c_.config_dir);
  if (!record) return record.error();
  // Already listed means no write, so repeated connects leave the file alone.
  if (Contains(record->paths, folder)) return {};
  record->paths.push_back(folder);
  return WriteSharedProjects(c_.config_dir, *record);
}

// ---- The operation lock ----------------------------------------------------------------

bool Area::LockProjectOperation(const base::Context& ctx) {
  // Two things can end the attempt early: the request's own context and the account epoch it
  // carries, if there is one.
  std::optional<base::Context> epoch = c_.epoch ? c_.epoch(ctx) : std::nullopt;
  auto ended = [&] { return ctx.done() || (epoch && epoch->done()); };
  if (ended()) return false;
  auto usable_locked = [&] {
    return c_.ready_locked() && !c_.closing_locked() && !c_.job_running();
  };
  std::shared_ptr<base::Signal> tick;
  {
    std::unique_lock lock(*c_.mu);
    // try_lock does not block, so op can be tried with mu held without a deadlock. A free op is
    // taken at once; usable_locked is asked when the caller would have to wait.
    if (c_.op->try_lock()) {
      lock.unlock();
      // The context may have ended since the first check. op is then given back, so false always
      // means the caller does not hold it.
      if (!ended()) return true;
      c_.op->unlock();
      return false;
    }
    tick = c_.monitor_done ? *c_.monitor_done : nullptr;
    // Without a tick, op is held by some other operation, which is not waited for.
    if (!tick || !usable_locked()) return false;
    ++*c_.operation_waiters;
  }
  // The inner lock scopes have closed by the time this runs, so it can take mu on each return
  // below.
  base::ScopeExit uncount([&] {
    std::lock_guard lock(*c_.mu);
    --*c_.operation_waiters;
  });
  // One limit serves both loops: if the tick ends after 4 s of 15 s, 11 s are left to win op.
  const auto limit = std::chrono::steady_clock::now() + c_.monitor_wait;
  auto over = [&] { return ended() || std::chrono::steady_clock::now() >= limit; };
  // The tick's release, the epoch's end or the limit.
  while (!tick->wait_for(10ms)) {
    if (over()) return false;
  }
  // Another caller may get op first once the tick is over, so this keeps trying. It gives up as
  // soon as the service is closing or not ready, or a job runs.
  while (!over()) {
    {
      std::lock_guard lock(*c_.mu);
      if (!usable_locked()) return false;
      if (c_.op->try_lock()) {
        if (!over()) return true;
        c_.op->unlock();
        return false;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// ---- Checks ------------------------------------------------------------------------

base::Error Area::CheckProjectFoldersIdle(const base::Context& ctx,
                                          const std::vector<std::string>& folders,
                                          bool conversation_check) {
  if (folders.empty()) return {};
  auto any_of = [&folders](const std::string& f) { return Contains(folders, f); };
  if (c_.host_cli_uses && c_.host_cli_uses(folders))
    return base::Fail(std::string("请先结束正在使用此目录的 Tolv 命令，再移除项目。")).error();
  auto known = Paths();
  if (!known) return known.error();
  if (c_.terminals) {
    for (const TerminalUse& t : c_.terminals()) {
      if (!t.closed && any_of(t.workspace))
        return base::Fail(std::string("请先关闭此项目的终端，再移除项目。会话历史会保留。")).error();
    }
  }
  if (conversation_check && c_.conversations->CanLaunch()) {
    // A failed refresh refuses the removal, so that the Running check below does not have to
    // answer from state that may be stale.
    if (c_.conversations->Refresh(ctx, *known)) {
      return base::Fail(std::string("暂时无法核对运行中的会话。请恢复会话连接，或保存工作并停止环境后再移除项目。"))
          .error();
    }
  }
  if (c_.conversations->Running(folders, conversation_check))
    return base::Fail(std::string("请先结束此项目正在运行的会话，再移除项目。会话历史会保留。")).error();
  if (!conversation_check) return {};
  const base::Error unverifiable =
      base::Fail(std::string("暂时无法核对文件编辑器。请恢复浏览器连接，或保存工作并停止环境后再移除项目。"))
          .error();
  // No controller, no reply or a reply of another shape leaves the open editors unknown, and
  // unknown is refused like an open editor.
  if (!c_.browser_action) return unverifiable;
  auto reply = c_.browser_action(ctx, R"({"action":"tabs"})");
  if (!reply) return unverifiable;
  auto doc = json::Parse(*reply);
  if (!doc || !doc->is_object()) return unverifiable;
  auto tabs = doc->find("tabs");
  if (tabs == doc->end() || !tabs->is_array()) return unverifiable;
  for (const json::Value& tab : *tabs) {
    if (!tab.is_object()) continue;
    auto kind = tab.find("kind");
    auto workspace = tab.find("workspace");
    // Each field is known to be present and a string before get reads it; a tab without them is
    // passed over.
    if (kind != tab.end() && kind->is_string() && kind->get<std::string>() == "editor" &&
        workspace != tab.end() && workspace->is_string() &&
        any_of(workspace->get<std::string>())) {
      return base::Fail(std::string("请先保存文件并关闭此项目的编辑器，再移除项目。")).error();
    }
  }
  return {};
}

}  // namespace tolv::files::projects
