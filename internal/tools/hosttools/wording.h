// The wording check: texts that agents see through the endpoint stay free
// of the reserved words ("tolv", "guest", "virtual machine", "vm", "虚拟机",
// "客机").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/mcp/jsonrpc.h"

namespace tolv::tools::hosttools {

// The text in Unicode lower case (bytes that are not UTF-8 kept as they are).
std::string LowerText(std::string_view text);

// The first reserved word the text holds, or nothing. "tolv", "guest" and
// "vm" match whole words only (a word is a run of lower-case ASCII letters,
// digits and characters outside ASCII, after Unicode lower-casing); the
// others match anywhere.
std::optional<std::string> CheckTextWording(std::string_view text);
// A tool definition: name, title, description, the annotations' title, then
// the JSON texts of its input and output schemas.
std::optional<std::string> CheckWording(const mcp::Value& tool);
// A prompt definition (null: nothing): name, title, description and each
// argument's name, title and description.
std::optional<std::string> CheckPromptWording(const mcp::Value& prompt);
// A prompt result (null: nothing): its description, then each message's
// embedded resource (URI and text) or text.
std::optional<std::string> CheckPromptResultWording(const mcp::Value& result);

}  // namespace tolv::tools::hosttools
