// ISO base media cleaning (MP4, MOV, M4A, 3GP, HEIF/HEIC/AVIF) by
// same-length patches: location boxes become "free" boxes with a zero
// payload, XMP is blanked in place and the EXIF and XMP items of image files
// are cleaned inside their own extents. No offset in the file moves.
#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_set>

#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/media.h"

namespace tolv::files::metaclean::detail {

namespace {

// Both Walk and Meta check this, so the recursion stays bounded however deep the boxes of a file
// are nested. The file itself is depth 0.
constexpr int kMaxBoxDepth = 24;
// Counted over the whole run and not per parent, because Boxes adds to one shared counter. This
// bounds the work for files made of very many tiny boxes.
constexpr int64_t kMaxBoxHeaders = 65536;
// Upper limit for the declared number of keys, items and extents, checked before the loops that
// run that many times.
constexpr uint64_t kMaxCount = 65536;

// The XMP uuid BE7ACFCB-97A9-42E8-9C71-999491E3AFAC.
constexpr std::string_view kXMPUUID{
    "\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC", 16};
constexpr std::string_view kCopyrightXYZ{"\xA9xyz", 4};
// The literal is split because "d" and "a" are hex digits: written in one piece they would be read
// as part of the \xA9 escape.
constexpr std::string_view kCopyrightDay{
    "\xA9"
    "day",
    4};

// Reads n bytes as a big-endian number without checking bounds, so the caller must know that at +
// n lies within b. n may be at most 8, as more would push the high bytes out. With n = 0 the
// result is 0, which the zero-width fields of "iloc" rely on.
uint64_t BE(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Positions are absolute file offsets, and end is one past the last byte. payload comes 8 bytes
// after start, or 16 for a box with a 64-bit size, and equals end when the box is empty.
struct Box {
  int64_t start = 0;
  int64_t payload = 0;
  int64_t end = 0;
  std::string kind;
  int64_t payload_size() const { return end - payload; }
};

// A half-open range of file bytes that belongs to an item. The "mdat" ranges in media_ use the
// same type with id 0, which nothing reads.
struct Extent {
  uint32_t id = 0;
  int64_t start = 0;
  int64_t end = 0;
};

// A cursor over a payload held in memory; every field read past its end
// fails.
class Fields {
 public:
  // Keeps only a view, so the buffer behind it must outlive the cursor.
  explicit Fields(std::string_view data) : data_(data) {}
  bool Take(size_t n, uint64_t* v) {
    // pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + n might for a
    // large n. On failure neither the position nor *v changes.
    if (n > data_.size() - pos_) return false;
    *v = BE(data_, pos_, n);
    pos_ += n;
    return true;
  }
  // True only when every byte has been used, which lets the caller refuse trailing data.
  bool done() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Walks the box tree and collects same-length patches without writing anything. An error at any
// point discards the whole list, so a file is never patched in part. Made for a single Run, which
// moves the patches out.
class BmffCleaner {
 public:
  BmffCleaner(base::Source& in, int64_t size) : in_(in), size_(size) {}

  base::Result<std::vector<FilePatch>> Run() {
    auto top = Boxes(0, size_);
    if (!top) return base::Fail(top.error());
    for (const Box& b : *top) {
      // Has to be finished before Walk starts: a "meta" box may come before the "mdat" that holds
      // its items, and Heif needs every media range to check where an item lies.
      if (b.kind == "mdat") media_.push_back({0, b.payload, b.end});
    }
    if (base::Error e = Walk(0, size_, 0)) return base::Fail(e);
    return std::move(patches_);
  }

 private:
  base::Result<std::string> Read(int64_t off, int64_t len) {
    // Compares len with size_ - off instead of adding off and len, which could overflow. The limit
    // on len keeps a declared size from causing a huge allocation.
    if (off < 0 || len < 0 || len > kMaxStructureRead || off > size_ || len > size_ - off) {
      return base::Fail(ErrUnsupportedFormat());
    }
    std::string out;
    // A failed read is reported as an unsupported format as well, so callers see one kind of error
    // for data they cannot get.
    if (base::ReadFullAt(in_, off, static_cast<size_t>(len), &out)) {
      return base::Fail(ErrUnsupportedFormat());
    }
    return out;
  }

  base::Result<std::string> ReadPayload(const Box& b) { return Read(b.payload, b.payload_size()); }

  // Splits a range into sibling boxes, which must fill it exactly: a rest of fewer than 8 bytes or
  // a box that reaches past the end fails. An empty range gives an empty list.
  base::Result<std::vector<Box>> Boxes(int64_t start, int64_t end) {
    if (start < 0 || start > end || end > size_) return base::Fail(ErrUnsupportedFormat());
    std::vector<Box> out;
    while (start < end) {
      if (++headers_ > kMaxBoxHeaders) return base::Fail(ErrUnsupportedFormat());
      const int64_t left = end - start;
      if (left < 8) return base::Fail(ErrUnsupportedFormat());
      // 16 bytes cover both header forms; near the end of the range fewer are read, which is
      // enough for the short one.
      auto head = Read(start, std::min<int64_t>(left, 16));
      if (!head) return base::Fail(head.error());
      uint64_t box_size = BE(*head, 0, 4);
      int64_t header = 8;
      // A size of 1 means that the real size follows the type as a 64-bit number, making the
      // header 16 bytes long. A size of 0 means that the box runs to the end of the range.
      if (box_size == 1) {
        if (left < 16) return base::Fail(ErrUnsupportedFormat());
        box_size = BE(*head, 8, 8);
        header = 16;
        if (box_size > static_cast<uint64_t>(left)) return base::Fail(ErrUnsupportedFormat());
      } else if (box_size == 0) {
        box_size = static_cast<uint64_t>(left);
      }
      // The lower bound also guarantees progress: a size smaller than the header could otherwise
      // leave start nearly where it was. Staying within left makes the later cast to a signed
      // number fit.
      if (box_size < static_cast<uint64_t>(header) || box_size > static_cast<uint64_t>(left)) {
        return base::Fail(ErrUnsupportedFormat());
      }
      Box b;
      b.start = start;
      b.payload = start + header;
      b.end = start + static_cast<int64_t>(box_size);
      b.kind = head->substr(4, 4);
      out.push_back(std::move(b));
      start = out.back().end;
    }
    return out;
  }

  // Turns a box into a "free" box of the same size. The type always sits 4 bytes after the start,
  // even with a 64-bit size. For a 30-byte box at offset 100 the patches are "free" at 104 and 22
  // zero bytes at 108; the size field is left alone.
  base::Error Blank(const Box& b) {
    if (b.payload_size() > kMaxStructureRead) return ErrUnsupportedFormat();
    patches_.push_back({b.start + 4, "free"});
    if (b.payload_size() > 0) {
      patches_.push_back({b.payload, std::string(static_cast<size_t>(b.payload_size()), '\0')});
    }
    return {};
  }

  base::Error ScrubAt(int64_t off, int64_t len) {
    auto packet = Read(off, len);
    if (!packet) return packet.error();
    auto scrubbed = ScrubRegionalXML(*packet);
    if (!scrubbed) return scrubbed.error();
    if (scrubbed->changed) {
      // The scrubbed text goes back over the old bytes, so a different length would either leave a
      // remnant or run into the next data. It is refused instead.
      if (scrubbed->bytes.size() != packet->size()) return ErrUnsupportedFormat();
      patches_.push_back({off, std::move(scrubbed->bytes)});
    }
    return {};
  }

  // Descends into the listed containers, patches or checks the boxes with a rule of their own and
  // leaves other kinds as they are. The first error ends the walk.
  base::Error Walk(int64_t start, int64_t end, int depth) {
    if (depth > kMaxBoxDepth) return ErrUnsupportedFormat();
    auto boxes = Boxes(start, end);
    if (!boxes) return boxes.error();
    for (const Box& b : *boxes) {
      const std::string& k = b.kind;
      if (k == "moov" || k == "trak" || k == "mdia" || k == "minf" || k == "stbl" || k == "edts" ||
          k == "udta" || k == "moof" || k == "traf" || k == "mfra") {
        if (base::Error e = Walk(b.payload, b.end, depth + 1)) return e;
      } else if (k == "meta") {
        if (base::Error e = Meta(b, depth + 1)) return e;
      } else if (k == "loci" || k == kCopyrightXYZ || k == "gps " || k == "gpri" || k == "gdat" ||
                 k == "gdir") {
        if (base::Error e = Blank(b)) return e;
      } else if (k == "XMP_") {
        if (base::Error e = ScrubAt(b.payload, b.payload_size())) return e;
      } else if (k == "uuid") {
        // The payload of a "uuid" box starts with a 16-byte identifier that says what the rest is.
        // XMP is the only one accepted; its text begins after those 16 bytes.
        if (b.payload_size() < 16) return ErrUnsupportedFormat();
        auto id = Read(b.payload, 16);
        if (!id) return id.error();
        if (*id != kXMPUUID) return ErrUnsupportedFormat();
        if (base::Error e = ScrubAt(b.payload + 16, b.payload_size() - 16)) return e;
      } else if (k == "hdlr") {
        // The handler type is the third four-byte field, after version and flags and a reserved
        // field, so 12 bytes are needed. A track whose handler is "meta" or "mdta" carries
        // metadata as samples, and the whole file is refused. The "hdlr" inside a "meta" box does
        // not come through here, because Meta reads its children itself.
        if (b.payload_size() < 12) return ErrUnsupportedFormat();
        auto head = Read(b.payload, 12);
        if (!head) return head.error();
        const std::string_view handler = std::string_view(*head).substr(8, 4);
        if (handler == "meta" || handler == "mdta") return ErrUnsupportedFormat();
      } else if (k == "cmov" || k == "pssh" || k == "sinf" || k == "sigi" || k == "sign") {
        return ErrUnsupportedFormat();
      }
    }
    return {};
  }

  base::Error Meta(const Box& box, int depth) {
    if (depth > kMaxBoxDepth) return ErrUnsupportedFormat();
    // A QuickTime "meta" has no version and flags: its payload starts with
    // the "hdlr" box. Otherwise four bytes of version (0) and flags lead.
    int64_t children = box.payload;
    auto head = Read(box.payload, std::min<int64_t>(box.payload_size(), 8));
    if (!head) return head.error();
    // Without version and flags, bytes 4 to 7 are the type of the first child box. With them, the
    // same bytes are that child's size field.
    if (head->size() == 8 && head->substr(4, 4) == "hdlr") {
      children = box.payload;
    } else {
      if (head->size() < 4 || (*head)[0] != 0) return ErrUnsupportedFormat();
      children = box.payload + 4;
    }
    auto kids = Boxes(children, box.end);
    if (!kids) return kids.error();

    // These point into *kids, so that vector must not change while they are in use. If a kind
    // occurs twice, the last one counts.
    const Box* iinf = nullptr;
    const Box* iloc = nullptr;
    std::map<uint32_t, std::string> keys;
    for (const Box& b : *kids) {
      if (b.kind == "iinf") iinf = &b;
      if (b.kind == "iloc") iloc = &b;
      if (b.kind == "keys") {
        if (base::Error e = Keys(b, &keys)) return e;
      }
    }
    // Item information and item locations are useless without each other: one names the EXIF and
    // XMP items, the other says where their bytes are.
    if ((iinf == nullptr) != (iloc == nullptr)) return ErrUnsupportedFormat();
    if (iinf != nullptr) {
      if (base::Error e = Heif(*kids, *iinf, *iloc)) return e;
    }
    // A second pass, so that the key names are complete before any "ilst" is read, whichever of
    // the two boxes comes first in the file.
    for (const Box& b : *kids) {
      if (b.kind != "ilst") continue;
      if (base::Error e = Ilst(b, keys)) return e;
    }
    return {};
  }

  // After 4 bytes of version and flags and a 4-byte count come the entries: size, namespace and
  // name. The size includes its own 8 bytes of header, so an entry of size 12 has a 4-byte name.
  // Names are numbered from 1, the way "ilst" items refer to them, and the entries must end
  // exactly at the end of the box.
  base::Error Keys(const Box& b, std::map<uint32_t, std::string>* keys) {
    auto data = ReadPayload(b);
    if (!data) return data.error();
    const std::string_view p = *data;
    if (p.size() < 8) return ErrUnsupportedFormat();
    const uint64_t count = BE(p, 4, 4);
    if (count > kMaxCount) return ErrUnsupportedFormat();
    size_t pos = 8;
    for (uint64_t k = 1; k <= count; ++k) {
      if (p.size() - pos < 8) return ErrUnsupportedFormat();
      const uint64_t key_size = BE(p, pos, 4);
      // The minimum of 8 keeps key_size - 8 from wrapping below and makes sure that pos moves
      // forward.
      if (key_size < 8 || key_size > p.size() - pos) return ErrUnsupportedFormat();
      (*keys)[static_cast<uint32_t>(k)] = std::string(p.substr(pos + 8, key_size - 8));
      pos += key_size;
    }
    if (pos != p.size()) return ErrUnsupportedFormat();
    return {};
  }

  base::Error Ilst(const Box& list, const std::map<uint32_t, std::string>& keys) {
    auto items = Boxes(list.payload, list.end);
    if (!items) return items.error();
    for (const Box& item : *items) {
      std::string name;
      // In a keyed list the item's type is no text but the number of its key: 00 00 00 02 means
      // the second name in "keys". A four-letter type such as "loci" is a far larger number than
      // the key limit, so it finds no entry.
      auto key = keys.find(static_cast<uint32_t>(BE(item.kind, 0, 4)));
      if (key != keys.end()) name = key->second;
      // A "----" item spells out its name in a child box "name", behind 4 bytes of version and
      // flags. If there are several, the last one is used.
      if (item.kind == "----") {
        auto parts = Boxes(item.payload, item.end);
        if (!parts) return parts.error();
        const Box* last = nullptr;
        for (const Box& part : *parts) {
          if (part.kind == "name") last = &part;
        }
        if (last != nullptr) {
          auto text = ReadPayload(*last);
          if (!text) return text.error();
          if (text->size() < 4) return ErrUnsupportedFormat();
          name = text->substr(4);
        }
      }
      bool blank = RegionalKey(name) || item.kind == kCopyrightXYZ || item.kind == "loci";
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!blank && (item.kind == kCopyrightDay || lower.find("date") != std::string::npos)) {
        auto value = ReadPayload(item);
        if (!value) return value.error();
        blank = RegionalDate(lower.find("date") != std::string::npos ? name : "date", *value);
      }
      if (blank) {
        if (base::Error e = Blank(item)) return e;
      }
    }
    return {};
  }

  // Works in three steps: "iinf" tells which items are EXIF or XMP, "iloc" tells where all items
  // lie, and then each target is read, cleaned and patched in place. The extents of the other
  // items are collected too, since a patch must not touch bytes that another item shares.
  base::Error Heif(const std::vector<Box>& kids, const Box& iinf, const Box& iloc) {
    // Item information: which items hold EXIF or XMP.
    auto info_head = Read(iinf.payload, std::min<int64_t>(iinf.payload_size(), 8));
    if (!info_head) return info_head.error();
    if (info_head->empty()) return ErrUnsupportedFormat();
    uint64_t count = 0;
    int64_t first = 0;
    // Version 0 has a 16-bit count and its entries start 6 bytes in; version 1 has a 32-bit count
    // and they start at 8. The count must match the number of boxes found.
    if ((*info_head)[0] == 0) {
      if (info_head->size() < 6) return ErrUnsupportedFormat();
      count = BE(*info_head, 4, 2);
      first = 6;
    } else if ((*info_head)[0] == 1) {
      if (info_head->size() < 8) return ErrUnsupportedFormat();
      count = BE(*info_head, 4, 4);
      first = 8;
    } else {
      return ErrUnsupportedFormat();
    }
    auto entries = Boxes(iinf.payload + first, iinf.end);
    if (!entries) return entries.error();
    if (entries->size() != count) return ErrUnsupportedFormat();
    std::unordered_set<uint32_t> ids;
    std::map<uint32_t, bool> targets;  // item id -> true for EXIF, false for XMP
    for (const Box& e : *entries) {
      // 12 bytes is the minimum for version 2: 4 of version and flags, 2 of id, 2 of protection
      // index and 4 of type. Version 3 has a 4-byte id and needs 14, which the check on rest below
      // covers.
      if (e.kind != "infe" || e.payload_size() < 12) return ErrUnsupportedFormat();
      auto data = ReadPayload(e);
      if (!data) return data.error();
      const std::string_view p = *data;
      uint32_t id = 0;
      size_t rest = 0;
      if (p[0] == 2) {
        id = static_cast<uint32_t>(BE(p, 4, 2));
        rest = 6;
      } else if (p[0] == 3) {
        id = static_cast<uint32_t>(BE(p, 4, 4));
        rest = 8;
      } else {
        return ErrUnsupportedFormat();
      }
      if (p.size() - rest < 6) return ErrUnsupportedFormat();
      // A protection index other than 0 means that the item's bytes are protected and cannot be
      // read as plain EXIF or XMP.
      if (BE(p, rest, 2) != 0) return ErrUnsupportedFormat();
      if (!ids.insert(id).second) return ErrUnsupportedFormat();
      const std::string_view type = p.substr(rest + 2, 4);
      if (type == "Exif") {
        targets[id] = true;
      } else if (type == "mime") {
        std::vector<std::string_view> parts;
        std::string_view tail = p.substr(rest + 6);
        // Splits the rest at NUL bytes into item name, content type and content encoding. "a",
        // NUL, "text/xml", NUL gives three parts with an empty encoding. Fewer than three parts
        // means that the content type is not terminated.
        for (;;) {
          size_t nul = tail.find('\0');
          parts.push_back(tail.substr(0, nul));
          if (nul == std::string_view::npos) break;
          tail.remove_prefix(nul + 1);
        }
        if (parts.size() < 3) return ErrUnsupportedFormat();
        const std::string_view content = parts[1];
        if (content == "application/rdf+xml" || content == "application/xml" ||
            content == "text/xml") {
          // An encoding such as compression would hide the text from the scrubber, so only plain
          // XML is taken.
          if (!parts[2].empty()) return ErrUnsupportedFormat();
          targets[id] = false;
        }
      }
    }

    // Item locations.
    const Box* idat = nullptr;
    for (const Box& b : kids) {
      if (b.kind == "idat") idat = &b;
    }
    auto loc = ReadPayload(iloc);
    if (!loc) return loc.error();
    if (loc->size() < 8) return ErrUnsupportedFormat();
    const std::string_view lp = *loc;
    const int version = static_cast<uint8_t>(lp[0]);
    if (version > 2) return ErrUnsupportedFormat();
    // Each half byte gives the width in bytes of one kind of field: 0x44 means 4-byte offsets and
    // 4-byte lengths. A width of 0 leaves the field out, and it then reads as 0. More than 8 would
    // not fit the 64-bit values.
    const size_t offset_size = static_cast<uint8_t>(lp[4]) >> 4;
    const size_t length_size = static_cast<uint8_t>(lp[4]) & 0xF;
    const size_t base_size = static_cast<uint8_t>(lp[5]) >> 4;
    const size_t index_size = version > 0 ? (static_cast<uint8_t>(lp[5]) & 0xF) : 0;
    if (offset_size > 8 || length_size > 8 || base_size > 8 || index_size > 8) {
      return ErrUnsupportedFormat();
    }
    Fields f(lp.substr(6));
    uint64_t items = 0;
    if (!f.Take(version == 2 ? 4 : 2, &items) || items > kMaxCount) return ErrUnsupportedFormat();
    std::vector<Extent> extents;
    std::map<uint32_t, int> extents_per_item;
    for (uint64_t i = 0; i < items; ++i) {
      uint64_t id = 0, method = 0, ref = 0, base = 0, n = 0;
      if (!f.Take(version == 2 ? 4 : 2, &id)) return ErrUnsupportedFormat();
      if (version > 0) {
        if (!f.Take(2, &method)) return ErrUnsupportedFormat();
        method &= 0xF;
        // Method 0 counts offsets from the start of the file, method 1 from the payload of "idat",
        // which must then exist. Other methods are refused.
        if (method > 1 || (method == 1 && idat == nullptr)) return ErrUnsupportedFormat();
      }
      // A data reference other than 0 can point outside this file, where no patch could reach.
      if (!f.Take(2, &ref) || ref != 0) return ErrUnsupportedFormat();
      if (!f.Take(base_size, &base) || !f.Take(2, &n) || n > kMaxCount) {
        return ErrUnsupportedFormat();
      }
      const uint64_t origin = method == 1 ? static_cast<uint64_t>(idat->payload) : 0;
      for (uint64_t x = 0; x < n; ++x) {
        uint64_t index = 0, off = 0, len = 0;
        if (!f.Take(index_size, &index) || !f.Take(offset_size, &off) ||
            !f.Take(length_size, &len)) {
          return ErrUnsupportedFormat();
        }
        // A length of 0 stands for everything up to the end of the source, which gives no definite
        // range to patch.
        if (len == 0) return ErrUnsupportedFormat();
        const uint64_t limit = static_cast<uint64_t>(size_);
        // Each test subtracts only what the test before it has shown to fit, so nothing wraps and
        // the sum in start is at most the file size.
        if (base > limit || off > limit - base || origin > limit - base - off) {
          return ErrUnsupportedFormat();
        }
        const uint64_t start = origin + base + off;
        if (len > limit - start) return ErrUnsupportedFormat();
        extents.push_back({static_cast<uint32_t>(id), static_cast<int64_t>(start),
                           static_cast<int64_t>(start + len)});
        ++extents_per_item[static_cast<uint32_t>(id)];
      }
    }
    if (!f.done()) return ErrUnsupportedFormat();

    // Extents sorted by start, with the furthest end so far, find any
    // overlap with another extent without comparing every pair.
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.start < b.start; });
    std::vector<int64_t> max_end(extents.size());
    for (size_t i = 0; i < extents.size(); ++i) {
      // Looking only at the previous extent would miss a long one further back. With 0-100, 10-20
      // and 50-60, the neighbour of the third ends at 20, but the furthest end is 100 and shows
      // the overlap.
      max_end[i] = std::max(i ? max_end[i - 1] : INT64_MIN, extents[i].end);
    }
    for (const auto& [id, exif] : targets) {
      // A target must lie in one piece, since its bytes are cleaned and patched as a whole. An
      // item without any location reads as 0 here and is refused too, which also guarantees that
      // the search below finds its extent.
      if (extents_per_item[id] != 1) return ErrUnsupportedFormat();
      size_t at = 0;
      while (extents[at].id != id) ++at;
      const Extent& x = extents[at];
      // On the right side the next extent is enough, as the list is sorted by start and later ones
      // begin no earlier. Extents that merely touch do not overlap, because the end is exclusive.
      if ((at > 0 && max_end[at - 1] > x.start) ||
          (at + 1 < extents.size() && extents[at + 1].start < x.end)) {
        return ErrUnsupportedFormat();
      }
      bool inside = false;
      for (const Extent& m : media_) inside = inside || (x.start >= m.start && x.end <= m.end);
      if (idat != nullptr) inside = inside || (x.start >= idat->payload && x.end <= idat->end);
      // The target must lie wholly inside one top-level "mdat" or the "idat" box. Otherwise a
      // patch could overwrite box headers or other structure.
      if (!inside) return ErrUnsupportedFormat();
      auto data = Read(x.start, x.end - x.start);
      if (!data) return data.error();
      if (exif) {
        if (data->size() < 4) return ErrUnsupportedFormat();
        // An EXIF item starts with a 4-byte number that says how far behind it the TIFF data
        // begins. With a value of 6 the TIFF block starts at byte 10 of the item.
        const uint64_t skip = BE(*data, 0, 4);
        if (skip > data->size() - 4) return ErrUnsupportedFormat();
        std::string block = data->substr(4 + skip);
        auto changed = CleanTIFFBlock(&block);
        if (!changed) return changed.error();
        if (*changed) {
          // Puts the cleaned block back over the same bytes and keeps the prefix in front of it.
          // This needs CleanTIFFBlock to keep the length of the block, as the patch covers the
          // whole extent.
          data->replace(4 + skip, block.size(), block);
          patches_.push_back({x.start, std::move(*data)});
        }
      } else {
        auto scrubbed = ScrubRegionalXML(*data);
        if (!scrubbed) return scrubbed.error();
        if (scrubbed->changed) {
          if (scrubbed->bytes.size() != data->size()) return ErrUnsupportedFormat();
          patches_.push_back({x.start, std::move(scrubbed->bytes)});
        }
      }
    }
    return {};
  }

  base::Source& in_;
  int64_t size_;
  // Box headers read so far, over all calls of Boxes. The top-level boxes count twice, once in Run
  // and once in Walk.
  int64_t headers_ = 0;
  std::vector<Extent> media_;
  // In the order of discovery, which need not be file order: Heif adds its patches by item id,
  // wherever the items lie.
  std::vector<FilePatch> patches_;
};

}  // namespace

base::Result<bool> SanitizeBMFF(base::Source& in, base::Writer& out, CleanContext& ctx) {
  int64_t size = ctx.size;
  // A size of zero or less in the context counts as not known, and the source is asked instead.
  // The box checks all depend on this number, as it is the end of the top-level range.
  if (size <= 0) {
    auto s = in.Size();
    if (!s) return base::Fail(s.error());
    size = *s;
  }
  auto patches = BmffCleaner(in, size).Run();
  if (!patches) return base::Fail(patches.error());
  // Nothing to change: the input passes as it is, so no copy is made.
  if (patches->empty()) return false;
  return ApplyPatches(in, out, ctx, std::move(*patches));
}

}  // namespace tolv::files::metaclean::detail
