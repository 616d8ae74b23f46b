/*
 * Pins the exact text the JSON encoder writes, byte for byte. Small records declare their members
 * through JsonFields overloads, and the helpers Enc, EncIndented and Quoted turn values into text
 * that the tests compare with literals. The cases run from strings and numbers through records,
 * maps and omitted members to indentation, base64, generic values and raw JSON. Failures are
 * tested by calling Encode or Write directly, since the helpers treat an error as a test failure.
 */
#include "internal/json/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/base/text.h"

namespace tolv::json {
namespace {

struct Event {
  std::string time;
  std::string level;
  std::string source;
  std::string message;
  int64_t pid = 0;
  // Unset and zero differ here: nullopt drops the member, while 0 is written as "code":0.
  std::optional<int> code;
};
// The parameter is unnamed and never read; its type alone selects the overload. The order of the
// Field entries is the order of the output.
constexpr auto JsonFields(const Event*) {
  return Fields(Field("time", &Event::time), Field("level", &Event::level),
                Field("source", &Event::source), Field("message", &Event::message),
                Field("pid", &Event::pid), Field("code", &Event::code, OmitEmpty));
}

// The name is written even when empty and the flag only when true, so a default Inner encodes as
// {"name":""}.
struct Inner {
  std::string name;
  bool on = false;
};
constexpr auto JsonFields(const Inner*) {
  return Fields(Field("name", &Inner::name), Field("on", &Inner::on, OmitEmpty));
}

// No member uses OmitEmpty, so this record shows how empty containers and an unset optional are
// written in full.
struct Outer {
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, int> counts;
  std::optional<Inner> maybe;
  std::vector<std::string> tags;
  std::map<std::string, Inner> named;
};
constexpr auto JsonFields(const Outer*) {
  return Fields(Field("inner", &Outer::inner), Field("list", &Outer::list),
                Field("counts", &Outer::counts), Field("maybe", &Outer::maybe),
                Field("tags", &Outer::tags), Field("named", &Outer::named));
}

// Holds one member of each kind that OmitEmpty has to judge, each starting out empty. The
// unique_ptr makes the record move-only, so helpers must take it by reference.
struct Empties {
  bool b = false;
  int i = 0;
  double d = 0;
  std::string s;
  std::vector<int> v;
  std::map<std::string, int> m;
  std::optional<bool> o;
  Bytes bytes;
  Value any;
  Raw raw;
  std::unique_ptr<int> ptr;
  Inner rec;  // records are never left out
};
constexpr auto JsonFields(const Empties*) {
  return Fields(Field("b", &Empties::b, OmitEmpty), Field("i", &Empties::i, OmitEmpty),
                Field("d", &Empties::d, OmitEmpty), Field("s", &Empties::s, OmitEmpty),
                Field("v", &Empties::v, OmitEmpty), Field("m", &Empties::m, OmitEmpty),
                Field("o", &Empties::o, OmitEmpty), Field("bytes", &Empties::bytes, OmitEmpty),
                Field("any", &Empties::any, OmitEmpty), Field("raw", &Empties::raw, OmitEmpty),
                Field("ptr", &Empties::ptr, OmitEmpty), Field("rec", &Empties::rec, OmitEmpty));
}

// Uses EXPECT because ASSERT macros need a function returning void. After a failure the
// placeholder text is returned, so the caller's comparison still runs without reading a missing
// value.
std::string Enc(const auto& v) {
  auto r = Encode(v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("<error>");
}

std::string EncIndented(const auto& v) {
  auto r = EncodeIndented(v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("<error>");
}

// Calls the quoting routine without Encode, so a test can check that both paths agree.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// ---- Writing -------------------------------------------------------------------

TEST(WriteTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\rret\ttab", R"("line\nbreak\rret\ttab")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"sep\u2028para\u2029", R"("sep\u2028para\u2029")"},
      {"caf\u00e9 \u4e2d\u6587 \U0001F600", "\"caf\u00e9 \u4e2d\u6587 \U0001F600\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"two\xe2\x82", R"("two\ufffd\ufffd")"},            // truncated sequence: one per byte
      {"sur\xed\xa0\x80", R"("sur\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"over\xc0\xaf", R"("over\ufffd\ufffd")"},          // overlong form
      {"real \xef\xbf\xbd kept", "\"real \xef\xbf\xbd kept\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.want) << base::Quote(c.in);
    EXPECT_EQ(Enc(c.in), c.want);
  }
}

TEST(WriteTest, Numbers) {
  struct Case {
    double in;
    std::string want;
  };
  // The pairs around each limit fix where the notation changes: 1e20 is written out in digits and
  // 1e21 with an exponent; 1e-6 is 0.000001 but 1e-7 keeps its exponent. Negative zero keeps its
  // sign, and digits are the shortest that read back to the same double.
  const Case cases[] = {
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {123456789012345678e3, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {-3e-9, "-3e-9"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.want) << c.in;

  // A float must be shortened at its own precision; widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(Enc(0.1f), "0.1");
  EXPECT_EQ(Enc(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(Enc(1e-7f), "1e-7");
  // The minimum is computed because 9223372036854775808 does not fit int64_t before the minus sign
  // applies.
  EXPECT_EQ(Enc(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(Enc(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // A one-byte integer is written as a number, not as a character.
  EXPECT_EQ(Enc(uint8_t{200}), "200");
  EXPECT_EQ(Enc(true), "true");
}

TEST(WriteTest, NonFiniteNumbersFail) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The bad number follows a valid one, so the error has to surface from inside a partly written
    // array.
    auto r = Encode(std::vector<double>{1, d});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("unsupported value"), std::string::npos);
  }
  auto w = Write(Value{{"x", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_FALSE(w.has_value());
}

TEST(WriteTest, RecordInDeclaredOrderAndMapsSorted) {
  Event e{"2026-01-02T03:04:05Z", "info", "api", "hello <world>", 42, std::nullopt};
  EXPECT_EQ(Enc(e), R"({"time":"2026-01-02T03:04:05Z","level":"info","source":"api",)"
                    R"("message":"hello \u003cworld\u003e","pid":42})");
  e.code = 0;  // an engaged optional is not empty even when it holds zero
  EXPECT_TRUE(Enc(e).ends_with(R"("pid":42,"code":0})")) << Enc(e);

  // Keys sort by unsigned byte value: B (0x42), a (0x61), aa, b, then é, whose first byte is 0xC3.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"B", 3}, {"\xc3\xa9", 4}, {"aa", 5}};
  EXPECT_EQ(Enc(m), "{\"B\":3,\"a\":1,\"aa\":5,\"b\":2,\"\xc3\xa9\":4}");
}

TEST(WriteTest, OmitEmpty) {
  Empties e;
  // Only the record remains, and its own false flag is still left out.
  EXPECT_EQ(Enc(e), R"({"rec":{"name":""}})");
  e.b = true;
  e.i = -1;
  e.d = 0.5;
  e.s = "x";
  e.v = {1};
  // Emptiness is judged on the container or holder, not on what it holds: a map with one zero
  // value, an optional holding false, an empty array in a generic value and a pointer to 0 are all
  // written.
  e.m = {{"k", 0}};
  e.o = false;
  // The bits 11111111 split into 111111 and 110000, that is 63 and 48, giving "/w" plus two
  // padding signs.
  e.bytes = {0xff};
  e.any = Value::array();
  e.raw.text = "[1, 2]";
  e.ptr = std::make_unique<int>(0);
  EXPECT_EQ(Enc(e), R"({"b":true,"i":-1,"d":0.5,"s":"x","v":[1],"m":{"k":0},"o":false,)"
                    R"("bytes":"/w==","any":[],"raw":[1,2],"ptr":0,"rec":{"name":""}})");
}

TEST(WriteTest, EmptyContainersWithoutOmit) {
  Outer o;
  EXPECT_EQ(Enc(o),
            R"({"inner":{"name":""},"list":[],"counts":{},"maybe":null,"tags":[],"named":{}})");
}

TEST(WriteTest, IndentedLayout) {
  Outer o;
  o.inner = {"top", true};
  o.list = {{"a", false}, {"b", true}};
  // Inserted as z then y, but expected as y then z: indented output sorts map keys too.
  o.counts = {{"z", 26}, {"y", 25}};
  o.tags = {};
  o.named = {{"n", {"", false}}};
  EXPECT_EQ(EncIndented(o), R"({
  "inner": {
    "name": "top",
    "on": true
  },
  "list": [
    {
      "name": "a"
    },
    {
      "name": "b",
      "on": true
    }
  ],
  "counts": {
    "y": 25,
    "z": 26
  },
  "maybe": null,
  "tags": [],
  "named": {
    "n": {
      "name": ""
    }
  }
})");
  // Empty containers stay on one line, with no break between the brackets.
  EXPECT_EQ(EncIndented(std::vector<int>{}), "[]");
  EXPECT_EQ(EncIndented(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(EncIndented(Empties{}), "{\n  \"rec\": {\n    \"name\": \"\"\n  }\n}");
}

TEST(WriteTest, Base64) {
  struct Case {
    Bytes in;
    std::string want;
  };
  // Lengths 1, 2 and 3 cover both paddings and none. The last case yields the values 62, 63, 62,
  // 63, which shows the standard alphabet with + and / rather than the URL one.
  const Case cases[] = {
      {{}, R"("")"},
      {{'f'}, R"("Zg==")"},
      {{'f', 'o'}, R"("Zm8=")"},
      {{'f', 'o', 'o'}, R"("Zm9v")"},
      {{'f', 'o', 'o', 'b'}, R"("Zm9vYg==")"},
      {{0xfb, 0xff, 0xbf}, R"("+/+/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.want);
}

TEST(WriteTest, GenericValueSortsKeys) {
  // Keys are out of order at both levels, so sorting must reach nested objects; -0.0 must come
  // back as -0.
  Value v = Value::parse(R"({"z":1,"a":[true,null,"<"],"m":{"y":1.5,"x":-0.0},"e":{},"l":[]})");
  auto w = Write(v);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, R"({"a":[true,null,"\u003c"],"e":{},"l":[],"m":{"x":-0,"y":1.5},"z":1})");
  // The second argument of Write selects the indented layout.
  auto wi = Write(Value::parse(R"({"b":[1,{"c":2}],"a":{}})"), true);
  ASSERT_TRUE(wi.has_value());
  EXPECT_EQ(*wi, "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": 2\n    }\n  ]\n}");
}

TEST(WriteTest, RawIsValidatedAndCompacted) {
  struct Case {
    std::string raw;
    std::string compact;
    std::string indented;  // inside a one-element array
  };
  const Case cases[] = {
      {"", "null", "[\n  null\n]"},
      {" 12.50 ", "12.50", "[\n  12.50\n]"},
      {"{ \"a\" : [ 1 , 2 ] , \"b\":{ } }", R"({"a":[1,2],"b":{}})",
       "[\n  {\n    \"a\": [\n      1,\n      2\n    ],\n    \"b\": {}\n  }\n]"},
      {R"(["<&>\"\u0041", "x"])", R"(["\u003c\u0026\u003e\"\u0041","x"])",
       "[\n  [\n    \"\\u003c\\u0026\\u003e\\\"\\u0041\",\n    \"x\"\n  ]\n]"},
      {"\"\u2028\"", R"("\u2028")", "[\n  \"\\u2028\"\n]"},
  };
  for (const auto& c : cases) {
    // Wrapping the text in an array starts it one level deep, so its inner lines must be indented
    // relative to that level.
    std::vector<Raw> one{Raw{c.raw}};
    EXPECT_EQ(Enc(Raw{c.raw}), c.compact) << c.raw;
    EXPECT_EQ(EncIndented(one), c.indented) << c.raw;
  }
  // An unclosed object, a trailing comma, a second value, a cut-off literal and an unterminated
  // string must each fail the whole call.
  for (const char* bad : {"{", "[1,]", "1 2", "nul", "\"a"}) {
    auto r = Encode(Raw{bad});
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

}  // namespace
}  // namespace tolv::json
