/*
 * Loads and stores the project record and derives the folder and project lists from it. A record
 * read from disk goes with the active workspace and client mounts into KnownFolders, whose result
 * is then the filter for ListGroups; FoldersOf searches the list that comes out. The list
 * functions work on their arguments alone and keep no state, so a caller that changes a record
 * must write it back itself.
 */
#include "internal/files/projects/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/foundation/platform/fd.h"
#include "internal/foundation/records/private.h"

namespace tolv::files::projects {

namespace {

// A larger file is not a project list.
constexpr int64_t kMaxProjectsBytes = 4 << 20;

std::string PathIn(std::string_view config_dir) {
  return std::string(config_dir) + "/" + std::string(kProjectsFile);
}

}  // namespace

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  for (const std::string& v : list)
    if (v == value) return true;
  return false;
}

base::Result<SharedProjects> ReadSharedProjects(std::string_view config_dir) {
  const std::string path = PathIn(config_dir);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return SharedProjects{};
    return base::Fail(base::PathErr("open", path, errno));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure.
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("read", path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so an oversized file costs at most one buffer beyond the limit.
    // Exactly 4194304 bytes still pass.
    if (static_cast<int64_t>(text.size()) > kMaxProjectsBytes) {
      return base::Fail("projects.json is larger than " + std::to_string(kMaxProjectsBytes) +
                        " bytes");
    }
  }
  SharedProjects record;
  if (base::Error err = json::DecodeLenient(text, record)) return base::Fail(err);
  return record;
}

base::Error WriteSharedProjects(std::string_view config_dir, const SharedProjects& record) {
  return records::WritePrivate(PathIn(config_dir), record);
}

std::vector<std::string> KnownFolders(const SharedProjects& record, const std::string& workspace,
                                      const std::vector<std::string>& client_mounts) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& folder) {
    // Keeps the first position of a repeat, so the order of the add calls below decides the order
    // of the result.
    if (!folder.empty() && !Contains(out, folder)) out.push_back(folder);
  };
  for (const std::string& p : record.paths) add(p);
  add(workspace);
  for (const std::string& m : client_mounts) add(m);
  return out;
}

std::vector<ProjectGroup> ListGroups(const SharedProjects& record,
                                     const std::vector<std::string>& known) {
  std::vector<ProjectGroup> out;
  std::vector<std::string> covered;
  for (const ProjectGroup& g : record.groups) {
    if (!Contains(known, g.workspace)) continue;
    // Seeding the list with the default folder puts it first wherever it is stored; the Contains
    // check then skips its second appearance.
    ProjectGroup listed{g.workspace, g.name, {g.workspace}};
    for (const std::string& f : g.folders) {
      if (Contains(known, f) && !Contains(listed.folders, f)) listed.folders.push_back(f);
    }
    // Only folders of listed groups count as covered. Those of a group skipped above fall through
    // to the loop below and stand alone.
    for (const std::string& f : listed.folders)
      if (!Contains(covered, f)) covered.push_back(f);
    out.push_back(std::move(listed));
  }
  for (const std::string& folder : known) {
    if (Contains(covered, folder)) continue;
    out.push_back({folder, LastPathElement(folder), {folder}});
  }
  return out;
}

std::vector<std::string> FoldersOf(const std::vector<ProjectGroup>& list,
                                   const std::string& folder) {
  // When two groups share a folder, the earlier one in the list wins.
  for (const ProjectGroup& g : list)
    if (Contains(g.folders, folder)) return g.folders;
  return {folder};
}

bool IsSavedWorkspace(const SharedProjects& record, std::string_view workspace) {
  for (const ProjectGroup& g : record.groups)
    if (g.workspace == workspace) return true;
  return false;
}

std::string LastPathElement(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t cut = path.find_last_of("/\\");
  // "//" is trimmed to "/" and returned whole, as cutting after its only separator would give an
  // empty name.
  if (cut == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(cut + 1));
}

}  // namespace tolv::files::projects
