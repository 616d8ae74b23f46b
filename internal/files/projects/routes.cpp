// The routes that open, save, remove and refresh projects.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/mounts/workspace.h"
#include "internal/files/projects/area.h"
#include "internal/files/projects/directories.h"
#include "internal/sharing/folders/client_mounts.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::files::projects {

namespace {

using namespace std::chrono_literals;

// Both flags start false, so a body that names only the workspace makes it the active one only
// when no workspace is active yet.
struct OpenRequest {
  std::string workspace;
  bool add = false;
  bool activate = false;
};
constexpr auto JsonFields(const OpenRequest*) {
  return json::Fields(json::Field("workspace", &OpenRequest::workspace),
                      json::Field("add", &OpenRequest::add),
                      json::Field("activate", &OpenRequest::activate));
}

struct RemoveRequest {
  std::string workspace;
};
constexpr auto JsonFields(const RemoveRequest*) {
  return json::Fields(json::Field("workspace", &RemoveRequest::workspace));
}

struct WorkspaceReply {
  std::string workspace;
};
constexpr auto JsonFields(const WorkspaceReply*) {
  return json::Fields(json::Field("workspace", &WorkspaceReply::workspace));
}

struct RefreshReply {
  bool refreshed = true;
};
constexpr auto JsonFields(const RefreshReply*) {
  return json::Fields(json::Field("refreshed", &RefreshReply::refreshed));
}

// Releases op on every way out, after the answer is written.
class HeldOp {
 public:
  // Adopts a mutex that is already locked and does not lock it. Construct it only after a
  // successful try_lock or LockProjectOperation, because the destructor unlocks without asking.
  explicit HeldOp(std::mutex* op) : op_(op) {}
  ~HeldOp() { op_->unlock(); }
  // A copy would unlock the same mutex a second time, which is undefined for std::mutex.
  HeldOp(const HeldOp&) = delete;
  HeldOp& operator=(const HeldOp&) = delete;

 private:
  std::mutex* op_;
};

}  // namespace

// ---- Open ---------------------------------------------------------------------

void Area::Open(web::ResponseWriter& w, web::Request& r) {
  OpenRequest in;
  if (!webjson::ReadJSON(w, r, in)) return;
  if (in.workspace.empty()) return web::Error(w, "请选择项目文件夹", 400);
  // Success leaves c_.op locked, which HeldOp then takes over. The header sets this 409 apart from
  // the not-ready 409 below, which is sent without it.
  if (!LockProjectOperation(r.ctx)) {
    w.header().Set("X-Tolv-Recovery", "project-operation-busy");
    return web::Error(w, kOperationBusy, 409);
  }
  HeldOp held(c_.op);
  std::string active;
  {
    // mu covers only this snapshot and is free again before the connection work. op stays held to
    // the end, so active is compared with a workspace read under the same operation.
    std::lock_guard lock(*c_.mu);
    if (c_.closing_locked() || !c_.ready_locked() || c_.job_running())
      return web::Error(w, kNotReadyOrBusy, 409);
    active = c_.active_workspace_locked();
  }
  auto connected = ConnectProject(in.workspace, in.add);
  if (!connected) return AnswerConnectionError(w, connected.error());
  bool changed = false;
  // An activated client share is set as the open project and never written as the active
  // workspace; it must still be mounted at this point.
  if (in.activate && sharing::folders::IsClientMountPath(*connected)) {
    if (!c_.client_mounts) return web::Error(w, sharing::folders::kClientMountGone, 400);
    if (!c_.client_mounts->Workspace(*connected))
      return web::Error(w, sharing::folders::kClientMountGone, 400);
    c_.client_mounts->SetOpenProject(*connected);
  } else if ((in.activate || active.empty()) && !sharing::folders::IsClientMountPath(*connected)) {
    // With "/a" active, opening "/b" without activate writes nothing and changed stays false. With
    // no active workspace, "/b" is written and changed becomes true.
    if (base::Error err = c_.write_active_workspace(*connected))
      return webjson::RequestError(w, err);
    if (in.activate && c_.client_mounts) c_.client_mounts->SetOpenProject("");
    changed = active != *connected;
  }
  // An explicit activation restarts the plugins even when the workspace is the same; changed adds
  // the case of a first workspace set without activate.
  if ((in.activate || changed) && c_.restart_project_plugins) c_.restart_project_plugins();
  webjson::JSONReply(w, WorkspaceReply{*connected});
}

