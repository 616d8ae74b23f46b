/*
 * Checks the emitter in two ways: exact output text for small values, and write-then-read checks
 * for everything else. The exact cases pin layout, key order and escapes, which equality alone
 * would miss, since it ignores the order of mapping entries. RoundTrip carries the hand-picked
 * values through Emit and Read. The last test runs the same circle over randomly damaged
 * documents, so there the reader decides which values reach the emitter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "internal/foundation/yaml/test_util.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::yaml {
namespace {

using test_util::Map;
using test_util::Seq;

// When the text does not read back, the failure is recorded here and a placeholder string is
// returned, so callers can go on comparing without dereferencing an empty result.
Value RoundTrip(const Value& v) {
  std::string text = Emit(v);
  auto back = Read(text);
  EXPECT_TRUE(back.has_value()) << text << "\n-> " << (back ? "" : back.error().message());
  return back ? *back : Value("<unreadable>");
}

TEST(Emit, BlockStyleSortedKeysQuotedStrings) {
  Value v = Map({{"zeta", 1},
                 {"alpha", Seq({"x", 2, Map({{"b", true}, {"a", nullptr}}), Seq({1.5, "y"})})},
                 {"mid", Map({{"inner", "v"}})},
                 {"empty_list", Value::EmptySequence()},
                 {"empty_map", Value::EmptyMapping()}});
  // The mapping inside the list starts on its "- " line, so its first key gets no padding, while
  // "b" is padded by four spaces: two for the list and two for the indicator.
  EXPECT_EQ(Emit(v),
            "\"alpha\":\n"
            "  - \"x\"\n"
            "  - 2\n"
            "  - \"a\": null\n"
            "    \"b\": true\n"
            "  - - 1.5\n"
            "    - \"y\"\n"
            "\"empty_list\": []\n"
            "\"empty_map\": {}\n"
            "\"mid\":\n"
            "  \"inner\": \"v\"\n"
            "\"zeta\": 1\n");
}

TEST(Emit, Scalars) {
  struct Case {
    Value v;
    const char* want;
  };
  // The strings "123456", "true", "null", "~" and "1e5" must keep their quotes, or they would read
  // back as other kinds. For the same reason 1.0 and 1e20 keep a decimal point. The string holding
  // a NUL is built with its length of 11, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {nullptr, "null\n"},
      {true, "true\n"},
      {false, "false\n"},
      {0, "0\n"},
      {-42, "-42\n"},
      {INT64_MIN, "-9223372036854775808\n"},
      {1.0, "1.0\n"},
      {-0.0, "-0.0\n"},
      {2.5, "2.5\n"},
      {1e20, "1.0e+20\n"},
      {1.5e-7, "1.5e-07\n"},
      {0.1, "0.1\n"},
      {HUGE_VAL, ".inf\n"},
      {-HUGE_VAL, "-.inf\n"},
      {std::nan(""), ".nan\n"},
      {"", "\"\"\n"},
      {"123456", "\"123456\"\n"},
      {"true", "\"true\"\n"},
      {"null", "\"null\"\n"},
      {"~", "\"~\"\n"},
      {"1e5", "\"1e5\"\n"},
      {"a \"q\" \\ b", "\"a \\\"q\\\" \\\\ b\"\n"},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\"\n"},
      {std::string("nul\0bell\a\x1b\x7f", 11), "\"nul\\0bell\\a\\e\\x7F\"\n"},
      {"中文 é", "\"中文 é\"\n"},
      {"\xC2\x85\xE2\x80\xA8\xEF\xBB\xBF", "\"\\N\\L\\uFEFF\"\n"},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Emit(c.v), c.want) << Text(c.v);
}

TEST(Emit, KeysOfOtherKindsAndLongKeys) {
  Value v = Map({{"b", 1}, {2, "two"}, {true, "t"}, {nullptr, "n"}, {Seq({"k", 1}), "seq"},
                 {Map({{"x", Seq({1, 2})}}), "map"}, {"a", Map({{Seq({1}), Seq({2})}})}});
  std::string text = Emit(v);
  // Keys sort by the bytes of their text, without quotes for strings: '2' < '[' < 'a' < 'b' < 'n'
  // < 't' < '{'. With quotes, "a" would come before 2.
  EXPECT_EQ(text,
            "2: \"two\"\n"
            "? [\"k\", 1]\n"
            ": \"seq\"\n"
            "\"a\":\n"
            "  ? [1]\n"
            "  :\n"
            "    - 2\n"
            "\"b\": 1\n"
            "null: \"n\"\n"
            "true: \"t\"\n"
            "? {\"x\": [1, 2]}\n"
            ": \"map\"\n")
      << text;
  // Holds although Emit reorders the keys, because mapping equality ignores entry order.
  EXPECT_EQ(RoundTrip(v), v);
  // A key too long for the implicit form is written as an explicit key.
  Value long_key = Map({{std::string(2000, 'k'), "v"}});
  // With its quotes the key takes 2002 bytes, over the emitter's kImplicitKeyMax of 1000.
  EXPECT_TRUE(Emit(long_key).starts_with("? \"kkk"));
  EXPECT_EQ(RoundTrip(long_key), long_key);
  // Keys whose texts are equal keep apart, strings after other kinds.
  Value same = Map({{"1", "s"}, {1, "i"}});
  EXPECT_EQ(Emit(same), "1: \"i\"\n\"1\": \"s\"\n");
  EXPECT_EQ(RoundTrip(same), same);
}

TEST(Emit, RoundTrip) {
  // Many of these strings would be numbers, nulls, comments, indicators or document markers if
  // written plain, so they come back as strings only when quoted.
  const std::vector<Value> cases = {
      nullptr,
      true,
      7,
      INT64_MAX,
      INT64_MIN,
      1.0,
      -0.0,
      0.1,
      1e300,
      5e-324,
      HUGE_VAL,
      -HUGE_VAL,
      std::nan(""),
      "",
      " lead and trail ",
      "123456",
      "0x1F",
      "0o17",
      "true",
      "False",
      "null",
      "~",
      "1e5",
      ".inf",
      "-.nan",
      "<<",
      "- not a list",
      "key: not a map",
      "# not a comment",
      "&anchor *alias !tag %directive @at `tick",
      "'single' \"double\"",
      "multi\nline\n\n",
      "\ttabs\t",
      "中文 日本語 한국어 😀",
      "\xE2\x80\xA8\xE2\x80\xA9\xC2\x85\xC2\xA0",
      std::string("\0\x01\x1f", 3),
      "---",
      "...",
      Value::EmptySequence(),
      Value::EmptyMapping(),
      Seq({Value::EmptySequence(), Value::EmptyMapping(), Seq({Seq({Seq({"deep"})})})}),
      Map({{"list", Seq({Map({{"a", 1}, {"b", Seq({1, 2})}}), Map({})})},
           {"password", "123456"},
           {"id", "00123"},
           {"name", "true"},
           {"nested", Map({{"x", Map({{"y", Map({{"z", "end"}})}})}})},
           {"", "empty key"},
           {"ratio", 1.0},
           {"count", 3}}),
  };
  for (const Value& v : cases) {
    Value back = RoundTrip(v);
    // The NaN case needs operator== to hold NaN equal to NaN. A lost sign on -0.0 may pass here;
    // the exact text in the Scalars test catches it.
    EXPECT_EQ(back, v) << Emit(v);
    // Compared separately so that 1.0 coming back as the int 1 fails, however operator== treats
    // numbers.
    EXPECT_EQ(back.kind(), v.kind()) << Emit(v);
  }
  // A document read, written and read again is the same value.
  const char* doc =
      "proxies:\n  - {name: a, type: ss, port: 8388, password: '123456', udp: true}\n"
      "  - name: b\n    ratio: 1.0\n    tags: [x, y]\n"
      "base: &b {k: 1}\nderived:\n  <<: *b\n  j: 2\n1: one\n";
  auto first = Read(doc);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(RoundTrip(*first), *first);
}

// Mutated documents: every read ends in a value or an error, and every value
// that reads writes out and reads back equal.
TEST(Emit, RoundTripOfMutatedDocuments) {
  const std::vector<std::string> seeds = {
      "base: &b\n  name: \"n\\u00e9\"\n  list: [1, 2.5, 'q', {x: ~}]\nother:\n  <<: *b\n  ? [k]\n  : |\n    block\n",
      "- a\n- {b: 1, c: [true, null]}\n- ? x\n  : 0x1F\n- !!str 12\n- 'it''s'\n- .inf\n",
      "{\"json\": [1, -2, 3.5e3, \"\\t\"], \"k\": {\"n\": null}}\n",
      "a: >\n  folded\n  text\nb: &x [*y]\n",
  };
  const std::string alphabet = "[]{}:,-?&*!|>'\"#%@` \n\t\\~.0123456789aeEx<";
  // The fixed seed makes each run produce the same documents. The draws use % because the standard
  // fixes the output of mt19937 but not that of its distributions. Adding or reordering draws
  // changes every later document.
  std::mt19937 rng(20261219);
  int read = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string doc = seeds[round % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    // Erasing may empty the document, and the position draw below would then divide by zero.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      size_t at = rng() % doc.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: doc[at] = c; break;
        case 1: doc.insert(doc.begin() + static_cast<ptrdiff_t>(at), c); break;
        default: doc.erase(at, 1); break;
      }
    }
    auto v = Read(doc);
    if (!v) {
      EXPECT_TRUE(v.error().message().starts_with("yaml: ")) << v.error().message();
      continue;
    }
    ++read;
    std::string text = Emit(*v);
    auto back = Read(text);
    // Stops the test on failure, since the lines below dereference back.
    ASSERT_TRUE(back.has_value()) << doc << "\n->\n" << text << "\n-> " << back.error().message();
    EXPECT_EQ(*back, *v) << doc << "\n->\n" << text;
    // Stricter than equality: the second writing must match byte for byte, including key order and
    // the form of numbers.
    EXPECT_EQ(Emit(*back), text);
  }
  // Without this floor the test would also pass if every read failed.
  EXPECT_GT(read, 100);  // the mutations leave many documents readable
}

}  // namespace
}  // namespace tolv::yaml
