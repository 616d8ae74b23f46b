// MP3 cleaning: regional ID3v2 frames are dropped and the tag is padded back
// to its old size, so the audio does not move; a file without ID3v2 loses
// its ID3v1 trailer.
#include <algorithm>
#include <vector>

#include "internal/files/metaclean/audio.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/regional.h"

namespace tolv::files::metaclean::detail {

namespace {

// SanitizeMP3 reads the ID3v2 tag into memory, walks it frame by frame and asks RemoveFrame about
// each one, collecting the survivors byte for byte. RemoveFrame decodes text through ID3Text so
// that the regional checks see plain strings. Input that does not start with an ID3v2 tag goes to
// StripID3v1, which steps over the audio with Scanner and Mpeg1Layer3FrameSize. Both paths finish
// their format checks before the first write, and they return true when a cleaned copy was written
// and false when nothing was.
constexpr int64_t kMaxTag = 16 * 1024 * 1024;
constexpr size_t kScanBuffer = 64 * 1024;

// A synchsafe 28-bit integer; -1 when a byte has its top bit set.
int64_t Synchsafe(std::string_view b, size_t at) {
  int64_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t c = static_cast<uint8_t>(b[at + i]);
    if (c & 0x80) return -1;
    // Each byte carries seven bits, so 00 00 02 01 gives 2 << 7 | 1 = 257.
    v = v << 7 | c;
  }
  return v;
}

void AppendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of b must be even, since each unit reads two bytes; ID3Text checks this before
// calling.
std::string DecodeUTF16(std::string_view b, bool little) {
  std::string out;
  out.reserve(b.size());
  auto unit = [&](size_t i) -> uint32_t {
    const uint32_t lo = static_cast<uint8_t>(b[i + (little ? 0 : 1)]);
    const uint32_t hi = static_cast<uint8_t>(b[i + (little ? 1 : 0)]);
    return hi << 8 | lo;
  };
  for (size_t i = 0; i < b.size(); i += 2) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 2 < b.size()) {
      const uint32_t next = unit(i + 2);
      if (next >= 0xDC00 && next < 0xE000) {
        // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600. The extra step of 2 then skips the low half.
        AppendUTF8(&out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD, so the output never holds an encoded
    // surrogate.
    AppendUTF8(&out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  return out;
}

// False means either "keep the frame" or "the text could not be decoded"; only err tells them
// apart, so the caller must look at err before it trusts the result.
bool RemoveFrame(std::string_view id, std::string_view body, base::Error* err) {
  if (id == "TXXX") {
    auto text = ID3Text(body);
    if (!text) {
      *err = text.error();
      return false;
    }
    const size_t nul = text->find('\0');
    const std::string_view all = *text;
    const std::string_view description = all.substr(0, nul);
    // Without a NUL the whole text counts as the description and the value is empty.
    const std::string_view value =
        nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);
    return RegionalKey(description) || RegionalDate(description, value);
  }
  // PRIV has no encoding byte: its body starts directly with an owner string that ends at the
  // first NUL, so it is compared without decoding.
  if (id == "PRIV") return RegionalKey(body.substr(0, body.find('\0')));
  if (id == "TDRC" || id == "TDRL" || id == "TDEN" || id == "TDTG") {
    auto text = ID3Text(body);
    if (!text) {
      *err = text.error();
      return false;
    }
    // These frames hold a bare timestamp with no description, so a fixed key stands in for one.
    return RegionalDate("date", *text);
  }
  return false;
}

// Reads a source forward through a window, so a walk over many small
// frames costs few reads.
class Scanner {
 public:
  Scanner(base::Source& in, int64_t size) : in_(in), size_(size) {}
  // The next up to n bytes at off (fewer at the end of the input).
  base::Result<std::string_view> Peek(int64_t off, size_t n) {
    // The window is refilled from off when the request is not wholly inside it. A refill
    // overwrites buf_, so a view from an earlier Peek must not be used after the next call.
    if (off < start_ ||
        off + static_cast<int64_t>(n) > start_ + static_cast<int64_t>(buf_.size())) {
      const int64_t want = std::min<int64_t>(static_cast<int64_t>(kScanBuffer), size_ - off);
      buf_.resize(static_cast<size_t>(std::max<int64_t>(want, 0)));
      size_t got = 0;
      while (got < buf_.size()) {
        auto r = in_.ReadAt(buf_.data() + got, buf_.size() - got, off + static_cast<int64_t>(got));
        if (!r) return base::Fail(r.error());
        // A read of zero bytes is the end of the input; the window shrinks to what arrived and
        // Peek may return fewer than n bytes.
        if (*r == 0) break;
        got += *r;
      }
      buf_.resize(got);
      start_ = off;
    }
    const size_t at = static_cast<size_t>(off - start_);
    return std::string_view(buf_).substr(at, std::min(n, buf_.size() - at));
  }

 private:
  base::Source& in_;
  int64_t size_;
  int64_t start_ = 0;
  std::string buf_;
};

}  // namespace

int64_t Mpeg1Layer3FrameSize(std::string_view head) {
  if (head.size() < 4) return 0;
  const uint8_t b1 = static_cast<uint8_t>(head[0]);
  const uint8_t b2 = static_cast<uint8_t>(head[1]);
  const uint8_t b3 = static_cast<uint8_t>(head[2]);
  const uint8_t b4 = static_cast<uint8_t>(head[3]);
  // The mask ignores the lowest bit of the second byte, which only says whether a CRC follows, so
  // both FA and FB pass.
  if (b1 != 0xFF || (b2 & 0xFE) != 0xFA || (b4 & 0x03) == 2) return 0;
  static constexpr int64_t kBitrates[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                            112, 128, 160, 192, 224, 256, 320, 0};
  static constexpr int64_t kRates[4] = {44100, 48000, 32000, 0};
  const int64_t bitrate = kBitrates[b3 >> 4];
  const int64_t rate = kRates[(b3 >> 2) & 3];
  if (bitrate == 0 || rate == 0) return 0;
  // The division rounds down and the padding bit adds one byte: FF FB 90 00 is 128 kbit/s at 44100
  // Hz, so 417 bytes, and with 92 as the third byte 418.
  return 144000 * bitrate / rate + ((b3 >> 1) & 1);
}

base::Result<std::string> ID3Text(std::string_view body) {
  if (body.empty()) return base::Fail(ErrUnsupportedFormat());
  const uint8_t encoding = static_cast<uint8_t>(body[0]);
  std::string_view rest = body.substr(1);
  switch (encoding) {
    case 0:
    case 3:
      return std::string(rest);
    // Encoding 1 must open with a byte order mark, which picks the byte order and is not part of
    // the returned text; encoding 2 has none and is read as big-endian.
    case 1: {
      if (rest.size() < 2) return base::Fail(ErrUnsupportedFormat());
      bool little;
      if (rest.starts_with("\xFF\xFE")) {
        little = true;
      } else if (rest.starts_with("\xFE\xFF")) {
        little = false;
      } else {
        return base::Fail(ErrUnsupportedFormat());
      }
      rest.remove_prefix(2);
      if (rest.size() % 2) return base::Fail(ErrUnsupportedFormat());
      return DecodeUTF16(rest, little);
    }
    case 2:
      if (rest.size() % 2) return base::Fail(ErrUnsupportedFormat());
      return DecodeUTF16(rest, false);
    default:
      return base::Fail(ErrUnsupportedFormat());
  }
}

base::Result<bool> StripID3v1(base::Source& in, base::Writer& out, int64_t size) {
  if (base::Error e = in.Seek(0)) return base::Fail(e);
  Scanner scan(in, size);
  int64_t pos = 0;
  while (pos < size) {
    auto head = scan.Peek(pos, 4);
    if (!head) return base::Fail(head.error());
    if (head->size() < 4) return base::Fail(ErrUnsupportedFormat());
    const int64_t left = size - pos;
    // The trailer is accepted only at a frame boundary with exactly 128 bytes left, so the letters
    // TAG inside audio data are not mistaken for it. A file that is nothing but a trailer is
    // refused, as it has no audio.
    if (left == 128 && size > 128 && head->starts_with("TAG")) {
      if (base::Error e = base::CopyRange(in, 0, size - 128, out)) return base::Fail(e);
      return true;
    }
    const int64_t frame = Mpeg1Layer3FrameSize(*head);
    // A zero length would keep pos in place forever, and a frame longer than the rest is cut off;
    // both are refused.
    if (frame == 0 || frame > left) return base::Fail(ErrUnsupportedFormat());
    pos += frame;
  }
  return false;
}

base::Result<bool> SanitizeMP3(base::Source& in, base::Writer& out, CleanContext& ctx) {
  int64_t size = ctx.size;
  if (size <= 0) {
    auto s = in.Size();
    if (!s) return base::Fail(s.error());
    size = *s;
  }
  std::string header;
  if (base::ReadFullAt(in, 0, 10, &header)) return base::Fail(ErrUnsupportedFormat());
  if (!header.starts_with("ID3")) return StripID3v1(in, out, size);
  const int version = static_cast<uint8_t>(header[3]);
  // Any header flag is refused, because an extended header or unsynchronisation would break the
  // plain frame walk below.
  if ((version != 3 && version != 4) || header[5] != 0) return base::Fail(ErrUnsupportedFormat());
  const int64_t tag_size = Synchsafe(header, 6);
  // The stored size leaves out the 10-byte header. It is bounded here before that many bytes are
  // read into memory.
  if (tag_size < 0 || tag_size > kMaxTag || size < tag_size + 10) {
    return base::Fail(ErrUnsupportedFormat());
  }
  std::string body;
  if (base::ReadFullAt(in, 10, static_cast<size_t>(tag_size), &body)) {
    return base::Fail(ErrUnsupportedFormat());
  }

  std::string kept;
  bool removed = false;
  size_t pos = 0;
  while (pos < body.size()) {
    // A zero byte where a frame id should start begins the padding, which must then run to the end
    // of the tag.
    if (body[pos] == '\0') {
      if (body.find_first_not_of('\0', pos) != std::string::npos) {
        return base::Fail(ErrUnsupportedFormat());
      }
      break;
    }
    if (body.size() - pos < 10) return base::Fail(ErrUnsupportedFormat());
    int64_t frame_size;
    // Version 4 stores frame sizes synchsafe and version 3 as plain big-endian: 00 00 01 00 is 128
    // in the first and 256 in the second.
    if (version == 4) {
      frame_size = Synchsafe(body, pos + 4);
      if (frame_size < 0) return base::Fail(ErrUnsupportedFormat());
    } else {
      frame_size = static_cast<int64_t>(static_cast<uint8_t>(body[pos + 4])) << 24 |
                   static_cast<uint8_t>(body[pos + 5]) << 16 |
                   static_cast<uint8_t>(body[pos + 6]) << 8 | static_cast<uint8_t>(body[pos + 7]);
    }
    // The second flag byte marks bodies that are compressed, encrypted or otherwise altered, which
    // could not be judged as they stand.
    if (frame_size > static_cast<int64_t>(body.size() - pos - 10) || body[pos + 9] != 0) {
      return base::Fail(ErrUnsupportedFormat());
    }
    const std::string_view id = std::string_view(body).substr(pos, 4);
    const std::string_view frame_body =
        std::string_view(body).substr(pos + 10, static_cast<size_t>(frame_size));
    base::Error err;
    const bool remove = RemoveFrame(id, frame_body, &err);
    if (err) return base::Fail(err);
    if (remove) {
      removed = true;
    } else {
      kept.append(body, pos, 10 + static_cast<size_t>(frame_size));
    }
    pos += 10 + static_cast<size_t>(frame_size);
  }

  if (size >= 32) {
    std::string tail;
    if (base::Error e = base::ReadFullAt(in, size - 32, 32, &tail)) return base::Fail(e);
    if (tail.find("APETAGEX") != std::string::npos) return base::Fail(ErrUnsupportedFormat());
  }
  const int64_t audio = 10 + tag_size;
  std::string sync;
  // The audio must start right after the tag with eleven set sync bits.
  if (base::ReadFullAt(in, audio, 2, &sync) || static_cast<uint8_t>(sync[0]) != 0xFF ||
      (static_cast<uint8_t>(sync[1]) & 0xE0) != 0xE0) {
    return base::Fail(ErrUnsupportedFormat());
  }
  if (!removed) return false;

  // The original header is written back with its old size, so the kept frames must fill exactly
  // tag_size bytes. With a 1000-byte tag and 830 bytes kept, 170 zeros follow.
  kept.resize(static_cast<size_t>(tag_size), '\0');
  if (base::Error e = out.Write(header)) return base::Fail(e);
  if (base::Error e = out.Write(kept)) return base::Fail(e);
  if (base::Error e = base::CopyRange(in, audio, size - audio, out)) return base::Fail(e);
  return true;
}

}  // namespace tolv::files::metaclean::detail
