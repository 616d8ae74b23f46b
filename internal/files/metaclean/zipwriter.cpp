/*
 * Builds a zip archive front to back and hands it to a base::Writer through a buffer. Add packs
 * and checksums the data and passes it to AddRaw, which puts out the local header and the data and
 * remembers the entry. Finish turns the remembered entries into the central directory, so it has
 * to come after the last entry. offset_ ties the two halves together: it advances with each Put,
 * and its value at the start of an entry is what the central directory points back to.
 */
#include "internal/files/metaclean/zipwriter.h"

#include <zlib.h>

#include <limits>

namespace tolv::files::metaclean::detail {
namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// Appends the low byte first, whatever the host's byte order: 0x5455 becomes the bytes 55 54.
void Le16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

void Le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string ZipExtendedTimestamp(uint32_t unix_time) {
  std::string s;
  Le16(s, 0x5455);
  // The length covers the flag byte and the four time bytes, 1 + 4 = 5.
  Le16(s, 5);
  s.push_back(1);  // only the modification time follows
  Le32(s, unix_time);
  return s;
}

uint32_t Crc32(std::string_view data) {
  uLong crc = crc32(0, nullptr, 0);
  while (!data.empty()) {
    // zlib takes the length as uInt, so longer input goes in pieces of at most 1 GiB with the
    // running CRC carried over. Empty input skips the loop and gives 0.
    uInt n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

base::Result<std::string> DeflateRaw(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Fail("zip: deflate could not start");
  }
  std::string out;
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH has room to
  // finish; any result but Z_STREAM_END is a failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail("zip: deflate failed");
  out.resize(n);
  return out;
}

base::Error ZipWriter::Put(std::string_view data) {
  // Bytes count once accepted, buffered or not, so offsets taken between calls are right without a
  // flush.
  offset_ += data.size();
  if (data.size() >= kBufferSize) {
    // The small pieces already buffered come earlier in the archive and must go out before a large
    // one bypasses the buffer.
    if (base::Error e = Flush()) return e;
    return out_.Write(data);
  }
  buf_.append(data);
  if (buf_.size() >= kBufferSize) return Flush();
  return {};
}

base::Error ZipWriter::Flush() {
  if (buf_.empty()) return {};
  base::Error e = out_.Write(buf_);
  buf_.clear();
  return e;
}

base::Error ZipWriter::Add(const ZipEntryHeader& header, std::string_view data) {
  if (header.method == kZipStored) return AddRaw(header, data, Crc32(data), data.size());
  if (header.method != kZipDeflated) return base::Error::New("zip: unsupported compression method");
  auto packed = DeflateRaw(data);
  if (!packed) return packed.error();
  return AddRaw(header, *packed, Crc32(data), data.size());
}

base::Error ZipWriter::AddRaw(const ZipEntryHeader& in, std::string_view compressed, uint32_t crc,
                              uint64_t uncompressed_size) {
  // The archive is written without zip64 records: every size and offset
  // must fit its 32-bit field.
  if (compressed.size() > kMax32 || uncompressed_size > kMax32 || offset_ > kMax32 ||
      in.name.size() > 0xFFFF || in.extra.size() > 0xFFFF || in.comment.size() > 0xFFFF ||
      entries_.size() >= 0xFFFF) {
    return base::Error::New("zip: entry does not fit a zip archive without zip64 records");
  }
  // offset_ is read before the local header is put, so it marks where that header starts.
  Central c{in, crc, compressed.size(), uncompressed_size, offset_};
  // A set bit 3 would send readers to a descriptor after the data. Flags of 0x0808 become 0x0800;
  // the other bits stay.
  c.header.flags &= static_cast<uint16_t>(~kZipFlagDataDescriptor);
  const ZipEntryHeader& h = c.header;
  std::string local;
  local.reserve(30 + h.name.size() + h.extra.size());
  Le32(local, 0x04034b50);
  Le16(local, h.version_needed);
  Le16(local, h.flags);
  Le16(local, h.method);
  Le16(local, h.dos_time);
  Le16(local, h.dos_date);
  Le32(local, crc);
  Le32(local, static_cast<uint32_t>(compressed.size()));
  Le32(local, static_cast<uint32_t>(uncompressed_size));
  Le16(local, static_cast<uint16_t>(h.name.size()));
  Le16(local, static_cast<uint16_t>(h.extra.size()));
  local += h.name;
  local += h.extra;
  if (base::Error e = Put(local)) return e;
  if (base::Error e = Put(compressed)) return e;
  // Reached after both writes succeeded, so a failed entry gets no central record.
  entries_.push_back(std::move(c));
  return {};
}

base::Error ZipWriter::Finish(std::string_view archive_comment) {
  if (archive_comment.size() > 0xFFFF) return base::Error::New("zip: archive comment too long");
  uint64_t start = offset_;
  for (const Central& c : entries_) {
    const ZipEntryHeader& h = c.header;
    std::string rec;
    rec.reserve(46 + h.name.size() + h.extra.size() + h.comment.size());
    Le32(rec, 0x02014b50);
    Le16(rec, h.version_made_by);
    Le16(rec, h.version_needed);
    Le16(rec, h.flags);
    Le16(rec, h.method);
    Le16(rec, h.dos_time);
    Le16(rec, h.dos_date);
    Le32(rec, c.crc);
    // AddRaw has checked the sizes and the offset against 32 bits, so these casts lose nothing.
    Le32(rec, static_cast<uint32_t>(c.compressed));
    Le32(rec, static_cast<uint32_t>(c.uncompressed));
    Le16(rec, static_cast<uint16_t>(h.name.size()));
    Le16(rec, static_cast<uint16_t>(h.extra.size()));
    Le16(rec, static_cast<uint16_t>(h.comment.size()));
    Le16(rec, 0);  // disk number
    Le16(rec, h.internal_attributes);
    Le32(rec, h.external_attributes);
    Le32(rec, static_cast<uint32_t>(c.local_offset));
    rec += h.name;
    rec += h.extra;
    rec += h.comment;
    if (base::Error e = Put(rec)) return e;
  }
  // The records just put have moved offset_: from 1000 to 1120, say, for a directory of 120 bytes.
  uint64_t size = offset_ - start;
  if (start > kMax32 || size > kMax32) {
    return base::Error::New("zip: archive does not fit without zip64 records");
  }
  std::string end;
  Le32(end, 0x06054b50);
  Le16(end, 0);
  Le16(end, 0);
  Le16(end, static_cast<uint16_t>(entries_.size()));
  Le16(end, static_cast<uint16_t>(entries_.size()));
  Le32(end, static_cast<uint32_t>(size));
  Le32(end, static_cast<uint32_t>(start));
  Le16(end, static_cast<uint16_t>(archive_comment.size()));
  end += archive_comment;
  if (base::Error e = Put(end)) return e;
  return Flush();
}

}  // namespace tolv::files::metaclean::detail