// ---- Refresh ------------------------------------------------------------------

void Area::Refresh(web::ResponseWriter& w, web::Request& r) {
  {
    // op is not taken here, so a running project operation does not by itself refuse a refresh.
    std::lock_guard lock(*c_.mu);
    if (c_.closing_locked() || !c_.ready_locked())
      return web::Error(w, "环境尚未就绪，请稍后重试", 409);
  }
  auto [ctx, cancel] = base::WithTimeout(r.ctx, 10s);
  // Writing 2 makes the Linux kernel drop reclaimable directory entries and inodes, but not the
  // page cache. tee runs under sudo because a plain redirection would be opened by the
  // unprivileged shell, and -n fails instead of asking for a password.
  auto out = c_.guest(ctx, "echo 2 | sudo -n tee /proc/sys/vm/drop_caches >/dev/null");
  cancel();
  if (!out) return web::Error(w, "项目文件未能刷新，请稍后重试", 502);
  webjson::JSONReply(w, RefreshReply{});
}

// ---- Remove -------------------------------------------------------------------

base::Error Area::ReplaceRemovedWorkspace(const std::vector<std::string>& removed,
                                          const std::string& workspace) {
  // Save calls this with op held. mu is released before the write, and an active workspace outside
  // removed is left as it is.
  std::string active;
  {
    std::lock_guard lock(*c_.mu);
    active = c_.active_workspace_locked();
  }
  if (!Contains(removed, active)) return {};
  return c_.write_active_workspace(workspace);
}

// The checks that can refuse come first, then the active workspace moves, then the record is
// written. The shares are detached last, so a failed write leaves them in place.
void Area::Remove(web::ResponseWriter& w, web::Request& r) {
  RemoveRequest in;
  if (!webjson::ReadJSON(w, r, in)) return;
  // A single try: a removal does not queue behind another operation.
  if (!c_.op->try_lock()) return web::Error(w, kOperationBusy, 409);
  HeldOp held(c_.op);
  bool ready = false;
  std::string active;
  {
    std::lock_guard lock(*c_.mu);
    if (c_.closing_locked() || c_.job_running())
      return web::Error(w, "环境正在处理其他操作，请稍后重试", 409);
    // Not being ready is no refusal here; it only leads to the stricter owner check below.
    ready = c_.ready_locked();
    active = c_.active_workspace_locked();
  }
  // Read when called, so the final reply names the workspace chosen by this removal and not the
  // earlier one.
  auto current = [this] { return CurrentWorkspace(); };
  if (in.workspace.empty() || sharing::folders::IsClientMountPath(in.workspace))
    return web::Error(w, "请选择已添加的项目；客户端共享请使用停止共享。", 400);
  auto known = Paths();
  if (!known) return webjson::RequestError(w, known.error());
  // A folder that is not known counts as already removed, so repeating a finished removal succeeds
  // again.
  if (!Contains(*known, in.workspace)) return webjson::JSONReply(w, WorkspaceReply{current()});
  if (!ready) {
    auto owners = c_.vm_owners ? c_.vm_owners() : base::Result<std::vector<std::string>>{};
    // A failed owner query is treated like a running environment: the removal goes on only with a
    // list that was read and is empty.
    if (!owners || !owners->empty()) {
      return web::Error(w,
                        "环境仍在运行或运行状态无法确认。请恢复连接，或保存工作并停止环境后再移除项目。",
                        409);
    }
  }
  auto folders = ProjectFolders(in.workspace);
  if (!folders) return webjson::RequestError(w, folders.error());
  if (base::Error err = CheckProjectFoldersIdle(r.ctx, *folders, ready))
    return web::Error(w, err.message(), 409);
  auto record = ReadSharedProjects(c_.config_dir);
  if (!record) return webjson::RequestError(w, record.error());
  if (Contains(*folders, active)) {
    // The active folder may be known only because it is active. With paths ["/a"] and active "/b",
    // removing "/b" first stores ["/a", "/b"], then moves the active workspace to "/a", then drops
    // "/b". If the last write fails, "/b" is still on record and can be removed again.
    if (!Contains(record->paths, active)) {
      record->paths.push_back(active);
      if (base::Error err = WriteSharedProjects(c_.config_dir, *record))
        return webjson::RequestError(w, err);
    }
    // The first known folder outside the project takes over, client shares excepted. When none is
    // left, next stays empty and is written like that.
    std::string next;
    for (const std::string& f : *known) {
      if (!Contains(*folders, f) && !sharing::folders::IsClientMountPath(f)) {
        next = f;
        break;
      }
    }
    if (base::Error err = c_.write_active_workspace(next)) return webjson::RequestError(w, err);
  }
  // Only groups whose default folder goes are erased. Another group that names a removed folder
  // keeps the entry, and ListGroups leaves it out once the folder is not known.
  std::erase_if(record->paths, [&](const std::string& p) { return Contains(*folders, p); });
  std::erase_if(record->groups,
                [&](const ProjectGroup& g) { return Contains(*folders, g.workspace); });
  if (base::Error err = WriteSharedProjects(c_.config_dir, *record))
    return webjson::RequestError(w, err);
  DetachProjectFolders(*folders);
  webjson::JSONReply(w, WorkspaceReply{current()});
}

