// Whole-file copies inside the kernel, for staging a file stream and for
// delivering a staged file. Internal to internal/files/metaclean (and its test
// driver).
#pragma once

#include <cstdint>

#include "internal/foundation/base/error.h"

namespace tolv::files::metaclean::detail {

// Files are copied inside the kernel (KernelCopy) when at least this much
// is left to copy; shorter ones are cheaper through a buffer than through
// the splice machinery.
inline constexpr int64_t kKernelCopyMin = 512 * 1024;
// Copies of at least this much reserve the output's blocks first
// (base::ReserveFileSpace). On ext4 that saves about 15% CPU per byte for
// large files, but for a few MiB it costs more than it saves, and allocating
// and freeing the blocks waits on the journal.
inline constexpr int64_t kReserveMin = 8 << 20;

// Moves up to `n` bytes from `in_fd` (read at `in_off`, its own position
// untouched) to `out_fd` (written at its own position) without passing them
// through user space: spliced through a private pipe of 1 MiB, else with
// copy_file_range. Returns the count moved: `n`, or less when the input
// ends first, or when neither kernel path works for these files (an empty
// input or such files both give a short count; the caller copies the rest
// its own way and tells the two apart by reading). Other read and write
// errors come back as they are.
base::Result<int64_t> KernelCopy(int in_fd, int64_t in_off, int out_fd, int64_t n);

}  // namespace tolv::files::metaclean::detail
