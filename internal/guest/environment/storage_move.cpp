/*
 * Moves the environment's storage to another folder and, after an interruption, finishes the move
 * or restores the old layout. A move makes its checks under the exclusive lock, writes a pending
 * record, claims the target with marker files, copies the data and then swaps the anchor by
 * renames. Success and failure both run into the same recovery, which compares the id in the
 * storage record with the id in the pending record: equal means committed, different means roll
 * back. Backup, link and discard names are built from that id, so the pending record is enough to
 * find them again.
 */
#include "internal/guest/environment/storage_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/storage_copy.h"
#include "internal/guest/environment/storage_flush.h"
#include "internal/guest/environment/storage_lock.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/storage_volume.h"
#include "internal/vm/store/launch.h"

namespace tolv::guest::environment {
namespace {

constexpr std::string_view kOverlapText =
    "请选择独立空目录，不能与程序、配置、工作区、现有存储或备份重叠";

// Guards the one process-wide hook.
std::mutex hook_mu;
StorageStepHook& Hook() {
  static StorageStepHook hook;
  return hook;
}

// The hook is copied under the mutex and called after the mutex is released, so a hook may take
// its time or replace itself without a deadlock.
void Step(std::string_view step) {
  StorageStepHook hook;
  {
    std::lock_guard lock(hook_mu);
    hook = Hook();
  }
  if (hook) hook(step);
}

std::string In(std::string_view config_dir, std::string_view name) {
  return std::string(config_dir) + "/" + std::string(name);
}

std::string Anchor(std::string_view config_dir) { return mounts::StorageAnchor(config_dir); }
// The id in the name lets recovery find the backup from the pending record alone and keeps the
// backups of successive moves apart.
std::string BackupOf(std::string_view config_dir, std::string_view id) {
  return In(config_dir, "state-backup-" + std::string(id));
}
std::string LinkOf(std::string_view config_dir, std::string_view id) {
  return In(config_dir, ".storage-link-" + std::string(id));
}
std::string DataOf(std::string_view folder) { return paths::Join(folder, "state"); }
std::string MarkerIn(std::string_view folder) {
  return paths::Join(folder, kStorageMarkerName);
}
// Where a rolled-back copy is put aside while it is removed.
std::string DiscardOf(std::string_view folder, std::string_view id) {
  return paths::Join(folder, ".state-discard-" + std::string(id));
}

// ENOTDIR counts as missing too: when a parent of the path is a plain file, nothing can exist
// below it.
bool NotExist(int err) { return err == ENOENT || err == ENOTDIR; }

// lstat: true when something is there; false for "does not exist"; an
// error otherwise.
base::Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (NotExist(errno)) return false;
  return base::Fail(base::PathErr("lstat", path, errno));
}

// The whole content must equal the id, without trimming. A marker that cannot be read counts as
// not held, so recovery leaves that folder alone.
bool MarkerHolds(const std::string& folder, std::string_view id) {
  auto bytes = ReadFileBytes(MarkerIn(folder), 4096);
  return bytes && *bytes == id;
}

// A file that is already gone is a success, which lets recovery repeat its steps after being cut
// short. On a symbolic link this removes the link and leaves what it points to.
base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && !NotExist(errno)) return base::PathErr("remove", path, errno);
  return {};
}

// Empty is accepted because the state field is optional in the pending record.
bool ValidJSON(const json::Raw& raw) {
  if (raw.empty()) return true;
  return json::Parse(raw.text).has_value();
}

bool IsPermission(const base::Error& err) { return base::Is(err, base::ErrPermission()); }

bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

base::Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(base::PathErr("open", dir, errno));
  base::ScopeExit close([d] { ::closedir(d); });
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno) return base::Fail(base::PathErr("readdir", dir, errno));
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // readdir gives no fixed order; sorting makes the first VM or record that is reported the same
  // on each run.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void SetStorageStepHookForTesting(StorageStepHook hook) {
  std::lock_guard lock(hook_mu);
  Hook() = std::move(hook);
}

