// Pieces shared by the TIFF and ISO base media cleaners. Internal to
// internal/files/metaclean.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/files/metaclean/regional.h"

namespace tolv::files::metaclean::detail {

// The largest single piece of structure either cleaner reads.
inline constexpr int64_t kMaxStructureRead = 8 * 1024 * 1024;

// Examines a TIFF file of `size` bytes and returns the same-length patches
// that clean it (none when nothing has to change). Refusals are
// ErrUnsupportedFormat.
base::Result<std::vector<FilePatch>> TIFFPatches(base::Source& in, int64_t size);

// Cleans a TIFF block held in memory in place (the EXIF block of a HEIF
// item). Returns whether anything changed; the length never does.
base::Result<bool> CleanTIFFBlock(std::string* block);

}  // namespace tolv::files::metaclean::detail
