/*
 * Judges from a name, a value or both whether metadata is regional, and applies patches to bytes.
 * The name test folds case and separators and compares the last part with a fixed list, while
 * offsets and language tags are found by regular expressions. The two patch writers share one
 * contract: they sort by offset and refuse patches that overlap. The copying one checks as it
 * goes, whereas the in-place one finishes its checks and saves the old bytes before its first
 * write, so that it can undo a failure.
 */
#include "internal/files/metaclean/regional.h"

#include <errno.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/foundation/base/text.h"
#include "internal/files/metaclean/errors.h"

namespace tolv::files::metaclean::detail {

namespace {

// A clock time or a "D:" date must stand before the sign, so a bare "+08:00" does not match. The
// offset needs its minutes: " 10:00:00 +0200" matches, " 10:00:00 +02" does not.
const re2::RE2& ZoneOffsetPattern() {
  static const re2::RE2 re(
      R"((?:[T ]\d{2}:?\d{2}(?::?\d{2}(?:\.\d+)?)?|D:\d{8,14})\s*[+-]\d{2}(?::?\d{2}|['’]\d{2}['’]?))");
  return re;
}

// The anchors make a partial match cover the whole text. A four-letter script may stand before the
// region but cannot replace it, so "zh-Hans" fails and "zh-Hans-CN" passes.
const re2::RE2& LanguageRegionPattern() {
  static const re2::RE2 re(R"((?i)^[a-z]{2,3}(?:-[a-z]{4})?-(?:[a-z]{2}|[0-9]{3})$)");
  return re;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 0x7F can be; hence the
  // cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compared with a name already lower-cased and stripped of "_", "-" and spaces, so an entry
// containing a capital or one of those could never match. Keep the array size equal to the number
// of entries: a spare slot would be an empty name, which matches a field made only of separators.
constexpr std::array<std::string_view, 23> kRegionalNames = {
    "city",
    "state",
    "region",
    "country",
    "latitude",
    "location",
    "province",
    "timezone",
    "longitude",
    "offsettime",
    "regioncode",
    "countrycode",
    "sublocation",
    "locationname",
    "locationshown",
    "timezoneoffset",
    "locationcreated",
    "locationiso6709",
    "offsettimeoriginal",
    "locationinformation",
    "offsettimedigitized",
    "primarylocationname",
    "countryprimarylocationcode",
};

}  // namespace

// The last non-empty field decides: "photoshop:City" is regional, "city.name" is not. The fields
// are views into `lower`, which must stay unchanged while they are used.
bool RegionalKey(std::string_view name) {
  const std::string lower = Lower(base::Trim(name, base::kAsciiSpace));
  std::vector<std::string_view> fields;
  std::string_view rest = lower;
  while (!rest.empty()) {
    size_t cut = rest.find_first_of(".:/");
    std::string_view field = rest.substr(0, cut);
    // Dropping empty fields lets "city:" still end in "city", and leaves "..." with no field at
    // all.
    if (!field.empty()) fields.push_back(field);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (fields.empty()) return false;
  std::string last;
  for (char c : fields.back()) {
    if (c != '_' && c != '-' && c != ' ') last.push_back(c);
  }
  if (last.starts_with("gps")) return true;
  if (std::find(kRegionalNames.begin(), kRegionalNames.end(), last) != kRegionalNames.end())
    return true;
  // "iso6709" alone is too little; the field before it must be exactly "location", as in
  // "com.apple.quicktime.location.ISO6709".
  return fields.size() >= 2 && fields[fields.size() - 2] == "location" && last == "iso6709";
}

bool HasZoneOffset(std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), ZoneOffsetPattern());
}

bool IsLanguageRegionTag(std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()),
                                LanguageRegionPattern());
}

bool RegionalDate(std::string_view name, std::string_view value) {
  const std::string lower = Lower(name);
  if (lower.find("date") == std::string::npos && lower.find("time") == std::string::npos)
    return false;
  return HasZoneOffset(value);
}

