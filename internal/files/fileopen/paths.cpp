// Turning the guest path of a desktop open request into a path on the
// service's host: project roots, the environment's Downloads folder and
// saved downloads.
#include <sys/stat.h>

#include "internal/browser/browser/downloaded_file.h"
#include "internal/browser/browser/saved_download.h"
#include "internal/files/fileopen/desktop_file.h"
#include "internal/foundation/paths/paths.h"

namespace tolv::files::fileopen {
namespace {

// A RootMatch has three outcomes: a default one means the path is not under this root and the
// search may go on, Matched carries the host path, and MatchedFailure means the path belongs here
// but cannot be used, which ends the search.
RootMatch Matched(std::string path) { return RootMatch{true, std::move(path), {}}; }
RootMatch MatchedFailure(std::string_view text) {
  return RootMatch{true, "", base::Error::New(text)};
}

// The guest form of a host folder without trailing slashes ("" for "/").
std::string GuestRoot(std::string_view host_folder) {
  std::string g = paths::Guest(host_folder);
  while (!g.empty() && g.back() == '/') g.pop_back();
  return g;
}

// The rest of path below the guest folder g ("" for g itself), or nothing
// when the path does not lie there.
std::optional<std::string> Below(std::string_view path, const std::string& g) {
  if (path == g) return std::string();
  // The slash test keeps siblings apart: with g "/work/app", the path "/work/app2/x" has '2' at
  // index 9 and does not match. With g "" (the root folder) "/a" has its slash at index 0 and
  // gives "a".
  if (path.size() > g.size() && path.compare(0, g.size(), g) == 0 && path[g.size()] == '/') {
    return std::string(path.substr(g.size() + 1));
  }
  return std::nullopt;
}

// Whether target lies in root (or is root) with no way back out.
bool Inside(const std::string& target, const std::string& root) {
  auto [rel, in] = paths::In(paths::Host(target), paths::Host(root));
  if (!in) return false;
  if (rel == ".." || rel.starts_with("../") || (!rel.empty() && rel.front() == '/')) return false;
  // Whole components are compared, so "a/../b" is refused but a file named "..notes" is not. An
  // empty rel takes one harmless round, and end is never npos when 1 is added to it.
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (rel.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

bool FileOrFolder(const std::string& path, bool* folder = nullptr) {
  struct stat st {};
  // stat follows symbolic links, so the type is that of the link's target. When it fails, *folder
  // keeps the caller's value.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (folder != nullptr) *folder = S_ISDIR(st.st_mode);
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

}  // namespace

bool ValidGuestPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // A NUL byte would end the path early once it is passed to stat as a C string.
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return false;
  }
  return paths::Clean(path) == path;
}

RootMatch ResolveFileWithinRoot(std::string_view guest_path, std::string_view root,
                                std::string_view outside_text, std::string_view not_regular_text) {
  if (!ValidGuestPath(guest_path)) return RootMatch{false, "", base::Error::New(kBadGuestPathText)};
  // The guest path is matched against the root as configured, but the remainder is then joined to
  // the resolved root, so both sides of the Inside check are resolved paths.
  auto rest = Below(guest_path, GuestRoot(root));
  if (!rest) return {};
  auto resolved_root = paths::Resolve(root);
  if (!resolved_root) return {};
  auto target = paths::Resolve(paths::Join(*resolved_root, *rest));
  if (!target) return MatchedFailure(kFileGoneText);
  if (!Inside(*target, *resolved_root)) return MatchedFailure(outside_text);
  if (!FileOrFolder(*target)) return MatchedFailure(not_regular_text);
  return Matched(std::move(*target));
}

base::Result<std::string> ResolveProjectFilePath(std::string_view guest_path,
                                                 const std::vector<std::string>& roots) {
  // ResolveFileWithinRoot reports a bad path as unmatched, and the loop below skips unmatched
  // results, so the error has to be raised here.
  if (!ValidGuestPath(guest_path)) return base::Fail(std::string(kBadGuestPathText));
  for (const std::string& root : roots) {
    // A root equal to kClientProjectsRoot is skipped too: Below then returns an empty string,
    // which still counts as a value.
    if (Below(root, std::string(kClientProjectsRoot))) continue;
    RootMatch m =
        ResolveFileWithinRoot(guest_path, root, kOutsideProjectText, kNotRegularProjectText);
    // The first root that matches decides. A path below two listed roots fails if the earlier one
    // refuses it, even if the later one would accept it.
    if (!m.matched) continue;
    if (m.err) return base::Fail(m.err);
    return m.path;
  }
  return base::Fail(std::string(kNotInProjectText));
}

RootMatch ResolveDownloadDirFilePath(std::string_view guest_path,
                                     const std::string& environment_dir) {
  // A malformed path is no match rather than an error, which leaves the caller to report it in its
  // own way.
  if (environment_dir.empty() || !ValidGuestPath(guest_path)) return {};
  auto resolved_env = paths::Resolve(environment_dir);
  if (!resolved_env) return {};
  // The guest may name the folder through the configured environment path or through the resolved
  // one. Both spellings lead to the same resolved Downloads folder.
  for (const std::string& folder :
       {paths::Join(environment_dir, "Downloads"), paths::Join(*resolved_env, "Downloads")}) {
    auto rest = Below(guest_path, GuestRoot(folder));
    if (!rest) continue;
    auto downloads = paths::Resolve(paths::Join(*resolved_env, "Downloads"));
    if (!downloads) return MatchedFailure(kFileGoneText);
    auto target = paths::Resolve(paths::Join(*downloads, *rest));
    if (!target) return MatchedFailure(kFileGoneText);
    if (!Inside(*target, *downloads)) return MatchedFailure(kOutsideDownloadsText);
    return Matched(std::move(*target));
  }
  return {};
}

base::Result<OpenTarget> SafeDownloadOpenTarget(const std::string& host_path) {
  bool folder = false;
  if (!FileOrFolder(host_path, &folder)) return base::Fail(std::string(kFileGoneText));
  // A file is only revealed, never opened, whatever action the guest asked for; only a folder is
  // opened.
  return OpenTarget{host_path, folder ? "open" : "reveal"};
}

base::Result<OpenTarget> ResolveDesktopDownloadOpen(const std::string& profile,
                                                    const std::string& environment_dir,
                                                    const std::string& download_id,
                                                    std::string_view guest_path, bool directory) {
  if (!browser::browser::IsDownloadID(download_id)) return base::Fail(std::string(kBadDownloadIDText));
  if (auto saved = browser::browser::ReadSavedDownload(profile, download_id)) {
    // The path on record wins over the guest's path, which is used only when this record gives no
    // target.
    if (browser::browser::OpenDownloadedFile(saved->path)) return OpenTarget{saved->path, "reveal"};
    if (directory) {
      // The slash is kept before cleaning, so "/a.txt" yields "/" and not an empty string.
      const std::string folder = paths::Clean(saved->path.substr(0, saved->path.rfind('/') + 1));
      auto real = paths::Resolve(folder);
      bool is_folder = false;
      // The folder must resolve to itself: if a link on the way leads elsewhere, the two differ
      // and the recorded folder is not opened.
      if (real && paths::Equal(paths::Host(*real), paths::Host(folder)) &&
          FileOrFolder(*real, &is_folder) && is_folder) {
        return OpenTarget{*real, "open"};
      }
    }
  }
  RootMatch m = ResolveDownloadDirFilePath(guest_path, environment_dir);
  if (m.err) return base::Fail(m.err);
  if (m.matched) return SafeDownloadOpenTarget(m.path);
  return base::Fail(std::string(kFileGoneText));
}

}  // namespace tolv::files::fileopen
