/*
 * Decides whether a host path may be shared, giving a verdict with a reason when it may not. Refs
 * first turns the protected places into resolved, folded paths, and UnsafeLocation compares a
 * candidate brought to the same form against them. The other checks need no such list: they look
 * for repository folders on disk and by name, or for characters in the path itself. An empty
 * verdict means no objection.
 */
#include "internal/foundation/mounts/mounts.h"

#include <sys/stat.h>

#include <array>

#include "internal/foundation/base/text.h"
#include "internal/foundation/paths/paths.h"

namespace tolv::mounts {
namespace {

constexpr std::array<std::string_view, 4> kRepositoryNames = {".git", ".hg", ".sl", ".jj"};

// Removes one slash at most; "/" becomes empty, and callers that append "/" get the root back.
std::string_view DropTrailingSlash(std::string_view p) {
  if (p.ends_with('/')) p.remove_suffix(1);
  return p;
}

// The real host form of the path, or the path as given when that fails.
std::string RealOr(std::string_view path) {
  auto real = paths::Real(path);
  if (real && !real->empty()) return *real;
  return std::string(path);
}

}  // namespace

std::vector<Ref> Refs(std::string_view home, std::string_view program, std::string_view state,
                      const std::vector<std::string>& vuvu_states) {
  std::vector<Ref> in = {{std::string(kHomeDir), std::string(home)},
                         {std::string(kProgram), std::string(program)},
                         {std::string(kState), std::string(state)}};
  for (const std::string& v : vuvu_states) in.push_back({std::string(kVuvuState), v});
  std::vector<Ref> out;
  for (Ref& r : in) {
    // An empty path names no place; kept, it would be compared as the root.
    if (r.path.empty()) continue;
    std::string p;
    auto real = paths::Real(r.path);
    if (real && !real->empty()) {
      p = *real;
    } else {
      // A place that cannot be resolved, such as one not yet created, is still protected under its
      // given name.
      p = std::string(DropTrailingSlash(r.path));
    }
    if (p.empty()) continue;
    out.push_back({std::move(r.what), paths::Fold(p)});
  }
  return out;
}

Verdict UnsafeLocation(std::string_view path, const std::vector<Ref>& refs) {
  // Both sides end in a slash so that only whole names match: "/srv/ab/" is no prefix of
  // "/srv/abc/".
  std::string p = std::string(DropTrailingSlash(paths::Fold(RealOr(path)))) + "/";
  for (const Ref& ref : refs) {
    std::string r = std::string(DropTrailingSlash(ref.path)) + "/";
    if (r.starts_with(p)) return {"is, or contains, " + ref.what, true};
    // Home is exempt here, so a folder inside it may be shared while home itself and its parents
    // are refused above.
    if (ref.what != kHomeDir && p.starts_with(r)) return {"is inside " + ref.what, true};
  }
  return {};
}

Verdict GitDirShare(std::string_view path) {
  std::string t = RealOr(path);
  size_t vol = paths::Volume(t);
  std::string root = t.substr(0, vol) + "/";
  std::string candidate(DropTrailingSlash(t));
  // Climbs from the path to the root and knows a repository by its contents, whatever its name.
  // For /srv/r/objects/ab it tries that, then /srv/r/objects, then /srv/r, where HEAD, objects and
  // refs are found.
  for (;;) {
    if (candidate + "/" == root) break;
    if (IsFile(candidate + "/HEAD") && IsDir(candidate + "/objects") &&
        IsDir(candidate + "/refs")) {
      return {"is, or is inside, a git repository's own folder (" + candidate + ")", true};
    }
    size_t slash = candidate.rfind('/');
    if (slash == std::string::npos) break;
    candidate.resize(slash);
  }
  std::string_view rest = t;
  // Only the part below the volume is searched for names.
  if (rest.starts_with(root)) rest.remove_prefix(root.size());
  if (UnderName(rest)) {
    return {"is, or is inside, a folder git or Mercurial keeps its repository in (.git, .hg)",
            true};
  }
  return {};
}

// Compares whole components without regard to ASCII case, so ".GIT" matches and ".github" does
// not. An empty list stands for kRepositoryNames.
bool UnderName(std::string_view path, const std::vector<std::string>& names) {
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty()) continue;
    if (names.empty()) {
      for (std::string_view n : kRepositoryNames) {
        if (base::AsciiEqualFold(part, n)) return true;
      }
    } else {
      for (const std::string& n : names) {
        if (base::AsciiEqualFold(part, n)) return true;
      }
    }
  }
  return false;
}

Verdict Unmountable(std::string_view path) {
  for (size_t i = 0; i < path.size();) {
    size_t len = 0;
    if (base::IsSpaceRune(base::DecodeRune(path, i, &len))) {
      return {"contains whitespace, which Vuvu cannot mount", true};
    }
    i += len;
  }
  // A second pass, so a path with both a quote and a later space is still reported for the space.
  for (size_t i = 0; i < path.size();) {
    size_t len = 0;
    int32_t r = base::DecodeRune(path, i, &len);
    if (r == '"' || r == '\\' || (r >= 0 && r <= 0x1f) || (r >= 0x7f && r <= 0x9f)) {
      return {"contains a quote, a backslash or a control character", true};
    }
    i += len;
  }
  return Unwritable(path);
}

Verdict Unwritable(std::string_view path) {
  if (path.find("{{") != std::string_view::npos) {
    return {"contains {{, which Vuvu reads as a template", true};
  }
  if (!base::ValidUTF8(path)) return {"is not valid UTF-8", true};
  return {};
}

bool IsFile(std::string_view path) {
  struct stat st {};
  // stat follows symbolic links, and any failure, a missing path included, counts as no.
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tolv::mounts