// ---- Save ---------------------------------------------------------------------

void Area::Save(web::ResponseWriter& w, web::Request& r) {
  ProjectGroup in;
  if (!webjson::ReadJSON(w, r, in)) return;
  const std::string name(base::TrimSpace(in.name));
  const size_t name_length = base::RuneCount(name);
  // The limit counts characters, not bytes: 100 Chinese characters take 300 bytes in UTF-8 and
  // pass. The explicit length 3 keeps the NUL in the searched set. Folders are counted before
  // repeats are dropped.
  if (name.empty() || name_length > 100 ||
      name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos ||
      in.folders.empty() || in.folders.size() > 32) {
    return web::Error(w, "请填写项目名称，并添加 1–32 个文件夹", 400);
  }
  if (!LockProjectOperation(r.ctx)) return web::Error(w, kOperationBusy, 409);
  HeldOp held(c_.op);
  bool ready = false;
  {
    std::lock_guard lock(*c_.mu);
    if (c_.closing_locked() || c_.job_running()) return web::Error(w, kNotReadyOrBusy, 409);
    // Kept for later, since saving with the same folders, such as a rename, works without a ready
    // environment.
    ready = c_.ready_locked();
  }
  auto record = ReadSharedProjects(c_.config_dir);
  if (!record) return webjson::RequestError(w, record.error());
  auto listed = ProjectGroups();
  if (!listed) return webjson::RequestError(w, listed.error());
  auto known = Paths();
  if (!known) return webjson::RequestError(w, known.error());

  // Points into *listed, which must stay alive and unmodified until the reply.
  const ProjectGroup* existing = nullptr;
  if (!in.workspace.empty()) {
    for (const ProjectGroup& g : *listed)
      if (g.workspace == in.workspace) existing = &g;
  }
  bool unchanged = false;
  if (existing) {
    // Order and repeats do not count as a change: ["/b", "/a", "/b"] against the existing ["/a",
    // "/b"] shrinks to two folders, both present, so unchanged is true.
    std::vector<std::string> dedup;
    for (const std::string& f : in.folders)
      if (!Contains(dedup, f)) dedup.push_back(f);
    unchanged = dedup.size() == existing->folders.size() &&
                std::all_of(dedup.begin(), dedup.end(),
                            [&](const std::string& f) { return Contains(existing->folders, f); });
  }
  std::vector<std::string> list;
  if (unchanged) {
    for (const std::string& f : existing->folders)
      if (sharing::folders::IsClientMountPath(f)) return web::Error(w, "临时客户端共享请单独管理", 400);
    // Takes the existing order; the order sent by the client is ignored.
    list = existing->folders;
  } else {
    if (!ready) return web::Error(w, kNotReadyOrBusy, 409);
    for (const std::string& sent : in.folders) {
      if (sharing::folders::IsClientMountPath(sent)) return web::Error(w, "临时客户端共享请单独管理", 400);
      // The checks apply to the returned path, not the sent one. Repeats are dropped after
      // validation, so two spellings that validate to one string take one place.
      const std::string made = EnsureManagedPublishedFolder(sent, c_.config_dir, c_.managed_host);
      if (IsSystemFolder(made)) return web::Error(w, kSystemFolder, 400);
      auto validated = Validate(made);
      if (!validated) return webjson::RequestError(w, validated.error());
      if (!Contains(list, *validated)) list.push_back(*validated);
    }
  }
  std::string workspace;
  if (!in.workspace.empty()) {
    // The default folder is the key of the project, so an edit may neither drop it nor name one
    // that is not listed.
    if (!existing || !Contains(list, in.workspace))
      return web::Error(w, "请保留项目的默认文件夹，以继续使用已有会话历史", 400);
    workspace = in.workspace;
  } else {
    // A new project is keyed by its first folder. If a saved group had that key already,
    // store_group would overwrite it.
    workspace = list.front();
    if (IsSavedWorkspace(*record, workspace))
      return web::Error(w, "默认文件夹已属于现有项目，请选择编辑该项目", 400);
  }
  for (const ProjectGroup& g : *listed) {
    // Skips the project being saved and the single-folder entries made up for uncovered folders. A
    // standalone "/q" can therefore join this project, while a folder of another saved project
    // cannot.
    if (g.workspace == workspace || !IsSavedWorkspace(*record, g.workspace)) continue;
    for (const std::string& f : g.folders) {
      if (Contains(list, f))
        return web::Error(w, "文件夹已绑定到项目“" + g.name + "”，请先从该项目解绑", 400);
    }
  }
  std::vector<std::string> removed;
  if (existing) {
    for (const std::string& f : existing->folders)
      if (!Contains(list, f)) removed.push_back(f);
  }
  if (!removed.empty()) {
    // Asks about every existing folder, not just the removed ones, so work in a folder that stays
    // also blocks the change.
    if (base::Error err = CheckProjectFoldersIdle(r.ctx, existing->folders, true))
      return web::Error(w, err.message(), 409);
  }
  // Puts the default folder first: list ["/b", "/a"] with workspace "/a" is saved as ["/a", "/b"].
  ProjectGroup saved{workspace, name, {workspace}};
  for (const std::string& f : list)
    if (f != workspace) saved.folders.push_back(f);
  auto store_group = [&](SharedProjects& out) {
    auto it = std::find_if(out.groups.begin(), out.groups.end(),
                           [&](const ProjectGroup& g) { return g.workspace == workspace; });
    if (it != out.groups.end()) {
      *it = saved;
    } else {
      out.groups.push_back(saved);
    }
  };
  if (unchanged) {
    // Rebuilding paths from the known folders also stores one that was known only as the active
    // workspace. Shares and the active workspace are not touched on this way.
    SharedProjects out = *record;
    out.paths.clear();
    for (const std::string& f : *known)
      if (!sharing::folders::IsClientMountPath(f)) out.paths.push_back(f);
    for (const std::string& f : list)
      if (!Contains(out.paths, f)) out.paths.push_back(f);
    store_group(out);
    if (base::Error err = WriteSharedProjects(c_.config_dir, out))
      return webjson::RequestError(w, err);
    return webjson::JSONReply(w, saved);
  }

  // Must be taken before the first EnsureProjectShare; afterwards old and new shares could not be
  // told apart.
  std::vector<std::string> live_before;
  for (const std::string& f : list)
    if (ShareLive(f)) live_before.push_back(f);
  bool committed = false;
  // Undoes the mounts on every early return: if "/a" was live and "/b" was added, only "/b" is
  // detached. Being declared after held, it runs before op is released.
  base::ScopeExit detach([&] {
    if (committed) {
      DetachProjectFolders(removed);
      return;
    }
    std::vector<std::string> fresh;
    for (const std::string& f : list)
      if (!Contains(live_before, f) && ShareLive(f)) fresh.push_back(f);
    DetachProjectFolders(fresh);
  });
  for (const std::string& f : list) {
    if (base::Error err = EnsureProjectShare(f)) return AnswerConnectionError(w, err);
  }
  SharedProjects out = *record;
  out.paths.clear();
  for (const std::string& f : *known)
    if (!sharing::folders::IsClientMountPath(f) && !Contains(removed, f)) out.paths.push_back(f);
  for (const std::string& f : list)
    if (!Contains(out.paths, f)) out.paths.push_back(f);
  store_group(out);
  // workspace is always in list and so never in removed, which makes it a valid successor for an
  // unbound active folder.
  if (base::Error err = ReplaceRemovedWorkspace(removed, workspace))
    return webjson::RequestError(w, err);
  if (base::Error err = WriteSharedProjects(c_.config_dir, out))
    return webjson::RequestError(w, err);
  // Set only after both writes succeeded; from here the guard detaches the removed folders instead
  // of the new ones.
  committed = true;
  webjson::JSONReply(w, saved);
}

}  // namespace tolv::files::projects
