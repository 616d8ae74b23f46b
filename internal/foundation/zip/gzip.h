// Whole-buffer gzip compression and decompression (zlib with the gzip
// wrapper).
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::zip {

// The gzip stream of data at a compression level (0 to 9; -1: zlib's
// default) and a memory level (1 to 9).
base::Result<std::string> Gzip(std::string_view data, int level = -1, int mem_level = 8);

// The decompressed stream of one gzip member. A stream that decompresses to
// more than limit bytes fails with tooLarge; a bad header with "gzip:
// invalid header"; a cut stream with "unexpected EOF".
base::Result<std::string> Gunzip(std::string_view data, size_t limit, const base::Error& too_large);

}  // namespace tolv::zip
