/*
 * Finds the folder that holds the environment's data and tells whether it can be used.
 * ReadStorageLocation starts from the storage record: if it names a folder, the marker and the
 * physical paths must agree with it; if not, the anchor itself decides. A failed custom check is
 * then sorted into deleted, emptied or out of reach, and only the first two count as missing. The
 * Windows part picks a first storage folder by rules on path text, with the environment, path
 * resolver and file probe passed in, so it also runs on a POSIX host.
 */
#include "internal/guest/environment/storage_location.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/guest/environment/records.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/socket_dir.h"
#include "internal/foundation/platform/storage_volume.h"

namespace tolv::guest::environment {
namespace {

// True when the anchor is a link, dangling or not, or is absent. Only the success of readlink
// matters, so a target cut to eight bytes is enough. A real folder fails readlink but passes
// lstat, which gives false: data kept there must not be reported as lost.
bool Detached(const std::string& anchor) {
  char buf[8];
  if (::readlink(anchor.c_str(), buf, sizeof buf) >= 0) return true;
  struct stat st {};
  return ::lstat(anchor.c_str(), &st) != 0 && errno == ENOENT;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tells a deleted folder from a disk that is not connected: the folder is gone but its parent is
// still there. For /disk/custom, a missing custom under an existing /disk counts as deleted; with
// /disk gone too the answer is no.
bool StorageDeletedAt(const std::string& anchor, const std::string& d) {
  struct stat st {};
  if (::lstat(d.c_str(), &st) == 0 || errno != ENOENT) return false;
  return IsDir(platform::DirOf(paths::Clean(d))) && Detached(anchor);
}

// Whether the tree holds nothing but folders; any error answers no.
bool OnlyFolders(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  base::ScopeExit close([d] { ::closedir(d); });
  while (true) {
    // readdir answers null both at the end and on failure, and leaves errno alone at the end, so
    // errno is cleared before each call to tell the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) return errno == 0;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    // lstat makes a link count as content, even one that points at a folder, and keeps the walk
    // inside this tree.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (!OnlyFolders(path)) return false;
  }
}

bool StorageEmptiedAt(const std::string& anchor, const std::string& d) {
  struct stat st {};
  if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return Detached(anchor) && OnlyFolders(d);
}

// Whether the storage holds an environment.
base::Result<bool> HasEnvironment(std::string_view config_dir, const std::string& anchor) {
  const std::string vuvu = anchor + "/vuvu";
  if (DIR* d = ::opendir(vuvu.c_str())) {
    base::ScopeExit close([d] { ::closedir(d); });
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name.starts_with('_')) continue;
      struct stat st {};
      if (::stat((vuvu + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    }
  } else if (errno != ENOENT) {
    return base::Fail(base::PathErr("open", vuvu, errno));
  }
  int err = 0;
  // Reached when vuvu is absent or has no instance folder. A Windows guest counts by its file in
  // the configuration directory, not by anything under the anchor.
  if (PathExists(std::string(config_dir) + "/windows-guest.json", &err)) return true;
  if (err != ENOENT) return base::Fail(base::PathErr("lstat", "windows-guest.json", err));
  return false;
}

}  // namespace

base::Result<StorageRecord> ReadStorageRecord(std::string_view config_dir) {
  return mounts::ReadStorageRecord(config_dir);
}

base::Error WriteStorageBytes(const std::string& path, std::string_view bytes) {
  return WriteThroughTemporary(platform::DirOf(path), ".storage-config-", bytes,
                               [&path](const std::string& temp) {
                                 return platform::RenameStorage(temp, path);
                               });
}

const base::Error& ErrStorageDeleted() {
  return base::Sentinel<ErrStorageDeleted>("环境存储目录已不存在");
}

bool SameStoragePath(std::string_view a, std::string_view b) {
  return paths::Equal(paths::Clean(a), paths::Clean(b));
}

LocationRead ReadStorageLocation(std::string_view config_dir) {
  LocationRead out;
  StorageLocation& loc = out.location;
  auto rec = ReadStorageRecord(config_dir);
  if (!rec) {
    out.error = rec.error();
    return out;
  }
  const std::string anchor = mounts::StorageAnchor(config_dir);
  loc.directory = anchor;
  loc.custom = !rec->directory.empty();
  if (loc.custom) {
    const std::string d = rec->directory;
    loc.directory = d;
    auto anchor_physical = mounts::StoragePhysicalPath(anchor);
    auto state_physical = mounts::StoragePhysicalPath(paths::Join(d, "state"));
    auto marker = ReadFileBytes(paths::Join(d, kStorageMarkerName), 4096);
    // The marker must equal the record's id byte for byte, so a trailing line end fails. Comparing
    // physical paths catches an anchor that leads somewhere other than the state folder in d.
    const bool healthy = anchor_physical && state_physical && marker && *marker == rec->id &&
                         SameStoragePath(*anchor_physical, *state_physical);
    if (!healthy) {
      // has_environment and backup have not been read yet, so the reply carries only the folder
      // and the custom flag.
      StorageLocation bare{loc.directory, loc.custom, false, "", false};
      if (StorageDeletedAt(anchor, d) || StorageEmptiedAt(anchor, d)) {
        bare.missing = true;
        out.error = base::WithCause(
            ErrStorageDeleted().message() + "：" + d +
                "。如果它位于外接磁盘，请连接磁盘后重新打开设置；否则请选择新的存储位置，Tolv "
                "会在那里重新创建环境，原环境数据无法恢复。",
            ErrStorageDeleted());
      } else {
        out.error = base::Error::New("环境存储不可用，请重新连接原磁盘：" + d);
      }
      out.location = bare;
      return out;
    }
    if (base::Error err = platform::LocalStorageVolume(*state_physical)) {
      out.error = err;
      return out;
    }
  } else {
    struct stat st {};
    if (::lstat(anchor.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        auto target = paths::Resolve(anchor);
        if (!target) {
          out.error = target.error();
          return out;
        }
        if (!IsDir(*target)) {
          out.error = base::Error::New("环境目录不可用：" + anchor);
          return out;
        }
        int err = 0;
        // A marker beside the link's target, as with /elsewhere/state and
        // /elsewhere/.tolv-storage-id, means custom storage whose record was lost. Taking it for a
        // manual link would hide that, so it is refused, and so is a target where the marker's
        // absence cannot be confirmed.
        if (PathExists(platform::DirOf(*target) + "/" + std::string(kStorageMarkerName), &err) ||
            err != ENOENT) {
          out.error = base::Error::New("环境存储配置缺失，请恢复原有配置");
          return out;
        }
        loc.directory = *target;
      } else if (!S_ISDIR(st.st_mode)) {
        out.error = base::Error::New("环境目录类型异常：" + anchor);
        return out;
      }
    } else if (errno != ENOENT) {
      out.error = base::PathErr("lstat", anchor, errno);
      return out;
    }
  }
  if (!rec->backups.empty()) loc.backup = rec->backups.back();
  // Looks through the anchor rather than loc.directory, which for custom storage is the folder
  // above state. On failure the reply keeps directory, custom and backup.
  auto has = HasEnvironment(config_dir, anchor);
  if (!has) {
    out.error = has.error();
    return out;
  }
  loc.has_environment = *has;
  return out;
}

std::string ApplicationDirOf(std::string_view program) {
  const std::string folder = platform::DirOf(paths::Clean(program));
  // Goes up from the program's folder, so the innermost match wins:
  // /opt/Tolv.app/Contents/MacOS/tolv passes MacOS and Contents and gives /opt/Tolv.app.
  for (std::string dir = folder; dir != "/" && dir != "."; dir = platform::DirOf(dir)) {
    std::string name = platform::BaseOf(dir);
    // The length test comes first because size() - 4 would wrap on a shorter name and make substr
    // throw.
    if (name.size() >= 4 && base::AsciiLower(name.substr(name.size() - 4)) == ".app") return dir;
  }
  if (base::AsciiLower(platform::BaseOf(folder)) == "resources") return platform::DirOf(folder);
  return folder;
}

base::Result<std::string> RunningApplicationDir() {
  auto exe = platform::ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  auto resolved = paths::Resolve(*exe);
  if (!resolved) return base::Fail(resolved.error());
  return ApplicationDirOf(*resolved);
}

// ---- The first storage folder of a desktop installation ------------------------------------

namespace {

std::string WindowsParent(std::string_view p) {
  size_t sep = p.find_last_of("\\/");
  if (sep == std::string_view::npos) return std::string(p);
  if (sep == 2 && p.size() > 1 && p[1] == ':') return std::string(p.substr(0, 3));  // "C:\"
  return std::string(p.substr(0, sep));
}

std::string WindowsBase(std::string_view p) {
  size_t sep = p.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? p : p.substr(sep + 1));
}

std::string WindowsJoin(std::string_view a, std::string_view b) {
  std::string out(a);
  while (!out.empty() && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  return out + "\\" + std::string(b);
}

bool WindowsAbsolute(std::string_view p) {
  // Needs a letter, a colon and a separator, so C:x and \\server\share are not absolute here.
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

}  // namespace

std::vector<std::string> windowsTargetStorageExcludedRoots(const EnvLookup& env) {
  std::vector<std::string> out;
  if (std::string v = env("LOCALAPPDATA"); !v.empty()) out.push_back(v);
  if (std::string v = env("APPDATA"); !v.empty()) out.push_back(v);
  // Empty values are skipped before joining; otherwise an unset USERPROFILE would become the root
  // \AppData.
  if (std::string v = env("USERPROFILE"); !v.empty()) out.push_back(WindowsJoin(v, "AppData"));
  if (std::string v = env("SystemRoot"); !v.empty()) out.push_back(WindowsJoin(v, "Temp"));
  return out;
}

std::vector<std::string> windowsInitialStorageExcludedRoots(const EnvLookup& env,
                                                            std::string_view system_temp) {
  std::vector<std::string> out = windowsTargetStorageExcludedRoots(env);
  for (std::string v : {std::string(system_temp), env("TEMP"), env("TMP")}) {
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

bool windowsStoragePathExcluded(std::string_view path, const std::vector<std::string>& roots,
                                const PathResolver& physical) {
  if (path.empty() || roots.empty()) return false;
  std::vector<std::string> list;
  for (const std::string& root : roots) {
    list.push_back(root);
    // A root is listed as written and, if it resolves, in physical form too, so a path is caught
    // whichever of the two it uses.
    if (WindowsAbsolute(root)) {
      if (auto p = physical(root)) list.push_back(*p);
    }
  }
  if (platform::WindowsPathWithin(path, list)) return true;
  if (!WindowsAbsolute(path)) return false;
  if (auto p = physical(std::string(path))) return platform::WindowsPathWithin(*p, list);
  const std::string parent = WindowsParent(path);
  if (parent == path || parent.size() <= 3) return false;  // a volume root is not excluded
  if (auto p = physical(parent)) return platform::WindowsPathWithin(*p, list);
  return false;
}

std::string windowsApplicationDataDirectory(std::string_view install_dir, std::string_view os,
                                            const InstallProbe& probe) {
  if (os != "windows" || install_dir.empty()) return "";
  auto id = probe.read(WindowsJoin(install_dir, "Tolv.install-id"));
  if (!id || *id != kDesktopInstallID) return "";
  if (!probe.regular_file(WindowsJoin(install_dir, "Tolv.exe"))) return "";
  return WindowsJoin(install_dir, "TolvData");
}

std::string initialStorageDirectory(std::string_view program, std::string_view os,
                                    const std::vector<std::string>& excluded,
                                    const PathResolver& physical, const InstallProbe& probe) {
  // Must come before any use of physical or probe: InitialStorageDirectory passes a probe with
  // empty functions, and calling an empty std::function throws.
  if (os != "windows") return "";
  auto exe = physical(std::string(program));
  if (!exe) return "";
  // D:\Apps\Tolv\resources\tolv-client.exe gives the folder D:\Apps\Tolv\resources, whose parent
  // D:\Apps\Tolv is the installation and yields D:\Apps\Tolv\TolvData.
  const std::string folder = WindowsParent(*exe);
  if (base::AsciiLower(WindowsBase(folder)) != "resources") return "";
  std::string answer = windowsApplicationDataDirectory(WindowsParent(folder), os, probe);
  if (answer.empty() || windowsStoragePathExcluded(answer, excluded, physical)) return "";
  return answer;
}

std::string InitialStorageDirectory(std::string_view program) {
  // The suggestion belongs to a Windows desktop installation; this
  // platform's steps never reach one.
  return initialStorageDirectory(program, platform::HostPlatform(), {},
                                 [](const std::string&) { return std::optional<std::string>(); },
                                 {});
}

}  // namespace tolv::guest::environment
