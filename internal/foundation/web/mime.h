// Content types: by file extension, and by looking at the first bytes of a
// body when nothing else says.
#pragma once

#include <string>
#include <string_view>

namespace tolv::web {

// The content type of a file extension (".js", case-insensitive), text types
// with "; charset=utf-8"; "" when unknown.
std::string TypeByExtension(std::string_view ext);

// The content type of data judged by its first 512 bytes: common image,
// audio, font, archive and document signatures, HTML and XML, then
// "text/plain; charset=utf-8" for text and "application/octet-stream" for
// the rest.
std::string DetectContentType(std::string_view data);

}  // namespace tolv::web
