// WAV cleaning: the RIFF file is rebuilt from its audio chunks alone (format,
// samples, cue points, sampler data); INFO lists, junk and XMP are dropped.
// Chunk data is copied as ranges of the input, never loaded.
#include <vector>

#include "internal/files/metaclean/audio.h"
#include "internal/files/metaclean/errors.h"

namespace tolv::files::metaclean::detail {

namespace {

// Real files hold a handful of chunks; a file of millions of empty chunks
// is refused instead of being listed.
constexpr size_t kMaxChunks = 65536;

// Each byte passes through uint8_t first, since a plain char may be signed and 0x80 would then
// fill the higher bits with ones. The caller must already hold at + 4 bytes. Bytes 2A 00 00 00
// give 42.
uint32_t WavLE32(std::string_view b, size_t at) {
  auto c = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return c(0) | c(1) << 8 | c(2) << 16 | c(3) << 24;
}

uint16_t LE16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

std::string PutWavLE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i) & 0xFF);
  return s;
}

struct WavChunk {
  int64_t offset = 0;  // of the 8-byte header
  int64_t length = 0;  // without the pad byte
};

}  // namespace

// Walks the chunk headers first and writes afterwards, because the RIFF size stands in front of
// the chunks and is known only once the kept ones are added up. A refusal during the walk
// therefore leaves out untouched.
base::Result<bool> SanitizeWAV(base::Source& in, base::Writer& out, CleanContext& ctx) {
  int64_t size = ctx.size;
  if (size <= 0) {
    auto s = in.Size();
    if (!s) return base::Fail(s.error());
    size = *s;
  }
  std::string head;
  // The RIFF size does not count the first 8 bytes, so a file of 50 bytes must say 42; cut-off
  // files and trailing bytes fail here. Widening before the addition keeps a size near 2^32 from
  // wrapping.
  if (base::ReadFullAt(in, 0, 12, &head) || !head.starts_with("RIFF") ||
      head.substr(8, 4) != "WAVE" || static_cast<int64_t>(WavLE32(head, 4)) + 8 != size) {
    return base::Fail(ErrCannotCleanSafely());
  }
  std::vector<WavChunk> kept;
  bool fmt = false;
  bool data = false;
  size_t chunks = 0;
  // Starts at 4 for the word WAVE. Keeping a 16-byte format chunk and 5 bytes of samples adds 24
  // and 14, which gives 42.
  int64_t riff = 4;
  for (int64_t pos = 12; pos < size;) {
    if (++chunks > kMaxChunks) return base::Fail(ErrUnsupportedFormat());
    std::string h;
    if (size - pos < 8 || base::ReadFullAt(in, pos, 8, &h)) {
      return base::Fail(ErrCannotCleanSafely());
    }
    const int64_t len = WavLE32(h, 4);
    const int64_t padded = len + (len & 1);
    // The check above leaves at least 8 bytes, so the right side is not negative. An odd last
    // chunk without its pad byte is refused.
    if (padded > size - pos - 8) {
      return base::Fail(ErrCannotCleanSafely());
    }
    const std::string_view id = std::string_view(h).substr(0, 4);
    bool keep = false;
    if (id == "fmt ") {
      if (fmt || (len != 16 && len != 18)) return base::Fail(ErrUnsupportedFormat());
      std::string body;
      if (base::Error e = base::ReadFullAt(in, pos + 8, static_cast<size_t>(len), &body)) {
        return base::Fail(e);
      }
      const uint16_t tag = LE16(body, 0);
      if ((tag != 1 && tag != 3) || (len == 18 && LE16(body, 16) != 0)) {
        return base::Fail(ErrUnsupportedFormat());
      }
      fmt = true;
      keep = true;
    } else if (id == "data" || id == "fact" || id == "cue " || id == "smpl" || id == "inst" ||
               id == "plst") {
      // The flag must survive later chunks of this branch, such as a cue chunk after the samples.
      data = data || id == "data";
      keep = true;
    } else if (id == "LIST") {
      if (len < 4) return base::Fail(ErrUnsupportedFormat());
      std::string type;
      if (base::Error e = base::ReadFullAt(in, pos + 8, 4, &type)) return base::Fail(e);
      if (type == "adtl") {
        keep = true;
      } else if (type != "INFO") {
        return base::Fail(ErrUnsupportedFormat());
      }
    } else if (id != "JUNK" && id != "PAD " && id != "XMP ") {
      return base::Fail(ErrUnsupportedFormat());
    }
    if (keep) {
      kept.push_back({pos, len});
      riff += 8 + padded;
    }
    pos += 8 + padded;
  }
  if (!fmt || !data) {
    return base::Fail(ErrCannotCleanSafely());
  }

  // The kept chunks cannot add up to more than the input's own 32-bit RIFF size, so the cast loses
  // nothing.
  if (base::Error e = out.Write("RIFF" + PutWavLE32(static_cast<uint32_t>(riff)) + "WAVE")) {
    return base::Fail(e);
  }
  for (const WavChunk& c : kept) {
    if (base::Error e = base::CopyRange(in, c.offset, 8 + c.length, out)) return base::Fail(e);
    // The pad byte is written as a fresh zero, so the input's pad byte is not carried over. The
    // explicit length matters: a view of the bare literal would be empty.
    if (c.length & 1) {
      if (base::Error e = out.Write(std::string_view("\0", 1))) return base::Fail(e);
    }
  }
  return true;
}

}  // namespace tolv::files::metaclean::detail
