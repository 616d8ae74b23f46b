// TIFF cleaning by same-length patches: removed directory entries are
// compacted inside their own directory, their values and every GPS directory
// become zeros, and XMP is blanked in place. No offset in the file moves.
#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/media.h"

namespace tolv::files::metaclean::detail {

namespace {

constexpr int kMaxDirectoryDepth = 32;
constexpr int kMaxDirectories = 4097;

enum : uint16_t {
  kTagXMP = 700,
  kTagSubIFDs = 330,
  kTagStripOffsets = 273,
  kTagStripByteCounts = 279,
  kTagTileOffsets = 324,
  kTagTileByteCounts = 325,
  kTagJPEGOffset = 513,
  kTagJPEGLength = 514,
  kTagIPTC = 33723,
  kTagPhotoshop = 34377,
  kTagGeoKeys = 34735,
  kTagGeoDoubles = 34736,
  kTagGeoAscii = 34737,
  kTagModelPixelScale = 33550,
  kTagModelTiePoint = 33922,
  kTagModelTransformation = 34264,
  kTagExif = 34665,
  kTagGPS = 34853,
  kTagTimeZoneOffset = 34858,
  kTagOffsetTime = 36880,
  kTagOffsetTimeOriginal = 36881,
  kTagOffsetTimeDigitized = 36882,
  kTagInterop = 40965,
};

// Size in bytes of one value of a TIFF field type; 0 for an unknown type.
int TypeSize(uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 0;
  }
}

// GeoTIFF tags: the keys place the image on the earth, and the model tags
// alone already tie its pixels to map coordinates. Neither can be removed
// without changing what the file means, so the file is refused.
bool GeoTag(uint16_t tag) {
  switch (tag) {
    case kTagGeoKeys:
    case kTagGeoDoubles:
    case kTagGeoAscii:
    case kTagModelPixelScale:
    case kTagModelTiePoint:
    case kTagModelTransformation:
      return true;
    default:
      return false;
  }
}

// Entries removed from ordinary directories, their values erased.
bool RemovedTag(uint16_t tag) {
  switch (tag) {
    case kTagGPS:
    case kTagTimeZoneOffset:
    case kTagOffsetTime:
    case kTagOffsetTimeOriginal:
    case kTagOffsetTimeDigitized:
    case kTagIPTC:
    case kTagPhotoshop:
      return true;
    default:
      return false;
  }
}

struct Span {
  int64_t start = 0;
  int64_t end = 0;
};

// An entry's value: where it stands and how long it is. The bytes are only
// read when the cleaner needs them.
struct EntryValue {
  uint16_t tag = 0;
  uint16_t type = 0;
  int64_t count = 0;
  int64_t offset = 0;
  int64_t length = 0;
  bool inline_value = false;
};

class TiffCleaner {
 public:
  TiffCleaner(base::Source& in, int64_t size)
      : in_(in), size_(size), read_budget_(2 * size + (int64_t{1} << 20)) {}

  base::Result<std::vector<FilePatch>> Run() {
    auto header = Read(0, 8);
    if (!header) return base::Fail(header.error());
    const std::string& h = *header;
    if (h[0] == 'I' && h[1] == 'I') {
      little_ = true;
    } else if (h[0] == 'M' && h[1] == 'M') {
      little_ = false;
    } else {
      return base::Fail(ErrUnsupportedFormat());
    }
    if (U16(h, 2) != 42) return base::Fail(ErrUnsupportedFormat());
    protected_.push_back({0, 8});
    const uint32_t first = U32(h, 4);
    if (first == 0) return base::Fail(ErrUnsupportedFormat());
    if (base::Error e = Directory(first, false, 0)) return base::Fail(e);
    if (Overlaps()) return base::Fail(ErrUnsupportedFormat());
    return std::move(patches_);
  }

 private:
  uint16_t U16(std::string_view b, size_t at) const {
    auto c = [&](size_t i) { return static_cast<uint16_t>(static_cast<uint8_t>(b[at + i])); };
    return little_ ? static_cast<uint16_t>(c(0) | c(1) << 8)
                   : static_cast<uint16_t>(c(0) << 8 | c(1));
  }
  uint32_t U32(std::string_view b, size_t at) const {
    auto c = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
    return little_ ? (c(0) | c(1) << 8 | c(2) << 16 | c(3) << 24)
                   : (c(0) << 24 | c(1) << 16 | c(2) << 8 | c(3));
  }
  std::string Put16(uint16_t v) const {
    std::string s(2, '\0');
    s[little_ ? 0 : 1] = static_cast<char>(v & 0xFF);
    s[little_ ? 1 : 0] = static_cast<char>(v >> 8);
    return s;
  }

  // The bounds every read obeys: inside the file and at most 8 MiB.
  bool InBounds(int64_t off, int64_t len) const {
    return off >= 0 && len >= 0 && len <= kMaxStructureRead && off <= size_ && len <= size_ - off;
  }

