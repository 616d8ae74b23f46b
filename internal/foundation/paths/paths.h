// Host path rules. The host's paths may be Windows paths (drive letters,
// backslashes, case-insensitive comparison) or plain POSIX ones; two
// replaceable predicates decide which rules apply, so that the Windows rules
// can be exercised here too.
//
// Everything here works on texts only, except Resolve and Real.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/error.h"

namespace tolv::paths {

using Predicate = bool (*)();

// Whether host paths are Windows paths: false on this platform by default.
bool WindowsHost();
// Whether host paths compare without regard to case: by default the same
// answer as WindowsHost().
bool IgnoreCase();

// Replace a predicate and give the previous one; nullptr restores the
// default.
Predicate SetWindowsHost(Predicate p);
Predicate SetIgnoreCase(Predicate p);

// Fixed answers for both predicates while it lives; the previous ones come
// back when it ends.
class ScopedRules {
 public:
  explicit ScopedRules(bool windows) : ScopedRules(windows, windows) {}
  ScopedRules(bool windows, bool ignore_case);
  ~ScopedRules();
  ScopedRules(const ScopedRules&) = delete;
  ScopedRules& operator=(const ScopedRules&) = delete;

 private:
  Predicate windows_;
  Predicate ignore_case_;
};

// On Windows, every "\" replaced by "/"; otherwise the path unchanged.
std::string Host(std::string_view path);
// The length of the drive prefix: 2 on Windows when the path starts with an
// ASCII letter and ":", otherwise 0.
size_t Volume(std::string_view path);
// A slash-path join that keeps the drive, skips empty and "." parts and
// never climbs above the start: Join("C:/a/b", "../c") is "C:/a/c",
// Join("C:", "x") is "C:/x", Join("/", "../..") is "/".
std::string Join(std::string_view base, std::string_view relative);
// The guest form of a drive path: C:\work\a becomes /c/work/a. A path
// without a drive comes back unchanged.
std::string Guest(std::string_view path);
// The Windows form of a Git Bash path: /c/work becomes C:/work and /c
// becomes C:/. Anything else, and everything off Windows, is unchanged.
std::string FromGitBash(std::string_view path);
// A key for maps of paths: lower-cased when case is ignored.
std::string Fold(std::string_view path);
// Equal under simple Unicode case folding when case is ignored; otherwise
// byte for byte.
bool Equal(std::string_view a, std::string_view b);
// The rest of path and true when it begins with prefix (character by
// character under case folding when case is ignored); otherwise the path
// unchanged and false.
std::pair<std::string, bool> CutPrefix(std::string_view path, std::string_view prefix);
// The path relative to root and true when it is root (".") or lies below it.
std::pair<std::string, bool> In(std::string_view path, std::string_view root);
// The path cleaned as text: no empty or "." parts, ".." removing the part
// before it (never above "/" for an absolute path; kept at the front of a
// relative one), no trailing "/"; "." for an empty result.
std::string Clean(std::string_view path);
// The absolute, link-resolved path of an existing file or directory. The
// path is made absolute and cleaned as text first, then its links are
// followed; failures are path errors with the operation "resolve".
base::Result<std::string> Resolve(std::string_view path);
// Resolve, then Host.
base::Result<std::string> Real(std::string_view path);

}  // namespace tolv::paths
