// Names a share may write, and the read-only names of a share.
//
// A share never creates or changes an entry whose name Windows treats
// specially (stream and drive designators, backslash paths, a trailing dot or
// space, reserved device names), so that a project written here stays usable
// there. Read-only names are matched after a folding that ignores letter case,
// Unicode composition and invisible characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolv::sharing::folders {

// True when every component of the relative slash path may be created or
// changed: no backslash or colon, no component ending in "." or " ", and no
// reserved device name. The single-dot component "." passes.
bool WritableName(std::string_view rel);

// True for a reserved device name: the stem before the first ".", without
// trailing spaces and upper-cased, is AUX, CON, NUL, PRN, CONIN$, CONOUT$, or
// COM/LPT followed by one digit 1-9 or a superscript 1, 2 or 3.
bool IsDeviceName(std::string_view component);

// The folded form of a name: ASCII text is lower-cased; other text has
// invisible characters dropped, is decomposed (NFD), fully case-folded and
// decomposed again. Invalid UTF-8 reads as U+FFFD.
std::string FoldName(std::string_view name);

// The read-only names of a share, folded once.
class ReadonlyNames {
 public:
  ReadonlyNames() = default;
  explicit ReadonlyNames(const std::vector<std::string>& names);

  bool empty() const { return folded_.empty(); }
  // True when a whole component of the relative slash path folds to a
  // read-only name.
  bool Matches(std::string_view rel) const;
  // The same for one component.
  bool MatchesComponent(std::string_view component) const;

 private:
  std::vector<std::string> folded_;
};

}  // namespace tolv::sharing::folders