// `pos` is the input offset up to which the output is complete. The checks run between writes, so
// a failure can leave part of the document in `out`.
base::Result<bool> WritePatched(base::Source& in, base::Writer& out,
                                std::vector<FilePatch> patches) {
  std::stable_sort(patches.begin(), patches.end(),
                   [](const FilePatch& a, const FilePatch& b) { return a.offset < b.offset; });
  int64_t pos = 0;
  if (base::Error e = in.Seek(0)) return base::Fail(e);
  for (const FilePatch& p : patches) {
    // Touching patches pass, since the offset may equal `pos`. A negative offset is refused here
    // too, because `pos` starts at 0.
    if (p.offset < pos) return base::Fail(ErrUnsupportedFormat());
    if (p.offset > pos) {
      if (base::Error e = base::CopyRange(in, pos, p.offset - pos, out)) return base::Fail(e);
    }
    if (base::Error e = out.Write(p.data)) return base::Fail(e);
    pos = p.offset + static_cast<int64_t>(p.data.size());
    if (base::Error e = in.Seek(pos)) return base::Fail(e);
  }
  auto size = in.Size();
  if (!size) return base::Fail(size.error());
  // A last patch that runs past the end puts `pos` beyond the size; nothing is left to copy and
  // the output is longer than the input.
  if (*size > pos) {
    if (base::Error e = base::CopyRange(in, pos, *size - pos, out)) return base::Fail(e);
  }
  return !patches.empty();
}

namespace {

// Writes all of `data` at `off`; *written counts the bytes that reached the
// file, also when a later write fails.
base::Error WriteAllAt(int fd, std::string_view data, int64_t off, size_t* written) {
  *written = 0;
  // pwrite may write less than asked, so the loop goes on from the first unwritten byte. An
  // interrupted call wrote nothing and is repeated.
  while (*written < data.size()) {
    ssize_t w = ::pwrite(fd, data.data() + *written, data.size() - *written,
                         static_cast<off_t>(off + static_cast<int64_t>(*written)));
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("pwrite", errno);
    }
    *written += static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

base::Result<bool> PatchFileInPlace(int fd, std::vector<FilePatch>& patches, InPlace* state) {
  *state = InPlace::kUntouched;
  std::stable_sort(patches.begin(), patches.end(),
                   [](const FilePatch& a, const FilePatch& b) { return a.offset < b.offset; });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::SysErr("fstat", errno));
  // The same checks as the copying writer, all before the first write.
  const int64_t old_size = static_cast<int64_t>(st.st_size);
  int64_t pos = 0;
  // The length the file will have once the patches seen so far are written. A patch may start
  // exactly there but not beyond, which would leave a hole.
  int64_t end = old_size;
  for (const FilePatch& p : patches) {
    if (p.offset < pos) return base::Fail(ErrUnsupportedFormat());
    if (p.offset > end) return base::Fail(base::ErrUnexpectedEOF());
    pos = p.offset + static_cast<int64_t>(p.data.size());
    end = std::max(end, pos);
  }
  if (patches.empty()) return false;

  // The bytes each patch replaces (fewer where it runs past the end).
  base::FdSource file(fd);
  std::vector<std::string> before(patches.size());
  for (size_t i = 0; i < patches.size(); ++i) {
    before[i].resize(patches[i].data.size());
    auto got = file.ReadAt(before[i].data(), before[i].size(), patches[i].offset);
    if (!got) return base::Fail(got.error());
    // Cut to what was really read, so a patch running past the old end has fewer saved bytes than
    // new ones.
    before[i].resize(*got);
  }

  *state = InPlace::kPatched;
  for (size_t i = 0; i < patches.size(); ++i) {
    size_t written = 0;
    base::Error failed = WriteAllAt(fd, patches[i].data, patches[i].offset, &written);
    if (!failed) continue;
    // Put back the patches written so far and as much of this one as got
    // written; bytes past the old end go with the old length.
    base::Error undo;
    // Earlier patches are restored in full, the failed one only for its `written` bytes. The
    // minimum with the saved size keeps the undo inside the old file.
    for (size_t j = 0; j <= i && !undo; ++j) {
      const size_t n = std::min(j < i ? patches[j].data.size() : written, before[j].size());
      size_t back = 0;
      undo = WriteAllAt(fd, std::string_view(before[j]).substr(0, n), patches[j].offset, &back);
    }
    // With 100 old bytes and 16 new ones at 90, `end` is 106. If writing stops at 103, bytes 90 to
    // 99 are restored above and the length goes back to 100 here.
    if (!undo && end > old_size && ::ftruncate(fd, static_cast<off_t>(old_size)) != 0) {
      undo = base::SysErr("ftruncate", errno);
    }
    *state = undo ? InPlace::kDamaged : InPlace::kRestored;
    return base::Fail(undo ? base::Join({failed, undo}) : failed);
  }
  return true;
}

}  // namespace tolv::files::metaclean::detail
