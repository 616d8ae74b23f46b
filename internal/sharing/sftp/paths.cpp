// Lexical path cleaning for the request server.
#include <string>
#include <string_view>
#include <vector>

#include "internal/sharing/sftp/server.h"

namespace tolv::sharing::sftp {

namespace {

bool IsSep(char c, bool both) { return c == '/' || (both && c == '\\'); }

// Cleans the elements of path (no volume prefix). Rooted paths drop ".."
// elements that would climb above the root; relative ones keep them.
std::string CleanElements(std::string_view path, bool both, char sep) {
  bool rooted = !path.empty() && IsSep(path[0], both);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSep(path[i], both)) ++i;
    size_t start = i;
    while (i < path.size() && !IsSep(path[i], both)) ++i;
    std::string_view elem = path.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of a volume prefix by the host rules that paths from a Windows
// peer may carry: a drive ("C:") or a network share ("\\server\share").
size_t VolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && IsLetter(p[0])) return 2;
  if (p.size() >= 5 && IsSep(p[0], true) && IsSep(p[1], true) && !IsSep(p[2], true) &&
      p[2] != '.') {
    size_t i = 3;
    while (i < p.size() && !IsSep(p[i], true)) ++i;  // server
    if (i + 1 >= p.size() || IsSep(p[i + 1], true)) return 0;
    ++i;
    while (i < p.size() && !IsSep(p[i], true)) ++i;  // share
    return i;
  }
  return 0;
}

// Cleaning by the host rules: "/" and "\" both separate elements and a
// volume prefix stays in front.
std::string CleanHost(std::string_view p) {
  size_t vol = VolumeLength(p);
  std::string out(p.substr(0, vol));
  std::string_view rest = p.substr(vol);
  if (vol > 0 && rest.empty() && p[0] != '\\' && p[0] != '/') {
    // "C:" alone: the current directory of that drive.
    return out + ".";
  }
  if (vol > 0 && rest.empty()) return out;
  std::string cleaned = CleanElements(rest, true, '\\');
  if (vol > 0 && cleaned == ".") return out + ".";
  return out + cleaned;
}

}  // namespace

std::string CleanSlashPath(std::string_view p) { return CleanElements(p, false, '/'); }

std::string CleanPathWithBase(std::string_view base, std::string_view p) {
  std::string cleaned = CleanHost(p);
  for (char& c : cleaned) {
    if (c == '\\') c = '/';
  }
  if (!cleaned.empty() && cleaned[0] == '/') return cleaned;
  std::string joined(base);
  joined += '/';
  joined += cleaned;
  return CleanSlashPath(joined);
}

}  // namespace tolv::sharing::sftp
