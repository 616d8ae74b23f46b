// The shell's own JSON convention, for the files it writes and the records
// it keeps:
// - members in insertion order, compact (no white space) or indented by two
//   spaces without a final line feed;
// - strings escaped minimally: `"` and `\` get a backslash, \b \t \n \f \r
//   for those five controls, \u00xx (lower-case hex) for the other controls
//   below U+0020, everything else (solidus, `<`, `>`, `&` and all non-ASCII
//   text) as plain UTF-8;
// - integers in plain decimal.
// Reading refuses a member name given twice in one object and keeps integers
// apart from numbers with a fraction or an exponent, so a record reader can
// accept integers only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/error.h"

namespace tolv::shell::shell_json {

using Json = nlohmann::ordered_json;

// Appends text as one JSON string (with its quotes). False, with nothing
// appended, when text is not valid UTF-8.
bool AppendString(std::string& out, std::string_view text);

// Renders value: compact with indent < 0, else indented by that many spaces
// per level (no final line feed). Nothing when a string or key is not valid
// UTF-8. A number with a fraction is written in its shortest round-trip form
// and always with a fraction or exponent ("12.0"); a non-finite one as null.
std::optional<std::string> Dump(const Json& value, int indent = -1);

// Reads one JSON value: white space around it allowed, nothing else after
// it. Refuses a member name repeated within an object, nesting deeper than
// kMaxDepth and anything nlohmann's lexer refuses (invalid UTF-8 included).
// Integers that fit 64 bits are kept as integers; every other number is a
// float value, which integer readers refuse.
inline constexpr int kMaxDepth = 512;
base::Result<Json> Parse(std::string_view text);

}  // namespace tolv::shell::shell_json
