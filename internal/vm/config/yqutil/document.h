// A round-trip model of a block-style YAML document, for editing single keys
// while keeping what a person wrote: comment lines, blank lines, inline
// comments and the source text of every scalar (quotes, block scalars,
// flow collections and multi-line scalars are kept as written).
//
// Format writes the document in one normal form: two-space indentation, LF
// line ends, sequence items under a key with their "-" in the key's column,
// two spaces before an inline comment, every blank line kept, no trailing
// white space, and a "---" line only where the input had one.
//
// Write gives the document back as read, with only what Set changed
// written anew.
//
// Set assigns a value at a path of mapping keys and sequence indexes,
// adding missing keys at the end of their mapping. A path that steps into
// a flow collection ("{...}", "[...]") writes that collection in block form.
// The model knows block mappings and sequences only; a document it cannot
// hold (several
// documents, directives, complex keys, a key with an anchor) is refused
// when parsed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::vm::config::yqutil {

// One step of a path: a mapping key or a sequence index.
using PathStep = std::variant<std::string, size_t>;

class Document {
 public:
  // The model's inner records (document.cpp).
  struct Node;
  struct Impl;

  // Parses a document's text; CRLF line ends are read as LF.
  static base::Result<Document> Parse(std::string_view text);

  // Sets the value at the path; the empty path replaces the whole document.
  // A step through a scalar that is not null fails, and so does an index
  // past the end of a sequence (the index equal to the length appends).
  base::Error Set(const std::vector<PathStep>& path, const yaml::Value& value);

  // With color, keys, values and comments carry terminal colour codes (for
  // showing a document, never for writing one back).
  std::string Format(bool color = false) const;

  // The document as it was read, not formatted: every source line the last
  // Set did not change is written back byte for byte, with its own line
  // end, indentation and comment spacing. What Set changed is written by
  // Format's writer in place: the rewritten key or item (from its column on
  // its own line), or the added key or item after the last one of its
  // mapping or sequence, in its siblings' column; the new lines take the
  // line end of the document's first line. After more than one Set the
  // document is written in the normal form. With color, as Format.
  std::string Write(bool color = false) const;

  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::vm::config::yqutil
