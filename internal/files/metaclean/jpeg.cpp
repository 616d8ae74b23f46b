// JPEG: a segment rewriter. Every segment is copied or left out by its
// marker; scan data is copied in runs between FF bytes; the EXIF segment is
// replaced by one that holds nothing but the orientation.
#include <cstring>
#include <string>

#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/image_io.h"

namespace tolv::files::metaclean::detail {

namespace {

// Markers are named by the byte after FF, as int to compare directly with what InBuf::Byte
// returns.
constexpr int kSOI = 0xD8;
constexpr int kEOI = 0xD9;
constexpr int kSOS = 0xDA;
constexpr int kTEM = 0x01;
constexpr int kAPP0 = 0xE0;
constexpr int kAPP1 = 0xE1;
constexpr int kAPP2 = 0xE2;
constexpr int kAPP14 = 0xEE;
constexpr int kCOM = 0xFE;

base::Error JpegRefuse(std::string_view rule) {
  // Wrapped rather than replaced, so that callers can still find ErrCannotCleanSafely with
  // base::Is.
  return base::Wrap(ErrCannotCleanSafely(), std::string("jpeg: ") + std::string(rule));
}

bool IsRestart(int m) { return m >= 0xD0 && m <= 0xD7; }

bool PayloadHasPrefix(std::string_view payload, std::string_view prefix) {
  return payload.size() >= prefix.size() && payload.substr(0, prefix.size()) == prefix;
}

bool IsExif(std::string_view payload) {
  // The length is given because a string_view made from the bare literal would end at the first
  // zero and let "Exif" pass without its two zero bytes.
  return PayloadHasPrefix(payload, std::string_view("Exif\0\0", 6));
}

// kExif means that the segment is read for its orientation and written anew, or left out if it has
// none.
enum class Treatment { kKeep, kDrop, kExif };

// Markers outside the application and comment ranges fall through to kKeep, so tables, frame
// headers and the scan header need no case of their own. Kept application segments must show their
// signature; APP14 has its own case and so does not reach the range test below.
Treatment Decide(int marker, std::string_view payload) {
  switch (marker) {
    case kAPP0:
      return PayloadHasPrefix(payload, std::string_view("JFIF\0", 5)) ? Treatment::kKeep
                                                                      : Treatment::kDrop;
    case kAPP1:
      return IsExif(payload) ? Treatment::kExif : Treatment::kDrop;
    case kAPP2:
      return PayloadHasPrefix(payload, std::string_view("ICC_PROFILE\0", 12)) ? Treatment::kKeep
                                                                              : Treatment::kDrop;
    case kAPP14:
      return PayloadHasPrefix(payload, "Adobe") ? Treatment::kKeep : Treatment::kDrop;
    case kCOM:
      return Treatment::kDrop;
    default:
      // APP3 to APP13 (IPTC and Photoshop resources among them) and APP15.
      if (marker >= 0xE3 && marker <= 0xEF) return Treatment::kDrop;
      return Treatment::kKeep;
  }
}

uint32_t Get16(const unsigned char* p, bool little) {
  return little ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]);
}

uint32_t Get32(const unsigned char* p, bool little) {
  // Each byte is widened before the shift: as an int, a top byte of 0x80 or more shifted by 24
  // would not fit.
  return little
             ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
             : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]});
}

base::Error WriteSegment(OutBuf& out, int marker, std::string_view payload) {
  // Fits 16 bits as long as the payload has at most 65,533 bytes. Both callers keep to that: one
  // passes back what a 16-bit length delivered, the other passes 32 bytes.
  const size_t len = payload.size() + 2;
  const char head[4] = {'\xFF', static_cast<char>(marker), static_cast<char>(len >> 8),
                        static_cast<char>(len & 0xFF)};
  if (base::Error e = out.Write({head, 4})) return e;
  return out.Write(payload);
}

// The EXIF segment that stands in for the input's: a little-endian TIFF
// block with one IFD holding one entry, Orientation (274) as a SHORT.
std::string OrientationPayload(int orientation) {
  std::string p("Exif\0\0", 6);
  static constexpr unsigned char kTiff[26] = {
      'I',  'I',  0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,  // header, first IFD at 8
      0x01, 0x00,                                      // one entry
      0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,  // tag 274, SHORT, count 1, value
      0x00, 0x00, 0x00, 0x00,  // no next IFD
  };
  p.append(reinterpret_cast<const char*>(kTiff), sizeof kTiff);
  // 6 bytes of Exif name, then 18 into the block: IFD at 8, 2 for the count, 8 into the entry. In
  // little-endian order this is the low byte, enough for 1 to 8.
  p[6 + 18] = static_cast<char>(orientation);
  return p;
}

// Copies entropy-coded data up to the next marker and returns that marker;
// its FF is not written. Stuffed zeros and restart markers belong to the
// scan; runs of FF before them are reduced to one.
base::Result<int> CopyJPEGScan(InBuf& in, OutBuf& out) {
  for (;;) {
    auto view = in.Peek();
    if (!view) return base::Fail(view.error());
    if (view->empty()) return base::Fail(base::ErrUnexpectedEOF());
    const void* ff = std::memchr(view->data(), 0xFF, view->size());
    if (ff == nullptr) {
      if (base::Error e = out.Write(*view)) return base::Fail(e);
      // Consumed after the write, since the view points into the reader's buffer.
      in.Consume(view->size());
      continue;
    }
    const size_t run = static_cast<size_t>(static_cast<const char*>(ff) - view->data());
    if (base::Error e = out.Write(view->substr(0, run))) return base::Fail(e);
    // Passes the FF too. The byte after it is fetched with Byte(), which refills, so a pair split
    // across two buffers is still seen whole. The view is not used beyond this point.
    in.Consume(run + 1);
    int b;
    do {
      auto next = in.Byte();
      if (!next) return base::Fail(next.error());
      if (*next < 0) return base::Fail(base::ErrUnexpectedEOF());
      b = *next;
    } while (b == 0xFF);
    // The marker returned is thus not 0, FF or a restart marker.
    if (b != 0x00 && !IsRestart(b)) return b;
    const char pair[2] = {'\xFF', static_cast<char>(b)};
    if (base::Error e = out.Write({pair, 2})) return base::Fail(e);
  }
}

}  // namespace

