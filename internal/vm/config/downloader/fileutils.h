// One file entry of an instance configuration (location, architecture,
// digest) through the download cache, and the joined failures of several
// alternative entries.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/vm/config/doradize/config.h"

namespace tolv::vm::config::downloader {

// "skipped to download": the entry is not for this architecture.
const base::Error& ErrDownloadSkipped();

// Fetches file into dest with the cache on; the cache path of the result
// (empty when no cache file was involved).
base::Result<std::string> DownloadFile(const base::Context& ctx, const std::string& dest,
                                       const doradize::File& file, bool decompress, const std::string& description,
                                       const std::string& expected_arch,
                                       const std::vector<std::string>& supported_image_formats);

// The failures that are not skips, joined; only skips give their texts in
// brackets; an empty list gives none.
base::Error Errors(const std::vector<base::Error>& errs);

}  // namespace tolv::vm::config::downloader
