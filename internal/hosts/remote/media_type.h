// Media types and content dispositions as header fields carry them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolv::hosts::remote {

struct MediaType {
  std::string type;  // lower case; "type/subtype" or a disposition word
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case
};

// Parses "type/subtype; name=value; name=\"quoted\"" (or a disposition such
// as "attachment; filename=..." when slash is false). Extended parameters
// (name*=charset'lang'escaped) are decoded for UTF-8 and US-ASCII.
std::optional<MediaType> ParseMediaType(std::string_view v, bool slash);

// attachment; filename=... written as a media type: a token as it stands,
// other ASCII quoted, anything else in the extended form (RFC 2231).
std::string AttachmentDisposition(std::string_view name);

}  // namespace tolv::hosts::remote
