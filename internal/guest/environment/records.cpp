/*
 * Finds the environment's directory and instance name, and keeps the small files by which
 * processes tell each other what is running or should stop. Lookups build on
 * LoadEnvironmentRecord: EnvironmentDir picks the directory, InstanceName turns it into a name,
 * and InstanceDir joins the two into a path. RecordRunningAt publishes a process's pid, start
 * token and fingerprint through a temporary file and a rename, and CheckRunning later compares
 * them with the caller's configuration. No state is held in memory between calls, so each lookup
 * reads the disk again.
 */
#include "internal/guest/environment/records.h"

#include "internal/guest/containerenv/containerenv.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/guest/containerenv/containerenv.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/vmname.h"
#include "internal/foundation/mounts/workspace.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/records/private.h"

namespace tolv::guest::environment {
namespace {

constexpr std::string_view kSocketProbe = "ssh.sock.1234567890123456";
constexpr size_t kSocketMax = 107;
constexpr int64_t kMaxRecordBytes = 1 << 20;

std::string Dir(std::string_view config_dir) { return std::string(config_dir); }

bool Absolute(std::string_view p) { return p.starts_with('/'); }

// Callers paste the name into a path, so it must stay a single component: a slash or ".." would
// lead out of the parent folder.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool VuvuYamlIn(const std::string& instance_dir) {
  return PathExists(instance_dir + "/vuvu.yaml");
}

std::string StateVuvu(std::string_view config_dir) { return Dir(config_dir) + "/state/vuvu"; }

}  // namespace

const base::Error& ErrEnvironmentRecordInvalid() {
  return base::Sentinel<ErrEnvironmentRecordInvalid>(
      "环境工作目录记录无效，请保留原配置并导出诊断记录");
}

const base::Error& ErrVuvuSocketPath() {
  return base::Sentinel<ErrVuvuSocketPath>("Vuvu 虚拟机套接字路径过长");
}

base::Result<std::string> ReadFileBytes(const std::string& path, int64_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::Fail(base::PathErr("open", path, errno));
  return platform::ReadFull(fd.get(), limit, path);
}

base::Error WriteThroughTemporary(const std::string& dir, std::string_view prefix,
                                  std::string_view bytes,
                                  const std::function<base::Error(const std::string& temp)>& place) {
  std::string temp;
  platform::UniqueFd fd;
  // A name collision is the one failure worth another random suffix; other open errors return at
  // once. O_EXCL makes sure the bytes never land in a file that already exists.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    auto suffix = platform::RandomHex(8);
    if (!suffix) return suffix.error();
    temp = dir + "/" + std::string(prefix) + *suffix;
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) return base::PathErr("open", temp, errno);
  }
  if (!fd) return base::PathErr("open", temp, EEXIST);
  // Armed after the exclusive create, so it removes a file this call made. Once place has renamed
  // the file, the unlink finds nothing under the old name.
  base::ScopeExit remove([&temp] { ::unlink(temp.c_str()); });
  base::Error write_err = platform::WriteFull(fd.get(), bytes.data(), bytes.size(), temp);
  base::Error sync_err;
  if (::fsync(fd.get()) != 0) sync_err = base::PathErr("sync", temp, errno);
  // Sync and close run even after a failed write so that their errors are reported too. The file
  // is closed before place sees it, so a late close error keeps it from being published.
  if (base::Error err = base::Join({write_err, sync_err, fd.Close()})) return err;
  return place(temp);
}

bool PathExists(const std::string& path, int* err) {
  // lstat doesn't follow links, so a dangling link counts as present. False covers every failure,
  // such as a denied parent folder; callers that must tell these apart pass err.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (err) *err = errno;
  return false;
}

// ---- Environment record ------------------------------------------------------------------

base::Error LoadEnvironmentRecord(std::string_view config_dir, EnvironmentRecord* out) {
  *out = {};
  std::string path = Dir(config_dir) + "/environment.json";
  auto bytes = records::ReadPrivateBytes(path, kMaxRecordBytes);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist())) return {};
    return bytes.error();
  }
  base::Error parse = json::DecodeLenient(*bytes, *out);
  // An empty directory fails the absolute test, so a file that exists must name one; the identity
  // may be left out.
  if (parse || !Absolute(out->directory) ||
      (!out->identity_directory.empty() && !Absolute(out->identity_directory))) {
    return ErrEnvironmentRecordInvalid();
  }
  return {};
}

