// GIF: a block walk. Images, graphic control and plain text extensions are
// copied; comments and application data are left out, except the loop count
// of an animation.
#include <string>

#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/image_io.h"

namespace tolv::files::metaclean::detail {

namespace {

base::Error GifRefuse(std::string_view rule) {
  return base::Wrap(ErrCannotCleanSafely(), std::string("gif: ") + std::string(rule));
}

// A read that must succeed for the file to be a GIF at all.
base::Error GifRequired(base::Error e, std::string_view what) {
  if (!e) return {};
  if (base::Is(e, base::ErrUnexpectedEOF())) return GifRefuse(std::string(what) + " missing");
  return CleaningFailed(e);
}

// One byte that must be there: -1 never comes back.
base::Result<int> RequiredByte(InBuf& in, std::string_view what) {
  auto b = in.Byte();
  if (!b) return base::Fail(CleaningFailed(b.error()));
  if (*b < 0) return base::Fail(GifRefuse(std::string(what) + " missing"));
  return *b;
}

base::Error CopyBytes(InBuf& in, OutBuf& out, size_t n, std::string_view what) {
  std::string buf(n, '\0');
  if (base::Error e = GifRequired(in.ReadFull(buf.data(), n), what)) return e;
  return out.Write(buf);
}

// A colour table of 3 × 2^(n+1) bytes when bit 7 of the packed byte is set.
base::Error CopyColourTable(InBuf& in, OutBuf& out, unsigned char packed) {
  if ((packed & 0x80) == 0) return {};
  return CopyBytes(in, out, size_t{3} << ((packed & 0x07) + 1), "colour table");
}

// Passes over one chain of data sub-blocks up to and including its zero
// terminator, copying it when keep is set. An early end is the read error.
base::Error CopyGIFSubBlocks(InBuf& in, OutBuf& out, bool keep) {
  for (;;) {
    auto b = in.Byte();
    if (!b) return b.error();
    if (*b < 0) return base::ErrUnexpectedEOF();
    if (keep) {
      const char len = static_cast<char>(*b);
      if (base::Error e = out.Write({&len, 1})) return e;
    }
    if (*b == 0) return {};
    if (keep) {
      if (base::Error e = in.CopyTo(out, *b)) return e;
    } else if (base::Error e = in.Skip(*b)) {
      return e;
    }
  }
}

base::Error ApplicationExtension(InBuf& in, OutBuf& out) {
  auto size = in.Byte();
  if (!size) return size.error();
  if (*size < 0) return base::ErrUnexpectedEOF();
  if (*size != 0x0B) return GifRefuse("application block size other than 11");
  char id[11];
  if (base::Error e = GifRequired(in.ReadFull(id, 11), "application identifier")) return e;
  const std::string_view ident(id, 11);
  if (ident != "NETSCAPE2.0" && ident != "ANIMEXTS1.0") return CopyGIFSubBlocks(in, out, false);
  // The loop count of an animation: exactly one sub-block 03 01 nn nn.
  char loop[5];
  if (base::Error e = in.ReadFull(loop, 5)) return e;
  if (loop[0] != 0x03 || loop[1] != 0x01 || loop[4] != 0x00)
    return GifRefuse("loop block holds more than a loop count");
  if (base::Error e = out.Write("\x21\xFF\x0B")) return e;
  if (base::Error e = out.Write(ident)) return e;
  return out.Write({loop, 5});
}

}  // namespace

base::Result<bool> SanitizeGIF(base::Source& src, base::Writer& w, CleanContext&) {
  InBuf in(src);
  OutBuf out(w);
  char header[6];
  if (base::Error e = GifRequired(in.ReadFull(header, 6), "header")) return base::Fail(e);
  const std::string_view h(header, 6);
  if (h != "GIF87a" && h != "GIF89a") return base::Fail(GifRefuse("wrong header"));
  if (base::Error e = out.Write(h)) return base::Fail(e);

  char screen[7];
  if (base::Error e = GifRequired(in.ReadFull(screen, 7), "screen descriptor"))
    return base::Fail(e);
  if (base::Error e = out.Write({screen, 7})) return base::Fail(e);
  if (base::Error e = CopyColourTable(in, out, static_cast<unsigned char>(screen[4])))
    return base::Fail(e);

  for (;;) {
    auto intro = RequiredByte(in, "block introducer");
    if (!intro) return base::Fail(intro.error());
    switch (*intro) {
      case 0x2C: {
        char desc[10];
        desc[0] = 0x2C;
        if (base::Error e = GifRequired(in.ReadFull(desc + 1, 9), "image descriptor"))
          return base::Fail(e);
        if (base::Error e = out.Write({desc, 10})) return base::Fail(e);
        if (base::Error e = CopyColourTable(in, out, static_cast<unsigned char>(desc[9])))
          return base::Fail(e);
        if (base::Error e = CopyBytes(in, out, 1, "LZW minimum code size")) return base::Fail(e);
        if (base::Error e = CopyGIFSubBlocks(in, out, true)) return base::Fail(e);
        break;
      }
      case 0x21: {
        auto label = RequiredByte(in, "extension label");
        if (!label) return base::Fail(label.error());
        base::Error e;
        if (*label == 0xF9 || *label == 0x01) {
          // Graphic control (timing, transparency) and plain text.
          const char pair[2] = {0x21, static_cast<char>(*label)};
          e = out.Write({pair, 2});
          if (!e) e = CopyGIFSubBlocks(in, out, true);
        } else if (*label == 0xFF) {
          e = ApplicationExtension(in, out);
        } else {
          // Comments and any other extension.
          e = CopyGIFSubBlocks(in, out, false);
        }
        if (e) return base::Fail(e);
        break;
      }
      case 0x3B: {
        if (base::Error e = out.Write("\x3B")) return base::Fail(e);
        if (base::Error e = out.Flush()) return base::Fail(e);
        return true;
      }
      default:
        return base::Fail(GifRefuse("unknown block introducer"));
    }
  }
}

}  // namespace tolv::files::metaclean::detail
