/*
 * Tests the naming and pattern rules with tables of accepted and refused examples, and both patch
 * writers with small inputs whose results can be worked out by hand. The in-place writer runs on a
 * real temporary file through one helper, which can also impose a file-size limit to make writes
 * fail. Its results are compared with the copying writer's on success, and with the untouched
 * input on failure.
 */
#include "internal/files/metaclean/regional.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "internal/files/metaclean/core_test_util.h"
#include "internal/files/metaclean/errors.h"

namespace tolv::files::metaclean::detail {
namespace {

// The refused names mark the limits of the rule: "iso6709" lacks a "location" field before it,
// "..." has no field left, and "city.name" ends in the wrong one.
TEST(RegionalKey, Names) {
  struct Case {
    std::string_view name;
    bool regional;
  } cases[] = {
      {"exif:GPSLatitude", true},
      {"photoshop:City", true},
      {"Iptc4xmpCore:Location", true},
      {"com.apple.quicktime.location.ISO6709", true},
      {"Country_Code", true},
      {"time-zone", true},
      {"  OffsetTimeOriginal ", true},
      {"xmp/ns:Sub-Location", true},
      {"gpsanything", true},
      {"location:iso6709", true},
      {"DateTimeOriginal", false},
      {"Locale", false},
      {"CityCode", false},
      {"iso6709", false},
      {"", false},
      {"...", false},
      {"city.name", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RegionalKey(c.name), c.regional) << c.name;
}

// The value alone is not enough: "title" has a full offset and is still refused. The "+02" case
// fails for want of minutes, while "T1000+0100" shows that colons and seconds are optional.
TEST(RegionalDate, OffsetsCountOnlyOnDateOrTimeNames) {
  struct Case {
    std::string_view name, value;
    bool regional;
  } cases[] = {
      {"date", "2024-05-01T10:00:00+08:00", true},
      {"CreateDate", "2024-05-01 10:00-0530", true},
      {"ModTime", "x 10:00:00.25 +0200", true},
      {"ModTime", "x 10:00:00 +02", false},
      {"CreationDate", "D:20240501100000+02'00'", true},
      {"CreationDate", "D:20240501100000-05’00’", true},
      {"ModDate", "D:20240501100000Z", false},
      {"date", "2024-05-01T10:00:00Z", false},
      {"date", "2024-05-01T10:00:00", false},
      {"title", "2024-05-01T10:00:00+08:00", false},
      {"DATE", "T1000+0100", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RegionalDate(c.name, c.value), c.regional) << c.name << " " << c.value;
}

// Surrounding spaces, an underscore, a script without a region and a four-digit region each break
// the match.
TEST(LanguageRegionTag, WholeTextOnly) {
  for (std::string_view yes : {"en-US", "zh-Hans-CN", "es-419", "DE-de", "fil-PH"}) {
    EXPECT_TRUE(IsLanguageRegionTag(yes)) << yes;
  }
  for (std::string_view no :
       {"en", "zh-Hans", " en-US", "en-US ", "en_US", "english-US", "en-1234"}) {
    EXPECT_FALSE(IsLanguageRegionTag(no)) << no;
  }
}

TEST(WritePatched, ReplacesRangesInPlace) {
  const std::string input = "0123456789";
  base::BytesSource in(input);
  std::string out;
  base::StringWriter w(&out);
  // Given out of order to exercise the sort. "a" replaces 0, "bc" replaces 3 and 4, "XY" replaces
  // 7 and 8, and the other digits are copied.
  auto changed = WritePatched(in, w, {{7, "XY"}, {0, "a"}, {3, "bc"}});
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(out, "a12bc56XY9");

  out.clear();
  // The same source is used again without rewinding, since WritePatched seeks to the start itself.
  auto none = WritePatched(in, w, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(out, input);

  out.clear();
  // The first patch covers 2 to 4, so the one at 4 starts inside it. What `out` holds after the
  // refusal is not checked.
  auto overlap = WritePatched(in, w, {{2, "abc"}, {4, "z"}});
  ASSERT_FALSE(overlap.has_value());
  EXPECT_TRUE(base::Is(overlap.error(), ErrUnsupportedFormat()));
}

// One PatchFileInPlace over an unnamed temporary file that holds `input`.
struct InPlaceRun {
  base::Result<bool> result;
  InPlace state = InPlace::kUntouched;
  std::string after;  // the file's content afterwards
};

// With a write limit, writes into files fail from that byte on while the
// patches are written.
InPlaceRun PatchFileHolding(const std::string& input, std::vector<FilePatch> patches,
                            std::optional<int64_t> write_limit = std::nullopt) {
  InPlaceRun run;
  // mkstemp writes the chosen name into this array, so it cannot be a string literal. The name is
  // unlinked at once, and the file lives until its descriptor is closed.
  char path[] = "/tmp/tolv-patch-test-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  // The ASSERT macros need a function returning void, so this helper checks with EXPECT and
  // returns by hand.
  if (fd < 0) return run;
  ::unlink(path);
  EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  {
    // Set only after the input is written, and lifted at the end of this block. The undo runs
    // under the limit too, and can succeed because it rewrites only bytes that could be written
    // before.
    std::optional<metaclean::testing::ScopedFileSizeLimit> limit;
    if (write_limit) limit.emplace(*write_limit);
    run.state = InPlace::kPatched;  // must be set by the call
    run.result = PatchFileInPlace(fd, patches, &run.state);
  }
  // The 64 spare bytes make a file that was left too long show up as a longer `after`.
  run.after.resize(input.size() + 64);
  ssize_t n = ::pread(fd, run.after.data(), run.after.size(), 0);
  ::close(fd);
  EXPECT_GE(n, 0);
  // A failed pread returns -1, which must not become a huge size.
  run.after.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
  return run;
}

// Patching a file in place gives what the copying writer gives; a refused
// patch set leaves the file as it was and says it never touched it.
TEST(PatchFileInPlace, MatchesTheCopyingWriter) {
  const std::string input = "0123456789";
  // The input has 10 bytes. "wxyz" at 8 ends at 12 and may grow the file by two, while a patch at
  // 11 would start beyond the end and is refused.
  struct Case {
    const char* what;
    std::vector<FilePatch> patches;
    bool ok;
  } cases[] = {
      {"unsorted patches", {{7, "XY"}, {0, "a"}, {3, "bc"}}, true},
      {"no patch", {}, true},
      {"adjacent patches", {{2, "ab"}, {4, "cd"}}, true},
      {"last byte", {{9, "Z"}}, true},
      {"growing at the end", {{8, "wxyz"}}, true},
      {"overlapping", {{2, "abc"}, {4, "z"}}, false},
      {"past the end", {{11, "q"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::BytesSource in(input);
    std::string want;
    base::StringWriter w(&want);
    auto copied = WritePatched(in, w, c.patches);
    ASSERT_EQ(copied.has_value(), c.ok);

    // The helper takes its own copy of the patches, so the in-place sort does not reorder the
    // case's list.
    InPlaceRun run = PatchFileHolding(input, c.patches);
    ASSERT_EQ(run.result.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*run.result, *copied);
      EXPECT_EQ(run.state, c.patches.empty() ? InPlace::kUntouched : InPlace::kPatched);
      EXPECT_EQ(run.after, c.patches.empty() ? input : want);
    } else {
      EXPECT_EQ(run.state, InPlace::kUntouched);
      EXPECT_EQ(run.after, input);
    }
  }
}

// A write that fails part of the way through the patches (the file-size
// limit stops writes at chosen bytes) leaves the file exactly as it was,
// its length included: what was written is put back.
TEST(PatchFileInPlace, FailedWriteLeavesTheFileAsItWas) {
  std::string input;
  // The letters make misplaced bytes visible, and none of them is a lower-case letter used by the
  // patches.
  for (int i = 0; input.size() < 100; ++i) input.push_back(static_cast<char>('A' + i % 26));
  const std::vector<FilePatch> patches = {
      {10, "aaaa"}, {40, "bbbbbbbb"}, {90, std::string(16, 'c')}};
  // Limit 5 lies before the first patch, so nothing is written. With 42 the first patch and two
  // bytes of the second are written, and with 95 also the whole second patch and five bytes of the
  // last. With 103 the file has grown by three bytes and must be cut back as well.
  struct Case {
    const char* what;
    int64_t limit;
  } cases[] = {
      {"first write fails", 5},
      {"second patch cut short", 42},
      {"last patch cut short inside the file", 95},
      {"last patch cut short past the old end", 103},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InPlaceRun run = PatchFileHolding(input, patches, c.limit);
    ASSERT_FALSE(run.result.has_value());
    // EFBIG shows that the write stopped at the size limit and not for some other reason.
    EXPECT_EQ(base::ErrnoOf(run.result.error()), EFBIG) << run.result.error().message();
    EXPECT_EQ(run.state, InPlace::kRestored);
    EXPECT_EQ(run.after, input);
  }
}

// The combined error must match both the general refusal and its particular cause, so callers can
// test for either.
TEST(Errors, CleaningFailedMatchesBoth) {
  base::Error cause = base::Error::New("bad segment");
  base::Error e = CleaningFailed(cause);
  EXPECT_TRUE(base::Is(e, ErrCannotCleanSafely()));
  EXPECT_TRUE(base::Is(e, cause));
  EXPECT_FALSE(base::Is(e, ErrUnsupportedFormat()));
}

}  // namespace
}  // namespace tolv::files::metaclean::detail
