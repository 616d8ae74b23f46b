// What the WSL2 driver's tests share.
#pragma once

namespace tolv::vm::drivers::wsl2::test_util {

// The header line of `wsl.exe --list --verbose`.
inline constexpr const char* kListHeader = "  NAME            STATE           VERSION\n";

}  // namespace tolv::vm::drivers::wsl2::test_util
