// The window's icons: the PNG files of the shell's icon set (16 to 128
// pixels, smallest first), built into the program.
#pragma once

#include <span>
#include <string_view>

namespace tolv::shell::gtk {

std::span<const std::string_view> WindowIconPngs();

}  // namespace tolv::shell::gtk
