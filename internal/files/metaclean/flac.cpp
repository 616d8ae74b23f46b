// FLAC cleaning: regional Vorbis comments are dropped and cover pictures are
// cleaned as files of their own; the audio frames are copied unchanged.
#include <vector>

#include "internal/files/metaclean/audio.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/regional.h"

namespace tolv::files::metaclean::detail {

namespace {

constexpr int kMaxBlocks = 4096;
// Checked against the declared length before a body is read, so a false length cannot force a
// large allocation.
constexpr int64_t kMaxBlockBody = 8 * 1024 * 1024;
constexpr int64_t kMaxMetadata = 64 * 1024 * 1024;
// The most a block header's 24-bit length field can hold; a picture may grow when cleaned and is
// measured against this.
constexpr int64_t kMaxBlockLength = 0xFFFFFF;

uint32_t LE32(std::string_view b, size_t at) {
  // The cast through uint8_t stops bytes from 0x80 up being sign-extended into the higher bits.
  // The caller must have checked that four bytes exist at `at`.
  auto c = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return c(0) | c(1) << 8 | c(2) << 16 | c(3) << 24;
}

uint32_t BE32(std::string_view b, size_t at) {
  auto c = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return c(0) << 24 | c(1) << 16 | c(2) << 8 | c(3);
}

void PutLE32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

void PutBE32(std::string* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<char>(v >> (24 - 8 * i) & 0xFF);
}

struct Block {
  int type = 0;
  std::string body;
};

}  // namespace

// Checks the whole block before rebuilding it, and returns the body untouched when no comment was
// dropped. All lengths are compared with the bytes that remain, by subtraction, so a huge declared
// length cannot wrap a sum.
base::Result<CleanedBlock> CleanVorbisComments(std::string_view body) {
  if (body.size() < 4) return base::Fail(ErrUnsupportedFormat());
  const uint64_t vendor = LE32(body, 0);
  if (vendor > body.size() - 4) return base::Fail(ErrUnsupportedFormat());
  size_t pos = 4 + vendor;
  if (body.size() - pos < 4) return base::Fail(ErrUnsupportedFormat());
  const uint64_t count = LE32(body, pos);
  // A comment takes at least its four length bytes, so a 40-byte body can never hold more than 10;
  // a larger count is refused before the loop.
  if (count > body.size() / 4) return base::Fail(ErrUnsupportedFormat());
  pos += 4;
  // Views into `body`, which must stay alive and unchanged until the new block is built.
  std::vector<std::string_view> kept;
  bool removed = false;
  for (uint64_t i = 0; i < count; ++i) {
    if (body.size() - pos < 4) return base::Fail(ErrUnsupportedFormat());
    const uint64_t len = LE32(body, pos);
    if (len > body.size() - pos - 4) return base::Fail(ErrUnsupportedFormat());
    const std::string_view comment = body.substr(pos + 4, len);
    pos += 4 + len;
    const size_t eq = comment.find('=');
    // A comment without "=" has no key to judge and is kept.
    if (eq != std::string_view::npos) {
      const std::string_view key = comment.substr(0, eq);
      if (RegionalKey(key) || RegionalDate(key, comment.substr(eq + 1))) {
        removed = true;
        continue;
      }
    }
    kept.push_back(comment);
  }
  // Bytes after the last comment are refused: a rebuild writes only the vendor string and the
  // comments, and would lose them silently.
  if (pos != body.size()) return base::Fail(ErrUnsupportedFormat());
  if (!removed) return CleanedBlock{std::string(body), false};
  CleanedBlock out;
  out.changed = true;
  // The vendor length and string are copied as they are, then the count is written anew: three
  // comments with one dropped give a count of 2.
  out.body.append(body.substr(0, 4 + vendor));
  PutLE32(&out.body, static_cast<uint32_t>(kept.size()));
  for (std::string_view c : kept) {
    PutLE32(&out.body, static_cast<uint32_t>(c.size()));
    out.body.append(c);
  }
  return out;
}

// Walks the length-prefixed fields to find the image, has it cleaned under a name that matches its
// MIME type, and puts the result behind the original fields. A cover that cannot be cleaned fails
// the whole block.
base::Result<CleanedBlock> CleanFLACPicture(std::string_view body, const CleanContext& ctx) {
  if (body.size() < 8) return base::Fail(ErrUnsupportedFormat());
  const uint64_t mime_len = BE32(body, 4);
  if (mime_len > body.size() - 8) return base::Fail(ErrUnsupportedFormat());
  const std::string_view mime = body.substr(8, mime_len);
  size_t pos = 8 + mime_len;
  if (body.size() - pos < 4) return base::Fail(ErrUnsupportedFormat());
  const uint64_t desc_len = BE32(body, pos);
  if (desc_len > body.size() - pos - 4) return base::Fail(ErrUnsupportedFormat());
  pos += 4 + desc_len;
  // Width, height, colour depth, colour count and the data length.
  if (body.size() - pos < 20) return base::Fail(ErrUnsupportedFormat());
  const uint64_t data_len = BE32(body, pos + 16);
  const size_t data_at = pos + 20;
  // The image must fill the block exactly; neither a short image nor trailing bytes pass.
  if (data_len != body.size() - data_at) return base::Fail(ErrUnsupportedFormat());

  // This MIME type marks the data as a link instead of image bytes, so there is no image to clean.
  if (mime == "-->") return CleanedBlock{std::string(body), false};
  std::string_view name;
  if (mime == "image/png") {
    name = "cover.png";
  } else if (mime == "image/jpeg") {
    name = "cover.jpg";
  } else if (mime == "image/webp") {
    name = "cover.webp";
  } else {
    return base::Fail(ErrUnsupportedFormat());
  }
  const std::string_view data = body.substr(data_at);
  auto cleaned = SanitizeNested(name, data, ctx, false, nullptr);
  if (!cleaned) return base::Fail(cleaned.error());
  if (*cleaned == data) return CleanedBlock{std::string(body), false};
  // With "image/jpeg" and no description the image starts at 8 + 10 + 4 + 20 = 42, which leaves
  // 16777173 bytes for it.
  if (data_at + cleaned->size() > static_cast<size_t>(kMaxBlockLength)) {
    return base::Fail(ErrUnsupportedFormat());
  }
  CleanedBlock out;
  out.changed = true;
  out.body.assign(body.substr(0, data_at));
  // The data length is the last field before the image, at offset 38 in that example; it must
  // match the new image size.
  PutBE32(&out.body, data_at - 4, static_cast<uint32_t>(cleaned->size()));
  out.body.append(*cleaned);
  return out;
}

// Reads and cleans all metadata blocks in memory before the first write, so a refused block leaves
// `out` untouched. False means nothing changed and nothing was written; true means `out` received
// the complete file.
base::Result<bool> SanitizeFLAC(base::Source& in, base::Writer& out, CleanContext& ctx) {
  std::string buf;
  if (base::ReadFullAt(in, 0, 4, &buf) || buf != "fLaC") return base::Fail(ErrUnsupportedFormat());
  int64_t pos = 4;
  int64_t total = 0;
  bool changed = false;
  bool last = false;
  std::vector<Block> blocks;
  for (int i = 0; i < kMaxBlocks && !last; ++i) {
    if (base::ReadFullAt(in, pos, 4, &buf)) return base::Fail(ErrUnsupportedFormat());
    const uint8_t flags = static_cast<uint8_t>(buf[0]);
    last = (flags & 0x80) != 0;
    const int type = flags & 0x7F;
    // The header is read as one number and the flag byte masked off: 84 00 01 2C is the last
    // block, type 4, 300 bytes long.
    const int64_t len = static_cast<int64_t>(BE32(buf, 0) & 0xFFFFFF);
    if (len > kMaxBlockBody) return base::Fail(ErrUnsupportedFormat());
    total += len;
    if (total > kMaxMetadata) return base::Fail(ErrUnsupportedFormat());
    // STREAMINFO must come first, with its fixed 34 bytes, and may not appear again.
    if (i == 0 && (type != 0 || len != 34)) return base::Fail(ErrUnsupportedFormat());
    if (i > 0 && type == 0) return base::Fail(ErrUnsupportedFormat());
    if (type == 127) return base::Fail(ErrUnsupportedFormat());
    Block b;
    b.type = type;
    if (base::ReadFullAt(in, pos + 4, static_cast<size_t>(len), &b.body)) {
      return base::Fail(ErrUnsupportedFormat());
    }
    pos += 4 + len;
    switch (type) {
      case 0:  // STREAMINFO
      case 1:  // PADDING
      case 3:  // SEEKTABLE
      case 5:  // CUESHEET
        break;
      case 4: {
        auto c = CleanVorbisComments(b.body);
        if (!c) return base::Fail(c.error());
        if (c->changed) b.body = std::move(c->body);
        changed = changed || c->changed;
        break;
      }
      case 6: {
        auto c = CleanFLACPicture(b.body, ctx);
        if (!c) return base::Fail(c.error());
        if (c->changed) b.body = std::move(c->body);
        changed = changed || c->changed;
        break;
      }
      default:  // APPLICATION and the reserved types
        return base::Fail(ErrUnsupportedFormat());
    }
    blocks.push_back(std::move(b));
  }
  // Reached without the last-block flag only when kMaxBlocks blocks were read; where the audio
  // starts is then unknown.
  if (!last) return base::Fail(ErrUnsupportedFormat());
  if (!changed) return false;

  std::string head = "fLaC";
  // Seek points count from the first audio frame, so they still hold when the metadata before it
  // changes size.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    const uint32_t len = static_cast<uint32_t>(b.body.size());
    // The last-block flag is set by position, and the length comes from the cleaned body, not from
    // the old header.
    head.push_back(static_cast<char>(b.type | (i + 1 == blocks.size() ? 0x80 : 0)));
    head.push_back(static_cast<char>(len >> 16 & 0xFF));
    head.push_back(static_cast<char>(len >> 8 & 0xFF));
    head.push_back(static_cast<char>(len & 0xFF));
    head.append(b.body);
  }
  if (base::Error e = out.Write(head)) return base::Fail(e);
  auto size = in.Size();
  if (!size) return base::Fail(size.error());
  // `pos` now stands just after the last metadata block, so the rest is copied as audio; a file
  // that ends here has nothing to copy.
  if (*size > pos) {
    if (base::Error e = base::CopyRange(in, pos, *size - pos, out)) return base::Fail(e);
  }
  return true;
}

}  // namespace tolv::files::metaclean::detail