// With home /home/u, /srv/t gives /srv/t-downloads and /home/u/.tolv/work gives
// /home/u/.tolv-downloads/work. The root ~/.tolv itself takes the plain suffix. If the result
// can't be resolved, for instance before it is created, the unresolved path is returned.
std::string DefaultEnvironmentDir(std::string_view config_dir) {
  std::string clean = paths::Clean(config_dir);
  std::string out = clean + "-downloads";
  std::string home = platform::HomeDir();
  if (!home.empty()) {
    std::string root = paths::Clean(home + "/.tolv");
    if (!paths::Equal(clean, root) && mounts::StorageContains(root, clean)) {
      auto [rel, inside] = paths::In(clean, root);
      if (inside && rel != ".") out = root + "-downloads/" + rel;
    }
  }
  if (auto resolved = paths::Resolve(out)) return *resolved;
  return out;
}

std::string EnvironmentDir(std::string_view config_dir) {
  EnvironmentRecord rec;
  // A missing record loads without error but empty, hence the second test. A broken record is
  // passed over here and the search goes on; callers that must refuse it load it themselves.
  if (!LoadEnvironmentRecord(config_dir, &rec) && !rec.directory.empty()) return rec.directory;
  const std::string vuvu = StateVuvu(config_dir);
  // Reads the preference from disk rather than from a host, so it sees what was last written
  // there.
  if (auto bytes = records::ReadPrivateBytes(Dir(config_dir) + "/workbench.json", kMaxRecordBytes)) {
    Preferences prefs;
    if (!json::DecodeLenient(*bytes, prefs) && Absolute(prefs.workspace) &&
        VuvuYamlIn(vuvu + "/" + InstanceName(config_dir, prefs.workspace))) {
      return prefs.workspace;
    }
  }
  std::string legacy = paths::Clean(config_dir) + "-workspace";
  if (VuvuYamlIn(vuvu + "/" + InstanceName(config_dir, legacy))) return legacy;
  return DefaultEnvironmentDir(config_dir);
}

std::string EnvironmentIdentityDir(std::string_view config_dir) {
  EnvironmentRecord rec;
  if (!LoadEnvironmentRecord(config_dir, &rec) && !rec.identity_directory.empty()) {
    return rec.identity_directory;
  }
  return EnvironmentDir(config_dir);
}

base::Result<std::string> ValidateWorkspace(std::string_view path, std::string_view config_dir) {
  return mounts::ValidateWorkspace(path, config_dir, EnvironmentDir(config_dir));
}

// ---- Instance names ---------------------------------------------------------------------

base::Result<std::string> ProfileVuvuHome(std::string_view config_dir, bool storage_record) {
  if (storage_record) {
    auto resolved = paths::Resolve(paths::Clean(config_dir));
    if (!resolved) {
      return base::Fail(base::WithCause("无法解析 Tolv 配置目录，请检查配置目录及其链接。",
                                        resolved.error()));
    }
    // Links are resolved up to the configuration directory, and state/vuvu is appended as text;
    // the branch below resolves the full path instead.
    return *resolved + "/state/vuvu";
  }
  auto physical = mounts::StoragePhysicalPath(StateVuvu(config_dir));
  if (!physical) {
    return base::Fail(base::WithCause("无法解析 Vuvu 存储目录，请检查环境存储及其链接。",
                                      physical.error()));
  }
  return *physical;
}

