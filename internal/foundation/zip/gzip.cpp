/*
 * Gzip compresses a whole buffer in one deflate call, while Gunzip inflates through a fixed buffer
 * in a loop, because the size of the result is not known beforehand and must be held to the
 * caller's limit.
 */
#include "internal/foundation/zip/gzip.h"

#include <zlib.h>

namespace tolv::zip {

base::Result<std::string> Gzip(std::string_view data, int level, int mem_level) {
  z_stream z{};
  // 15 window bits plus 16: the gzip wrapper.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, mem_level, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Fail(std::string("gzip: cannot start"));
  // The bound is asked for after deflateInit2, so it takes in the level and the gzip wrapper, and
  // one Z_FINISH call has room to end the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Fail(std::string("gzip: compression failed"));
  return out;
}

base::Result<std::string> Gunzip(std::string_view data, size_t limit, const base::Error& too_large) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return base::Fail(std::string("gzip: cannot start"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      // Z_BUF_ERROR means that inflate could make no progress: the input ran out before the end of
      // the stream, as empty data does at once.
      return base::Fail(std::string(rc == Z_BUF_ERROR ? "unexpected EOF" : "gzip: invalid header"));
    }
    out.append(buf, sizeof buf - z.avail_out);
    // Exactly limit bytes pass. Checking after every chunk keeps out at most 65,536 bytes over the
    // limit, however far the stream would expand.
    if (out.size() > limit) {
      inflateEnd(&z);
      return base::Fail(too_large);
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace tolv::zip
