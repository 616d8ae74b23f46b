// Zip archives written and read through minizip, over our own I/O.
//
// The writer produces the plain form the diagnostic bundles need: every entry
// deflated, DOS date and time zero, no extra fields, no zip64 records (an
// archive must stay below 4 GiB), the UTF-8 name flag only on names that are
// not ASCII. It writes into a memory buffer or into an open file descriptor
// (positioned writes from offset 0, so the file should be empty).
//
// The reader walks an archive held in memory or in a file, giving the entries
// in archive order with their declared sizes, and checks each entry's CRC
// when the entry has been read to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::zip {

class Writer {
 public:
  // An archive appended to *out (which must outlive the writer).
  static base::Result<std::unique_ptr<Writer>> ToMemory(std::string* out);
  // An archive written into fd from offset 0; fd stays open and owned by
  // the caller.
  static base::Result<std::unique_ptr<Writer>> ToFd(int fd);

  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts a deflated entry; the previous one, if open, is finished first.
  base::Error Begin(std::string_view name);
  // Appends to the open entry.
  base::Error Write(std::string_view data);
  // Adds a whole entry.
  base::Error Add(std::string_view name, std::string_view data);
  // Adds an entry whose data is already a raw deflate stream (no zlib
  // header) of `size` bytes with the CRC-32 `crc`.
  base::Error AddDeflated(std::string_view name, std::string_view deflated, uint64_t size,
                          uint32_t crc);
  // Finishes the open entry and writes the central directory. The writer
  // takes nothing more afterwards.
  base::Error Close();
  // Bytes of archive written so far.
  uint64_t Written() const;

  struct Impl;

 private:
  explicit Writer(std::unique_ptr<Impl> impl);
  base::Error Finish();
  std::unique_ptr<Impl> impl_;
};

// One entry of an archive, as its central directory declares it.
struct Entry {
  std::string name;
  uint64_t size = 0;             // declared uncompressed size
  uint64_t compressed_size = 0;  // declared compressed size
  int method = 0;                // 0 stored, 8 deflated
  uint32_t crc = 0;
};

// ReadAll's failure when an entry holds more than the caller's limit.
const base::Error& ErrEntryTooLarge();

class Reader {
 public:
  // Reads the archive in data, which must outlive the reader.
  static base::Result<std::unique_ptr<Reader>> FromMemory(std::string_view data);
  // Reads the archive in fd (whole file, positioned reads).
  static base::Result<std::unique_ptr<Reader>> FromFd(int fd);

  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Moves to the next entry (the first one on the first call) and describes
  // it; false after the last one.
  base::Result<bool> Next(Entry& entry);
  // Reads the current entry's data; 0 at its end. At the end the CRC is
  // checked and a mismatch fails.
  base::Result<size_t> Read(char* buf, size_t len);
  // Reads at most limit bytes of the current entry into a string.
  base::Result<std::string> ReadAll(size_t limit);

  struct Impl;

 private:
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A raw deflate stream (no zlib header) of data at the given level, and the
// CRC-32 of data; building blocks for AddDeflated.
std::string Deflate(std::string_view data, int level = 6);
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

}  // namespace tolv::zip
