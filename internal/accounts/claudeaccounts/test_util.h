// Account ids shared by the package's tests.
#pragma once

#include <string>

namespace tolv::accounts::claudeaccounts::testing {

inline const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbb";
inline const std::string kC = "cccccccccccccccccccccccc";

}  // namespace tolv::accounts::claudeaccounts::testing
