#include "internal/foundation/base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tolv::base {
namespace {

using namespace std::chrono_literals;

TEST(Text, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"中文", "\"中文\""},
      {"\xff", R"("\xff")"},
      {"\u00ad\u2028\ufeff", R"("\u00ad\u2028\ufeff")"},
      {"\u00a0", R"("\u00a0")"},
      {"\U0010FFFD", R"("\U0010fffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Text, ShellQuoteKeepsPlainWordsAndQuotesTheRest) {
  struct Case {
    std::string word, quoted;
  };
  const Case cases[] = {
      {"python3", "python3"},
      {"-I", "-I"},
      {"a/b.c:d,e@f%g+h=i_j", "a/b.c:d,e@f%g+h=i_j"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"中文", "'中文'"},
      {"two words", "'two words'"},
      {"$HOME", "'$HOME'"},
      {"`id`", "'`id`'"},
      {"a\nb", "'a\nb'"},
      {"*", "'*'"},
      {"~", "'~'"},
      {"{\"a\":1}", "'{\"a\":1}'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuote(c.word), c.quoted) << c.word;
}

TEST(Text, AsciiFieldsSplitAtRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(AsciiFields(""), V{});
  EXPECT_EQ(AsciiFields(" \t\r\n\v\f"), V{});
  EXPECT_EQ(AsciiFields("  a\tb\r\n  c "), (V{"a", "b", "c"}));
  EXPECT_EQ(AsciiFields("中文 x\xc2\xa0y"), (V{"中文", "x\xc2\xa0y"}));
}

TEST(Text, RuneCountCountsCodePointsAndInvalidBytesOneEach) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("项目名"), 3u);
  EXPECT_EQ(RuneCount("a\xff" "b"), 3u);
  EXPECT_EQ(RuneCount("\xF0\x9F\x98\x80x"), 2u);
}

TEST(Text, AsciiCaseChangesOnlyASCIILetters) {
  EXPECT_EQ(AsciiUpper("cn-Hk 9_z\xc3\xa9"), "CN-HK 9_Z\xc3\xa9");
  EXPECT_EQ(AsciiLower("CN-hK 9_Z\xc3\x89"), "cn-hk 9_z\xc3\x89");
  EXPECT_TRUE(IsLowerHex("0123456789abcdef", 16));
  EXPECT_FALSE(IsLowerHex("0123456789abcdeF", 16));
  EXPECT_FALSE(IsLowerHex("0123456789abcde", 16));
  EXPECT_FALSE(IsLowerHex("0123456789abcdefg", 16));
}

TEST(Text, ShellSingleQuoteAlwaysQuotes) {
  EXPECT_EQ(ShellSingleQuote("plain"), "'plain'");
  EXPECT_EQ(ShellSingleQuote(""), "''");
  EXPECT_EQ(ShellSingleQuote("it's"), "'it'\"'\"'s'");
}

TEST(Text, QuoteBackquotedUsesBackquotesWhenTheTextCanStandThere) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "``"},
      {"rel/dir", "`rel/dir`"},
      {"tab\there", "`tab\there`"},
      {"中文", "`中文`"},
      {"a`b", R"("a`b")"},
      {"line\n", R"("line\n")"},
      {"\x7f", R"("\x7f")"},
      {"\ufeff", R"("\ufeff")"},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteBackquoted(c.in), c.want) << c.want;
}

TEST(Text, ParseDurationReadsGoDurations) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string_view text;
    int64_t want;  // -1: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"2s", 2'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5s", 1'500'000'000},
      {"250ms", 250'000'000},
      {"10us", 10'000},
      {"7\u00b5s", 7'000},
      {"3ns", 3},
      {"1h", 3'600'000'000'000},
      {"", -1},
      {"5", -1},
      {"s", -1},
      {"-1s", -1},
      {"1d", -1},
      {"3000000h", -1},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, nanoseconds(c.want)) << c.text;
    }
  }
}

TEST(Text, FormatDurationMatchesGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {3300ms, "3.3s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {60s, "1m0s"},
      {24h, "24h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Text, RFC3339LocalOffset) {
  auto t = FromUnixNanos(1797493474500000000);  // 2026-12-17T07:44:34.5Z
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-12-17T15:44:34.5+08:00");
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-12-17T04:14:34.5-03:30");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-12-17T07:44:34.5Z");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  auto back = ParseRFC3339(FormatRFC3339NanoLocal(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

TEST(Text, RFC3339RoundTrip) {
  auto t = FromUnixNanos(1797493474500000000);  // 2026-12-17T07:44:34.5Z
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-17T07:44:34.5Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(123456789)), "1970-01-01T00:00:00.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(-1)), "1969-12-31T23:59:59.999999999Z");
  auto parsed = ParseRFC3339("2026-12-17T07:44:34.5Z");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, t);
  auto offset = ParseRFC3339("2026-12-17T15:44:34.5+08:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, t);
  for (std::string bad :
       {"", "2026-12-17", "2026-12-17T07:44:34", "2026-13-01T00:00:00Z", "2026-12-17T07:44:34.Z",
        "2026-12-17T07:44:34Zjunk", "2026-02-30T00:00:00Z",
        // Beyond what 64-bit nanoseconds count, refused rather than wrapped.
        "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Text, ValidUTF8) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"ok 中", "ok 中"},
      {"a\xff\xfe"
       "b",
       "a\uFFFDb"},                                   // a run of invalid bytes is one U+FFFD
      {"\xe4\xb8", "\uFFFD"},                          // truncated sequence
      {"ab\xf0\x9f\x98", "ab\uFFFD"},                  // truncated at the end
      {"\xed\xa0\x80", "\uFFFD"},                      // surrogate
      {"\xc0\xaf", "\uFFFD"},                          // overlong
      {"\xe0\x80\xaf", "\uFFFD"},                      // overlong, three bytes
      {"\xf4\x90\x80\x80", "\uFFFD"},                  // beyond U+10FFFF
      {"\x80x\xbfy", "\uFFFDx\uFFFDy"},                  // lone continuation bytes
      {"\xe4\xb8x\xe4\xb8\xad", "\uFFFDx中"},            // a cut sequence, then a whole one
      {"\U0001F600\xff", "\U0001F600\uFFFD"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidUTF8(c.in), c.want) << c.in;
  // ASCII of every length around the word sizes comes back as it is; one
  // invalid byte anywhere in it is found and replaced.
  for (size_t n = 0; n <= 70; ++n) {
    std::string ascii;
    for (size_t i = 0; i < n; ++i) ascii += static_cast<char>(0x20 + (i * 7) % 0x5F);
    ASSERT_EQ(ToValidUTF8(ascii), ascii) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string bad = ascii;
      bad[at] = '\xfe';
      std::string want = ascii.substr(0, at) + "\uFFFD" + ascii.substr(at + 1);
      ASSERT_EQ(ToValidUTF8(bad), want) << n << " " << at;
    }
  }
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  // Into a buffer that held something else, longer or shorter: only the
  // repaired text remains.
  std::string out(100, 'z');
  for (const Case& c : cases) {
    AssignValidUTF8(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Text, HexDigitValue) {
  const std::string lower = "0123456789abcdef", upper = "0123456789ABCDEF";
  for (size_t i = 0; i < lower.size(); ++i) {
    EXPECT_EQ(HexDigitValue(lower[i]), static_cast<int>(i)) << lower[i];
    EXPECT_EQ(HexDigitValue(upper[i]), static_cast<int>(i)) << upper[i];
  }
  // The bytes beside the digit ranges, NUL and a byte above ASCII.
  for (char c : std::string("/:@G`g \x00\xff", 9)) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

TEST(Text, GlobMatch) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "any.thing", true},
      {"Suite.*", "Suite.Name", true},
      {"Suite.*", "OtherSuite.Name", false},
      {"*.Name", "Suite.Name", true},
      {"*.Name", "Suite.Names", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*a*a", "aaaa", true},
      {"**", "x", true},
      {"A", "a", false},  // bytes match exactly
      {"中*", "中文", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(Text, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\u3000\u00a0中\u2028"), "中");
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");  // invalid bytes are not space
}

TEST(Text, TrimCutsOnlyTheGivenBytesAtBothEnds) {
  EXPECT_EQ(Trim(" \t a \t b\t ", " \t"), "a \t b");
  EXPECT_EQ(Trim("\r\n a \r\n", " \t"), "\r\n a \r\n");
  EXPECT_EQ(Trim("\r\n a \v\f", kAsciiSpace), "a");
  EXPECT_EQ(Trim(" \t ", " \t"), "");
  EXPECT_EQ(Trim("", " "), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
  EXPECT_EQ(Trim("\u3000a\u3000", kAsciiSpace), "\u3000a\u3000");  // ASCII only
  EXPECT_EQ(kAsciiSpace, std::string_view(" \t\n\v\f\r"));
}

}  // namespace
}  // namespace tolv::base

namespace tolv::base {
namespace {

TEST(Text, JoinStringsPutsTheSeparatorBetweenParts) {
  EXPECT_EQ(JoinStrings({}, "；"), "");
  EXPECT_EQ(JoinStrings({"a"}, "；"), "a");
  EXPECT_EQ(JoinStrings({"a", "", "c"}, ", "), "a, , c");
}

}  // namespace
}  // namespace tolv::base
