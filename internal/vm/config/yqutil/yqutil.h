// Single-key edits of a YAML document by path expression, keeping the
// document's comments, blank lines and layout; and the check that a
// document can be read at all.
//
// The expressions are path assignments:
//
//   .guestIdentity.hostname = "NEW-1"
//   .guestIdentity = {"hostname": "A", "uuid": "..."}
//   .mounts[0].writable = true
//   ."odd key" = null
//
// whose right side is a JSON value, or a YAML flow value whose texts are
// quoted. Every other form fails, and so does every operator that would
// read the environment or files (env, strenv, load, load_str and the
// rest): an edit never reaches beyond the document it is given.
//
// EvaluateExpressionPlain gives the edited document not formatted: every
// line the edit does not touch comes back as it was read (indentation, line
// ends, comment spacing), and only the assigned key or item is written
// anew. EvaluateExpression then formats that text in the normal form of
// Document (document.h): two-space indentation, LF line ends, "-" of a list
// under a key in the key's column, two spaces before an inline comment,
// every blank line kept. An edit whose result would not read back as the
// original with just that key changed is refused, so an edit never changes
// another value; so is a formatting that would change a value.
//
// The expression parser's own records (what it found wrong) go to the
// program log with the "[yq] " prefix, and only when an evaluation fails.
// EvaluateExpressionWithEncoder and ValidateContent are serialised by one
// process-wide lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/vm/config/yqutil/document.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::vm::config::yqutil {

// The edited and formatted document. An empty expression answers the
// document unchanged (not formatted); a done context answers its error
// before the document is read.
base::Result<std::string> EvaluateExpression(const base::Context& ctx, std::string_view expression,
                                             std::string_view document);

// The document writer of an evaluation: two-space indentation, content
// before the first node kept, a document separator written where the input
// had one, a result that is a lone scalar written bare. With color, keys,
// values and comments carry terminal colour codes: for showing a result,
// never for a file.
struct Encoder {
  bool color = false;
};

// The edited document (not formatted), written with a writer of the
// settings above and the given colour choice.
base::Result<std::string> EvaluateExpressionPlain(std::string_view expression, std::string_view document,
                                                  bool color);

// The edited document written by the given writer, under the package lock.
// An empty expression answers the document unchanged.
base::Result<std::string> EvaluateExpressionWithEncoder(std::string_view expression, std::string_view document,
                                                        const Encoder& encoder);

// None when the first document of the text reads (or the text holds no
// document); else the reader's error, unchanged.
base::Error ValidateContent(std::string_view document);

// A parsed path assignment.
struct Assignment {
  std::vector<PathStep> path;
  yaml::Value value;
};
base::Result<Assignment> ParseExpression(std::string_view expression);

}  // namespace tolv::vm::config::yqutil
