// A small zip archive writer on zlib that writes exactly the header fields it
// is given: nothing is added on its own (no data descriptor, no extra field,
// no time of its own choosing). The document cleaner builds its output with
// it, and tests build their input archives with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"

namespace tolv::files::metaclean::detail {

inline constexpr uint16_t kZipStored = 0;
inline constexpr uint16_t kZipDeflated = 8;
// General purpose flag: CRC and sizes follow the data in a data descriptor.
inline constexpr uint16_t kZipFlagDataDescriptor = 1 << 3;
// MS-DOS date of 1980-01-01 (time 00:00:00 is 0).
inline constexpr uint16_t kZipDosDate1980 = (0 << 9) | (1 << 5) | 1;

struct ZipEntryHeader {
  std::string name;
  uint16_t version_made_by = 20;
  uint16_t version_needed = 20;
  uint16_t flags = 0;
  uint16_t method = kZipDeflated;
  uint16_t dos_time = 0;
  uint16_t dos_date = kZipDosDate1980;
  uint16_t internal_attributes = 0;
  uint32_t external_attributes = 0;
  // Extra field bytes, written into both the local and the central header.
  std::string extra;
  std::string comment;
};

// The extended-timestamp extra field (0x5455) holding only a modification
// time in Unix seconds.
std::string ZipExtendedTimestamp(uint32_t unix_time);

class ZipWriter {
 public:
  explicit ZipWriter(base::Writer& out) : out_(out) {}
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Writes one entry holding `data`, deflated anew (method 8) or stored
  // (method 0); any other method is refused. The data-descriptor flag is
  // cleared: CRC and sizes always stand in the local header.
  base::Error Add(const ZipEntryHeader& header, std::string_view data);
  // Writes one entry whose data is already in its compressed form, with the
  // CRC-32 and uncompressed size given (they are not checked here).
  base::Error AddRaw(const ZipEntryHeader& header, std::string_view compressed, uint32_t crc,
                     uint64_t uncompressed_size);
  // Writes the central directory and its end record, then flushes.
  base::Error Finish(std::string_view archive_comment = {});
  // Bytes written so far.
  uint64_t offset() const { return offset_; }

 private:
  struct Central {
    ZipEntryHeader header;
    uint32_t crc;
    uint64_t compressed;
    uint64_t uncompressed;
    uint64_t local_offset;
  };
  base::Error Put(std::string_view data);
  base::Error Flush();

  base::Writer& out_;
  std::string buf_;
  uint64_t offset_ = 0;
  std::vector<Central> entries_;
};

// Raw deflate (no zlib header) of data at the default level.
base::Result<std::string> DeflateRaw(std::string_view data);
uint32_t Crc32(std::string_view data);

}  // namespace tolv::files::metaclean::detail
