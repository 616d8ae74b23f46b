/*
 * Parses version texts and orders a recorded version against a reference. ParseSemver is strict,
 * while Parse first trims the VM layer's additions and then calls it. Compare uses Parse for the
 * recorded side and ParseSemver for the reference, so a pre-release part survives only on the
 * reference side.
 */
#include "internal/vm/config/util/versionutil.h"

namespace tolv::vm::config::versionutil {
namespace {

bool Number(std::string_view s, uint64_t& out) {
  // Nineteen digits stay below 10^19, which fits in uint64_t, so the loop cannot overflow. "0"
  // passes but "01" does not.
  if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

int Cmp(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Pre-release precedence: dot-separated identifiers, numeric ones compared
// as numbers and below alphanumeric ones.
int ComparePre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // A text without a pre-release is a release and ranks above one that has it.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  while (true) {
    size_t da = a.find('.'), db = b.find('.');
    std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    uint64_t na, nb;
    // na and nb hold usable values only where ia and ib are true.
    bool ia = Number(pa, na), ib = Number(pb, nb);
    int c = 0;
    if (ia && ib) {
      // "beta.2" comes before "beta.11" because 2 < 11; compared as text, the order would be
      // reversed.
      c = Cmp(na, nb);
    } else if (ia != ib) {
      c = ia ? -1 : 1;
    } else {
      c = pa < pb ? -1 : (pa > pb ? 1 : 0);
    }
    if (c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      // All shared identifiers were equal, so the shorter text is lower: "rc" comes before "rc.1".
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

base::Result<Version> ParseSemver(std::string_view text) {
  Version v;
  std::string_view s = text;
  // The build part is cut off first because it may contain "-": "1.0.0+a-b" has no pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    if (v.build.empty()) return base::Fail("invalid semantic version: " + std::string(text));
    s = s.substr(0, plus);
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (v.pre.empty()) return base::Fail("invalid semantic version: " + std::string(text));
    s = s.substr(0, dash);
  }
  size_t d1 = s.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : s.find('.', d1 + 1);
  if (d2 == std::string_view::npos || !Number(s.substr(0, d1), v.major) ||
      !Number(s.substr(d1 + 1, d2 - d1 - 1), v.minor) || !Number(s.substr(d2 + 1), v.patch)) {
    return base::Fail("invalid semantic version: " + std::string(text));
  }
  return v;
}

base::Result<Version> Parse(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with("v")) s.remove_prefix(1);
  // With no "-", find returns npos and substr keeps the whole text.
  s = s.substr(0, s.find('-'));
  if (s.size() > 1 && s.ends_with(".m")) s.remove_suffix(2);
  return ParseSemver(s);
}

int Compare(std::string_view recorded, std::string_view reference) {
  if (recorded.empty()) return reference.empty() ? 0 : -1;
  auto a = Parse(recorded);
  auto b = ParseSemver(reference);
  // A reference that does not parse gives 1 as well.
  if (!a || !b) return 1;
  int c = Cmp(a->major, b->major);
  if (c == 0) c = Cmp(a->minor, b->minor);
  if (c == 0) c = Cmp(a->patch, b->patch);
  // a->pre is empty here, as Parse cut the text at its first "-"; a reference of "2.1.0-beta.1"
  // therefore ranks below "2.1.0".
  if (c == 0) c = ComparePre(a->pre, b->pre);
  if (c != 0) return c;
  return recorded.find('-') != std::string_view::npos ? 1 : 0;
}

}  // namespace tolv::vm::config::versionutil
