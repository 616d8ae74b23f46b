// The server folder browser: the published workspace root that confines
// it, the listing of one folder, the rules of new folder names, and the
// step of a save that creates a missing project folder below the root.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::files::projects {

// The root: TOLV_PUBLISHED_WORKSPACE_ROOT when set (its own checks), else
// on a managed host the folder "workspace" in the home directory when it is
// there, else none ("").
base::Result<std::string> PublishedRoot(std::string_view config_dir,
                                        const std::function<bool()>& managed_host);

// Whether an element of the path, split at "/" and "\", is "..".
bool HasDotDotSegment(std::string_view path);

// The trimmed name of a new folder, or the user's error text.
base::Result<std::string> ValidateNewDirectoryName(std::string_view name);

struct DirectoryChild {
  std::string name;
  std::string path;
  friend bool operator==(const DirectoryChild&, const DirectoryChild&) = default;
};
constexpr auto JsonFields(const DirectoryChild*) {
  return json::Fields(json::Field("name", &DirectoryChild::name),
                      json::Field("path", &DirectoryChild::path));
}

struct DirectoryListing {
  std::string path;
  std::string parent;
  std::vector<DirectoryChild> directories;
  bool selectable = false;
  std::string created;  // only in the creation route's reply
};
constexpr auto JsonFields(const DirectoryListing*) {
  return json::Fields(json::Field("path", &DirectoryListing::path),
                      json::Field("parent", &DirectoryListing::parent),
                      json::Field("directories", &DirectoryListing::directories),
                      json::Field("selectable", &DirectoryListing::selectable),
                      json::Field("created", &DirectoryListing::created, json::OmitEmpty));
}

// A listing, or the status and text of its failure.
struct ListingResult {
  DirectoryListing listing;
  int status = 200;
  std::string message;
};

// The test whether a path lies in or at a private folder of the
// configuration (or of ~/.tolv).
using ReservedTest = std::function<bool(std::string_view)>;
base::Result<ReservedTest> ReservedProjectDirChecker(std::string_view config_dir);

// Lists the resolved folder: its sub-folders (no links, no names starting
// with ".", nothing reserved, nothing outside the root) in byte order.
ListingResult ListProjectDirectories(const std::string& folder, const std::string& root,
                                     std::string_view config_dir, const ReservedTest& reserved,
                                     std::string_view environment_dir);

// The folder a save should check: a relative or absolute folder strictly
// below the root of at most 8 elements is made, level by level (0700),
// and the last folder reached is returned; otherwise the folder as given.
std::string EnsureManagedPublishedFolder(std::string_view folder, std::string_view config_dir,
                                         const std::function<bool()>& managed_host);

}  // namespace tolv::files::projects
