/*
 * Decides whether a host folder may be opened as a project, and gives its resolved path if so.
 * ValidateWorkspace drives the checks: it makes the path absolute, resolves it, then tests the
 * result against the published root, the running program, repository folders, the home directory
 * and private storage, stopping at the first refusal. The private folders come from the storage
 * record, a linked anchor and a pending move, and are listed in physical form too, so a link does
 * not hide an overlap. A damaged record is an error, not an empty list, so it blocks validation.
 * Files and environment variables are read anew on each call.
 */
#include "internal/foundation/mounts/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/mounts/mounts.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/host.h"

namespace tolv::mounts {
namespace {

constexpr std::string_view kDamagedRecord = "Tolv 环境存储配置损坏，请先恢复配置";
constexpr std::string_view kSpecificProject =
    "请选择具体项目，不要共享主目录、Tolv 配置或包含配置的上级目录";
constexpr std::string_view kRepositoryFolder =
    "请选择项目根目录，不要共享 Git 等版本控制元数据目录";

// The part of the pending-move file used here: the record of the folder the storage is moving to.
struct StorageMove {
  StorageRecord Next;
};

constexpr auto JsonFields(const StorageMove*) {
  return json::Fields(json::Field("Next", &StorageMove::Next));
}

// The exact length is tested first, so n digits with anything after them are refused. Upper-case A
// to F fails as well, which leaves each id one spelling.
bool IsLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The whole file, or an error (ENOENT for a missing one).
base::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::PathErr("open", path, errno ? errno : ENOENT));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks at the entry itself, not at what a link points to, so a dangling link exists. *err is
// written on failure alone; the caller sets it beforehand.
bool Exists(const std::string& path, int* err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  *err = errno;
  return false;
}

// Expects a cleaned path: "/a/b" gives "/a", "/a" gives "/", and "/" gives itself. Callers rely on
// that last case to recognise the root.
std::string Parent(const std::string& clean) {
  size_t slash = clean.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return clean.substr(0, slash);
}

// Falls back to the path as given, so a home directory that does not resolve is still compared.
std::string HomeResolved(const std::string& home) {
  auto r = paths::Resolve(home);
  return r ? *r : home;
}

}  // namespace

bool ValidStorageID(std::string_view id) { return IsLowerHex(id, 32); }

base::Result<StorageRecord> ReadStorageRecord(std::string_view config_dir) {
  std::string path = std::string(config_dir) + "/environment-storage.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No record is a normal state. Callers recognise it by the empty directory, which cannot be
    // confused with a stored record, since one of those must name a folder starting with "/".
    if (errno == ENOENT) return StorageRecord{};
    return base::Fail(base::PathErr("stat", path, errno));
  }
  auto text = ReadWhole(path);
  if (!text) return base::Fail(text.error());
  StorageRecord rec;
  if (json::DecodeLenient(*text, rec) || !rec.directory.starts_with('/') ||
      !ValidStorageID(rec.id)) {
    return base::Fail(std::string(kDamagedRecord));
  }
  return rec;
}

std::string StorageAnchor(std::string_view config_dir) {
  return paths::Clean(std::string(config_dir) + "/state");
}

// Walks up by recursion to an ancestor that resolves, then appends the missing names on the way
// back. With /d/via linked to /d/real, "/d/via/not/yet" climbs to /d/via, gets /d/real, and
// returns "/d/real/not/yet".
base::Result<std::string> StoragePhysicalPath(std::string_view path) {
  if (!path.starts_with('/')) return base::Fail(std::string("请选择绝对路径"));
  std::string clean = paths::Clean(path);
  auto resolved = paths::Resolve(clean);
  if (resolved) return *resolved;
  // Just a missing path leads upwards; other failures, such as a denied permission, are returned
  // as they are.
  if (!base::Is(resolved.error(), base::ErrNotExist())) return base::Fail(resolved.error());
  std::string parent = Parent(clean);
  if (parent == clean) return base::Fail(resolved.error());
  int err = 0;
  // The path did not resolve, yet an entry is there or cannot be ruled out, as with a dangling
  // link. Going on would treat that link as a plain folder name under its parent and give a wrong
  // location.
  if (Exists(clean, &err) || err != ENOENT) {
    return base::Fail(std::string("目录包含无法解析的链接"));
  }
  auto up = StoragePhysicalPath(parent);
  if (!up) return base::Fail(up.error());
  std::string name = clean.substr(clean.rfind('/') + 1);
  // A root parent already ends in "/", so joining it the usual way would give "//name".
  return *up == "/" ? "/" + name : *up + "/" + name;
}