// Computes the name the directory would get today, then looks for an instance already on disk
// under that name or an equivalent one of another length. It must not call EnvironmentDir, which
// calls this function.
std::string InstanceName(std::string_view config_dir, std::string_view environment_dir) {
  std::string dir = paths::Host(paths::Clean(environment_dir));
  EnvironmentRecord rec;
  // The identity replaces the directory just when the caller asks about the recorded one; other
  // folders are named after themselves.
  if (!LoadEnvironmentRecord(config_dir, &rec) && !rec.identity_directory.empty() &&
      paths::Equal(dir, paths::Host(paths::Clean(rec.directory)))) {
    dir = paths::Host(paths::Clean(rec.identity_directory));
  }
  const bool storage_record = PathExists(Dir(config_dir) + "/environment-storage.json");
  auto home_result = ProfileVuvuHome(config_dir, storage_record);
  // A home that can't be resolved falls back to the unresolved path, so callers still get a name
  // instead of an error.
  const std::string home = home_result ? *home_result : StateVuvu(config_dir);
  const vmname::Limit limit = vmname::HomeLimit(home, home_result.has_value() || storage_record);
  const std::string candidate = limit.Name(dir);
  if (PathExists(home + "/" + candidate)) return candidate;

  // The last nine characters are kept to prefilter the entries, for example "-1a2b3c4d". A shorter
  // candidate leaves the tail empty, which matches no entry.
  const std::string tail = candidate.size() >= 9 ? candidate.substr(candidate.size() - 9) : "";
  std::string found;
  int matches = 0;
  if (DIR* d = ::opendir(home.c_str())) {
    base::ScopeExit close([d] { ::closedir(d); });
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // Names of up to 8 characters are dropped here because size() - 9 below would wrap around.
      if (name == "." || name == ".." || name.size() <= 8) continue;
      if (name.substr(name.size() - 9) != tail) continue;
      struct stat st {};
      if (::stat((home + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // Renames the directory with this entry's own length as the limit. Equality shows that the
      // entry belongs to the same directory but was named under a different length budget.
      if (vmname::Limit{static_cast<int>(name.size())}.Name(dir) != name) continue;
      if (!VuvuYamlIn(home + "/" + name)) continue;
      found = name;
      ++matches;
    }
  }
  // Two or more matches are ambiguous, so none is picked and the computed name stands.
  return matches == 1 ? found : candidate;
}

base::Error ValidateVuvuSocketPath(std::string_view instance_dir) {
  // The probe and its slash add 26 bytes, so a clean instance path of 81 bytes just fits at 107
  // and one of 82 is refused.
  std::string joined = paths::Join(instance_dir, kSocketProbe);
  if (joined.size() <= kSocketMax) return {};
  std::string text = ErrVuvuSocketPath().message() + "（需要 " + std::to_string(joined.size()) +
                     " 字节，最多 " + std::to_string(kSocketMax) +
                     " 字节）。请将 Tolv 配置放在路径更短的本地目录后重试。"
                     "若手动链接了环境存储，请使用路径更短的本地存储目录。";
  return base::WithCause(std::move(text), ErrVuvuSocketPath());
}

// Unlike InstanceName, this takes the storage flag from the record's contents, and an unreadable
// record is an error here.
base::Error ValidateProfileVuvuSocketPaths(std::string_view config_dir) {
  auto record = mounts::ReadStorageRecord(config_dir);
  if (!record) {
    return base::WithCause("无法读取 Tolv 环境存储配置，请在设置中检查环境存储。",
                           record.error());
  }
  auto home = ProfileVuvuHome(config_dir, !record->directory.empty());
  if (!home) return home.error();
  const std::string own = InstanceName(config_dir, EnvironmentDir(config_dir));
  for (std::string_view name : {kBaseBuildingInstance, kBaseInstance, std::string_view(own)}) {
    if (base::Error err = ValidateVuvuSocketPath(*home + "/" + std::string(name))) return err;
  }
  return {};
}

bool ContainerConfigured(std::string_view config_dir) {
  return containerenv::Configured(std::string(Dir(config_dir)));
}

std::string InstanceDir(std::string_view config_dir) {
  if (ContainerConfigured(config_dir)) return Dir(config_dir) + "/state/container/environment";
  return StateVuvu(config_dir) + "/" + InstanceName(config_dir, EnvironmentDir(config_dir));
}

// ---- Running record -------------------------------------------------------------------------

bool profileProcessAlive(int64_t pid) {
  // The bound comes before the cast because a larger value would be narrowed into some other
  // process's number.
  if (pid <= 0 || pid > INT32_MAX) return false;
  return platform::ProcessAlive(static_cast<int>(pid));
}

// Pids are reused, so a live pid alone doesn't prove that the recorded process is still there.
bool ProcessStartMatches(int64_t pid, std::string_view started) {
  if (started.empty()) return true;
  if (pid > 0 && pid <= INT32_MAX) {
    if (auto current = platform::ProcessStarted(static_cast<int>(pid))) return *current == started;
  }
  // The caller's own process surely exists, so it serves as a probe. If its token can be read, the
  // platform gives tokens and the missing one counts as a mismatch.
  return !platform::ProcessStarted(static_cast<int>(::getpid())).has_value();
}

bool RunningProfile::alive() const {
  return pid > 0 && profileProcessAlive(pid) && ProcessStartMatches(pid, started);
}

base::Error RecordRunningAt(const Config& config, std::string_view instance_dir) {
  RunningProfile rec;
  rec.pid = ::getpid();
  // A token that can't be read stays empty, and ProcessStartMatches then accepts the record on its
  // pid alone.
  if (auto started = platform::ProcessStarted(static_cast<int>(rec.pid))) rec.started = *started;
  rec.fingerprint = config.Fingerprint();
  if (const char* job = std::getenv("TOLV_JOB_ID")) rec.job_id = job;
  auto bytes = json::Encode(rec);
  if (!bytes) return bytes.error();

  const std::string dir(instance_dir);
  const std::string target = dir + "/" + std::string(kRunningRecordName);
  // The temporary file sits in the target's folder so that the rename stays on one file system and
  // readers see the old or the new record whole. A failing SyncDir returns an error although the
  // new record is already in place.
  return WriteThroughTemporary(dir, ".running-", *bytes, [&](const std::string& temp) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return base::PathErr("rename", temp, errno);
    return platform::SyncDir(dir);
  });
}

base::Error RecordRunning(const Config& config, std::string_view state_dir,
                          std::string_view instance) {
  if (!PlainName(instance) || vmname::basename(instance) != instance) {
    return base::Error::New("invalid tolv instance name");
  }
  return RecordRunningAt(config, std::string(state_dir) + "/vuvu/" + std::string(instance));
}

// Compares each record under both kinds of instance folder. Records of dead processes don't block,
// so a crash without cleanup doesn't prevent a restart.
base::Error CheckRunning(const Config& config, std::string_view state_dir) {
  const std::string own = config.Fingerprint();
  for (const char* kind : {"vuvu", "container"}) {
    std::string pattern = std::string(state_dir) + "/" + kind + "/*/" + std::string(kRunningRecordName);
    glob_t g{};
    int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    base::ScopeExit free_glob([&g] { ::globfree(&g); });
    if (rc == GLOB_NOMATCH) continue;
    if (rc != 0) return base::Error::New("syntax error in pattern");
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      auto bytes = ReadFileBytes(g.gl_pathv[i], kMaxRecordBytes);
      if (!bytes) {
        // A record may vanish between the glob and the read when its environment goes away; that
        // isn't a conflict.
        if (base::Is(bytes.error(), base::ErrNotExist())) continue;
        return bytes.error();
      }
      RunningProfile rec;
      // Text that can't be parsed names no process to compare with, so it is passed over, while a
      // read error above is returned.
      if (json::DecodeLenient(*bytes, rec)) continue;
      if (rec.alive() && rec.fingerprint != own) {
        return base::Error::New(
            "tolv configuration changed while a VM is running; run tolv stop before restarting");
      }
    }
  }
  return {};
}

