// The shared rules of what counts as regional metadata (location, region,
// time zone), the XMP scrubber and the in-place patch writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"

namespace tolv::files::metaclean::detail {

// True when a metadata name names a location, region or time zone
// (exif:GPSLatitude, photoshop:City, com.apple.quicktime.location.ISO6709,
// Country_Code, time-zone; not DateTimeOriginal, Locale or CityCode).
bool RegionalKey(std::string_view name);

// True when the name is a date or time and the value carries an explicit
// time-zone offset ("2024-05-01T10:00:00+08:00", "D:20240501100000+02'00'");
// a time in UTC with "Z", or without an offset, is not regional.
bool RegionalDate(std::string_view name, std::string_view value);

// The time-zone-offset pattern found anywhere in text.
bool HasZoneOffset(std::string_view text);
// The whole text is a language tag with a region ("en-US", "zh-Hans-CN",
// "es-419"; any case).
bool IsLanguageRegionTag(std::string_view text);

// 1980-01-01 00:00:00 UTC, in Unix seconds: the time written into rewritten
// archives.
inline constexpr int64_t kTime1980 = 315532800;

// One in-place replacement: `data` replaces exactly data.size() bytes at
// `offset`.
struct FilePatch {
  int64_t offset = 0;
  std::string data;
};

// Copies `in` to `out` with each patched range replaced by its bytes. The
// patches are sorted by offset; one that starts before the end of the
// previous is ErrUnsupportedFormat. Returns true when there was at least one
// patch. Read and write errors come back as they are.
base::Result<bool> WritePatched(base::Source& in, base::Writer& out,
                                std::vector<FilePatch> patches);

// How far PatchFileInPlace went with the file.
enum class InPlace {
  kUntouched,  // nothing was written: no patch, or the patches were refused
  kPatched,    // every patch was written
  kRestored,   // a write failed and every byte written before was put back
  kDamaged,    // a write failed and putting the old bytes back failed too
};

// Writes each patch over its range of the file behind `fd`, leaving every
// other byte where it is; the file then holds what WritePatched would have
// written. `patches` is sorted by offset and checked as WritePatched checks
// it (and one that starts past the end of the file is ErrUnexpectedEOF)
// before the first write. The bytes the patches replace are read before the
// first write too: when a write fails, whatever was written is put back
// (and the file cut to its old length), so that a failure leaves the file
// as it was unless *state says kDamaged. Returns true when there was at
// least one patch.
base::Result<bool> PatchFileInPlace(int fd, std::vector<FilePatch>& patches, InPlace* state);

// An XMP packet with its regional content overwritten by spaces: the same
// length, every other byte unchanged.
struct ScrubbedXML {
  std::string bytes;
  bool changed = false;
};
base::Result<ScrubbedXML> ScrubRegionalXML(std::string_view packet);

// A half-open range [start, end) of bytes.
struct ByteRange {
  int64_t start = 0;
  int64_t end = 0;
};
// The ranges of the attributes (name, equals sign and quoted value) of one
// raw start tag beginning with "<", relative to the tag.
base::Result<std::vector<ByteRange>> XmlAttributeRanges(std::string_view tag);

}  // namespace tolv::files::metaclean::detail