// Compares text and follows no links, so callers pass resolved paths or try both forms.
bool StorageContains(std::string_view parent, std::string_view path) {
  std::string p = paths::Fold(paths::Clean(parent));
  std::string q = paths::Fold(paths::Clean(path));
  if (p.starts_with('/') != q.starts_with('/')) return false;
  // The root needs its own case: the prefix test below would look for "//".
  if (p == q || p == "/") return true;
  // "." holds any relative path that does not climb out of it: "a/b" is inside, "../a" is not.
  if (p == ".") return q != ".." && !q.starts_with("../");
  // The added slash keeps the match to whole components: "/a/b" contains "/a/b/c" but not "/a/bc".
  return q.starts_with(p + "/");
}

bool StoragePathsOverlap(std::string_view a, std::string_view b) {
  return StorageContains(a, b) || StorageContains(b, a);
}

base::Result<std::vector<std::string>> StoragePrivatePaths(std::string_view config_dir) {
  auto rec = ReadStorageRecord(config_dir);
  if (!rec) return base::Fail(rec.error());
  std::vector<std::string> out = rec->backups;
  if (!rec->directory.empty()) {
    out.push_back(rec->directory);
  } else {
    // Without a recorded folder, the anchor matters when it is a link. A plain state folder lies
    // below the configuration directory, which PrivateProjectDirectories adds itself.
    std::string anchor = StorageAnchor(config_dir);
    struct stat st {};
    if (::lstat(anchor.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      auto target = paths::Resolve(anchor);
      if (!target) return base::Fail(target.error());
      out.push_back(*target);
    }
  }
  std::string pending = std::string(config_dir) + "/environment-storage-pending.json";
  auto text = ReadWhole(pending);
  // A missing pending file means no move is under way. One that cannot be read or parsed fails the
  // call, so the target of a move is not silently left out.
  if (text) {
    StorageMove move;
    if (base::Error err = json::DecodeLenient(*text, move)) return base::Fail(err);
    if (!move.Next.directory.empty()) out.push_back(move.Next.directory);
  } else if (!base::Is(text.error(), base::ErrNotExist())) {
    return base::Fail(text.error());
  }
  return out;
}

base::Result<std::vector<std::string>> PrivateProjectDirectories(std::string_view config_dir) {
  auto storage = StoragePrivatePaths(config_dir);
  if (!storage) return base::Fail(storage.error());
  std::vector<std::string> out = std::move(*storage);
  out.emplace_back(config_dir);
  // The count is fixed before the loop, so physical forms appended below are not visited in turn.
  // Entries are reached by index because push_back may reallocate and would invalidate references.
  const size_t given = out.size();
  for (size_t i = 0; i < given; ++i) {
    auto physical = StoragePhysicalPath(out[i]);
    if (!physical) {
      // The entry's literal path stays in the list; it merely gets no physical form.
      if (base::Is(physical.error(), base::ErrNotExist())) continue;
      return base::Fail(physical.error());
    }
    if (!paths::Equal(*physical, out[i])) out.push_back(*physical);
  }
  return out;
}

base::Error ValidateHostProjectData(std::string_view folder, std::string_view config_dir) {
  std::string home = platform::HomeDir();
  if (home.empty()) return base::Error::New("$HOME is not defined");
  std::string standard = home + "/.tolv";
  // ValidateWorkspace has already checked the private folders of config_dir before it calls here,
  // so they are read again just for a standard configuration that is a different one.
  if (!paths::Equal(paths::Clean(config_dir), paths::Clean(standard))) {
    auto private_dirs = PrivateProjectDirectories(standard);
    if (!private_dirs) return private_dirs.error();
    for (const std::string& d : *private_dirs) {
      if (StoragePathsOverlap(folder, d)) {
        return base::Error::New("Tolv 配置、环境存储及备份不能共享");
      }
    }
  }
  // The standard configuration goes in as the state reference. Folders inside home are allowed,
  // but this second reference still refuses .tolv and what lies below it.
  auto refs = Refs(paths::Host(home), "", paths::Host(standard), {});
  if (UnsafeLocation(paths::Host(folder), refs).refused) {
    return base::Error::New(std::string(kSpecificProject));
  }
  if (GitDirShare(paths::Host(folder)).refused) {
    return base::Error::New(std::string(kRepositoryFolder));
  }
  return {};
}

base::Result<std::string> PublishedWorkspaceRoot(std::string_view /*config_dir*/) {
  const char* raw = std::getenv("TOLV_PUBLISHED_WORKSPACE_ROOT");
  std::string_view value = base::TrimSpace(raw ? raw : "");
  if (value.empty()) return std::string();
  bool dotdot = false;
  // Looks for ".." as a whole element, so "/a/../b" is refused and "/a/..b" is not. It reads the
  // raw value because cleaning would remove the element first.
  for (std::string_view rest = value; !rest.empty();) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") dotdot = true;
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  // The explicit length 3 is needed because the character set starts with NUL, which would
  // otherwise end the string at once.
  if (!value.starts_with('/') ||
      value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos || dotdot) {
    return base::Fail(std::string("发布工作区根目录配置无效"));
  }
  std::string clean = paths::Clean(value);
  auto resolved = paths::Resolve(clean);
  // A root that does not resolve must not turn into an empty result, which means no restriction to
  // callers.
  return resolved ? *resolved : clean;
}

bool IsPublishedClientSharePath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  constexpr std::string_view prefix = "/run/tolv-client-projects/";
  // The prefix test has to come first: substr throws when the string is shorter than the prefix.
  return p.starts_with(prefix) && IsLowerHex(std::string_view(p).substr(prefix.size()), 32);
}

