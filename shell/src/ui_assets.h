// The shell page's files as the program serves them: built into the program
// from shell/ui by quillbox_page_gen (see shell/ui/CMakeLists.txt).
//
// The table holds /index.html, the icon at /quillbox-icon.png and, under
// /assets/, the page's scripts, style sheet and a copy of the icon, each named
// by a hash of its content, so a cached copy of an old page never mixes with
// a new one. index.html is the only file whose name does not change.
#pragma once

#include <span>
#include <string_view>

namespace tolv::shell::ui {

struct PageFile {
  std::string_view path;          // "/index.html", "/assets/index-AbCd12_-.js", ...
  std::string_view content_type;  // "text/html; charset=utf-8", "image/png", ...
  std::string_view bytes;         // the file's bytes (binary files included)
};

// Every page file, sorted by path.
std::span<const PageFile> PageFiles();

// The file served at path (with its leading "/", no query), or nullptr.
const PageFile* FindPageFile(std::string_view path);

}  // namespace tolv::shell::ui
