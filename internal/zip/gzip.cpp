/*
 * Compresses a whole buffer with a single deflate call into a string sized beforehand, then trims
 * it.
 */
#include "internal/zip/gzip.h"

#include <zlib.h>

namespace tolv::zip {

base::Result<std::string> Gzip(std::string_view data, int level, int mem_level) {
  z_stream z{};
  // 15 window bits plus 16: the gzip wrapper.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, mem_level, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Fail(std::string("gzip: cannot start"));
  // Sized from zlib's upper bound, so one Z_FINISH call can complete the stream without a loop to
  // grow the output.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Only Z_STREAM_END means the stream, trailer included, is complete.
  if (rc != Z_STREAM_END) return base::Fail(std::string("gzip: compression failed"));
  return out;
}

}  // namespace tolv::zip
