// The contract every format cleaner of the package follows, and the table of
// format kinds. Internal to internal/files/metaclean.
//
// A cleaner reads its input (a staged file or bytes in memory, both behind
// base::Source, so one code path serves Prepare and SanitizeBytes), writes the
// cleaned file to `out`, and returns whether it changed anything:
//   - true: `out` holds the cleaned file;
//   - false: nothing had to be removed; the caller discards `out` and passes
//     the input unchanged;
//   - an error: ErrUnsupportedFormat for structures the cleaner refuses,
//     ErrCannotCleanSafely or a plain error for malformed input. The caller
//     decides what the user sees (AllowUnclean, the joined error).
// A cleaner may leave partial output behind when it fails. It keeps no state
// between calls, so calls run in parallel freely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/files/metaclean/regional.h"

namespace tolv::files::metaclean::detail {

enum class Kind {
  kUnknown,
  kJPEG,
  kPNG,
  kGIF,
  kWebP,
  kOOXML,
  kODF,
  kWAV,
  kPDF,
  kTIFF,
  kFLAC,
  kMP3,
  kBMFF,
  kBlocked,
};

struct CleanContext {
  // The file's name as the user, the browser or the archive gives it; only
  // its extension matters to detection, the zip documents use it in texts.
  std::string_view name;
  // Byte count of the input.
  int64_t size = 0;
  Kind kind = Kind::kUnknown;
  // Pass parts that cannot be cleaned unchanged (zip documents decide this
  // per part) instead of failing.
  bool allow_unclean = false;
  // Set to true whenever metadata may remain; never set back to false. Never
  // null inside a cleaner.
  bool* unclean = nullptr;
  // 0 for the transferred file itself, one more for each file nested inside
  // the file being cleaned (a zip entry, a FLAC picture, an image in a PDF).
  int depth = 0;
  // Set by Prepare when `in` is its own staged copy of the file: a cleaner
  // that only overwrites bytes (same length, no offset moves) may then patch
  // the input in place instead of writing a copy to `out`. input_patched
  // says that the input itself holds the outcome: the cleaned file after a
  // reported change, partly patched bytes after a failure. Without it a
  // failure leaves the input as it was, and a change is in `out`.
  bool may_patch_input = false;
  bool input_patched = false;
};

using Cleaner = base::Result<bool> (*)(base::Source& in, base::Writer& out, CleanContext& ctx);

// Files nested inside a file being cleaned go at most this many levels deep;
// deeper is ErrUnsupportedFormat. A FLAC picture that is itself a FLAC would
// otherwise recurse once per level of an 8 MiB file.
inline constexpr int kMaxNestingDepth = 4;

// Cleans a file found inside the file being cleaned, as SanitizeBytes does,
// one level deeper than `parent`. With allow_unclean a refused or failed
// nested file comes back unchanged and sets *unclean (which may be null).
// Returns the cleaned bytes, or `data` itself when nothing changed.
base::Result<std::string> SanitizeNested(std::string_view name, std::string_view data,
                                         const CleanContext& parent, bool allow_unclean,
                                         bool* unclean);

// Applies same-length patches: over the input itself when the context
// allows it and the input is a file (setting ctx.input_patched), else as a
// copy to `out` (WritePatched). When a write into the input fails, the
// input gets its old bytes back and the patches go into the copy instead;
// only when that fails too is it an error, and ctx.input_patched stays set
// only if the old bytes could not be put back. Returns true when there was
// a patch.
base::Result<bool> ApplyPatches(base::Source& in, base::Writer& out, CleanContext& ctx,
                                std::vector<FilePatch> patches);

// Images (image.cpp and friends).
base::Result<bool> SanitizeJPEG(base::Source& in, base::Writer& out, CleanContext& ctx);
base::Result<bool> SanitizePNG(base::Source& in, base::Writer& out, CleanContext& ctx);
base::Result<bool> SanitizeGIF(base::Source& in, base::Writer& out, CleanContext& ctx);
base::Result<bool> SanitizeWebP(base::Source& in, base::Writer& out, CleanContext& ctx);

// TIFF and ISO base media, patched in place (same length).
base::Result<bool> SanitizeTIFF(base::Source& in, base::Writer& out, CleanContext& ctx);
base::Result<bool> SanitizeBMFF(base::Source& in, base::Writer& out, CleanContext& ctx);

// Audio.
base::Result<bool> SanitizeFLAC(base::Source& in, base::Writer& out, CleanContext& ctx);
base::Result<bool> SanitizeMP3(base::Source& in, base::Writer& out, CleanContext& ctx);
base::Result<bool> SanitizeWAV(base::Source& in, base::Writer& out, CleanContext& ctx);

// Documents. SanitizePDF runs the PDF library in a worker process;
// CleanPDFInProcess is what that worker (and the fuzz target) runs.
base::Result<bool> SanitizePDF(base::Source& in, base::Writer& out, CleanContext& ctx);
base::Result<bool> CleanPDFInProcess(base::Source& in, base::Writer& out, CleanContext& ctx);
// OOXML and ODF (ctx.kind tells which).
base::Result<bool> SanitizeZipDoc(base::Source& in, base::Writer& out, CleanContext& ctx);

}  // namespace tolv::files::metaclean::detail
