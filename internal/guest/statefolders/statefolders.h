// Names of the folders that an environment's state owns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolv::guest::statefolders {

// The state folder names of one instance, in a fixed order: the nine
// ".burrowkit-...-" prefixes followed by the instance name, then the
// instance's folder inside "file-mounts".
std::vector<std::string> Owned(std::string_view instance);

}  // namespace tolv::guest::statefolders
