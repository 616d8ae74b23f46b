// WebP: a RIFF chunk walk in two passes. The first finds what is to be
// dropped, so that the RIFF size can be written before the chunks; a file
// with nothing to drop is not copied at all.
#include <algorithm>
#include <array>
#include <string>

#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/image_io.h"

namespace tolv::files::metaclean::detail {

namespace {

// Image data, alpha, animation and the colour profile.
constexpr std::array<std::string_view, 7> kKeptWebpChunks = {"VP8 ", "VP8L", "VP8X", "ALPH",
                                                             "ANIM", "ANMF", "ICCP"};

// The XMP (bit 2) and EXIF (bit 3) flags of the extended header.
constexpr unsigned char kVP8XFlagMask = 0xF3;

base::Error WebpRefuse(std::string_view rule) {
  return base::Wrap(ErrCannotCleanSafely(), std::string("webp: ") + std::string(rule));
}

uint32_t Le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}

bool Kept(std::string_view type) {
  return std::find(kKeptWebpChunks.begin(), kKeptWebpChunks.end(), type) != kKeptWebpChunks.end();
}

struct WebpChunk {
  std::string type;
  int64_t offset = 0;  // of the 8-byte header
  int64_t size = 0;    // of the data, as the header gives it
  int64_t padded = 0;  // the data and its padding byte
};

struct Scan {
  uint32_t riff_size = 0;
  int64_t drop = 0;  // bytes of the chunks to drop, headers and padding included
};

base::Error ReadChunk(base::Source& in, int64_t pos, int64_t end, WebpChunk* c) {
  if (pos + 8 > end) return WebpRefuse("chunk header cut off");
  std::string head;
  if (base::Error e = base::ReadFullAt(in, pos, 8, &head)) {
    if (base::Is(e, base::ErrUnexpectedEOF())) return WebpRefuse("chunk header cut off");
    return CleaningFailed(e);
  }
  c->type = head.substr(0, 4);
  c->offset = pos;
  c->size = Le32(head.data() + 4);
  c->padded = c->size + (c->size & 1);
  if (pos + 8 + c->padded > end) return WebpRefuse("chunk beyond the RIFF size");
  return {};
}

// The first pass: checks the header and every chunk header, and adds up
// what is to be dropped.
base::Result<Scan> ScanWebP(base::Source& in, int64_t size) {
  if (size < 12) return base::Fail(WebpRefuse("shorter than a RIFF header"));
  std::string head;
  if (base::Error e = base::ReadFullAt(in, 0, 12, &head)) {
    if (base::Is(e, base::ErrUnexpectedEOF())) return base::Fail(WebpRefuse("header cut off"));
    return base::Fail(CleaningFailed(e));
  }
  if (head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WEBP") != 0)
    return base::Fail(WebpRefuse("not a RIFF WEBP header"));
  Scan scan;
  scan.riff_size = Le32(head.data() + 4);
  if (int64_t{scan.riff_size} + 8 != size || scan.riff_size < 4)
    return base::Fail(WebpRefuse("RIFF size does not match the file"));
  const int64_t end = int64_t{scan.riff_size} + 8;
  for (int64_t pos = 12; pos < end;) {
    WebpChunk c;
    if (base::Error e = ReadChunk(in, pos, end, &c)) return base::Fail(e);
    if (!Kept(c.type)) scan.drop += 8 + c.padded;
    pos += 8 + c.padded;
  }
  return scan;
}

void PutLe32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

base::Result<bool> SanitizeWebP(base::Source& in, base::Writer& w, CleanContext& ctx) {
  auto scan = ScanWebP(in, ctx.size);
  if (!scan) return base::Fail(scan.error());
  // Nothing to drop: the input passes as it is, so it is not copied.
  if (scan->drop == 0) return false;

  const int64_t new_size = int64_t{scan->riff_size} - scan->drop;
  if (new_size < 4) return base::Fail(WebpRefuse("nothing left of the image"));
  OutBuf out(w);
  char head[12] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  PutLe32(head + 4, static_cast<uint32_t>(new_size));
  if (base::Error e = out.Write({head, 12})) return base::Fail(e);

  const int64_t end = int64_t{scan->riff_size} + 8;
  for (int64_t pos = 12; pos < end;) {
    WebpChunk c;
    if (base::Error e = ReadChunk(in, pos, end, &c)) return base::Fail(e);
    pos += 8 + c.padded;
    if (!Kept(c.type)) continue;
    if (c.type == "VP8X" && c.size == 10) {
      std::string chunk;
      if (base::Error e = base::ReadFullAt(in, c.offset, 8 + 10, &chunk)) return base::Fail(e);
      chunk[8] = static_cast<char>(static_cast<unsigned char>(chunk[8]) & kVP8XFlagMask);
      if (base::Error e = out.Write(chunk)) return base::Fail(e);
      if (base::Error e = out.CopyFrom(in, c.offset + 18, c.padded - 10)) return base::Fail(e);
      continue;
    }
    if (base::Error e = out.CopyFrom(in, c.offset, 8 + c.padded)) return base::Fail(e);
  }
  if (base::Error e = out.Flush()) return base::Fail(e);
  return true;
}

}  // namespace tolv::files::metaclean::detail
