// PNG: a chunk walk. Chunks on the keep list are copied with their CRCs as
// they are; every other chunk is passed over without being read.
#include <algorithm>
#include <array>
#include <string>

#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/image_io.h"

namespace tolv::files::metaclean::detail {

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1A\n", 8);
constexpr uint32_t kMaxChunk = 2147483648u;

// What is needed to show the image with its colours, pixel size and
// animation.
constexpr std::array<std::string_view, 19> kKeptPngChunks = {
    "IHDR", "PLTE", "IDAT", "IEND", "tRNS", "cHRM", "gAMA", "iCCP", "sBIT", "sRGB",
    "cICP", "mDCV", "cLLI", "hIST", "bKGD", "pHYs", "acTL", "fcTL", "fdAT",
};

base::Error PngRefuse(std::string_view rule) {
  return base::Wrap(ErrCannotCleanSafely(), std::string("png: ") + std::string(rule));
}

// A read that must succeed for the file to be a PNG at all.
base::Error PngRequired(base::Error e, std::string_view what) {
  if (!e) return {};
  if (base::Is(e, base::ErrUnexpectedEOF())) return PngRefuse(std::string(what) + " missing");
  return CleaningFailed(e);
}

}  // namespace

base::Result<bool> SanitizePNG(base::Source& src, base::Writer& w, CleanContext&) {
  InBuf in(src);
  OutBuf out(w);
  char sig[8];
  if (base::Error e = PngRequired(in.ReadFull(sig, 8), "signature")) return base::Fail(e);
  if (std::string_view(sig, 8) != kSignature) return base::Fail(PngRefuse("wrong signature"));
  if (base::Error e = out.Write(kSignature)) return base::Fail(e);

  for (;;) {
    char head[8];
    if (base::Error e = PngRequired(in.ReadFull(head, 8), "chunk header (or IEND)"))
      return base::Fail(e);
    const auto* u = reinterpret_cast<const unsigned char*>(head);
    const uint32_t length =
        uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | uint32_t{u[3]};
    const std::string_view type(head + 4, 4);
    if (length > kMaxChunk) return base::Fail(PngRefuse("chunk longer than 2 GiB"));
    if (type == "IEND" && length != 0) return base::Fail(PngRefuse("IEND not empty"));
    if (type == "IHDR" && length != 13) return base::Fail(PngRefuse("IHDR not 13 bytes"));

    if (std::find(kKeptPngChunks.begin(), kKeptPngChunks.end(), type) == kKeptPngChunks.end()) {
      if (base::Error e = in.Skip(int64_t{length} + 4)) return base::Fail(e);
      continue;
    }
    if (base::Error e = out.Write({head, 8})) return base::Fail(e);
    if (base::Error e = in.CopyTo(out, length)) return base::Fail(e);
    char crc[4];
    if (base::Error e = PngRequired(in.ReadFull(crc, 4), "chunk CRC")) return base::Fail(e);
    if (base::Error e = out.Write({crc, 4})) return base::Fail(e);
    if (type == "IEND") {
      if (base::Error e = out.Flush()) return base::Fail(e);
      return true;
    }
  }
}

}  // namespace tolv::files::metaclean::detail
