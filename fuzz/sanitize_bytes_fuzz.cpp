// SanitizeBytes on arbitrary bytes under every kind of name: it must end in
// bytes or an error, never in a crash or a leak; a cleaned file cleaned again
// must come out the same; a TIFF, ISO base media file or tagged MP3 keeps its
// length; a refusal is one of the package's errors unless unclean passing was
// allowed, in which case nothing fails.
//
// The first byte picks the name (and whether unclean passing is allowed);
// the rest is the file. PDFs are cleaned in a worker process of the product
// program, which this target is not; the PDF target covers them in process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/files/metaclean/core.h"
#include "internal/files/metaclean/metaclean.h"

namespace {

namespace tmeta = tolv::files::metaclean;
using tmeta::detail::Kind;

constexpr const char* kNames[] = {
    "photo.jpg", "photo.png", "anim.gif",  "photo.webp", "report.docx", "sheet.xlsx",
    "text.odt",  "sound.wav", "scan.tif",  "song.flac",  "song.mp3",    "clip.mp4",
    "clip.mov",  "clip.bin",  "notes.txt", "IMG.HEIC",   "slides.pptm", "draw.odg",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string name = kNames[data[0] % std::size(kNames)];
  const bool allow = (data[0] & 0x80) != 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const Kind kind = tmeta::detail::DetectFormat(name, in);
  if (kind == Kind::kPDF) return 0;

  bool unclean = false;
  auto first = tmeta::SanitizeBytes(name, in, {.allow_unclean = allow, .unclean = &unclean});
  if (!first) {
    if (allow) std::abort();  // everything passes when unclean passing is allowed
    if (!tolv::base::Is(first.error(), tmeta::ErrUnsupportedFormat()) &&
        !tolv::base::Is(first.error(), tmeta::ErrCannotCleanSafely())) {
      std::abort();
    }
    return 0;
  }
  if (unclean && !allow) std::abort();
  if (*first == in) return 0;

  const bool patched =
      kind == Kind::kTIFF || kind == Kind::kBMFF || (kind == Kind::kMP3 && in.starts_with("ID3"));
  if (patched && first->size() != in.size()) std::abort();

  // Cleaning the cleaned file again is a no-op, or gives the same bytes.
  bool again_unclean = false;
  auto second =
      tmeta::SanitizeBytes(name, *first, {.allow_unclean = allow, .unclean = &again_unclean});
  if (!second || *second != *first) std::abort();
  return 0;
}