  // A bounded read. Every read of one cleaning draws on one budget, so that
  // overlapping directories and values cannot multiply the work on a small
  // file.
  base::Result<std::string> Read(int64_t off, int64_t len) {
    if (!InBounds(off, len)) return base::Fail(ErrUnsupportedFormat());
    if (len > read_budget_) return base::Fail(ErrUnsupportedFormat());
    read_budget_ -= len;
    std::string out;
    if (base::Error e = base::ReadFullAt(in_, off, static_cast<size_t>(len), &out)) {
      return base::Fail(ErrUnsupportedFormat());
    }
    return out;
  }

  // Overwrites a span with zeros. Its content is not needed, but its patch
  // is held until the end, so it draws on the budget as a read would.
  base::Error Erase(int64_t off, int64_t len) {
    if (!InBounds(off, len) || len > read_budget_) return ErrUnsupportedFormat();
    read_budget_ -= len;
    erased_.push_back({off, off + len});
    patches_.push_back({off, std::string(static_cast<size_t>(len), '\0')});
    return {};
  }

  // Locates an entry's value (12 bytes at `entry` inside `dir`, which starts
  // at file offset `dir_off`).
  base::Result<EntryValue> Value(const std::string& dir, size_t entry, int64_t dir_off) {
    EntryValue v;
    v.tag = U16(dir, entry);
    v.type = U16(dir, entry + 2);
    v.count = U32(dir, entry + 4);
    const int size = TypeSize(v.type);
    if (size == 0) return base::Fail(ErrUnsupportedFormat());
    v.length = v.count * size;
    if (v.length > 4) {
      v.offset = U32(dir, entry + 8);
    } else {
      v.offset = dir_off + static_cast<int64_t>(entry) + 8;
      v.inline_value = true;
    }
    return v;
  }

  // The bytes of a value: from the directory when inline, else read.
  base::Result<std::string> Bytes(const EntryValue& v, const std::string& dir, size_t entry) {
    if (v.inline_value) return dir.substr(entry + 8, static_cast<size_t>(v.length));
    return Read(v.offset, v.length);
  }

  base::Result<std::vector<int64_t>> Integers(const EntryValue& v, const std::string& dir,
                                              size_t entry) {
    if (v.type != 3 && v.type != 4 && v.type != 13) return base::Fail(ErrUnsupportedFormat());
    auto bytes = Bytes(v, dir, entry);
    if (!bytes) return base::Fail(bytes.error());
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(v.count));
    for (int64_t i = 0; i < v.count; ++i) {
      out.push_back(v.type == 3 ? U16(*bytes, static_cast<size_t>(2 * i))
                                : U32(*bytes, static_cast<size_t>(4 * i)));
    }
    return out;
  }