base::Result<std::string> ValidateWorkspace(std::string_view path, std::string_view config_dir,
                                            std::string_view environment_dir) {
  std::string home = platform::HomeDir();
  std::string p(path);
  // Dropping just the "~" keeps the slash, so "~/work" becomes home + "/work". A lone "~" is not
  // expanded and counts as a relative path.
  if (p.starts_with("~/")) {
    if (home.empty()) return base::Fail(std::string("项目路径无效"));
    p = home + p.substr(1);
  }
  if (!p.starts_with('/')) {
    // With a null buffer getcwd allocates the result by malloc, so it is released with free.
    std::unique_ptr<char, decltype(&free)> cwd(::getcwd(nullptr, 0), &free);
    if (!cwd) return base::Fail(std::string("项目路径无效"));
    p = std::string(cwd.get()) + "/" + p;
  }
  auto resolved = paths::Resolve(p);
  if (!resolved) {
    if (base::Is(resolved.error(), base::ErrNotExist())) {
      return base::Fail(std::string("项目目录不存在或无法访问"));
    }
    base::Error cause = resolved.error();
    // Unwraps the path error so that the message carries the cause alone.
    if (auto* pe = base::As<base::PathError>(cause)) cause = pe->cause();
    return base::Fail("项目目录无法访问：" + cause.message());
  }
  // The checks below use the resolved folder, so a link is judged by where it leads.
  const std::string folder = *resolved;
  if (!IsDir(folder)) return base::Fail(std::string("请选择一个项目文件夹"));

  auto root = PublishedWorkspaceRoot(config_dir);
  if (!root) return base::Fail(root.error());
  auto is_environment_dir = [&] {
    if (environment_dir.empty()) return false;
    if (paths::Equal(folder, paths::Clean(environment_dir))) return true;
    auto resolved_env = paths::Resolve(environment_dir);
    return resolved_env && paths::Equal(folder, *resolved_env);
  };
  // An empty root lifts the restriction. With a root set, the environment directory and published
  // client shares are accepted outside it, but still go through the checks that follow.
  if (!root->empty() && !is_environment_dir() && !IsPublishedClientSharePath(folder) &&
      !StorageContains(*root, folder)) {
    return base::Fail(std::string("仅允许打开已发布工作区内的项目目录"));
  }

  if (auto exe = paths::Resolve("/proc/self/exe"); exe && StorageContains(folder, *exe)) {
    return base::Fail(
        std::string("不能共享正在运行的工作台程序所在目录。请将安装版 Tolv "
                    "放在项目外，并重启控制服务后选择此项目。"));
  }
  // Tests the components of the path, not the folder's contents: "/p/.git/hooks" is refused, while
  // "/p" holding a .git passes.
  if (UnderName(paths::Host(folder))) return base::Fail(std::string(kRepositoryFolder));
  // Parent gives back its argument for "/" alone. The home test is for equality, so projects below
  // home stay allowed.
  if ((!home.empty() && paths::Equal(folder, HomeResolved(home))) || Parent(folder) == folder) {
    return base::Fail(std::string(kSpecificProject));
  }
  auto private_dirs = PrivateProjectDirectories(config_dir);
  if (!private_dirs) return base::Fail(private_dirs.error());
  for (const std::string& d : *private_dirs) {
    // Overlap is tested both ways: a folder inside private data exposes it, and so does one that
    // contains it.
    if (StoragePathsOverlap(folder, d)) {
      return base::Fail(std::string("Tolv 配置、环境存储、迁移备份及其上级目录不能共享给虚拟机"));
    }
  }
  if (base::Error err = ValidateHostProjectData(folder, config_dir)) return base::Fail(err);
  return folder;
}

}  // namespace tolv::mounts
