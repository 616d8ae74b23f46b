/*
 * Reads release tags into versions, orders them and picks the highest from a list. PickNewest
 * passes each tag that is not a draft's through ParseCanonical and compares the result with the
 * one kept so far. Numbers stay decimal text throughout, so their size is not limited by an
 * integer type. The comparison relies on the parser having refused leading zeros.
 */
#include "internal/service/appupdate/release.h"

#include <algorithm>

namespace tolv::service::appupdate {
namespace {

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A lone "0" is a number, "01" is not.
bool IsNumber(std::string_view s) { return IsDigits(s) && (s.size() == 1 || s[0] != '0'); }

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Compares two decimal numbers without leading zeros, of any length.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, so "9" ranks below "10". At equal
  // length, text order is number order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<SemVer> ParseCanonical(std::string_view tag) {
  if (tag.size() < 2 || tag[0] != 'v') return std::nullopt;
  std::string_view rest = tag.substr(1);
  SemVer v;
  std::string_view core = rest;
  std::string_view pre;
  bool has_pre = false;
  // Only the first dash separates; later ones belong to the identifiers. "v1.0.0-alpha-2.x" gives
  // the core "1.0.0" and the identifiers "alpha-2" and "x".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    core = rest.substr(0, dash);
    pre = rest.substr(dash + 1);
    has_pre = true;
  }
  std::string* parts[] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? core.find('.', start) : core.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view n = core.substr(start, end - start);
    if (!IsNumber(n)) return std::nullopt;
    *parts[i] = std::string(n);
    start = end + 1;
  }
  if (has_pre) {
    if (pre.empty()) return std::nullopt;
    size_t s = 0;
    while (true) {
      size_t e = pre.find('.', s);
      std::string_view id = pre.substr(s, e == std::string_view::npos ? pre.size() - s : e - s);
      // An empty identifier comes from a doubled, leading or trailing dot.
      if (id.empty() || !std::all_of(id.begin(), id.end(), IsIdentChar)) return std::nullopt;
      if (IsDigits(id) && !IsNumber(id)) return std::nullopt;
      v.pre.emplace_back(id);
      if (e == std::string_view::npos) break;
      s = e + 1;
    }
  }
  return v;
}

int Compare(const SemVer& a, const SemVer& b) {
  if (int c = CompareNumbers(a.major, b.major)) return c;
  if (int c = CompareNumbers(a.minor, b.minor)) return c;
  if (int c = CompareNumbers(a.patch, b.patch)) return c;
  // A version without a pre-release part ranks above one with it.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = IsDigits(x), yn = IsDigits(y);
    int c = 0;
    if (xn && yn) {
      c = CompareNumbers(x, y);
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    }
    if (c != 0) return c;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // When all shared identifiers are equal, the shorter list ranks lower: "alpha" is below
  // "alpha.1".
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

std::optional<NewestRelease> PickNewest(const std::vector<ReleaseEntry>& releases) {
  std::optional<NewestRelease> kept;
  std::optional<SemVer> kept_version;
  for (const ReleaseEntry& r : releases) {
    if (r.draft) continue;
    auto v = ParseCanonical(r.tag_name);
    if (!v) continue;
    // Zero counts as not higher, so the first of two equal versions stays, along with its
    // pre-release flag.
    if (kept_version && Compare(*v, *kept_version) <= 0) continue;
    kept_version = v;
    // A parsed tag is known to begin with "v", so one character is cut. Either the release's own
    // flag or the tag's suffix marks it as a pre-release.
    kept = NewestRelease{r.tag_name.substr(1), r.prerelease || !v->pre.empty()};
  }
  return kept;
}

}  // namespace tolv::service::appupdate
