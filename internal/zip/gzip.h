// Whole-buffer gzip compression (zlib's deflate with the gzip wrapper).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tolv::zip {

// The gzip stream of data at a compression level (0 to 9; -1: zlib's
// default) and a memory level (1 to 9).
base::Result<std::string> Gzip(std::string_view data, int level = -1, int mem_level = 8);

}  // namespace tolv::zip
