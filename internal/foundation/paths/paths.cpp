/*
 * Applies Windows or POSIX path rules according to two process-wide predicates, which are read
 * again at each use, so an override takes effect at once and in all threads. Most functions cut
 * the text at "/" and rebuild it from the parts that remain. Equal and CutPrefix share one
 * case-folding walk, and In is built on both. Resolve turns a path into absolute, cleaned text
 * before asking the system to follow links, and Real passes that result through Host.
 */
#include "internal/foundation/paths/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/paths/case_tables.h"

namespace tolv::paths {
namespace {

bool DefaultWindowsHost() { return false; }
// Asks WindowsHost() at call time, so replacing only the Windows predicate moves the case rule
// with it.
bool DefaultIgnoreCase() { return WindowsHost(); }
// A Predicate is a plain function pointer and cannot capture a bool, so ScopedRules picks one of
// these two constant functions.
bool Yes() { return true; }
bool No() { return false; }

// Neither pointer is ever null, because the setters turn nullptr into the default; the readers
// therefore call without a check.
std::atomic<Predicate> g_windows_host{DefaultWindowsHost};
std::atomic<Predicate> g_ignore_case{DefaultIgnoreCase};

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ASCIILower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ASCIIUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  return detail::MapRune(detail::kFoldRuns, detail::kFoldRunsSize, r);
}

// Walks a and b rune by rune while they agree under case folding (invalid
// UTF-8 bytes agree only with the same byte). Gives the bytes of each used.
std::pair<size_t, size_t> FoldedCommon(std::string_view a, std::string_view b) {
  // The offsets can drift apart: the Kelvin sign takes 3 bytes and matches the single byte "k",
  // giving {3, 1}. A cut in a must use the first number, one in b the second.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    int32_t ra = base::DecodeRune(a, i, &la);
    int32_t rb = base::DecodeRune(b, j, &lb);
    bool same = (ra < 0 || rb < 0)
                    ? (ra < 0 && rb < 0 && a[i] == b[j])
                    : FoldRune(static_cast<char32_t>(ra)) == FoldRune(static_cast<char32_t>(rb));
    if (!same) break;
    i += la;
    j += lb;
  }
  return {i, j};
}

