// What the keep-awake package's tests share.
#pragma once

#include <string>

namespace tolv::keepawake::test_util {

// A boot id as the system reports it.
inline const std::string kTestBootID = "0b1e7c34-4e1a-4c55-9a8e-2f4d9f0e6a11";

}  // namespace tolv::keepawake::test_util
