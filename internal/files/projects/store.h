// projects.json: the known project folders and the saved projects, and the
// two lists every other part of the service reads from it: the known
// folders (the stored ones, the active workspace and the mounted client
// shares) and the normalised project list.
//
// Folders are compared as exact strings throughout; they enter the record
// only in the form the workspace check gives them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::files::projects {

// The file name in the configuration directory.
inline constexpr std::string_view kProjectsFile = "projects.json";

// One saved project: its default folder (which names it), its display name
// and its folders, the default folder first.
struct ProjectGroup {
  std::string workspace;
  std::string name;
  std::vector<std::string> folders;
  friend bool operator==(const ProjectGroup&, const ProjectGroup&) = default;
};

constexpr auto JsonFields(const ProjectGroup*) {
  return json::Fields(json::Field("workspace", &ProjectGroup::workspace),
                      json::Field("name", &ProjectGroup::name),
                      json::Field("folders", &ProjectGroup::folders));
}

// The record of projects.json: paths always written, groups left out when
// there are none.
struct SharedProjects {
  std::vector<std::string> paths;
  std::vector<ProjectGroup> groups;
  friend bool operator==(const SharedProjects&, const SharedProjects&) = default;
};

constexpr auto JsonFields(const SharedProjects*) {
  return json::Fields(json::Field("paths", &SharedProjects::paths),
                      json::Field("groups", &SharedProjects::groups, json::OmitEmpty));
}

// Reads projects.json of the configuration directory with the ordinary JSON
// reading (unknown keys ignored, no private-record checks). A missing file
// is an empty record; every other read or decoding failure is an error.
base::Result<SharedProjects> ReadSharedProjects(std::string_view config_dir);

// Writes the whole record, private and atomic, indented by two spaces.
base::Error WriteSharedProjects(std::string_view config_dir, const SharedProjects& record);

// The known folders: the stored paths in order, then the active workspace,
// then the mounted client shares; empty entries and repeats dropped (the
// first kept).
std::vector<std::string> KnownFolders(const SharedProjects& record, const std::string& workspace,
                                      const std::vector<std::string>& client_mounts);

// The normalised project list: every stored group whose default folder is
// known, with its known folders (default first, stored order, no repeats),
// then one single-folder project for every known folder no listed group
// covers, named after its last path element.
std::vector<ProjectGroup> ListGroups(const SharedProjects& record,
                                     const std::vector<std::string>& known);

// The folders of the first listed project that holds folder; the folder
// alone when none does.
std::vector<std::string> FoldersOf(const std::vector<ProjectGroup>& list,
                                   const std::string& folder);

// Whether a stored group has this default folder.
bool IsSavedWorkspace(const SharedProjects& record, std::string_view workspace);

// The last element of a path ("/a/b/" gives "b"; "/" gives "/").
std::string LastPathElement(std::string_view path);

// Whether list holds value.
bool Contains(const std::vector<std::string>& list, std::string_view value);

}  // namespace tolv::files::projects
