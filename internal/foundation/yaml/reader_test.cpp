/*
 * Tests Read from text to finished value: what scalars, tags, keys, anchors and merge keys turn
 * into, which texts are refused and with what position, and how the caps on nodes, depth and flow
 * line length stop hostile sizes. Most tests go through two helpers, one that expects a value and
 * one that expects a ReadError and returns its message. Text that opens with a bracket or brace is
 * tried by the JSON reader first, so the form of a test's text decides which of the two reading
 * paths it exercises.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/foundation/yaml/test_util.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::yaml {
namespace {

// Uses EXPECT because gtest's ASSERT macros cannot return from a function that yields a value.
// After a failed read the test goes on with a null Value.
Value MustRead(std::string_view text) {
  auto v = Read(text);
  EXPECT_TRUE(v.has_value()) << text << "\n-> " << (v ? "" : v.error().message());
  return v ? *v : Value();
}

// Also checks that the error holds a ReadError, so a call whose result is dropped is still a full
// check that the text is refused. Returns an empty string when the text was read after all.
std::string ReadFault(std::string_view text, const ReadOptions& options = {}) {
  auto v = Read(text, options);
  EXPECT_FALSE(v.has_value()) << text << "\n-> read as " << (v ? Emit(*v) : "");
  if (v) return "";
  EXPECT_NE(base::As<ReadError>(v.error()), nullptr) << v.error().message();
  return v.error().message();
}

using test_util::Map;
using test_util::Seq;

struct ScalarCase {
  const char* text;
  Value want;
};

TEST(Read, CoreSchemaPlainScalars) {
  // Some rows turn on the order of checks in the resolver. A base prefix is looked for only at the
  // very start, so "-0x1" is tried as decimal digits and stays text. "0123" is decimal, since
  // octal needs "0o". An integer out of range is kept as text at once and never tried as a float,
  // and 0xFFFFFFFFFFFFFFFF fits 64 bits but not int64, so it stays text too. For floats only a
  // positive exponent that overflows keeps the text; 1e-400 becomes zero.
  const std::vector<ScalarCase> cases = {
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"~", nullptr},
      {"", nullptr},
      {"nULL", "nULL"},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"yes", "yes"},  // YAML 1.1 booleans are strings in the core schema
      {"no", "no"},
      {"on", "on"},
      {"tRUE", "tRUE"},
      {"0", 0},
      {"-0", 0},
      {"+12", 12},
      {"-17", -17},
      {"0123", 123},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", "9223372036854775808"},  // beyond int64: kept as text
      {"0x1F", 31},
      {"0xff", 255},
      {"0o17", 15},
      {"0o8", "0o8"},
      {"0x", "0x"},
      {"0xG", "0xG"},
      {"-0x1", "-0x1"},
      {"0b101", "0b101"},
      {"1_000", "1_000"},
      {"0xFFFFFFFFFFFFFFFF", "0xFFFFFFFFFFFFFFFF"},
      {"1.0", 1.0},
      {"-1.5", -1.5},
      {"+.5", 0.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e5", 1e5},
      {"1E-3", 1e-3},
      {"2.5e+10", 2.5e10},
      {"1e400", "1e400"},  // too large for a double: kept as text
      {"1e-400", 0.0},
      {"1e", "1e"},
      {".", "."},
      {"-.", "-."},
      {".e1", ".e1"},
      {".inf", HUGE_VAL},
      {"+.Inf", HUGE_VAL},
      {"-.INF", -HUGE_VAL},
      {"inf", "inf"},
      {"-.nan", "-.nan"},
      {"1.2.3", "1.2.3"},
      {"12:30", "12:30"},
      {"2001-12-14t21:59:43.10-05:00", "2001-12-14t21:59:43.10-05:00"},  // timestamps stay text
      {"hello world", "hello world"},
      {"123abc", "123abc"},
      {"中文", "中文"},
  };
  for (const ScalarCase& c : cases) {
    // The "v: " prefix lets the empty text stand as a mapping value that was left out.
    Value got = MustRead(std::string("v: ") + c.text + "\n").as_mapping().at(0).value;
    EXPECT_EQ(got, c.want) << "'" << c.text << "' read as " << KindName(got.kind()) << " " << Text(got);
    // The kind is compared by itself, so an int and a float of the same size cannot pass for each
    // other whatever equality makes of them.
    EXPECT_EQ(got.kind(), c.want.kind()) << c.text;
  }
  // NaN is not equal to itself, so it cannot be a row of the table.
  Value nan = MustRead("v: .nan").as_mapping().at(0).value;
  ASSERT_TRUE(nan.is_float());
  EXPECT_TRUE(std::isnan(nan.as_float()));
  for (const char* text : {".NaN", ".NAN"}) EXPECT_TRUE(std::isnan(MustRead(text).as_float(0))) << text;
  // -0.0 equals 0.0, so only the sign bit shows that the sign was kept. The digits are converted
  // without their sign and negated afterwards; "-0" without a point is the int 0.
  Value negzero = MustRead("-0.0");
  ASSERT_TRUE(negzero.is_float());
  EXPECT_TRUE(std::signbit(negzero.as_float()));
}

TEST(Read, QuotedAndBlockScalarsAreStrings) {
  // Each text would be a number, bool or null if plain; the scalar style alone makes it a string.
  // "|" keeps the final newline of its block and ">-" strips it.
  Value v = MustRead(
      "a: \"123\"\n"
      "b: 'true'\n"
      "c: \"\"\n"
      "d: ''\n"
      "e: \"null\"\n"
      "f: '~'\n"
      "g: |\n  1e5\n"
      "h: >-\n  .inf\n"
      "i: \"a\\tb\\u00e9\\x41\\n\"\n"
      "j: 'it''s'\n");
  // The literal for "i" is split after \xA9 because a C++ hex escape takes as many hex digits as
  // follow, and the next character is an "A".
  EXPECT_EQ(v, Map({{"a", "123"},
                    {"b", "true"},
                    {"c", ""},
                    {"d", ""},
                    {"e", "null"},
                    {"f", "~"},
                    {"g", "1e5\n"},
                    {"h", ".inf"},
                    {"i", "a\tb\xC3\xA9" "A\n"},
                    {"j", "it's"}}));
  for (const Entry& e : v.as_mapping()) EXPECT_TRUE(e.value.is_string()) << Text(e.key);
}

TEST(Read, ExplicitTags) {
  // A core tag judges the text whatever its quoting, so !!int "42" is a number. The lone "!"
  // forces a string, while a tag of another schema such as !local is ignored and 7 stays an int.
  // Timestamps and binary keep their text undecoded.
  Value v = MustRead(
      "a: !!str 123\n"
      "b: !!int \"42\"\n"
      "c: !!float 1\n"
      "d: !!float \"2.5\"\n"
      "e: !!bool 'true'\n"
      "f: !!null ''\n"
      "g: !!str\n"
      "h: ! 12\n"
      "i: !<tag:yaml.org,2002:int> 0x10\n"
      "j: !!timestamp 2001-12-14\n"
      "k: !!binary aGVsbG8=\n"
      "l: !local 7\n"
      "m: !!seq [1]\n"
      "n: !!map {x: 1}\n"
      "o: !!str true\n");
  EXPECT_EQ(v, Map({{"a", "123"},
                    {"b", 42},
                    {"c", 1.0},
                    {"d", 2.5},
                    {"e", true},
                    {"f", nullptr},
                    {"g", ""},
                    {"h", "12"},
                    {"i", 16},
                    {"j", "2001-12-14"},
                    {"k", "aGVsbG8="},
                    {"l", 7},
                    {"m", Seq({1})},
                    {"n", Map({{"x", 1}})},
                    {"o", "true"}}));
  // Without their tags these two would be an int and a null.
  EXPECT_TRUE(v.find("c")->is_float());
  EXPECT_TRUE(v.find("g")->is_string());
}

TEST(Read, TagsThatDoNotFitAreRefused) {
  // An explicit !!int out of range is an error, where the same digits untagged would stay text. In
  // the last case the tag sits on a key that is not "<<".
  for (const char* text : {"!!int abc", "!!int 1.5", "!!int 99999999999999999999", "!!float abc", "!!bool yes",
                           "!!null 0", "!!seq abc", "!!map [1]", "a: !!map [1]", "a: !!seq {b: 1}",
                           "a: !!str [1]", "a: !!int {b: 1}", "!!merge x: 1"}) {
    std::string msg = ReadFault(text);
    EXPECT_NE(msg.find("line 1"), std::string::npos) << text << " -> " << msg;
  }
  // Column 10 is where "abc" starts; the mark is that of the scalar, not of its tag at column 4.
  EXPECT_EQ(ReadFault("a: !!int abc"), "yaml: line 1, column 10: cannot read \"abc\" as !!int");
}

TEST(Read, MappingKeysOfAnyKind) {
  Value v = MustRead(
      "1: int\n"
      "\"1\": string\n"
      "true: bool\n"
      "~: nothing\n"
      "1.5: float\n"
      "? [a, b]\n"
      ": seq\n"
      "? {k: v}\n"
      ": map\n");
  // All seven entries survive because the int 1 and the string "1" are different keys.
  ASSERT_EQ(v.size(), 7u);
  EXPECT_EQ(*v.find_key(1), "int");
  EXPECT_EQ(*v.find("1"), "string");
  EXPECT_EQ(*v.find_key(true), "bool");
  EXPECT_EQ(*v.find_key(nullptr), "nothing");
  EXPECT_EQ(*v.find_key(1.5), "float");
  EXPECT_EQ(*v.find_key(Seq({"a", "b"})), "seq");
  EXPECT_EQ(*v.find_key(Map({{"k", "v"}})), "map");
  // find looks for a string key, and the key here is the bool true.
  EXPECT_EQ(v.find("true"), nullptr);
}

TEST(Read, DocumentOrderAndMarks) {
  Value v = MustRead(
      "zeta: 1\n"
      "alpha:\n"
      "  - x\n"
      "  - {k: v}\n"
      "mid: 'q'\n");
  const Mapping& m = v.as_mapping();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "zeta");
  EXPECT_EQ(m[1].key, "alpha");
  EXPECT_EQ(m[2].key, "mid");
  // Marks count from 1, while libfyaml counts from 0.
  EXPECT_EQ(m[0].key.mark(), (Mark{1, 1}));
  EXPECT_EQ(m[0].value.mark(), (Mark{1, 7}));
  const Sequence& seq = m[1].value.as_sequence();
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_EQ(seq[0].mark(), (Mark{3, 5}));
  EXPECT_EQ(seq[1].line(), 4u);
  // In "  - {k: v}" the brace is at column 5, k at 6 and v at 9.
  EXPECT_EQ(seq[1].find("k")->mark(), (Mark{4, 9}));
  // The mark is at the opening quote. libfyaml gives the first character inside it, column 7, and
  // the builder steps back by one.
  EXPECT_EQ(m[2].value.mark(), (Mark{5, 6}));
}

TEST(Read, AnchorsAndAliases) {
  Value v = MustRead(
      "base: &b {host: h, port: 1}\n"
      "list: &l [1, 2]\n"
      "s: &s text\n"
      "copy: *b\n"
      "lists: [*l, *l]\n"
      "str: *s\n"
      "again: &s other\n"
      "str2: *s\n");
  EXPECT_EQ(*v.find("copy"), Map({{"host", "h"}, {"port", 1}}));
  EXPECT_EQ(*v.find("lists"), Seq({Seq({1, 2}), Seq({1, 2})}));
  EXPECT_EQ(*v.find("str"), "text");
  EXPECT_EQ(*v.find("str2"), "other");  // a redefined anchor stands for its latest node
  // Aliases as keys.
  Value k = MustRead("k: &k key\n*k : v\n");
  // The space in "*k : v" is needed, as a colon may be part of an anchor name.
  EXPECT_EQ(*k.find("key"), "v");
}

TEST(Read, AliasFaults) {
  // Column 4 is the "*" itself, not the name after it.
  EXPECT_EQ(ReadFault("a: *nope\n"), "yaml: line 1, column 4: unknown anchor *nope");
  // While the sequence is open, its anchor is kept apart from the finished ones, which is how this
  // alias gets its own message instead of "unknown anchor".
  std::string msg = ReadFault("a: &x [1, *x]\n");
  EXPECT_NE(msg.find("refers to a node that contains it"), std::string::npos) << msg;
  ReadFault("a: &x {k: *x}\n");
}

TEST(Read, MergeKeys) {
  // Merging waits until the mapping ends, when its explicit keys are all known. In "many", *d
  // gives a and b, the b of *m is passed over as already merged, and its c loses to the explicit
  // 300.
  Value v = MustRead(
      "defaults: &d {a: 1, b: 2}\n"
      "more: &m {b: 20, c: 30}\n"
      "one:\n"
      "  x: 0\n"
      "  <<: *d\n"
      "  b: 9\n"
      "many:\n"
      "  <<: [*d, *m]\n"
      "  c: 300\n"
      "inline:\n"
      "  <<: {z: 26}\n"
      "tagged:\n"
      "  !!merge <<: *d\n"
      "quoted:\n"
      "  \"<<\": *d\n");
  // Explicit keys win, even after the merge; merged keys take the place of "<<".
  const Value& one = *v.find("one");
  // "<<" came after one entry, so the merged entries go in at position 1. The b of *d is dropped
  // because b: 9 is explicit, which leaves x, a, b.
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one.as_mapping()[0].key, "x");
  EXPECT_EQ(one.as_mapping()[1].key, "a");
  EXPECT_EQ(one.as_mapping()[2].key, "b");
  EXPECT_EQ(*one.find("b"), 9);
  // Of several merged mappings, the first that has a key wins.
  EXPECT_EQ(*v.find("many"), Map({{"a", 1}, {"b", 2}, {"c", 300}}));
  EXPECT_EQ(*v.find("inline"), Map({{"z", 26}}));
  // An explicit !!merge tag marks the key as a merge key just as a plain "<<" does.
  EXPECT_EQ(*v.find("tagged"), Map({{"a", 1}, {"b", 2}}));
  // A quoted "<<" is an ordinary key.
  EXPECT_EQ(*v.find("quoted"), Map({{"<<", Map({{"a", 1}, {"b", 2}})}}));
}

TEST(Read, MergeFaults) {
  // A list is checked item by item, so one good mapping does not save [{x: 1}, 2]. The last case
  // has valid sources, but a mapping may hold only one "<<"; several sources belong in one
  // sequence.
  for (const char* text : {"a:\n  <<: 1\n", "a:\n  <<: [1]\n", "a:\n  <<: [{x: 1}, 2]\n", "a:\n  <<: ~\n",
                           "a:\n  <<: {x: 1}\n  <<: {y: 2}\n"}) {
    std::string msg = ReadFault(text);
    EXPECT_NE(msg.find("line "), std::string::npos) << text << " -> " << msg;
  }
  // Column 7 is the value 1, not the "<<" key.
  EXPECT_EQ(ReadFault("a:\n  <<: 1\n"),
            "yaml: line 2, column 7: the merge key \"<<\" needs a mapping or a sequence of mappings");
  EXPECT_EQ(ReadFault("a:\n  <<: {x: 1}\n  <<: {y: 2}\n"), "yaml: line 3, column 3: duplicate key \"<<\"");
}

TEST(Read, DuplicateKeysAreRefused) {
  // The position is that of the repeated key, not of the first one.
  EXPECT_EQ(ReadFault("a: 1\nb: 2\na: 3\n"), "yaml: line 3, column 1: duplicate key \"a\"");
  // Keys are compared after they are resolved: 1 and 0x1 are the same int, *n stands for 5, and
  // mappings match whatever the order of their entries. "{a: 1, a: 2}" opens like JSON, but its
  // bare keys send it to the YAML parser; with quoted keys the JSON rule would apply and the last
  // would win.
  for (const char* text : {"{a: 1, a: 2}", "1: x\n0x1: y\n", "? [a]\n: 1\n? [a]\n: 2\n",
                           "? {k: 1, j: 2}\n: 1\n? {j: 2, k: 1}\n: 2\n", "n: &n 5\n*n : 1\n5: 2\n",
                           "x:\n  - {q: 1, q: 1}\n"}) {
    std::string msg = ReadFault(text);
    EXPECT_NE(msg.find("duplicate key"), std::string::npos) << text << " -> " << msg;
  }
  // Keys of different kinds are different keys.
  EXPECT_EQ(MustRead("1: a\n\"1\": b\n1.0: c\n").size(), 3u);
  // The same key in two mappings is fine.
  EXPECT_EQ(MustRead("a: {k: 1}\nb: {k: 2}\n").size(), 2u);
}

TEST(Read, ManyKeysStayFast) {
  std::string text;
  // Comparing each new key with all earlier ones would take about 1.25 billion comparisons here,
  // so the duplicate check goes through an index of hashes. No time is asserted; a slow lookup
  // shows as a long run.
  for (int i = 0; i < 50000; ++i) text += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  Value v = MustRead(text);
  EXPECT_EQ(v.size(), 50000u);
  text += "key123: again\n";
  EXPECT_NE(ReadFault(text).find("duplicate key \"key123\""), std::string::npos);
}

TEST(Read, OnlyTheFirstDocument) {
  EXPECT_EQ(MustRead("a: 1\n---\nb: 2\n"), Map({{"a", 1}}));
  EXPECT_EQ(MustRead("--- 1\n--- 2\n"), 1);
  // The parser stops at the end of the first document, so the open bracket in the second does no
  // harm. The prescan still covers the whole text, so bad UTF-8 or too many brackets in a later
  // document would be refused.
  EXPECT_EQ(MustRead("---\nx\n...\n--- [unclosed\n"), "x");
  EXPECT_EQ(MustRead("%YAML 1.2\n---\nk: v\n"), Map({{"k", "v"}}));
  // Anchors do not cross documents, and the second one is never read.
  EXPECT_EQ(MustRead("a: &x 1\n---\nb: *x\n"), Map({{"a", 1}}));
}

TEST(Read, EmptyDocumentsAreNull) {
  // The empty string is answered before libfyaml starts, because libfyaml refuses empty input.
  // Where a document or stream ends without any node, the result is null too.
  for (const char* text : {"", "\n", "   \n\n", "# only a comment\n", "---\n", "---\n...\n", "--- ~\n", "\xEF\xBB\xBF"}) {
    auto v = Read(text);
    ASSERT_TRUE(v.has_value()) << text << " -> " << v.error().message();
    EXPECT_TRUE(v->is_null()) << text;
  }
}

TEST(Read, TopLevelScalarsAndCollections) {
  EXPECT_EQ(MustRead("42"), 42);
  EXPECT_EQ(MustRead("\"42\""), "42");
  // This and the next text are in JSON form, so the values come from the JSON reader through
  // FromJson.
  EXPECT_EQ(MustRead("[]"), Value::EmptySequence());
  EXPECT_EQ(MustRead("{}"), Value::EmptyMapping());
  EXPECT_EQ(MustRead("- a\n- - b\n  - c\n- k: v\n"), Seq({"a", Seq({"b", "c"}), Map({{"k", "v"}})}));
  EXPECT_EQ(MustRead("\xEF\xBB\xBFk: v\n"), Map({{"k", "v"}}));
  EXPECT_EQ(MustRead("k: v # comment\n# more\n"), Map({{"k", "v"}}));
  // The comma before the bracket adds no null item.
  EXPECT_EQ(MustRead("k: [a, b, ]\n"), Map({{"k", Seq({"a", "b"})}}));
  EXPECT_EQ(MustRead("k:\n"), Map({{"k", nullptr}}));
  EXPECT_EQ(MustRead("? k\n"), Map({{"k", nullptr}}));
}

TEST(Read, MalformedInputIsAnErrorValue) {
  // The text is a std::string so that a case can hold a zero byte, given its length. An empty want
  // matches any message.
  struct Case {
    std::string text;
    const char* want;  // a piece of the message
  };
  const std::vector<Case> cases = {
      {"a: [1, 2\nb: 3\n", "line "},
      {"a: b: c\n", "line 1, column"},
      {"k: 1\nkey: @bad\n", "line 2, column 6"},
      {"a: \"unterminated\n", "line "},
      {"a: 'x\n\n", "line "},
      {"{a: 1\n", "line "},
      {"[1, 2]]\n", "line "},
      {"a:\n\t- tab\n", "line "},
      {"a: 1\n  b: 2\n", "line "},
      {"- a\nb: c\n", "line "},
      {"&a\n", ""},
      {"!!\n", ""},
      {"a: |\n  x\n y\n", ""},
      {"%YAML 9.9\n---\na\n", ""},
      {"%FOO\n", ""},
      {"a: \"\\q\"\n", "line 1"},
      {"\"\\uD800\"", ""},
      {"a: \xFF\n", "line 1, column 4: invalid UTF-8"},
      {"ok: 1\nbad: \xC3\n", "line 2, column 6: invalid UTF-8"},
      {"\xFF\xFE" "a\0b\0", "invalid UTF-8"},
      {std::string("a: \0\n", 5), ""},
      {"? ", ""},
      {"*", ""},
      {"a: &", ""},
      {"a: !<>", ""},
      {"---\n- a\n -b\n", ""},
      {":", ""},
      {"}", ""},
      {"]", ""},
      {"a:\n- b\n  - c\n", ""},
  };
  for (const Case& c : cases) {
    auto v = Read(c.text);
    if (v) {
      // A few of these are readable in some form; what matters is that none
      // crashes and that a refusal is a clear error value.
      continue;
    }
    std::string msg = v.error().message();
    EXPECT_TRUE(msg.starts_with("yaml: ")) << msg;
    // The text is checked only for cases that are refused.
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.text << " -> " << msg;
    EXPECT_NE(base::As<ReadError>(v.error()), nullptr);
  }
  // These must be refused.
  for (const char* text : {"a: [1, 2\nb: 3\n", "a: b: c\n", "k: 1\nkey: @bad\n", "a: \"unterminated\n",
                           "{a: 1\n", "[1, 2]]\n", "a: 1\n  b: 2\n", "- a\nb: c\n", "a: \xFF\n"}) {
    ReadFault(text);
  }
  // Read is called directly to reach the numbers of the ReadError rather than its message. Column
  // 6 is the "@", which cannot start a plain scalar.
  auto v = Read("k: 1\nkey: @bad\n");
  ASSERT_FALSE(v);
  const ReadError* re = base::As<ReadError>(v.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->line(), 2u);
  EXPECT_EQ(re->column(), 6u);
}

TEST(Read, TruncatedDocumentsNeverCrash) {
  const std::string doc =
      "base: &b\n  name: \"n\\u00e9\"\n  list: [1, 2.5, 'q', {x: ~}]\n"
      "other:\n  <<: *b\n  ? [k]\n  : |\n    block\n  tags: !!str 5\n";
  ASSERT_TRUE(Read(doc).has_value());
  // Cuts fall inside quotes, an escape, a tag, the merge key and the flow sequence. Many prefixes
  // are valid YAML, so success is allowed and only the form of an error is checked.
  for (size_t n = 0; n <= doc.size(); ++n) {
    auto v = Read(doc.substr(0, n));
    if (!v) {
      EXPECT_TRUE(v.error().message().starts_with("yaml: ")) << n;
    }
  }
}

// ---- Caps -----------------------------------------------------------------

TEST(ReadCaps, BillionLaughsFails) {
  // Nine levels of ten aliases each would expand to 10^9 nodes.
  std::string text = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  char prev = 'a';
  // The sequence under a counts 11 nodes, b 111, c 1111 and so on, and each anchored copy is
  // charged once more. An alias is charged before its node is copied, so the read stops at the
  // seventh alias under f, where six charges of 111111 have already brought the total past 900000.
  for (char c = 'b'; c <= 'j'; ++c) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? "," : "") + "*" + prev;
    text += "]\n";
    prev = c;
  }
  std::string msg = ReadFault(text);
  EXPECT_NE(msg.find("expands past 1000000 nodes"), std::string::npos) << msg;
}

TEST(ReadCaps, EightMebibytesOfAliasesFail) {
  // 8 MiB of references to one anchored sequence of 64 items: over a million
  // aliases that would expand to a hundred million nodes.
  std::string text = "x: &x [";
  for (int i = 0; i < 64; ++i) text += std::string(i ? "," : "") + "lol";
  text += "]\ny:\n";
  while (text.size() < (8u << 20)) text += "- *x\n";
  // Each alias is charged 65 nodes, the 64 items and their sequence, so the cap is reached after
  // some 15400 aliases, about 77 KB into the text.
  std::string msg = ReadFault(text);
  EXPECT_NE(msg.find("expands past 1000000 nodes"), std::string::npos) << msg;
  // The same in flow style, on lines of a reasonable length.
  text = "x: &x [";
  for (int i = 0; i < 64; ++i) text += std::string(i ? "," : "") + "lol";
  text += "]\ny: [\n";
  while (text.size() < (8u << 20)) text += "  *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x,\n";
  text += "]\n";
  msg = ReadFault(text);
  EXPECT_NE(msg.find("expands past 1000000 nodes"), std::string::npos) << msg;
}

TEST(ReadCaps, NestedAnchorsCountTheirCopies) {
  // Each level keeps a copy of everything below it for its anchor.
  std::string text;
  for (int i = 0; i < 200; ++i) text += std::string(i, ' ') + "- &l" + std::to_string(i) + "\n";
  // Dropping the last newline puts the flow sequence on the line of the last anchor, so that it is
  // the node that anchor names.
  text.pop_back();
  text += " [";
  for (int i = 0; i < 10000; ++i) text += std::string(i ? "," : "") + "1";
  text += "]\n";
  // The document itself has only about 10200 nodes and 201 levels, within both caps. But each
  // anchor that closes is charged for a copy of all the nodes under it, some 10000 each time, so
  // the cap is passed after about a hundred of the 200 anchors.
  std::string msg = ReadFault(text);
  EXPECT_NE(msg.find("expands past"), std::string::npos) << msg;
}

TEST(ReadCaps, LongFlowLinesFail) {
  // One line of 8 MiB in a flow sequence that could be a key, aliases or
  // plain scalars: refused before the parser looks ahead over it.
  std::string aliases = "x: &x [lol, lol, lol, lol]\ny:\n  - [";
  while (aliases.size() < (8u << 20)) aliases += "*x,";
  aliases += "*x]\n";
  // The position is the start of the long line, not the byte where the limit was reached.
  EXPECT_EQ(ReadFault(aliases), "yaml: line 3, column 1: a line with a flow collection is longer than 1048576 bytes");
  std::string plain = "- [";
  while (plain.size() < (8u << 20)) plain += "x,";
  plain += "x]\n";
  ReadFault(plain);
  // Long block-style lines are fine, and so are long flow collections
  // spread over lines.
  std::string scalar = "k: \"" + std::string(3u << 20, 'q') + "\"\nl: " + std::string(3u << 20, 'p') + "\n";
  auto v = Read(scalar);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // A string has size 0, because size counts the entries of a collection; the length is that of
  // as_string.
  EXPECT_EQ(v->find("k")->size(), 0u);
  EXPECT_EQ(v->find("k")->as_string().size(), 3u << 20);
  std::string spread = "[\n";
  for (int i = 0; i < 100000; ++i) spread += "  \"item\",\n";
  spread += "]\n";
  v = Read(spread);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->size(), 100000u);
  ReadOptions narrow;
  narrow.max_flow_line_bytes = 10;
  // The line is 9 bytes long, within the limit of 10. The next one has 15 and is refused at its
  // eleventh byte.
  EXPECT_TRUE(Read("a: [1, 2]\n", narrow).has_value());
  ReadFault("a: [1, 2, 3, 4]\n", narrow);
}

// A document in JSON form is read by the JSON reader, however long its
// lines: one line of JSON over 1 MiB reads as its block-style YAML form
// does. A long line of YAML flow style and the caps still refuse.
TEST(ReadCaps, OneLineJSONOfAnySize) {
  // The byte order mark and the space check that both are skipped before the first brace is looked
  // for.
  std::string json = "\xEF\xBB\xBF {\"proxies\": [";
  std::string block = "proxies:\n";
  for (int i = 0; json.size() < (3u << 20); ++i) {
    std::string n = std::to_string(i);
    // The prescan counts brackets inside strings too. These come in pairs, so the depth falls back
    // and thousands of entries do not add up to the cap.
    json += std::string(i ? ", " : "") + "{\"name\": \"node " + n +
            "\", \"port\": " + n + ", \"udp\": true, \"opts\": {\"path\": \"/p[" + n +
            "]\", \"hosts\": [\"a.example\", null, 1.5]}, \"pad\": \"" +
            std::string(200, 'x') + "\"}";
    block += "  - name: node " + n + "\n    port: " + n +
             "\n    udp: true\n    opts:\n      path: /p[" + n +
             "]\n      hosts: [a.example, null, 1.5]\n    pad: " + std::string(200, 'x') + "\n";
  }
  json += "]}\n";
  ASSERT_GT(json.size(), 1u << 20);
  auto v = Read(json);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  auto want = Read(block);
  ASSERT_TRUE(want.has_value()) << want.error().message();
  EXPECT_EQ(*v, *want);
  EXPECT_GT(v->find("proxies")->size(), 9000u);

  // JSON's own rule for a repeated key: the last one wins, in the first
  // one's place.
  std::string dup = "{\"a\": 1, \"b\": [" + std::string(1u << 20, ' ') + "], \"a\": [2]}";
  v = Read(dup);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // The spaces inside b make the line too long for the YAML path, which would refuse it, so a
  // value here proves that the JSON reader took the text.
  EXPECT_EQ(*v, MustRead("a: [2]\nb: []\n"));
  EXPECT_EQ(v->get_mapping()->front().key, Value("a"));
  // Text that only looks like JSON goes to the YAML parser.
  EXPECT_EQ(MustRead("[a, b]\n"), MustRead("- a\n- b\n"));
  // Text after the closing brace means this is not one JSON value alone, so the YAML parser reads
  // it and its fault names a line.
  EXPECT_NE(ReadFault("{\"a\": 1, \"a\": 2} trailing").find("line 1"), std::string::npos);
  std::string flow = "{proxies: [";
  while (flow.size() < (2u << 20)) flow += "{name: a, port: 1}, ";
  flow += "]}\n";
  // The brace lets the text past the first prescan, which sets no line limit. Its bare names are
  // not JSON, so a second prescan applies the limit before libfyaml sees it.
  EXPECT_EQ(ReadFault(flow),
            "yaml: line 1, column 1: a line with a flow collection is longer than 1048576 bytes");
  ReadOptions small;
  small.max_nodes = 1000;
  // The message has no line because JSON values carry no position.
  EXPECT_EQ(ReadFault(json, small), "yaml: document expands past 1000 nodes");
  EXPECT_NE(ReadFault(std::string(300, '[') + std::string(300, ']')).find("nests deeper"),
            std::string::npos);
}

TEST(ReadCaps, PlainLargeDocumentsAlsoCount) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) text += std::string(i ? "," : "") + "1";
  text += "]";
  EXPECT_TRUE(Read(text).has_value());
  ReadOptions small;
  small.max_nodes = 1000;
  EXPECT_NE(ReadFault(text, small).find("expands past 1000 nodes"), std::string::npos);
  small.max_nodes = 2001;  // the items and the sequence
  // The cap is inclusive: exactly 2001 nodes are accepted. The text is valid JSON, so this is the
  // count made by the JSON path.
  EXPECT_TRUE(Read(text, small).has_value());
}

TEST(ReadCaps, Depth) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Read(nested(256)).has_value());
  EXPECT_NE(ReadFault(nested(257)).find("nests deeper than 256 levels"), std::string::npos);
  // 8 MiB of open brackets stops at the cap, on one line or on many.
  EXPECT_NE(ReadFault(std::string(8u << 20, '[')).find("nests deeper"), std::string::npos);
  std::string lines;
  for (int i = 0; i < (4 << 20); ++i) lines += "{\n";
  EXPECT_EQ(ReadFault(lines), "yaml: line 257, column 1: document nests deeper than 256 levels");
  std::string block;
  // The prescan finds no brackets to count here, so the limit falls to the builder, which refuses
  // a new collection once 256 are open.
  for (int i = 0; i < 300; ++i) block += std::string(2 * i, ' ') + "k:\n";
  ReadFault(block);
  // Aliases count the depth they bring.
  std::string deep = "a: &a " + nested(200) + "\nb: " + nested(56) + "\n";
  EXPECT_TRUE(Read(deep).has_value());
  std::string aliased = "a: &a " + nested(200) + "\nb: " + std::string(56, '[') + "*a" + std::string(56, ']') + "\n";
  // At the alias 57 collections are open, the top mapping and 56 sequences, and the node brings
  // 200 more: 257 is one over the cap. No line has more than 200 open brackets, so the prescan
  // lets it by.
  EXPECT_NE(ReadFault(aliased).find("nests deeper"), std::string::npos);
  ReadOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(Read("a: {b: 1}", shallow).has_value());
  // The prescan counts two brackets, which max_depth allows. The builder also counts the top
  // mapping, which has no brace, and refuses the third level.
  ReadFault("a: {b: [1]}", shallow);
}

}  // namespace
}  // namespace tolv::yaml
