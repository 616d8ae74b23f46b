// Private to the package: hashing of values and a key index over a mapping's
// entries (the duplicate-key check, merge keys, mapping equality), and the
// double-quoted form of strings that Text and Emit share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/foundation/yaml/yaml.h"

namespace tolv::yaml::detail {

// A hash consistent with operator==: equal values hash alike (marks and the
// order of mapping entries ignored, -0.0 like 0.0, every NaN alike).
size_t Hash(const Value& v);

// Finds keys among entries by hash, then by operator==.
// The index holds positions only, so the entries may move.
class KeyIndex {
 public:
  // The position in entries of a key equal to key, or -1.
  ptrdiff_t Find(const Mapping& entries, const Value& key, size_t hash) const;
  // Records that the entry at pos has this key hash.
  void Add(size_t hash, size_t pos) { index_.emplace(hash, pos); }

 private:
  std::unordered_multimap<size_t, size_t> index_;
};

// Appends the text as a YAML double-quoted scalar: `"` and `\` escaped,
// control and other non-printable characters as \n, \t, \xNN, \uNNNN ...,
// invalid UTF-8 as U+FFFD, printable characters as they are.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace tolv::yaml::detail