// Drops one slash at most. "/" becomes empty, which lets Join add its own slash before the first
// part.
std::string_view TrimOneSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// "/" followed by the cleaned parts of an absolute path: no empty or "."
// parts, ".." removing the part before it and never going above the root.
std::string CleanAbsolute(std::string_view path) {
  // The parts are views into the caller's text, so nothing is copied until the output is built.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to remove, so "/a/../../b" becomes "/b".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

namespace detail {

char32_t MapRune(const CaseRun* runs, size_t n, char32_t r) {
  const CaseRun* end = runs + n;
  // Finds the first run that starts after r, so the run before it is the only one that can hold r.
  // This needs runs sorted by lo that do not overlap.
  const CaseRun* it =
      std::upper_bound(runs, end, r, [](char32_t v, const CaseRun& run) { return v < run.lo; });
  if (it == runs) return r;
  --it;
  // With lo 0x100, stride 2 and delta 1, 0x100 maps to 0x101, while 0x101 is off the stride and
  // stays itself. The stride must not be zero.
  if (r > it->hi || (r - it->lo) % it->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + it->delta);
}

}  // namespace detail

bool WindowsHost() { return g_windows_host.load()(); }
bool IgnoreCase() { return g_ignore_case.load()(); }

Predicate SetWindowsHost(Predicate p) {
  return g_windows_host.exchange(p ? p : DefaultWindowsHost);
}

Predicate SetIgnoreCase(Predicate p) { return g_ignore_case.exchange(p ? p : DefaultIgnoreCase); }

// Each setter returns the predicate it displaced, and the members keep those for the destructor.
ScopedRules::ScopedRules(bool windows, bool ignore_case)
    : windows_(SetWindowsHost(windows ? Yes : No)),
      ignore_case_(SetIgnoreCase(ignore_case ? Yes : No)) {}

// Puts back what this object displaced, so nested scopes must end in reverse order; otherwise an
// older scope's rules would be overwritten by a newer one's memory.
ScopedRules::~ScopedRules() {
  SetIgnoreCase(ignore_case_);
  SetWindowsHost(windows_);
}

std::string Host(std::string_view path) {
  std::string out(path);
  if (WindowsHost()) std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

size_t Volume(std::string_view path) {
  if (WindowsHost() && path.size() >= 2 && path[1] == ':' && IsASCIILetter(path[0])) return 2;
  return 0;
}

std::string Join(std::string_view base, std::string_view relative) {
  // The drive is held in out, apart from acc, so ".." cannot remove it: "C:/a" with "../../.."
  // ends as "C:/".
  size_t vol = Volume(base);
  std::string out(base.substr(0, vol));
  std::string acc(TrimOneSlash(base.substr(vol)));
  while (true) {
    size_t slash = relative.find('/');
    std::string_view part = relative.substr(0, slash);
    if (part == "..") {
      size_t last = acc.rfind('/');
      // Without a slash left, the whole remainder goes, so "a" joined with ".." gives "/".
      acc.resize(last == std::string::npos ? 0 : last);
    } else if (!part.empty() && part != ".") {
      acc += '/';
      acc += part;
    }
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  out += acc.empty() ? "/" : acc;
  return out;
}

std::string Guest(std::string_view path) {
  // Volume gives 2 only under Windows rules, so no separate host check is needed.
  if (Volume(path) != 2) return std::string(path);
  std::string out = "/";
  out += ASCIILower(path[0]);
  for (char c : path.substr(2)) out += c == '\\' ? '/' : c;
  return out;
}

std::string FromGitBash(std::string_view path) {
  // The letter must be a whole part: "/c" and "/c/x" name a drive, "/cd" does not.
  if (!WindowsHost() || path.size() < 2 || path[0] != '/' || !IsASCIILetter(path[1]) ||
      (path.size() > 2 && path[2] != '/')) {
    return std::string(path);
  }
  std::string out(1, ASCIIUpper(path[1]));
  out += ':';
  // Join supplies the slash after the drive and also resolves dots: "/d/Users/../x" becomes
  // "D:/x".
  out += Join("/", path.substr(2));
  return out;
}

// Maps through the lower-case table, whereas Equal uses the folding table; comparing two keys and
// calling Equal are separate tests.
std::string Fold(std::string_view path) {
  if (!IgnoreCase()) return std::string(path);
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    size_t len;
    int32_t r = base::DecodeRune(path, i, &len);
    if (r < 0) {
      // An undecodable byte is copied as it is, so names that differ only in such bytes keep
      // different keys.
      out += path[i];
    } else if (r < 0x80) {
      out += ASCIILower(static_cast<char>(r));
    } else {
      base::AppendRune(out, detail::MapRune(detail::kLowerRuns, detail::kLowerRunsSize,
                                            static_cast<char32_t>(r)));
    }
    i += len;
  }
  return out;
}

bool Equal(std::string_view a, std::string_view b) {
  if (!IgnoreCase()) return a == b;
  auto [i, j] = FoldedCommon(a, b);
  // Both texts must be used up; "a" against "ab" stops at {1, 1} and is unequal.
  return i == a.size() && j == b.size();
}

std::pair<std::string, bool> CutPrefix(std::string_view path, std::string_view prefix) {
  if (!IgnoreCase()) {
    // substr stops at the end of a short path, so a longer prefix simply compares unequal.
    if (path.substr(0, prefix.size()) != prefix) return {std::string(path), false};
    return {std::string(path.substr(prefix.size())), true};
  }
  auto [i, j] = FoldedCommon(path, prefix);
  if (j != prefix.size()) return {std::string(path), false};
  return {std::string(path.substr(i)), true};
}

std::pair<std::string, bool> In(std::string_view path, std::string_view root) {
  path = TrimOneSlash(path);
  root = TrimOneSlash(root);
  if (Equal(path, root)) return {".", true};
  if (root.empty()) return {std::string(path), false};
  // The added slash makes root match whole parts only, so "C:/Workshop" is not in "C:/Work".
  std::string prefix(root);
  prefix += '/';
  return CutPrefix(path, prefix);
}

std::string Clean(std::string_view path) {
  if (path.starts_with('/')) return CleanAbsolute(path);
  std::vector<std::string_view> parts;
  size_t kept_up = 0;  // leading ".." parts that cannot be removed
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    // Only parts beyond the kept ".." ones may be removed. In "../a/../b" the first ".." is kept,
    // the second removes "a", and the result is "../b".
    if (part == ".." && parts.size() > kept_up) {
      parts.pop_back();
      continue;
    }
    if (part == "..") ++kept_up;
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out.empty() ? "." : out;
}

base::Result<std::string> Resolve(std::string_view path) {
  std::string abs;
  if (path.empty() || path[0] != '/') {
    // With a null buffer getcwd allocates the text itself, so it is released with free, on the
    // early returns too.
    std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
    if (!cwd) return base::Fail(base::SysErr("getwd", errno));
    abs = cwd.get();
    abs += '/';
  }
  abs += path;
  // Cleaning before realpath makes ".." remove the name written before it, even if that name is a
  // link to somewhere else.
  std::string clean = CleanAbsolute(abs);
  std::unique_ptr<char, decltype(&free)> real(realpath(clean.c_str(), nullptr), &free);
  // The error carries the path as the caller gave it, not the absolute form.
  if (!real) return base::Fail(base::PathErr("resolve", std::string(path), errno));
  return std::string(real.get());
}

base::Result<std::string> Real(std::string_view path) {
  auto resolved = Resolve(path);
  if (!resolved) return base::Fail(resolved.error());
  // Separators change only in the finished result; the lookup itself uses the text as given.
  return Host(*resolved);
}

}  // namespace tolv::paths