// ---- Stop requests -----------------------------------------------------------------------------

bool ValidJobID(std::string_view id) {
  if (id.size() < 12 || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Error RequestJobStop(std::string_view config_dir, std::string_view job_id) {
  // The id becomes a file name, and hexadecimal digits leave no room for a slash or a dot.
  if (!ValidJobID(job_id)) return base::Error::New("invalid Tolv job identifier");
  const std::string dir = Dir(config_dir) + "/stopped-jobs";
  // Every missing parent, then the folder itself, 0700.
  std::string partial;
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      partial = dir.substr(0, i);
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::PathErr("mkdir", partial, errno);
      }
    }
  }
  const std::string marker = dir + "/" + std::string(job_id);
  // The marker's existence is the whole message and the file stays empty, so asking twice has the
  // same effect as asking once.
  platform::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    if (errno == EEXIST) return {};
    return base::PathErr("open", marker, errno);
  }
  return fd.Close();
}

std::string InstanceJobID(std::string_view state_dir, std::string_view instance) {
  if (!PlainName(instance)) return "";
  const std::string path = std::string(state_dir) + "/vuvu/" + std::string(instance) + "/" +
                           std::string(kRunningRecordName);
  // Reading one byte past the 4096 limit tells a record of exactly 4096 bytes, which is accepted,
  // from a longer one cut off by the read.
  auto bytes = ReadFileBytes(path, 4097);
  if (!bytes || bytes->size() > 4096) return "";
  RunningProfile rec;
  if (json::DecodeLenient(*bytes, rec) || !ValidJobID(rec.job_id)) return "";
  return rec.job_id;
}

}  // namespace tolv::guest::environment
