// The files of the shell page built into the program, and their lookup.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "shell/src/gtk/gtk_shell.h"

namespace tolv::shell::gtk {

// Every page file, generated at build time.
std::span<const PageFile> PageTable();

// The file of a path in a table; none when the table has no such path.
inline std::optional<PageFile> FindPageFile(std::span<const PageFile> table,
                                            std::string_view path) {
  for (const PageFile& f : table)
    if (f.path == path) return f;
  return std::nullopt;
}

}  // namespace tolv::shell::gtk