int ExifOrientation(std::string_view tiff) {
  const auto* p = reinterpret_cast<const unsigned char*>(tiff.data());
  // 64 bits, so that the sums below cannot wrap even for an IFD offset close to 4 GiB.
  const uint64_t size = tiff.size();
  if (size < 8) return 0;
  bool little;
  if (p[0] == 'I' && p[1] == 'I') {
    little = true;
  } else if (p[0] == 'M' && p[1] == 'M') {
    little = false;
  } else {
    return 0;
  }
  if (Get16(p + 2, little) != 42) return 0;
  const uint64_t ifd = Get32(p + 4, little);
  if (ifd + 2 > size) return 0;
  const uint64_t count = Get16(p + ifd, little);
  // The 6 are the count and the next-IFD offset. One entry at offset 8 needs 8 + 6 + 12 = 26
  // bytes. This one test covers the reads in the loop.
  if (ifd + 6 + 12 * count > size) return 0;
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char* entry = p + ifd + 2 + 12 * i;
    if (Get16(entry, little) != 274 || Get16(entry + 2, little) != 3 ||
        Get32(entry + 4, little) != 1)
      continue;
    const uint32_t value = Get16(entry + 8, little);
    // A value out of range does not end the search; a later entry may still give a usable one.
    if (value >= 1 && value <= 8) return static_cast<int>(value);
  }
  return 0;
}

base::Result<bool> SanitizeJPEG(base::Source& src, base::Writer& w, CleanContext&) {
  InBuf in(src);
  OutBuf out(w);
  char soi[2];
  // A failed read counts as a missing marker here, so an empty file is refused instead of
  // returning the read error.
  if (in.ReadFull(soi, 2) || soi[0] != '\xFF' || soi[1] != static_cast<char>(kSOI))
    return base::Fail(JpegRefuse("no start-of-image marker"));
  if (base::Error e = out.Write({soi, 2})) return base::Fail(e);

  std::string payload;
  int handed = -1;  // a marker that ended a scan
  for (;;) {
    // After a scan the marker and its FF are already consumed, so the search for FF must be passed
    // over once.
    int marker = handed;
    handed = -1;
    if (marker < 0) {
      auto b = in.Byte();
      if (!b) return base::Fail(b.error());
      if (*b < 0) return base::Fail(base::ErrUnexpectedEOF());
      if (*b != 0xFF) return base::Fail(JpegRefuse("segment not introduced by FF"));
      do {
        b = in.Byte();
        if (!b) return base::Fail(b.error());
        if (*b < 0) return base::Fail(base::ErrUnexpectedEOF());
      } while (*b == 0xFF);
      if (*b == 0x00) return base::Fail(JpegRefuse("FF 00 where a marker must stand"));
      marker = *b;
    }

    if (marker == kEOI) {
      if (base::Error e = out.Write("\xFF\xD9")) return base::Fail(e);
      // OutBuf does not flush on destruction, so without this the last bytes would be lost. The
      // input behind the end marker is left unread.
      if (base::Error e = out.Flush()) return base::Fail(e);
      return true;
    }
    if (marker == kSOI) return base::Fail(JpegRefuse("second start-of-image marker"));
    if (marker == kTEM || IsRestart(marker)) {
      const char pair[2] = {'\xFF', static_cast<char>(marker)};
      if (base::Error e = out.Write({pair, 2})) return base::Fail(e);
      continue;
    }

    unsigned char len[2];
    if (base::Error e = in.ReadFull(reinterpret_cast<char*>(len), 2)) return base::Fail(e);
    const size_t length = size_t{len[0]} << 8 | len[1];
    if (length < 2) return base::Fail(JpegRefuse("segment length below 2"));
    // The length counts itself, so 2 means an empty payload. The string is reused from segment to
    // segment.
    payload.resize(length - 2);
    if (base::Error e = in.ReadFull(payload.data(), payload.size())) return base::Fail(e);

    // continue goes on to the next segment, while break leaves just the switch and reaches the
    // scan test below, so a kept segment must end in break.
    switch (Decide(marker, payload)) {
      case Treatment::kDrop:
        continue;
      case Treatment::kExif: {
        // Decide chose kExif after matching six bytes, so the payload is long enough for
        // substr(6).
        const int orientation = ExifOrientation(std::string_view(payload).substr(6));
        if (orientation == 0) continue;
        if (base::Error e = WriteSegment(out, kAPP1, OrientationPayload(orientation)))
          return base::Fail(e);
        continue;
      }
      case Treatment::kKeep:
        if (base::Error e = WriteSegment(out, marker, payload)) return base::Fail(e);
        break;
    }
    if (marker == kSOS) {
      auto next = CopyJPEGScan(in, out);
      if (!next) return base::Fail(next.error());
      handed = *next;
    }
  }
}

}  // namespace tolv::files::metaclean::detail
