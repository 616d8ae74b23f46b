/*
 * Serves the folder browser's two routes and makes missing project folders ahead of a save. Both
 * routes first work out the published root, where an empty root means no confinement, then resolve
 * the requested folder and test the resolved path against the root and the reserved folders. Only
 * then do they call the shared listing, to which creation adds the path of the new folder. The
 * save helper uses the same root but reports no error: what it cannot make, it hands back as a
 * path for its caller to check. Nothing is remembered between calls, so each one reads the root
 * and the disk anew.
 */
#include "internal/files/projects/directories.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "internal/foundation/base/text.h"
#include "internal/foundation/mounts/workspace.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/host.h"
#include "internal/files/projects/area.h"
#include "internal/foundation/url/url.h"
#include "internal/sharing/folders/client_mounts.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::files::projects {

namespace {

// The limit counts files and hidden names as well as the folders that end up in the listing.
constexpr size_t kMaxEntries = 2000;
constexpr int64_t kCreateBodyLimit = 8 << 10;

bool HasLineOrNul(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
  // would stop at that NUL and match nothing.
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".". "/" is its
// own parent, so a loop that climbs with this needs its own stop.
std::string ParentOf(const std::string& path) {
  if (path == "/") return "/";
  const size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

bool In(std::string_view root, std::string_view path) { return mounts::StorageContains(root, path); }

struct CreateRequest {
  std::string parent;
  std::string name;
};
constexpr auto JsonFields(const CreateRequest*) {
  return json::Fields(json::Field("parent", &CreateRequest::parent),
                      json::Field("name", &CreateRequest::name));
}

}  // namespace

base::Result<std::string> PublishedRoot(std::string_view config_dir,
                                        const std::function<bool()>& managed_host) {
  auto root = mounts::PublishedWorkspaceRoot(config_dir);
  // A failed lookup and a configured root both leave here unchanged; only a successful but empty
  // answer goes on to the managed host's default.
  if (!root || !root->empty()) return root;
  // A null callback counts as a host that is not managed.
  if (!managed_host || !managed_host()) return std::string();
  const std::string home = platform::HomeDir();
  if (home.empty()) return std::string();
  const std::string workspace = home + "/workspace";
  struct stat st {};
  // stat follows links, so a "workspace" that links to a directory is accepted too.
  if (::stat(workspace.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  auto resolved = paths::Resolve(workspace);
  // The root is resolved because callers compare it with resolved paths; left as a link, it would
  // not match the folders below it.
  return resolved ? *resolved : workspace;
}

bool HasDotDotSegment(std::string_view path) {
  while (true) {
    const size_t cut = path.find_first_of("/\\");
    // With no separator left, cut is npos and substr yields the whole rest, so the last element is
    // tested before the loop ends. "/a/..b/c" gives "", "a", "..b" and "c", none of which is "..".
    if (path.substr(0, cut) == "..") return true;
    if (cut == std::string_view::npos) return false;
    path.remove_prefix(cut + 1);
  }
}

base::Result<std::string> ValidateNewDirectoryName(std::string_view raw) {
  const std::string name(base::TrimSpace(raw));
  // The length is taken after trimming and in characters, not bytes, so 100 CJK characters pass
  // although they fill 300 bytes in UTF-8.
  if (name.empty() || base::RuneCount(name) > 100)
    return base::Fail(std::string("请填写 1–100 个字符的文件夹名称"));
  // This also turns away "." and "..", which would otherwise name the parent itself or the folder
  // above it.
  if (name.starts_with('.')) return base::Fail(std::string("文件夹名称不能以英文句点开头"));
  // The explicit length carries the set past its embedded NUL to the line breaks. A tab is not in
  // the set and is accepted inside a name.
  if (name.find_first_of(std::string_view("/\\:*?\"<>|\0\r\n", 13)) != std::string::npos)
    return base::Fail(std::string("文件夹名称不能包含路径分隔符或特殊控制字符"));
  return name;
}

// Fails as a whole when the home directory is unknown or either lookup fails, so a caller never
// gets a test that covers only part of the private folders.
base::Result<ReservedTest> ReservedProjectDirChecker(std::string_view config_dir) {
  auto own = mounts::PrivateProjectDirectories(config_dir);
  if (!own) return base::Fail(own.error());
  const std::string home = platform::HomeDir();
  if (home.empty()) return base::Fail(std::string("home directory is unknown"));
  auto standard = mounts::PrivateProjectDirectories(home + "/.tolv");
  if (!standard) return base::Fail(standard.error());
  std::vector<std::string> all = *own;
  all.insert(all.end(), standard->begin(), standard->end());
  // The list is captured by value because the test outlives this call; folders that become private
  // later are not in it.
  return ReservedTest([all](std::string_view path) {
    for (const std::string& d : all)
      if (mounts::StorageContains(d, path)) return true;
    return false;
  });
}

// Expects a folder that the caller has already resolved and tested against the root and the
// reserved folders; here only the children are tested. The reserved test must be callable.
ListingResult ListProjectDirectories(const std::string& folder, const std::string& root,
                                     std::string_view config_dir, const ReservedTest& reserved,
                                     std::string_view environment_dir) {
  ListingResult out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return {{}, 403, "无法读取服务器目录"};
  std::vector<DirectoryChild> kept;
  size_t entries = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return {{}, 403, "无法读取服务器目录"};
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Counted before the filter below: 2000 entries are still listed, and the 2001st ends the call
    // with 413 even if all of them are plain files.
    if (++entries > kMaxEntries) return {{}, 413, "此目录项目过多，请直接输入更具体的路径"};
    // A link has its own entry type, so a link to a directory is skipped here without being
    // followed.
    if (e->d_type != DT_DIR || name.starts_with('.')) continue;
    // Below "/" the plain join would give "//name".
    const std::string joined = folder == "/" ? "/" + name : folder + "/" + name;
    auto resolved = paths::Resolve(joined);
    // A child that cannot be resolved, for instance because it was removed meanwhile, is dropped
    // without failing the listing.
    if (!resolved || reserved(*resolved)) continue;
    if (!root.empty() && !In(root, *resolved)) continue;
    kept.push_back({name, *resolved});
  }
  std::sort(kept.begin(), kept.end(),
            [](const DirectoryChild& a, const DirectoryChild& b) { return a.name < b.name; });
  out.listing.path = folder;
  // An empty parent tells the client that it stands at the root and cannot go up.
  out.listing.parent = (!root.empty() && paths::Equal(folder, root)) ? "" : ParentOf(folder);
  out.listing.directories = std::move(kept);
  // A folder that may not be used as a workspace is still listed, so the user can pass through it
  // to one that may.
  out.listing.selectable =
      mounts::ValidateWorkspace(folder, config_dir, environment_dir).has_value();
  return out;
}

std::string EnsureManagedPublishedFolder(std::string_view folder, std::string_view config_dir,
                                         const std::function<bool()>& managed_host) {
  const std::string trimmed(base::TrimSpace(folder));
  if (trimmed.empty() || sharing::folders::IsClientMountPath(trimmed) || HasDotDotSegment(trimmed) ||
      HasLineOrNul(trimmed)) {
    // The early exits return the argument untrimmed, exactly as it came in.
    return std::string(folder);
  }
  auto root = PublishedRoot(config_dir, managed_host);
  if (!root || root->empty()) return std::string(folder);
  if ((!trimmed.starts_with('/') && trimmed.starts_with("~/")) ||
      trimmed.find(':') != std::string::npos) {
    return std::string(folder);
  }
  // With the root "/srv/ws", "team/app" becomes "/srv/ws/team/app"; an absolute path is only
  // cleaned.
  const std::string candidate =
      paths::Clean(trimmed.starts_with('/') ? trimmed : *root + "/" + trimmed);
  auto [relative, inside] = paths::In(candidate, *root);
  // The root itself and paths outside it are never created.
  if (!inside || relative == ".") return candidate;
  std::vector<std::string> elements;
  for (std::string_view rest = relative;;) {
    const size_t cut = rest.find_first_of("/\\");
    elements.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // Tested before the first mkdir, so a path that is too deep leaves no folders behind.
  if (elements.empty() || elements.size() > 8) return candidate;
  std::string current = *root;
  for (const std::string& e : elements) {
    // Elements are tested as the walk reaches them: "x/.y" makes "x", then stops and returns the
    // full candidate.
    if (e.empty() || e == "." || e == ".." || e.starts_with('.')) return candidate;
    const std::string next = current + "/" + e;
    struct stat st {};
    // lstat looks at the entry itself, so a link at any level fails the directory test below and
    // ends the walk.
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT || ::mkdir(next.c_str(), 0700) != 0) return candidate;
      current = next;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return candidate;
    auto resolved = paths::Resolve(next);
    // The walk goes on from the resolved path, so each existing level has to prove again that it
    // lies below the root.
    if (!resolved || !In(*root, *resolved)) return candidate;
    current = *resolved;
  }
  return current;
}

// ---- Routes -------------------------------------------------------------------------

void Area::ListDirectories(web::ResponseWriter& w, web::Request& r) {
  auto root = PublishedRoot(c_.config_dir, c_.managed_host);
  if (!root) return web::Error(w, root.error().message(), 403);
  std::string path(base::TrimSpace(url::QueryValue(r.raw_query, "path")));
  if (path.empty()) {
    path = root->empty() ? platform::HomeDir() : *root;
  } else if (!path.starts_with('/') && !root->empty() && !HasDotDotSegment(path) &&
             !HasLineOrNul(path) && path.find(':') == std::string::npos) {
    path = *root + "/" + path;
  }
  if (!path.starts_with('/')) return web::Error(w, "请选择服务器上的绝对路径", 400);
  const std::string clean = paths::Clean(path);
  std::string folder;
  if (auto resolved = paths::Resolve(clean)) {
    folder = *resolved;
  } else if (base::Is(resolved.error(), base::ErrNotExist()) && !root->empty() &&
             !HasDotDotSegment(path) && In(*root, clean)) {
    // A missing folder below the root opens its nearest existing ancestor instead: for
    // "/srv/ws/a/b" the loop tries "/srv/ws/a", then the root "/srv/ws", and stops there.
    for (std::string up = ParentOf(clean); In(*root, up); up = ParentOf(up)) {
      if (auto at = paths::Resolve(up); at && In(*root, *at)) {
        folder = *at;
        break;
      }
      if (paths::Equal(up, *root)) break;
    }
  }
  if (folder.empty()) {
    // Only without a root, or for a path inside it, does the reply say that the folder is missing;
    // a missing path outside gets the same 403 as an existing one.
    if (root->empty() || In(*root, clean)) return web::Error(w, "服务器目录不存在或无法访问", 400);
    return web::Error(w, "仅允许访问已发布的工作区目录", 403);
  }
  // Tested on the resolved folder, because a path that reads as inside the root may lead out of it
  // through a link.
  if (!root->empty() && !In(*root, folder)) return web::Error(w, "仅允许访问已发布的工作区目录", 403);
  auto reserved = ReservedProjectDirChecker(c_.config_dir);
  if (!reserved) return web::Error(w, "无法验证环境存储目录", 500);
  if ((*reserved)(folder)) return web::Error(w, "Tolv 配置目录不能作为项目浏览", 403);
  ListingResult listed =
      ListProjectDirectories(folder, *root, c_.config_dir, *reserved, ValidationEnvironmentDir());
  if (listed.status != 200) return web::Error(w, listed.message, listed.status);
  webjson::JSONReply(w, listed.listing);
}

void Area::CreateDirectory(web::ResponseWriter& w, web::Request& r) {
  CreateRequest in;
  if (!webjson::ReadJSON(w, r, in, kCreateBodyLimit)) return;
  auto name = ValidateNewDirectoryName(in.name);
  if (!name) return web::Error(w, name.error().message(), 400);
  auto root = PublishedRoot(c_.config_dir, c_.managed_host);
  if (!root) return web::Error(w, root.error().message(), 403);
  std::string parent(base::TrimSpace(in.parent));
  if (parent.empty()) parent = root->empty() ? platform::HomeDir() : *root;
  if (!parent.starts_with('/') || HasDotDotSegment(parent))
    return web::Error(w, "上级目录路径无效", 400);
  constexpr std::string_view kOutside = "仅允许在已发布的工作区目录内新建文件夹";
  auto resolved_parent = paths::Resolve(parent);
  if (!resolved_parent) {
    if (root->empty() || In(*root, paths::Clean(parent)))
      return web::Error(w, "上级目录不存在或无法访问", 400);
    return web::Error(w, kOutside, 403);
  }
  if (!root->empty() && !In(*root, *resolved_parent)) return web::Error(w, kOutside, 403);
  auto reserved = ReservedProjectDirChecker(c_.config_dir);
  if (!reserved) return web::Error(w, "无法验证环境存储目录", 500);
  if ((*reserved)(*resolved_parent)) return web::Error(w, "不能在 Tolv 配置目录内新建项目文件夹", 403);
  const std::string target =
      (*resolved_parent == "/" ? std::string() : *resolved_parent) + "/" + *name;
  struct stat st {};
  // A directory that already exists is accepted and reported as created, so repeating the request
  // succeeds; any other kind of entry gives 409.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return web::Error(w, "无法访问目标目录", 403);
    // Below a published root the folder is private to the service's user; without a root, others
    // may read and enter it.
    if (::mkdir(target.c_str(), root->empty() ? 0755 : 0700) != 0) {
      return web::Error(w, "无法创建云端文件夹：" + base::SysErr("mkdir", errno).message(), 403);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return web::Error(w, "同名文件已存在，请更换文件夹名称", 409);
  }
  auto resolved = paths::Resolve(target);
  // The path is resolved and tested again now that it exists, since the entry on disk may differ
  // from what the parent's checks covered.
  if (!resolved || (!root->empty() && !In(*root, *resolved)) || (*reserved)(*resolved))
    return web::Error(w, "新建文件夹校验未通过", 403);
  auto valid = mounts::ValidateWorkspace(*resolved, c_.config_dir, ValidationEnvironmentDir());
  if (!valid) return web::Error(w, valid.error().message(), 400);
  // The reply lists the parent, so the client sees the new folder among its siblings, with its
  // path in "created".
  ListingResult listed = ListProjectDirectories(*resolved_parent, *root, c_.config_dir, *reserved,
                                                ValidationEnvironmentDir());
  if (listed.status != 200) return web::Error(w, listed.message, listed.status);
  listed.listing.created = *resolved;
  webjson::JSONReply(w, listed.listing);
}

}  // namespace tolv::files::projects