const base::Error& ErrStorageRuntimeRequired() {
  return base::Sentinel<ErrStorageRuntimeRequired>(
      "环境迁移需要客机管理助手完成恢复，请重新打开原工作台");
}

// ---- Target rules -------------------------------------------------------------------------

base::Error validateStorageTarget(std::string_view config_dir, std::string_view target,
                                  std::string_view program_dir) {
  const std::string anchor = Anchor(config_dir);
  struct stat ast {};
  // A link at the anchor with no directory in the record was not made by a move. It is refused
  // because the record could not say where the data really lies.
  if (::lstat(anchor.c_str(), &ast) == 0 && S_ISLNK(ast.st_mode)) {
    auto rec = ReadStorageRecord(config_dir);
    if (!rec) return rec.error();
    if (rec->directory.empty()) {
      return base::Error::New("当前环境使用手动配置的目录链接。请先恢复原目录，再使用 Tolv 迁移");
    }
  }
  const std::string t(target);
  if (!t.starts_with('/') || paths::Clean(t) == "/") {
    return base::Error::New("请选择本地磁盘上的专用绝对路径，不能使用磁盘根目录");
  }
  // Both forms are kept: t as the caller gave it and p with links resolved. The checks below need
  // one or the other, and the overlap check needs both.
  auto physical = mounts::StoragePhysicalPath(t);
  if (!physical) return physical.error();
  const std::string p = *physical;

  // Climbs to the nearest path that exists, since a target that is yet to be made has no volume to
  // ask about. For /d/not/yet/there with only /d present, e ends as /d.
  std::string e = p;
  while (true) {
    auto there = Exists(e);
    if (!there) return there.error();
    if (*there) break;
    std::string up = platform::DirOf(e);
    if (up == e) return base::PathErr("lstat", e, ENOENT);
    e = up;
  }
  // The mount root is tested only when the target itself exists. A new folder directly below a
  // mount root is fine, the root itself is not.
  if (e == p) {
    auto root = platform::StorageMountRoot(e);
    if (!root) return root.error();
    if (*root) return base::Error::New("请在磁盘内新建专用文件夹，不能使用卷根目录");
  }
  if (base::Error err = platform::LocalStorageVolume(e)) return err;

  auto private_paths = mounts::StoragePrivatePaths(config_dir);
  if (!private_paths) return private_paths.error();
  std::vector<std::string> protect = *private_paths;
  protect.emplace_back(config_dir);
  protect.push_back(EnvironmentDir(config_dir));
  if (!program_dir.empty()) protect.emplace_back(program_dir);
  for (const std::string& c : protect) {
    // A protected path that does not exist yet has no physical form and is then compared only as
    // written; any other failure to resolve it refuses the target.
    auto cp = mounts::StoragePhysicalPath(c);
    if (!cp && !base::Is(cp.error(), base::ErrNotExist())) return cp.error();
    // Comparing the written and the resolved paths catches an overlap that is visible in just one
    // of them, such as a target reached through a link into the configuration directory.
    if (mounts::StoragePathsOverlap(t, c) || (cp && mounts::StoragePathsOverlap(p, *cp))) {
      return base::Error::New(std::string(kOverlapText));
    }
  }

  struct stat st {};
  // lstat on the path as given, so a link is refused even when it leads to an empty folder.
  if (::lstat(t.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Error::New("目标必须是本地真实目录");
    auto names = ListNames(t);
    if (!names) return names.error();
    if (!names->empty()) return base::Error::New("环境存储需要专用空目录，请新建文件夹");
  } else if (!NotExist(errno)) {
    return base::PathErr("lstat", t, errno);
  }
  return {};
}

base::Error ValidateStorageTarget(std::string_view config_dir, std::string_view target) {
  auto program = RunningApplicationDir();
  if (!program) return program.error();
  return validateStorageTarget(config_dir, target, *program);
}

// ---- No VM running ----------------------------------------------------------------------------

base::Error StoppedStorage(const std::string& data_dir) {
  const std::string vuvu = data_dir + "/vuvu";
  auto instances = ListNames(vuvu);
  if (!instances) {
    if (base::Is(instances.error(), base::ErrNotExist())) return {};
    return instances.error();
  }
  for (const std::string& name : *instances) {
    // Folders starting with an underscore, such as _config, are not instances, so a pid file in
    // them is ignored.
    if (name.starts_with('_')) continue;
    const std::string dir = vuvu + "/" + name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto files = ListNames(dir);
    if (!files) return files.error();
    const base::Error running = base::Error::New("请先停止虚拟机 " + name + "，再迁移环境");
    for (const std::string& file : *files) {
      const bool record = file == kRunningRecordName;
      if (!record && !HasSuffix(file, ".pid")) continue;
      // The launch record has its own check and must not reach the number parser below, which
      // would reject its content and block the move.
      if (file == vm::store::kLaunchRecordName) {
        if (vm::store::CheckHostAgentLaunch(dir)) return running;
        continue;
      }
      auto bytes = ReadFileBytes(dir + "/" + file, 1 << 20);
      if (!bytes) {
        // The record vanished between the listing and the read, so there is nothing left to check.
        if (base::Is(bytes.error(), base::ErrNotExist())) continue;
        return bytes.error();
      }
      int64_t pid = 0;
      std::string started;
      bool parsed = false;
      if (record) {
        // A blank or unparsable running record is passed over. Valid JSON without a usable pid is
        // not: {"fingerprint":"f"} leaves pid at 0 and is refused below.
        if (base::TrimSpace(*bytes).empty()) continue;
        RunningProfile rec;
        if (!json::Parse(*bytes)) continue;
        parsed = !json::DecodeLenient(*bytes, rec);
        pid = rec.pid;
        started = rec.started;
      } else {
        std::string_view text = base::TrimSpace(*bytes);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
        // The number must fill the whole trimmed text. For "12ab" the parse stops at the a, end is
        // not the end of the text, and the record counts as unverifiable.
        parsed = ec == std::errc() && end == text.data() + text.size() && !text.empty();
      }
      if (!parsed || pid <= 0) return base::Error::New("无法核验虚拟机进程记录 " + file);
      // A pid can be reused by an unrelated process, so the recorded start must match as well.
      // Plain pid files carry no start and pass an empty one.
      if (profileProcessAlive(pid) && ProcessStartMatches(pid, started)) return running;
    }
  }
  return {};
}

// ---- Claim --------------------------------------------------------------------------------------

base::Error ClaimStorageTarget(const std::string& folder, std::string_view id) {
  const std::string path = MarkerIn(folder);
  // O_EXCL makes the claim exclusive: an existing marker, even one with the same id, is an error
  // and is never overwritten.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::PathErr("open", path, errno);
  base::Error write_err = platform::WriteFull(fd.get(), id.data(), id.size(), path);
  base::Error sync_err = FlushStorageFd(fd.get(), path);
  // All three results are joined, so the descriptor is closed even after a failed write and no
  // error hides another.
  return base::Join({write_err, sync_err, fd.Close()});
}

// ---- Recovery -------------------------------------------------------------------------------------

base::Error RecoverStorageWithRuntime(const base::Context& ctx, std::string_view config_dir,
                                      StorageRuntime* runtime) {
  const std::string pending_path = In(config_dir, kPendingMoveName);
  auto bytes = ReadFileBytes(pending_path, 1 << 20);
  if (!bytes) return bytes.error();
  StorageMoveRecord m;
  if (base::Error err = json::DecodeLenient(*bytes, m)) return err;
  // Checked before use, because the id becomes part of file names that are renamed and removed
  // below.
  if (!mounts::ValidStorageID(m.Next.id) || !m.Next.directory.starts_with('/')) {
    return base::Error::New("存储迁移记录损坏");
  }
  const std::string x = m.Next.id;
  const std::string n = m.Next.directory;
  const std::string ns = DataOf(n);
  // A move made with a runtime can only be settled by a runtime of the same name, since its own
  // bindings must follow. The transition must also agree with the id and destination of the record
  // before it is handed over.
  if (!m.Runtime.empty()) {
    if (!runtime || runtime->Name() != m.Runtime) return ErrStorageRuntimeRequired();
    const StorageTransition& t = m.Transition;
    if (t.id != x || !SameStoragePath(t.destination, ns) || !t.source.starts_with('/') ||
        !t.backup.starts_with('/') || !ValidJSON(t.state)) {
      return base::Error::New("客机存储恢复记录损坏");
    }
  }
  auto current = ReadStorageRecord(config_dir);
  if (!current) return current.error();
  const std::string a = Anchor(config_dir);
  const std::string b = BackupOf(config_dir, x);
  const std::string k = LinkOf(config_dir, x);

  // The storage record already carries this move's id, so the move is committed and just the
  // leftovers are cleared.
  if (current->id == x) {
    if (runtime && !m.Runtime.empty()) {
      if (base::Error err = runtime->RecoverMove(ctx, true, m.Transition)) return err;
    }
    // The inner marker served to identify an unfinished copy. The outer one, beside the state
    // folder, stays.
    if (MarkerHolds(ns, x)) {
      if (base::Error err = RemoveFile(MarkerIn(ns))) return err;
      Step("recover-inner-marker");
    }
    // If the previous storage was custom, the thing renamed to b was merely the old link, and it
    // goes. For a default storage b is the old data itself and must stay as the backup.
    if (m.PreviousCustom) {
      if (base::Error err = RemoveFile(b)) return err;
      Step("recover-old-link");
    }
  } else {
    struct stat st {};
    // Removes the anchor only if it is a link to this move's copy; any other link or a real folder
    // there is left alone.
    if (::lstat(a.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      ssize_t len = ::readlink(a.c_str(), target.data(), target.size());
      if (len >= 0) {
        // readlink does not end its result with a null byte, so the buffer is cut to the returned
        // length.
        target.resize(static_cast<size_t>(len));
        if (SameStoragePath(target, ns)) {
          if (base::Error err = RemoveFile(a)) return err;
          Step("recover-new-anchor");
        }
      }
    }
    auto backup = Exists(b);
    if (!backup) return backup.error();
    // A backup means the old anchor had been renamed away. Without one, that rename never happened
    // and the anchor is still the original.
    if (*backup) {
      auto anchor = Exists(a);
      if (!anchor) return anchor.error();
      // Something else now occupies the anchor. Renaming over it could lose data, so recovery
      // stops and keeps both, along with the pending record.
      if (*anchor) return base::Error::New("请保留旧环境并检查迁移目录：" + b);
      if (base::Error err = platform::RenameStorage(b, a)) return err;
      Step("recover-old-anchor");
    }
    // The runtime is told after the old anchor is back and before the copy is deleted.
    if (runtime && !m.Runtime.empty()) {
      if (base::Error err = runtime->RecoverMove(ctx, false, m.Transition)) return err;
    }
    // Without this move's id in the outer marker, the folder was not claimed by this move and
    // nothing in it may be deleted.
    if (MarkerHolds(n, x)) {
      // The copy is put aside by one rename before it is removed, so that a
      // removal cut short is finished next time instead of leaving half a
      // copy behind an unclaimed folder.
      const std::string discard = DiscardOf(n, x);
      // After an interrupted removal, ns is already gone and this test is false; the removal below
      // then continues on the discard folder.
      if (MarkerHolds(ns, x)) {
        if (base::Error err = platform::RenameStorage(ns, discard)) return err;
        Step("recover-copy-aside");
      }
      if (base::Error err = platform::RemoveAll(discard)) return err;
      Step("recover-copy-removed");
      // The outer marker goes after the data, since it is what permits the next recovery to
      // continue the removal.
      if (base::Error err = RemoveFile(MarkerIn(n))) return err;
      Step("recover-marker");
    }
  }
  // Left over if the move stopped between making the link and renaming it onto the anchor;
  // otherwise already gone.
  if (base::Error err = RemoveFile(k)) return err;
  Step("recover-link");
  if (base::Error err = RemoveFile(pending_path)) return err;
  return platform::SyncDir(std::string(config_dir));
}

base::Error RecoverStorage(const base::Context& ctx, std::string_view config_dir,
                           StorageRuntime* runtime) {
  auto pending = Exists(In(config_dir, kPendingMoveName));
  if (!pending) return pending.error();
  // With nothing pending no lock is taken, so an environment in use does not turn this into a busy
  // error.
  if (!*pending) return {};
  auto lock = OpenStorageLock(ctx, config_dir, true, runtime);
  if (!lock) return lock.error();
  return lock->Close();
}

// ---- Move -------------------------------------------------------------------------------------------

namespace {

// For failures before the pending record exists, when there is nothing to recover.
MoveResult RefuseMove(base::Error err) { return MoveResult{{}, std::move(err)}; }

}  // namespace

// The order is: checks, private target folder, pending record, claims, copy, flushes, link, two
// renames, storage record, recovery. Up to the pending record a failure returns directly; after
// it, control must pass through the recovery at the end.
MoveResult MoveStorageWithRuntime(const base::Context& ctx, std::string_view config_dir,
                                  std::string_view target, StorageRuntime* runtime,
                                  const StorageProgress& progress, const StorageLocation& seen) {
  auto lock = OpenStorageLock(ctx, config_dir, true, runtime);
  if (!lock) return RefuseMove(lock.error());
  base::ScopeExit release([&lock] { (void)lock->Close(); });

  auto windows_guest = Exists(In(config_dir, "windows-guest.json"));
  if (!windows_guest) return RefuseMove(windows_guest.error());
  if (*windows_guest && !runtime) {
    return RefuseMove(base::Error::New("Windows 客机迁移需要同步更新系统管理助手的磁盘绑定"));
  }

  LocationRead now = ReadStorageLocation(config_dir);
  const StorageLocation& l = now.location;
  // A deleted storage is the one read error a move may go on with, provided the caller had seen it
  // as missing too and no runtime is involved.
  const bool replace_deleted = seen.missing && l.missing && base::Is(now.error, ErrStorageDeleted());
  if (now.error && (!replace_deleted || runtime)) return RefuseMove(now.error);
  // Refuses when the storage changed between what the caller showed and taking the lock.
  if (!SameStoragePath(seen.directory, l.directory) || seen.has_environment != l.has_environment ||
      seen.missing != l.missing) {
    return RefuseMove(base::Error::New("环境或存储位置已改变，请重新选择"));
  }
  if (base::Error err = ValidateStorageTarget(config_dir, target)) return RefuseMove(err);
  auto physical = mounts::StoragePhysicalPath(target);
  if (!physical) return RefuseMove(physical.error());
  const std::string n = *physical;
  const std::string a = Anchor(config_dir);
  if (!replace_deleted) {
    if (base::Error err = StoppedStorage(a)) return RefuseMove(err);
  }

  auto r = ReadStorageRecord(config_dir);
  if (!r) return RefuseMove(r.error());
  auto id = platform::RandomHex(16);
  if (!id) return RefuseMove(id.error());
  const std::string x = *id;
  const std::string b = BackupOf(config_dir, x);
  const std::string k = LinkOf(config_dir, x);
  const std::string ns = DataOf(n);
  StorageRecord next{n, x, r->backups};

  auto anchor_there = Exists(a);
  if (!anchor_there) return RefuseMove(anchor_there.error());
  // The anchor of a deleted custom storage can still exist as a dangling link, which is why its
  // presence alone does not mean there is data to copy.
  const bool copy = *anchor_there && !replace_deleted;
  std::string source = a;
  if (copy) {
    // A custom storage is copied from its real folder, and that folder becomes the backup. A
    // default storage is the anchor itself, so its backup is the name it will be renamed to.
    if (l.custom) {
      source = DataOf(l.directory);
      next.backups.push_back(l.directory);
    } else {
      next.backups.push_back(b);
    }
  }
  StorageMoveRecord pending{next, l.custom, "", {}};
  std::vector<std::string> managed;
  if (runtime) {
    auto snapshot = runtime->SnapshotMove(ctx, source);
    if (!snapshot) return RefuseMove(snapshot.error());
    pending.Runtime = runtime->Name();
    pending.Transition = StorageTransition{x, source, ns, l.custom ? source : b, snapshot->state};
    if (pending.Runtime.empty() || !ValidJSON(snapshot->state)) {
      return RefuseMove(base::Error::New("客机存储事务缺少有效的恢复信息"));
    }
    // A backup of the runtime inside the target, or around it, would collide with the new storage.
    for (const std::string& backup : snapshot->backups) {
      if (!backup.starts_with('/') || mounts::StoragePathsOverlap(backup, n)) {
        return RefuseMove(base::Error::New("客机备份路径与迁移目标冲突"));
      }
      pending.Next.backups.push_back(backup);
    }
    // Managed paths are left out of the copy, so they must lie strictly inside the source. Naming
    // the source itself would exclude everything.
    for (const std::string& path : snapshot->managed) {
      if (!path.starts_with('/') || SameStoragePath(path, source) ||
          !mounts::StorageContains(source, path)) {
        return RefuseMove(base::Error::New("客机管理文件超出当前存储目录"));
      }
      managed.push_back(path);
    }
    // The record written at the commit must include the backups that the runtime added.
    next = pending.Next;
  }

  // The nearest folder on the way to the target that is there already:
  // the folders below it are made here, and their entries are flushed with
  // the new tree.
  std::string existing = n;
  while (true) {
    auto there = Exists(existing);
    if (!there) return RefuseMove(there.error());
    std::string up = platform::DirOf(existing);
    if (*there || up == existing) break;
    existing = up;
  }
  if (base::Error err = platform::EnsurePrivateDir(n)) {
    if (IsPermission(err)) {
      return RefuseMove(base::WithCause(
          "无法将目标目录设为仅当前用户可访问。请选择自己新建且可以修改权限的空文件夹：" +
              err.message(),
          err));
    }
    return RefuseMove(err);
  }
  // Checked again now that the folder exists, this time on the resolved path, in case something
  // changed while it was being made.
  if (base::Error err = ValidateStorageTarget(config_dir, n)) return RefuseMove(err);

  if (base::Error err = WriteStorageJSON(In(config_dir, kPendingMoveName), pending)) return RefuseMove(err);
  Step("pending");

  // From here on the move ends with the recovery, whatever happens.
  MoveResult result;
  // A lambda, so that each early return still reaches the recovery below.
  result.error = [&]() -> base::Error {
    if (base::Error err = ClaimStorageTarget(n, x)) return err;
    Step("claimed");
    if (::mkdir(ns.c_str(), 0700) != 0) return base::PathErr("mkdir", ns, errno);
    // Recovery removes a copy only if the inner marker holds the id, so a folder that could not be
    // marked is removed here.
    if (base::Error err = ClaimStorageTarget(ns, x)) {
      (void)platform::RemoveAll(ns);
      return err;
    }
    if (runtime) {
      if (base::Error err = runtime->BeginMove(ctx, pending.Transition)) return err;
    }
    if (copy) {
      if (base::Error err = CopyStorageExcluding(ctx, source, ns, managed, progress,
                                                 [] { Step("copy-chunk"); })) {
        return err;
      }
    }
    // The copy flushed its own files and folders; what the record will name
    // must be on disk as well before the switch: the new folder's entries
    // (`state` and the marker), its own entry in its parent, and the
    // entries of every folder made on the way to it.
    if (base::Error err = FlushStoragePath(ns)) return err;
    if (base::Error err = FlushStoragePath(n)) return err;
    // Flushes upward through the first folder that existed before. If /d existed and the target is
    // /d/deep/er/target, this flushes er, deep and /d. If the target already existed, just its
    // parent is flushed.
    for (std::string dir = n;;) {
      const std::string up = platform::DirOf(dir);
      if (up == dir) break;
      if (base::Error err = FlushStoragePath(up)) return err;
      if (dir == existing || up == existing) break;
      dir = up;
    }
    Step("copied");
    // The link is made under a temporary name first, so that putting it at the anchor is a single
    // rename.
    if (base::Error err = platform::LinkStorage(k, ns)) return err;
    Step("linked");
    if (ctx.done()) return ctx.err();
    if (runtime) {
      if (base::Error err = runtime->SwitchMove(ctx, pending.Transition)) return err;
    }
    // The last point where a cancellation counts. The renames and the record after it run through
    // without being interrupted by it.
    if (ctx.done()) return ctx.err();
    // Between the two renames no anchor exists; a stop there is repaired by renaming b back.
    if (*anchor_there) {
      if (base::Error err = platform::RenameStorage(a, b)) return err;
      Step("anchor-renamed");
    }
    if (base::Error err = platform::RenameStorage(k, a)) return err;
    Step("switched");
    // This is the commit: from here on recovery finds the id in the record and goes forward
    // instead of back.
    if (base::Error err = WriteStorageJSON(In(config_dir, kStorageRecordName), next)) return err;
    Step("committed");
    return {};
  }();

  // A fresh context, because a cancelled move must still be rolled back; the limit is 180 seconds.
  auto [recovery_ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(180));
  // Called directly, as this function already holds the exclusive lock that RecoverStorage would
  // try to take.
  base::Error recovered = RecoverStorageWithRuntime(recovery_ctx, config_dir, runtime);
  cancel();
  if (recovered) {
    result.error = base::Join({result.error, base::WithCause("恢复迁移：" + recovered.message(), recovered)});
  } else {
    Step("cleaned");
  }
  if (!result.error) {
    LocationRead after = ReadStorageLocation(config_dir);
    result.location = after.location;
    result.error = after.error;
  }
  return result;
}

// ---- Rebuild reset -------------------------------------------------------------------------------------

base::Error ResetBrokenStorageForRebuild(std::string_view config_dir) {
  // The lock file is opened directly because OpenStorageLock would first try to recover a pending
  // move, and a broken record there is what this reset has to get past.
  auto lock = platform::FileLock::Open(In(config_dir, kStorageLockName));
  if (!lock) return lock.error();
  auto locked = LockStorageFile(*lock, true);
  if (!locked) return locked.error();
  if (!*locked) return base::Error::New(std::string(kStorageBusyText));
  base::ScopeExit release([&lock] { (void)lock->Close(); });

  const std::string a = Anchor(config_dir);
  struct stat st {};
  bool exists = false;
  bool link = false;
  if (::lstat(a.c_str(), &st) == 0) {
    exists = true;
    link = S_ISLNK(st.st_mode);
  } else if (!NotExist(errno)) {
    return base::PathErr("lstat", a, errno);
  }
  // Only a real folder at the anchor is checked for running VMs; its contents are kept.
  if (exists && !link && S_ISDIR(st.st_mode)) {
    if (base::Error err = StoppedStorage(a)) return err;
  }
  auto suffix = platform::RandomHex(8);
  if (!suffix) return suffix.error();
  const std::string archive = In(config_dir, "storage-recovery-archive-" + *suffix);
  bool archive_made = false;
  auto aside = [&](const std::string& item, const std::string& name) -> base::Error {
    auto there = Exists(item);
    if (!there) return there.error();
    if (!*there) return {};
    // The archive folder is made for the first item that exists, so a reset with nothing to set
    // aside leaves no empty archive.
    if (!archive_made) {
      if (base::Error err = platform::EnsurePrivateDir(archive)) return err;
      archive_made = true;
    }
    return platform::RenameStorage(item, archive + "/" + name);
  };
  // The pending record must go first. If the storage record went first and the process died, the
  // next lock would take a committed move for an uncommitted one and roll it back, deleting the
  // new copy.
  if (base::Error err = aside(In(config_dir, kPendingMoveName), std::string(kPendingMoveName))) return err;
  if (base::Error err = aside(In(config_dir, kStorageRecordName), std::string(kStorageRecordName))) return err;
  if (link) {
    // Removes the link alone; the custom folder behind it keeps its data.
    if (base::Error err = RemoveFile(a)) return err;
  } else if (exists && !S_ISDIR(st.st_mode)) {
    if (base::Error err = aside(a, "state-file")) return err;
  }
  if (base::Error err = platform::EnsurePrivateDir(a)) return err;
  return ReadStorageLocation(config_dir).error;
}

}  // namespace tolv::guest::environment
