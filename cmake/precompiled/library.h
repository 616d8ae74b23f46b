// The headers that most sources of the tree include and that never change
// with it: the standard library's and the JSON library's. A build compiles
// them once (cmake/Tolv.cmake, tolv_precompile_headers) and every source
// starts from that state instead of parsing them again.
//
// A source still includes what it uses: this list only saves time, and a
// build without it (-DTOLV_PCH=OFF) must compile the same.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/foundation/json/nlohmann.h"
