// The disk image reader: tells an image's format from its header, and reads
// the contents of raw and qcow2 images (qcow2 version 2 and 3, deflate and
// zstd compressed clusters, extended L2 entries and backing chains). Other
// formats are only recognised. A qcow2 image that keeps its data in an
// external data file is recognised but never read: the file it names is not
// opened. Only regular files are read, and opening one never blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::vm::drivers::imgutil {

class DiskImage {
 public:
  virtual ~DiskImage() = default;
  // "raw", "qcow2", "vmdk", "vhdx", "vpc", "vdi", "parallels" or "asif".
  virtual const std::string& type() const = 0;
  virtual int64_t virtual_size() const = 0;
  // None when the contents can be read; else why not.
  virtual base::Error Readable() const = 0;
  // The backing file named by the image (qcow2), empty for none.
  virtual const std::string& backing_file() const { return no_backing_; }
  // Reads n bytes of the guest view at off; bytes past the virtual size
  // read as zero. Safe from several threads at once.
  virtual base::Error ReadAt(char* buf, size_t n, int64_t off) const = 0;
  // True when [off, off+n) is known to read as zero without reading it.
  virtual bool KnownZero(int64_t off, int64_t n) const = 0;

 private:
  std::string no_backing_;
};

// Opens the image at path for reading, taking "raw" when no known header
// matches; a qcow2 image's backing chain is opened too.
base::Result<std::unique_ptr<DiskImage>> OpenImage(const std::string& path);

// Copies the image's contents into the open file fd at the same offsets;
// extents known to be zero and buffers that read as zero are not written.
// progress receives the bytes handled, from the copying threads.
struct ConvertOptions {
  int workers = 8;
  int64_t segment = int64_t{32} << 20;
  size_t buffer = size_t{1} << 20;
};
base::Error ConvertToFile(const base::Context& ctx, const DiskImage& image, int fd,
                          const std::function<void(int64_t)>& progress, ConvertOptions options = {});

}  // namespace tolv::vm::drivers::imgutil
