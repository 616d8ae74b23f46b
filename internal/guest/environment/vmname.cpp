/*
 * Builds a short name from a project path: a readable part from the last path element plus a hash
 * suffix, cut to a length budget that shrinks as the home path grows. HomeLimit makes the budget,
 * and Limit::Name applies it through base and fit.
 */
#include "internal/guest/environment/vmname.h"

#include <algorithm>

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/paths/paths.h"

namespace tolv::guest::environment::vmname {
namespace {

constexpr int kDefaultBudget = 76;
constexpr int kHomeBudget = 80;

bool AsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string TrimDashRight(std::string s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

std::string TrimDash(std::string s) {
  s = TrimDashRight(std::move(s));
  size_t i = 0;
  while (i < s.size() && s[i] == '-') ++i;
  return s.substr(i);
}

// The length of home as it is on disk: the resolved form of its nearest
// existing ancestor with the missing rest joined back; its own length when
// nothing up to the root resolves.
size_t MeasuredLength(std::string_view home) {
  std::string path = paths::Clean(home);
  std::string rest;
  while (true) {
    if (auto resolved = paths::Resolve(path)) {
      std::string out = *resolved;
      // With /home/u resolving to /data/u, a missing /home/u/new measures as /data/u/new, 11
      // characters; the root case avoids a double slash.
      if (!rest.empty()) out = out == "/" ? "/" + rest : out + "/" + rest;
      return out.size();
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") break;
    std::string name = path.substr(slash + 1);
    rest = rest.empty() ? name : name + "/" + rest;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return home.size();
}

}  // namespace

Limit HomeLimit(std::string_view home, bool physical) {
  size_t measured = physical ? home.size() : MeasuredLength(home);
  // Signed arithmetic, since a home longer than 80 would wrap as size_t. A length of 30 gives 50,
  // 2 gives 78 cut to 76, and 100 gives -20 raised to 1.
  long budget = kHomeBudget - static_cast<long>(measured);
  budget = std::clamp<long>(budget, 1, kDefaultBudget);
  return Limit{static_cast<int>(budget)};
}

std::string Limit::Name(std::string_view path) const {
  std::string guest = paths::Guest(path);
  std::string suffix = "-" + crypto::Sha256Hex(guest).substr(0, 8);
  std::string b = base(guest, 0);
  // A path such as / has no letters or digits to keep and would leave only the suffix.
  if (b.empty()) b = "project";
  return fit(b, suffix);
}

std::string Limit::fit(std::string_view b, std::string_view suffix) const {
  int budget = bytes == 0 ? kDefaultBudget : bytes;
  long room = static_cast<long>(budget) - static_cast<long>(suffix.size());
  std::string out(b);
  if (static_cast<long>(out.size()) > room) {
    // A budget of 50 leaves 41 beside the nine-character suffix; at least one character is kept
    // however small the budget is.
    out = TrimDashRight(out.substr(0, room <= 0 ? 1 : static_cast<size_t>(room)));
    if (out.empty()) out = "p";
  }
  return out + std::string(suffix);
}

std::string base(std::string_view path, int cut) {
  // The added newline becomes or joins a closing dash, which is removed below: my_app gives
  // my-app- and then my-app.
  std::string name = basename(path) + "\n";
  std::string out;
  for (char c : name) {
    if (AsciiAlnum(c)) {
      out.push_back(c);
    } else if (out.empty() || out.back() != '-') {
      out.push_back('-');
    }
  }
  if (cut > 0) {
    if (out.size() > static_cast<size_t>(cut)) out.resize(static_cast<size_t>(cut));
    return TrimDash(out);
  }
  // Runs collapse to one dash, so a single removal at each end is enough.
  if (!out.empty() && out.front() == '-') out.erase(0, 1);
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string basename(std::string_view path) {
  if (path.empty()) return "";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace tolv::guest::environment::vmname