  base::Error Directory(int64_t off, bool erase_all, int depth) {
    if (off == 0) return {};
    if (depth > kMaxDirectoryDepth) return ErrUnsupportedFormat();
    if (visited_.size() >= kMaxDirectories || !visited_.insert(off).second) {
      return ErrUnsupportedFormat();
    }
    auto count_bytes = Read(off, 2);
    if (!count_bytes) return count_bytes.error();
    const int64_t n = U16(*count_bytes, 0);
    const int64_t dir_len = 2 + 12 * n + 4;
    auto dir_read = Read(off, dir_len);
    if (!dir_read) return dir_read.error();
    const std::string dir = std::move(*dir_read);

    std::vector<std::string_view> kept;
    std::map<uint16_t, std::vector<int64_t>> layout;
    bool removed_any = false;
    for (int64_t i = 0; i < n; ++i) {
      const size_t entry = static_cast<size_t>(2 + 12 * i);
      auto value = Value(dir, entry, off);
      if (!value) return value.error();
      const EntryValue& v = *value;
      if (!erase_all && GeoTag(v.tag)) return ErrUnsupportedFormat();
      const bool remove = erase_all || RemovedTag(v.tag);
      if (!erase_all && v.tag == kTagGPS) {
        auto targets = Integers(v, dir, entry);
        if (!targets) return targets.error();
        for (int64_t t : *targets) {
          if (base::Error e = Directory(t, true, depth + 1)) return e;
        }
      }
      if (remove) {
        removed_any = true;
        if (v.length > 4) {
          if (base::Error e = Erase(v.offset, v.length)) return e;
        }
        continue;
      }
      if (v.tag == kTagSubIFDs || v.tag == kTagExif || v.tag == kTagInterop) {
        auto targets = Integers(v, dir, entry);
        if (!targets) return targets.error();
        for (int64_t t : *targets) {
          if (base::Error e = Directory(t, false, depth + 1)) return e;
        }
      }
      bool value_done = false;
      if (v.tag == kTagXMP) {
        auto packet = Bytes(v, dir, entry);
        if (!packet) return packet.error();
        auto scrubbed = ScrubRegionalXML(*packet);
        if (!scrubbed) return scrubbed.error();
        if (scrubbed->changed) {
          if (scrubbed->bytes.size() != packet->size()) return ErrUnsupportedFormat();
          erased_.push_back({v.offset, v.offset + v.length});
          patches_.push_back({v.offset, std::move(scrubbed->bytes)});
          value_done = true;
        }
      }
      // A value that is only kept is checked against the file's bounds and
      // protected, never read: however many entries share it, it costs
      // nothing.
      if (!value_done && v.length > 4) {
        if (!InBounds(v.offset, v.length)) return ErrUnsupportedFormat();
        protected_.push_back({v.offset, v.offset + v.length});
      }
      switch (v.tag) {
        case kTagStripOffsets:
        case kTagStripByteCounts:
        case kTagTileOffsets:
        case kTagTileByteCounts:
        case kTagJPEGOffset:
        case kTagJPEGLength: {
          auto values = Integers(v, dir, entry);
          if (!values) return values.error();
          layout[v.tag] = std::move(*values);
          break;
        }
        default:
          break;
      }
      kept.push_back(std::string_view(dir).substr(entry, 12));
    }

    if (erase_all) {
      if (base::Error e = Erase(off, dir_len)) return e;
    } else {
      protected_.push_back({off, off + dir_len});
      if (removed_any) {
        std::string rewritten = Put16(static_cast<uint16_t>(kept.size()));
        for (std::string_view e : kept) rewritten.append(e);
        rewritten.append(dir, dir.size() - 4, 4);
        rewritten.resize(dir.size(), '\0');
        patches_.push_back({off, std::move(rewritten)});
      }
      static constexpr std::array<std::pair<uint16_t, uint16_t>, 3> kPairs = {{
          {kTagStripOffsets, kTagStripByteCounts},
          {kTagTileOffsets, kTagTileByteCounts},
          {kTagJPEGOffset, kTagJPEGLength},
      }};
      for (const auto& [offsets_tag, lengths_tag] : kPairs) {
        const std::vector<int64_t>& offsets = layout[offsets_tag];
        const std::vector<int64_t>& lengths = layout[lengths_tag];
        if (offsets.size() != lengths.size()) return ErrUnsupportedFormat();
        for (size_t i = 0; i < offsets.size(); ++i) {
          if (offsets[i] > size_ || lengths[i] > size_ - offsets[i]) return ErrUnsupportedFormat();
          protected_.push_back({offsets[i], offsets[i] + lengths[i]});
        }
      }
    }
    return Directory(U32(dir, dir.size() - 4), erase_all, depth + 1);
  }

  // True when an erased span overlaps a protected one (one starts before the
  // other ends, both ways).
  bool Overlaps() {
    if (erased_.empty() || protected_.empty()) return false;
    std::sort(protected_.begin(), protected_.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
    std::vector<int64_t> max_end(protected_.size());
    int64_t m = INT64_MIN;
    for (size_t i = 0; i < protected_.size(); ++i) max_end[i] = m = std::max(m, protected_[i].end);
    for (const Span& e : erased_) {
      // Protected spans that start before this one ends.
      auto it = std::lower_bound(protected_.begin(), protected_.end(), e.end,
                                 [](const Span& p, int64_t v) { return p.start < v; });
      if (it == protected_.begin()) continue;
      if (max_end[static_cast<size_t>(it - protected_.begin()) - 1] > e.start) return true;
    }
    return false;
  }

  base::Source& in_;
  int64_t size_;
  int64_t read_budget_;
  bool little_ = true;
  std::unordered_set<int64_t> visited_;
  std::vector<FilePatch> patches_;
  std::vector<Span> erased_;
  std::vector<Span> protected_;
};

}  // namespace

base::Result<std::vector<FilePatch>> TIFFPatches(base::Source& in, int64_t size) {
  return TiffCleaner(in, size).Run();
}

base::Result<bool> CleanTIFFBlock(std::string* block) {
  base::BytesSource src(*block);
  auto patches = TIFFPatches(src, static_cast<int64_t>(block->size()));
  if (!patches) return base::Fail(patches.error());
  if (patches->empty()) return false;
  std::string out;
  out.reserve(block->size());
  base::StringWriter w(&out);
  auto changed = WritePatched(src, w, std::move(*patches));
  if (!changed) return base::Fail(changed.error());
  if (out.size() != block->size()) return base::Fail(ErrUnsupportedFormat());
  *block = std::move(out);
  return true;
}

base::Result<bool> SanitizeTIFF(base::Source& in, base::Writer& out, CleanContext& ctx) {
  int64_t size = ctx.size;
  if (size <= 0) {
    auto s = in.Size();
    if (!s) return base::Fail(s.error());
    size = *s;
  }
  auto patches = TIFFPatches(in, size);
  if (!patches) return base::Fail(patches.error());
  // Nothing to change: the input passes as it is, so no copy is made.
  if (patches->empty()) return false;
  return ApplyPatches(in, out, ctx, std::move(*patches));
}

}  // namespace tolv::files::metaclean::detail
