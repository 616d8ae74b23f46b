/*
 * Checks the JSON codec from both directions: records, containers and generic values are written
 * and compared with exact text, then text is read back and compared with values or with typed
 * errors. The records declared here each carry a JsonFields table, which gives the codec the
 * member names, their output order and whether an empty member is left out. Writing tests mostly
 * go through Enc and EncIndented, which report a failed encode themselves, while reading tests
 * pass text to DecodeStrict, DecodeLenient or Parse and inspect failures through AsDecode. Each
 * test builds its own data, so none depends on another's order. The last reading tests compare the
 * parser with a second one on randomly damaged documents and look at the field tables themselves.
 */
#include "internal/foundation/json/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "internal/foundation/base/text.h"

namespace tolv::json {
namespace {

// The flat record behind most reading tests. Only code may be left out when empty, so a pid of 0
// is still written while a disengaged code is not.
struct Event {
  std::string time;
  std::string level;
  std::string source;
  std::string message;
  int64_t pid = 0;
  std::optional<int> code;
};
// The parameter is unnamed because only its type matters: it selects the table for Event. The
// order of the entries is the order in which members are written, so moving one changes the
// expected texts below.
constexpr auto JsonFields(const Event*) {
  return Fields(Field("time", &Event::time), Field("level", &Event::level),
                Field("source", &Event::source), Field("message", &Event::message),
                Field("pid", &Event::pid), Field("code", &Event::code, OmitEmpty));
}

// A default Inner is written as {"name":""}, because name has no OmitEmpty and on does. Several
// expected texts rely on that short form.
struct Inner {
  std::string name;
  bool on = false;
};
constexpr auto JsonFields(const Inner*) {
  return Fields(Field("name", &Inner::name), Field("on", &Inner::on, OmitEmpty));
}

// Holds a record directly and inside an array, an optional and a map. No entry in its table uses
// OmitEmpty, so the empty form of each member shows up in the output.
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

// One member for each kind of type that has its own notion of empty. OmitEmpty is set on the whole
// table, rec included, so that the exception for records is tested too.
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

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. The streamed
// error() is evaluated only when the check fails, so it is not called on a result that holds text.
// On failure "<error>" goes back to the caller, whose own comparison then fails as well.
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

// Calls the string writer directly on an empty target, which lets tests compare it with the text
// the full encoder produces.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// ---- Writing -------------------------------------------------------------------

TEST(WriteTest, StringEscaping) {
  struct Case {
    // A std::string rather than a character pointer, since one case contains a NUL byte and has to
    // carry its length of 5 explicitly.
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
  // Each input goes through the string writer alone and through Encode, and both have to give the
  // same text.
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.want) << base::Quote(c.in);
    EXPECT_EQ(Enc(c.in), c.want);
  }
}

TEST(WriteTest, AppendQuotedKeepsWhatIsThere) {
  // Appending must work whatever the spare capacity of the target.
  for (size_t k = 0; k < 80; ++k) {
    // A short string, one of 30 bytes and one that needs an escape, so plain copying and escaping
    // are both tried at each starting length.
    for (std::string_view add : {"ab", "plain text longer than sixteen", "a<b"}) {
      std::string out(k, 'x');
      // Asks the string to drop its spare room, so that the append has to cope with a target that
      // is full or nearly so. Without it the string's usual growth slack could hide a wrong size
      // calculation.
      out.shrink_to_fit();
      AppendQuoted(out, add);
      std::string want = std::string(k, 'x') + Quoted(add);
      ASSERT_EQ(out, want) << k;
    }
  }
}

// EncodeAppend writes what Encode writes after what is there, and within
// QuotedBound of each string it never outgrows a buffer reserved from it,
// whatever the string holds.
TEST(WriteTest, EncodeAppendStaysInItsBound) {
  // Inputs that grow in different ways: control bytes, quotes, markup characters, invalid bytes
  // and line separators, besides the empty and the plain string. For example, 40 bytes of 0x01
  // become 40 escapes of six characters, 240 in total.
  const std::vector<std::string> worst = {"",
                                          "plain",
                                          std::string(40, '\x01'),
                                          std::string(40, '"'),
                                          std::string(40, '<'),
                                          std::string(40, '\xff'),
                                          "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa8",
                                          std::string(1, '\0')};
  for (const std::string& text : worst) {
    Event e{text, text, text, text, 7, 3};
    std::string out = "pre:";
    // The bound covers the four string members. What surrounds their contents takes 64 bytes: 56
    // for braces, keys, colons, commas and the digits 7 and 3, plus 8 for the quotes around the
    // values. A new member in Event needs a larger constant here.
    out.reserve(out.size() + 4 * QuotedBound(text) + 64);
    // Taken after reserve, because reserve itself may move the buffer. An unchanged address at the
    // end shows that the append did not reallocate.
    const char* buffer = out.data();
    // An error object converts to true when it holds an error, so ASSERT_FALSE on a returned error
    // means that the call succeeded. The reading tests use the same form.
    ASSERT_FALSE(EncodeAppend(out, e));
    EXPECT_EQ(out, "pre:" + Encode(e).value()) << base::Quote(text);
    EXPECT_EQ(out.data(), buffer) << "the buffer moved for " << base::Quote(text);
  }
  std::string failed;
  // NaN has no JSON form, so the append has to report an error even though the target string is
  // ordinary.
  EXPECT_TRUE(EncodeAppend(failed, std::vector<double>{std::nan("")}));
}

TEST(WriteTest, Numbers) {
  struct Case {
    double in;
    std::string want;
  };
  // The boundaries between plain and exponent notation are tested from both sides: 1e20 is spelled
  // out and 1e21 is not, 1e-6 is spelled out and 1e-7 is not. Digits are the shortest that read
  // back as the same double, so 123456789012345678e3 becomes 12345678901234568 followed by zeros.
  // Negative zero keeps its sign.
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

  // Enc is a template, so the argument stays a float and gets the shortest digits for a float.
  // Widened to double first, 0.1f would print as 0.10000000149011612.
  EXPECT_EQ(Enc(0.1f), "0.1");
  EXPECT_EQ(Enc(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(Enc(1e-7f), "1e-7");
  // The smallest int64_t is built by subtraction because 9223372036854775808 without its sign does
  // not fit in the type.
  EXPECT_EQ(Enc(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(Enc(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // uint8_t is a character type on common platforms, so this makes sure that it is written as a
  // number and not as a character.
  EXPECT_EQ(Enc(uint8_t{200}), "200");
  EXPECT_EQ(Enc(true), "true");
}

TEST(WriteTest, NonFiniteNumbersFail) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The bad number comes second, so the failure occurs after part of the array has been written.
    // The result must then be an error and not the partial text.
    auto r = Encode(std::vector<double>{1, d});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("unsupported value"), std::string::npos);
  }
  // The same rule holds for a generic value, which is written through Write instead of Encode.
  auto w = Write(Value{{"x", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_FALSE(w.has_value());
}

TEST(WriteTest, RecordInDeclaredOrderAndMapsSorted) {
  Event e{"2026-01-02T03:04:05Z", "info", "api", "hello <world>", 42, std::nullopt};
  EXPECT_EQ(Enc(e), R"({"time":"2026-01-02T03:04:05Z","level":"info","source":"api",)"
                    R"("message":"hello \u003cworld\u003e","pid":42})");
  e.code = 0;  // an engaged optional is not empty even when it holds zero
  EXPECT_TRUE(Enc(e).ends_with(R"("pid":42,"code":0})")) << Enc(e);

  // Keys sort by byte value and not alphabetically: "B" is 0x42 and comes before "a" at 0x61, "a"
  // comes before its extension "aa", and 0xc3 follows the ASCII letters.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"B", 3}, {"\xc3\xa9", 4}, {"aa", 5}};
  EXPECT_EQ(Enc(m), "{\"B\":3,\"a\":1,\"aa\":5,\"b\":2,\"\xc3\xa9\":4}");
}

TEST(WriteTest, OmitEmpty) {
  Empties e;
  // With everything at its default only rec is left. Its own member on is also dropped, since the
  // rule applies inside nested records as well.
  EXPECT_EQ(Enc(e), R"({"rec":{"name":""}})");
  e.b = true;
  e.i = -1;
  e.d = 0.5;
  e.s = "x";
  e.v = {1};
  // Emptiness belongs to the member itself and not to what it holds. A map with one zero value, an
  // optional holding false, a generic empty array and a pointer to 0 are all written.
  e.m = {{"k", 0}};
  e.o = false;
  // The single byte 0xff splits into the six-bit groups 63 and 48, which are "/" and "w", and two
  // padding signs complete the group of four.
  e.bytes = {0xff};
  e.any = Value::array();
  e.raw.text = "[1, 2]";
  e.ptr = std::make_unique<int>(0);
  EXPECT_EQ(Enc(e), R"({"b":true,"i":-1,"d":0.5,"s":"x","v":[1],"m":{"k":0},"o":false,)"
                    R"("bytes":"/w==","any":[],"raw":[1,2],"ptr":0,"rec":{"name":""}})");
}

TEST(WriteTest, EmptyContainersWithoutOmit) {
  // Nothing is omitted here: empty arrays and maps keep their brackets, and the disengaged
  // optional is the only member written as null.
  Outer o;
  EXPECT_EQ(Enc(o),
            R"({"inner":{"name":""},"list":[],"counts":{},"maybe":null,"tags":[],"named":{}})");
}

TEST(WriteTest, IndentedLayout) {
  Outer o;
  o.inner = {"top", true};
  o.list = {{"a", false}, {"b", true}};
  o.counts = {{"z", 26}, {"y", 25}};
  o.tags = {};
  o.named = {{"n", {"", false}}};
  // Each level adds two spaces. Empty arrays and objects stay on one line, and the map entries
  // come out as y before z although they were listed the other way round.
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
  EXPECT_EQ(EncIndented(std::vector<int>{}), "[]");
  EXPECT_EQ(EncIndented(std::map<std::string, int>{}), "{}");
  // Members that are left out must not leave a comma or a blank line behind, which would show in
  // the indented form first.
  EXPECT_EQ(EncIndented(Empties{}), "{\n  \"rec\": {\n    \"name\": \"\"\n  }\n}");
}

TEST(WriteTest, Base64) {
  struct Case {
    Bytes in;
    std::string want;
  };
  // Covers inputs with two, one and no padding signs. The bytes fb ff bf split into 62, 63, 62, 63
  // and so use the two alphabet characters that are neither letters nor digits.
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

TEST(ReadTest, Base64DecodeRoundTripsAndRefusesWhereItShould) {
  // Every length around the quantum, with line breaks anywhere in between.
  Bytes data;
  // At the start of pass n data holds exactly n bytes, because one byte is added at the end of
  // each pass. The first pass therefore decodes an empty text.
  for (int n = 0; n < 70; ++n) {
    auto text = Enc(data);
    // Cuts off the quotes that the encoder puts around the string. The rest can be used as it is,
    // since no base64 character needs a JSON escape.
    std::string b64 = text.substr(1, text.size() - 2);
    auto plain = Base64Decode(b64);
    ASSERT_TRUE(plain) << n;
    EXPECT_EQ(*plain, data) << n;
    std::string broken;
    for (size_t i = 0; i < b64.size(); ++i) {
      broken += b64[i];
      // Adds a line break after one character in five, at positions that shift with n, using
      // "\r\n" after odd indexes and "\n" after even ones. With n = 1 the text is "Cw==" and the
      // break falls after index 2, between the two padding signs, which must still decode.
      if ((i * 7 + n) % 5 == 0) broken += i % 2 ? "\r\n" : "\n";
    }
    auto again = Base64Decode(broken);
    ASSERT_TRUE(again) << broken;
    EXPECT_EQ(*again, data) << broken;
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
  struct Case {
    std::string in;
    std::string error;  // "" when it decodes
  };
  // The reported position is the index of the offending byte, or the length of the text when it
  // stops too early: "Zm9vY" gives 5, and the third padding sign of "Zm9vYg===" gives 8. Line
  // breaks are skipped but a space is refused, and so is "-", which belongs to the URL-safe
  // alphabet.
  const Case cases[] = {
      {"Zm9vYg==\r\n", ""},
      {"Zm9v\nYmFy", ""},
      {"Zm9vY", "illegal base64 data at input byte 5"},
      {"Zm9vYg=", "illegal base64 data at input byte 7"},
      {"Zm9vYg===", "illegal base64 data at input byte 8"},
      {"Zm9v=", "illegal base64 data at input byte 4"},
      {"Zm9vYmF=x", "illegal base64 data at input byte 8"},
      {"Zm9v Ymfy", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},
      {"Zm9vYmFy\xff", "illegal base64 data at input byte 8"},
  };
  for (const Case& c : cases) {
    auto r = Base64Decode(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
}

TEST(WriteTest, GenericValueSortsKeys) {
  // The members are given out of order at two levels, so the expected text shows that nested
  // objects are sorted too. Array elements keep their order.
  Value v = Value::parse(R"({"z":1,"a":[true,null,"<"],"m":{"y":1.5,"x":-0.0},"e":{},"l":[]})");
  auto w = Write(v);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, R"({"a":[true,null,"\u003c"],"e":{},"l":[],"m":{"x":-0,"y":1.5},"z":1})");
  // The second argument asks for the indented layout, which has to follow the same sorting.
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
    // Wrapped in an array so that the raw text starts one level deep. This shows that its lines
    // are indented relative to where it is placed.
    std::vector<Raw> one{Raw{c.raw}};
    EXPECT_EQ(Enc(Raw{c.raw}), c.compact) << c.raw;
    EXPECT_EQ(EncIndented(one), c.indented) << c.raw;
  }
  // An unclosed object, a trailing comma, a second value, a cut-off literal and an unclosed
  // string: each must make the encode fail instead of being copied into the output.
  for (const char* bad : {"{", "[1,]", "1 2", "nul", "\"a"}) {
    auto r = Encode(Raw{bad});
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

// ---- Reading -------------------------------------------------------------------

struct Cased {
  std::string lower;
  std::string upper;
  int key = 0;
};
constexpr auto JsonFields(const Cased*) {
  return Fields(Field("name", &Cased::lower), Field("Name", &Cased::upper),
                Field("key", &Cased::key));
}

// One member per width and signedness, so that each range limit can be tested where it applies.
struct Numbers {
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double f64 = 0;
  float f32 = 0;
};
constexpr auto JsonFields(const Numbers*) {
  return Fields(Field("i8", &Numbers::i8), Field("u8", &Numbers::u8), Field("i32", &Numbers::i32),
                Field("i64", &Numbers::i64), Field("u64", &Numbers::u64),
                Field("f64", &Numbers::f64), Field("f32", &Numbers::f32));
}

// Groups the members that are not read field by field: binary data, text kept as it came, a
// generic value and a shared pointer to a record.
struct Blob {
  Bytes data;
  Raw raw;
  Value any;
  std::shared_ptr<Inner> shared;
};
constexpr auto JsonFields(const Blob*) {
  return Fields(Field("data", &Blob::data), Field("raw", &Blob::raw), Field("any", &Blob::any),
                Field("shared", &Blob::shared));
}

// Gives null when no DecodeError is found, so tests that report per case check the pointer before
// using it. The error is also found after base::Wrap has added context. Callers either keep the
// error in a variable or use the pointer within the same expression, while the temporary error is
// still alive.
const DecodeError* AsDecode(const base::Error& e) { return base::As<DecodeError>(e); }

TEST(ReadTest, RoundTripNestedRecords) {
  Outer o;
  o.inner = {"top \u2028 <x>", true};
  o.list = {{"a", false}, {"b\n", true}};
  o.counts = {{"z", -26}, {"y", 25}};
  o.maybe = Inner{"m", true};
  o.tags = {"", "t"};
  o.named = {{"k", {"v", false}}, {"\xc3\xa9", {"w", true}}};
  // Both layouts have to read back to the same value, since the added whitespace carries no
  // meaning.
  for (bool indented : {false, true}) {
    std::string text = indented ? EncIndented(o) : Enc(o);
    Outer back;
    ASSERT_FALSE(DecodeStrict(text, back)) << text;
    // The records have no equality operator, so their compact encodings are compared instead.
    EXPECT_EQ(Enc(back), Enc(o));
    EXPECT_EQ(back.named["k"].name, "v");
    ASSERT_TRUE(back.maybe.has_value());
    EXPECT_TRUE(back.maybe->on);
  }

  Blob b;
  b.data = {0, 1, 2, 0xfe, 0xff};
  // Already compact, so that the text read back equals the original. Extra spaces would be removed
  // by the writer and the comparison further down would fail.
  b.raw.text = R"({"k":[1,2]})";
  b.any = Value::parse(R"({"n":1,"s":"x"})");
  b.shared = std::make_shared<Inner>(Inner{"sh", true});
  Blob back;
  ASSERT_FALSE(DecodeStrict(Enc(b), back));
  EXPECT_EQ(back.data, b.data);
  EXPECT_EQ(back.raw, b.raw);
  EXPECT_EQ(back.any, b.any);
  ASSERT_TRUE(back.shared);
  EXPECT_EQ(back.shared->name, "sh");
}

TEST(ReadTest, TopLevelNonRecords) {
  std::map<std::string, int> m;
  ASSERT_FALSE(DecodeStrict(R"({"b":2,"a":1})", m));
  EXPECT_EQ(m, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  std::vector<std::optional<int>> v;
  ASSERT_FALSE(DecodeStrict("[1,null,3]", v));
  EXPECT_EQ(v, (std::vector<std::optional<int>>{1, std::nullopt, 3}));
  // std::vector<bool> hands out proxies instead of references to bool, so its elements cannot be
  // filled in place like those of other vectors.
  std::vector<bool> bits;
  ASSERT_FALSE(DecodeStrict(" [true,false] \n", bits));
  EXPECT_EQ(bits, (std::vector<bool>{true, false}));
  std::string s;
  ASSERT_FALSE(DecodeStrict(R"("a\u00e9\ud83d\ude00")", s));
  EXPECT_EQ(s, "a\u00e9\U0001F600");
}

TEST(ReadTest, StrictRefusals) {
  struct Case {
    std::string in;
    DecodeError::Type type;
    std::string field;
    int64_t offset;
  };
  using T = DecodeError::Type;
  // The meaning of offset depends on the type. An unexpected end gives the input length, as in 11
  // for {"time":"x", a syntax error gives the byte that does not fit, an unknown field gives the
  // opening quote of its key and a wrong type gives the start of the value. Trailing data gives
  // the first byte after the value that is not whitespace. The last rows fix which problem is
  // reported when there are several.
  const Case cases[] = {
      {"", T::UnexpectedEnd, "", 0},
      {" \n\t", T::UnexpectedEnd, "", 3},
      {R"({"time":"x")", T::UnexpectedEnd, "", 11},
      {R"({"time":)", T::UnexpectedEnd, "", 8},
      {R"({"time":"x)", T::UnexpectedEnd, "", 10},
      {R"({"pid":-)", T::UnexpectedEnd, "", 8},
      {R"({"time" "x"})", T::Syntax, "", 8},
      {R"({"time":"x",})", T::Syntax, "", 12},
      {R"({"time":'x'})", T::Syntax, "", 8},
      {R"({"pid":01})", T::Syntax, "", 8},
      {R"({"pid":1.})", T::Syntax, "", 9},
      {"{\"time\":\"a\nb\"}", T::Syntax, "", 10},
      {R"({"time":"\x"})", T::Syntax, "", 10},
      {R"({"time":"\u12g4"})", T::Syntax, "", 13},
      {R"({"nope":1})", T::UnknownField, "nope", 1},
      {R"({"pid":"7"})", T::WrongType, "pid", 7},
      {R"({"pid":1.5})", T::WrongType, "pid", 7},
      {R"({"pid":1e2})", T::WrongType, "pid", 7},
      {R"({"time":true})", T::WrongType, "time", 8},
      {R"({"code":[]})", T::WrongType, "code", 8},
      {R"([1])", T::WrongType, "", 0},
      {R"("event")", T::WrongType, "", 0},
      {R"({} {})", T::TrailingData, "", 3},
      {R"({}x)", T::TrailingData, "", 2},
      {R"({}])", T::TrailingData, "", 2},
      {R"({"pid":"x","nope":1})", T::WrongType, "pid", 7},  // the first problem wins
      {R"({"nope":1,"pid":"x"})", T::UnknownField, "nope", 1},
      {R"({"pid":1, "Nope":1})", T::UnknownField, "Nope", 10},
      {R"({"pid":"x",})", T::Syntax, "", 11},         // a syntax error beats an earlier type error
      {R"({"pid":"x"} {})", T::WrongType, "pid", 7},  // and a type error beats trailing data
  };
  for (const auto& c : cases) {
    Event e;
    base::Error err = DecodeStrict(c.in, e);
    const DecodeError* d = AsDecode(err);
    // Stops the test here, because the checks below dereference the pointer.
    ASSERT_NE(d, nullptr) << c.in;
    EXPECT_EQ(d->type(), c.type) << c.in << ": " << err.message();
    EXPECT_EQ(d->field(), c.field) << c.in;
    EXPECT_EQ(d->offset(), c.offset) << c.in;
  }
}

TEST(ReadTest, WrongTypeNamesFieldPathAndKind) {
  struct Case {
    std::string in;
    std::string field;
    Kind kind;
    std::string message;
  };
  // The path joins member names with dots and leaves out array indexes and map keys, so a bad name
  // in any list element is reported as list.name. When the element itself has the wrong type, the
  // path ends at its container. At the top level the message says "value" instead of naming a
  // field.
  const Case cases[] = {
      {R"({"inner":{"on":"yes"}})", "inner.on", Kind::Bool,
       "json: cannot unmarshal string into field inner.on of type bool"},
      {R"({"list":[{"name":1}]})", "list.name", Kind::String,
       "json: cannot unmarshal number into field list.name of type string"},
      {R"({"list":[true]})", "list", Kind::Object,
       "json: cannot unmarshal bool into field list of type object"},
      {R"({"counts":{"a":"x"}})", "counts", Kind::Number,
       "json: cannot unmarshal string into field counts of type int32"},
      {R"({"named":{"a":{"on":{}}}})", "named.on", Kind::Bool,
       "json: cannot unmarshal object into field named.on of type bool"},
      {R"({"maybe":[]})", "maybe", Kind::Object,
       "json: cannot unmarshal array into field maybe of type object"},
      {R"({"tags":{}})", "tags", Kind::Array,
       "json: cannot unmarshal object into field tags of type array"},
      {R"([])", "", Kind::Object, "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Outer o;
    base::Error err = DecodeStrict(c.in, o);
    const DecodeError* d = AsDecode(err);
    ASSERT_NE(d, nullptr) << c.in;
    EXPECT_EQ(d->type(), DecodeError::Type::WrongType) << c.in;
    EXPECT_EQ(d->field(), c.field) << c.in;
    EXPECT_EQ(d->expected(), c.kind) << c.in;
    EXPECT_EQ(err.message(), c.message);
  }
}

TEST(ReadTest, MessagesAndWrapping) {
  Event e;
  // The key contains an escaped quote. The message shows it escaped again, while field() returns
  // the decoded key.
  base::Error err = DecodeStrict(R"({"Bogus\"":1})", e);
  EXPECT_EQ(err.message(), R"(json: unknown field "Bogus\"")");
  EXPECT_EQ(AsDecode(err)->field(), "Bogus\"");
  EXPECT_EQ(DecodeStrict("", e).message(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeStrict("{]", e).message(),
            "invalid character ']' looking for beginning of object key string");
  EXPECT_EQ(DecodeStrict("{}\x01", e).message(),
            R"(invalid character '\x01' after top-level value)");
  EXPECT_EQ(DecodeStrict(R"({"pid":tru})", e).message(),
            "invalid character '}' in literal true (expecting 'e')");
  base::Error wrapped = base::Wrap(DecodeStrict("[", e), "read events");
  ASSERT_NE(AsDecode(wrapped), nullptr);
  EXPECT_EQ(AsDecode(wrapped)->type(), DecodeError::Type::UnexpectedEnd);
}

TEST(ReadTest, SizeCap) {
  std::string text = R"({"message":"xxxxxxxxxx"})";  // 24 bytes
  Event e;
  // The limit is inclusive: 24 bytes pass with a limit of 24 and fail with 23.
  EXPECT_FALSE(DecodeStrict(text, e, {.max_bytes = 24}));
  EXPECT_EQ(e.message, "xxxxxxxxxx");
  base::Error err = DecodeStrict(text, e, {.max_bytes = 23});
  const DecodeError* d = AsDecode(err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type(), DecodeError::Type::TooLarge);
  EXPECT_EQ(d->limit(), 23);
  // Refused before reading: even broken input answers too large.
  err = DecodeLenient("[[[[", e, {.max_bytes = 3});
  ASSERT_NE(AsDecode(err), nullptr);
  EXPECT_EQ(AsDecode(err)->type(), DecodeError::Type::TooLarge);
  // Zero is a real limit and does not mean unlimited. Without the cap these two spaces would be
  // reported as an unexpected end.
  EXPECT_EQ(AsDecode(Parse("  ", {.max_bytes = 0}).error())->type(), DecodeError::Type::TooLarge);
}

TEST(ReadTest, LenientIgnoresUnknownKeys) {
  Event e;
  std::string text = R"({"extra":{"a":[1,{"b":null}],"c":"\u0041"},"pid":3,"more":[]})";
  ASSERT_FALSE(DecodeLenient(text, e));
  EXPECT_EQ(e.pid, 3);
  // The same text in strict mode fails at "extra", which shows that the input does contain keys
  // that Event lacks.
  EXPECT_EQ(AsDecode(DecodeStrict(text, e))->type(), DecodeError::Type::UnknownField);
  // Everything else stays as strict as ever.
  EXPECT_EQ(AsDecode(DecodeLenient(R"({"extra":[1,]})", e))->type(), DecodeError::Type::Syntax);
  EXPECT_EQ(AsDecode(DecodeLenient(R"({} 1)", e))->type(), DecodeError::Type::TrailingData);
  EXPECT_EQ(AsDecode(DecodeLenient(R"({"pid":"1"})", e))->type(), DecodeError::Type::WrongType);
}

TEST(ReadTest, FirstValueOnlyLeavesWhatFollowsUnread) {
  Event e;
  DecodeOptions first{.first_value_only = true};
  // The text ends in words that are not JSON at all, so success here means that nothing after the
  // first closing brace was checked.
  ASSERT_FALSE(DecodeStrict(R"({"pid":4} {"pid":5} not json)", e, first));
  EXPECT_EQ(e.pid, 4);
  // The value itself is read as strictly as ever.
  EXPECT_EQ(AsDecode(DecodeStrict(R"({"zzz":1} x)", e, first))->type(), DecodeError::Type::UnknownField);
  EXPECT_EQ(AsDecode(DecodeStrict(R"({"pid":)", e, first))->type(), DecodeError::Type::UnexpectedEnd);
}

TEST(ReadTest, KeysIgnoreCaseWithExactMatchPreferred) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
    int key;
  };
  // A key goes to a member with exactly that name if there is one, and otherwise to the first
  // declared member that matches without regard to case. In {"nAmE":"x","name":"l"} both keys
  // reach lower, so the later "l" replaces "x", while upper stays empty.
  const Case cases[] = {
      {R"({"name":"l","Name":"u"})", "l", "u", 0},
      {R"({"Name":"u","name":"l"})", "l", "u", 0},
      {R"({"NAME":"x"})", "x", "", 0},             // folds to the first declared
      {R"({"nAmE":"x","name":"l"})", "l", "", 0},  // last of the two wins
      {R"({"name":"l","nAmE":"x"})", "x", "", 0},
      {R"({"KEY":1})", "", "", 1},
      {"{\"\u212Aey\":2}", "", "", 2},  // Kelvin sign folds to K
      {R"({"key":1,"Key":2,"key":3})", "", "", 3},
  };
  for (const auto& c : cases) {
    Cased v;
    ASSERT_FALSE(DecodeStrict(c.in, v)) << c.in;
    EXPECT_EQ(v.lower, c.lower) << c.in;
    EXPECT_EQ(v.upper, c.upper) << c.in;
    EXPECT_EQ(v.key, c.key) << c.in;
  }
  Cased v;
  // Ignoring case does not loosen the length: neither a prefix nor an extension of a known name
  // matches.
  EXPECT_EQ(AsDecode(DecodeStrict(R"({"nam":"x"})", v))->type(), DecodeError::Type::UnknownField);
  EXPECT_EQ(AsDecode(DecodeStrict(R"({"names":"x"})", v))->type(), DecodeError::Type::UnknownField);
}

TEST(ReadTest, DuplicatesAndMerging) {
  Outer o;
  ASSERT_FALSE(DecodeStrict(R"({"inner":{"name":"a"},"inner":{"on":true},)"
                            R"("counts":{"a":1},"counts":{"b":2,"a":3},)"
                            R"("tags":["x","y"],"tags":["z"],)"
                            R"("maybe":{"name":"m"},"maybe":{"on":true}})",
                            o));
  EXPECT_EQ(o.inner.name, "a");  // a repeated record merges into the same value
  EXPECT_TRUE(o.inner.on);
  // The second object is added to the map from the first: a goes from 1 to 3 and b is new.
  EXPECT_EQ(o.counts, (std::map<std::string, int>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(o.tags, std::vector<std::string>{"z"});  // an array replaces
  ASSERT_TRUE(o.maybe);
  EXPECT_EQ(o.maybe->name, "m");
  EXPECT_TRUE(o.maybe->on);
}

TEST(ReadTest, AbsentFieldsAndNullKeepValues) {
  Event e{"t", "info", "src", "msg", 7, 9};
  // Three situations at once: level is given, source is absent, and pid and time are null. Null
  // leaves a plain number or string as it was.
  ASSERT_FALSE(DecodeStrict(R"({"level":"warn","pid":null,"time":null})", e));
  EXPECT_EQ(e.time, "t");
  EXPECT_EQ(e.level, "warn");
  EXPECT_EQ(e.source, "src");
  EXPECT_EQ(e.pid, 7);
  EXPECT_EQ(e.code, 9);
  // For an optional, null is a value of its own and clears it, unlike the absent code above, which
  // kept its 9.
  ASSERT_FALSE(DecodeStrict(R"({"code":null})", e));
  EXPECT_FALSE(e.code.has_value());

  Outer o;
  o.inner.name = "keep";
  o.tags = {"a"};
  o.counts = {{"a", 1}};
  o.maybe = Inner{};
  // Null leaves a record untouched but empties an array, a map and an optional. All four start
  // with content, so keeping and clearing can be told apart.
  ASSERT_FALSE(DecodeStrict(R"({"inner":null,"tags":null,"counts":null,"maybe":null})", o));
  EXPECT_EQ(o.inner.name, "keep");
  EXPECT_TRUE(o.tags.empty());
  EXPECT_TRUE(o.counts.empty());
  EXPECT_FALSE(o.maybe);

  // A map's values start fresh; the map itself gains keys.
  o.named = {{"k", {"old", true}}, {"other", {}}};
  ASSERT_FALSE(DecodeStrict(R"({"named":{"k":{"name":"new"}}})", o));
  EXPECT_EQ(o.named.size(), 2u);
  EXPECT_EQ(o.named["k"].name, "new");
  // The old value had on set to true. Finding false shows that the entry was rebuilt and not
  // merged as a repeated record member would be.
  EXPECT_FALSE(o.named["k"].on);
}

TEST(ReadTest, NumbersIntoTypedFields) {
  struct Case {
    std::string in;
    bool ok;
  };
  // Integers are judged by their spelling: 2.0 is refused although it is whole, and -0 is refused
  // for an unsigned member but accepted for a signed one. For floating point, 1e400 overflows and
  // fails while 1e-400, too small to represent, is accepted. 4e38 is above the largest float,
  // about 3.4e38, though a double could hold it.
  const Case cases[] = {
      {R"({"i8":127})", true},
      {R"({"i8":-128})", true},
      {R"({"i8":128})", false},
      {R"({"u8":255})", true},
      {R"({"u8":256})", false},
      {R"({"u8":-1})", false},
      {R"({"u8":-0})", false},
      {R"({"i32":-0})", true},
      {R"({"i32":2.0})", false},
      {R"({"i64":-9223372036854775808})", true},
      {R"({"i64":9223372036854775808})", false},
      {R"({"u64":18446744073709551615})", true},
      {R"({"u64":18446744073709551616})", false},
      {R"({"f64":1e308})", true},
      {R"({"f64":1e400})", false},
      {R"({"f64":1e-400})", true},
      {R"({"f32":3e38})", true},
      {R"({"f32":4e38})", false},
      {R"({"f64":true})", false},
  };
  for (const auto& c : cases) {
    Numbers n;
    base::Error err = DecodeStrict(c.in, n);
    EXPECT_EQ(!err, c.ok) << c.in << ": " << err.message();
    // The refused inputs are valid JSON, so the error has to be about the type and not about
    // syntax.
    if (err) {
      EXPECT_EQ(AsDecode(err)->type(), DecodeError::Type::WrongType);
      EXPECT_EQ(AsDecode(err)->expected(), Kind::Number);
    }
  }
  Numbers n;
  ASSERT_FALSE(DecodeStrict(R"({"i64":-9223372036854775808,"u64":18446744073709551615,)"
                            R"("f64":-0,"f32":0.1,"i8":-5,"u8":200})",
                            n));
  EXPECT_EQ(n.i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(n.u64, std::numeric_limits<uint64_t>::max());
  // Compares the sign bit because -0.0 == 0.0 is true and would hide a lost sign.
  EXPECT_TRUE(std::signbit(n.f64));
  EXPECT_EQ(n.f32, 0.1f);
  EXPECT_EQ(n.i8, -5);
  EXPECT_EQ(n.u8, 200);
  // The message names the exact width and the number itself, which Kind::Number alone does not
  // tell.
  EXPECT_EQ(DecodeStrict(R"({"u8":300})", n).message(),
            "json: cannot unmarshal number 300 into field u8 of type uint8");
}

TEST(ReadTest, StringDecoding) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4E2D")", "A\u00e9\u4e2d"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83d")", "\xef\xbf\xbd"},    // lone high surrogate
      {R"("\ude00x")", "\xef\xbf\xbdx"},  // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                                         // high then not a low one
      {"\"a\xff\"", "a\xef\xbf\xbd"},                // invalid byte
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // truncated sequence
      {"\"\xe2\x82\\n\"", "\xef\xbf\xbd\xef\xbf\xbd\n"},
      {"\"ok \xc3\xa9\"", "ok \xc3\xa9"},
  };
  for (const auto& c : cases) {
    // Starts with other content, so a decoder that appended instead of replacing would be caught.
    std::string s = "previous";
    ASSERT_FALSE(DecodeStrict(c.in, s)) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
  // Keys are decoded the same way before matching.
  Event e;
  ASSERT_FALSE(DecodeStrict(R"({"\u0070id":4})", e));
  EXPECT_EQ(e.pid, 4);
}

TEST(ReadTest, BytesAndRaw) {
  Blob b;
  // Inside the raw literal \n is a JSON escape. It is decoded to a line break first and then
  // skipped by the base64 step, so Zm9v and YmE= give foo and ba. The raw member keeps its inner
  // space and loses those around it.
  ASSERT_FALSE(DecodeStrict(R"({"data":"Zm9v\nYmE=","raw": [1, "<"] ,"any":null})", b));
  EXPECT_EQ(b.data, (Bytes{'f', 'o', 'o', 'b', 'a'}));
  EXPECT_EQ(b.raw.text, R"([1, "<"])");
  EXPECT_TRUE(b.any.is_null());
  // Binary data may also be given as an array of numbers. For the raw member null is text like any
  // other and is stored as "null".
  ASSERT_FALSE(DecodeStrict(R"({"data":[1,2,255],"raw":null})", b));
  EXPECT_EQ(b.data, (Bytes{1, 2, 255}));
  EXPECT_EQ(b.raw.text, "null");
  ASSERT_FALSE(DecodeStrict(R"({"data":""})", b));
  EXPECT_TRUE(b.data.empty());

  // These are valid JSON strings with bad base64 inside, so the error is InvalidValue and still
  // names the member. The cases are short groups, a foreign character and misplaced or surplus
  // padding.
  for (const char* bad : {R"({"data":"Zm9"})", R"({"data":"Zm9v!"})", R"({"data":"Zg=a"})",
                          R"({"data":"Zg==="})", R"({"data":"Z==="})"}) {
    base::Error err = DecodeStrict(bad, b);
    ASSERT_NE(AsDecode(err), nullptr) << bad;
    EXPECT_EQ(AsDecode(err)->type(), DecodeError::Type::InvalidValue) << bad;
    EXPECT_EQ(AsDecode(err)->field(), "data");
  }
  EXPECT_EQ(AsDecode(DecodeStrict(R"({"data":[256]})", b))->type(), DecodeError::Type::WrongType);
  EXPECT_EQ(AsDecode(DecodeStrict(R"({"data":true})", b))->expected(), Kind::Array);
}

TEST(ReadTest, GenericValues) {
  auto v = Parse(R"( {"i":-3,"u":18446744073709551615,"f":1.0,"z":-0,"big":1e400x} )");
  ASSERT_FALSE(v.has_value());  // the syntax error after the number wins

  // The kind of number follows the text: 1.0 is a float although it is whole, and -0 becomes a
  // float because integers have no negative zero. The largest 64-bit value has to be unsigned.
  v = Parse(R"({"i":-3,"u":18446744073709551615,"f":1.0,"z":-0,"e":2E3,"s":"\u003c",)"
            R"("a":[[],{}],"d":1,"k":true,"d":2,"n":null})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ((*v)["i"].get<int64_t>(), -3);
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["z"].is_number_float());
  EXPECT_EQ((*v)["d"], 2);  // the last duplicate wins ...
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  // Parsing keeps the order of first appearance: d stays ahead of k although its final value 2
  // came after k. Sorting happens only in Write, as the next comparison shows.
  EXPECT_EQ(keys, (std::vector<std::string>{"i", "u", "f", "z", "e", "s", "a", "d", "k", "n"}));
  auto w = Write(*v);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, R"({"a":[[],{}],"d":2,"e":2000,"f":1,"i":-3,"k":true,"n":null,)"
                R"("s":"\u003c","u":18446744073709551615,"z":-0})");

  // Many keys with duplicates take the other de-duplication path.
  std::string many = "{";
  // Forty members with twenty distinct keys. k5 is written with 5 and then with 25, and the later
  // value must win.
  for (int i = 0; i < 40; ++i)
    many += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  // Turns the comma after the last member into the closing brace.
  many.back() = '}';
  v = Parse(many);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 20u);
  EXPECT_EQ((*v)["k5"], 25);
  EXPECT_EQ(v->begin().key(), "k0");

  auto bad = Parse(R"({"x":1e400})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(AsDecode(bad.error())->type(), DecodeError::Type::WrongType);
}

TEST(ReadTest, DeepNestingIsRefused) {
  // The brackets are never closed, so reading to the end would report an unexpected end. Getting
  // Syntax shows that the depth limit stopped the reader earlier. The same limit is checked for a
  // generic value, for a skipped unknown member and for raw text.
  std::string deep(20000, '[');
  auto v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(AsDecode(v.error())->type(), DecodeError::Type::Syntax);
  Event e;
  EXPECT_EQ(AsDecode(DecodeLenient("{\"x\":" + deep, e))->type(), DecodeError::Type::Syntax);
  Blob b;
  EXPECT_EQ(AsDecode(DecodeStrict("{\"raw\":" + deep, b))->type(), DecodeError::Type::Syntax);
  // Depth 500 has to stay acceptable, so the limit cannot be lowered beneath that without failing
  // here.
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(Parse(ok).has_value());
}

// Mutated documents: the reader must never crash, must agree with an
// independent parser about what is valid JSON, and whatever it accepts must
// write back to text that reads the same.
TEST(ReadTest, MutatedInputAgreesWithReferenceParser) {
  // The first seed is shaped like Outer, although 3.5e2 does not fit its integer map. The second
  // mixes the basic value types and the third has an integer that fits only an unsigned 64-bit
  // number.
  const std::string seeds[] = {
      R"({"inner":{"name":"a b","on":true},"list":[{"name":"x"},{"on":false}],)"
      R"("counts":{"k":-12,"j":3.5e2},"maybe":null,"tags":["\n\"q\"",""],"named":{}})",
      R"([1,-0.5,1e3,true,false,null,"s",[],{},[[{"a":[]}]]])",
      R"({"pid":12345678901234567890,"time":"2026-01-01T00:00:00Z","x":[0,0.0,-1E-2]})",
  };
  const std::string alphabet = "{}[]:,\"0123456789-+.eEtrfalsn \\/x\t\n";
  // A fixed seed makes each run produce the same documents, since the standard defines the output
  // of this generator.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string s = seeds[static_cast<size_t>(round) % std::size(seeds)];
    int edits = 1 + static_cast<int>(rng() % 4);
    // The emptiness check protects the remainder below, as dividing by a size of zero is
    // undefined.
    for (int k = 0; k < edits && !s.empty(); ++k) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s.erase(at, 1);
          break;
        case 1:
          s.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          s[at] = alphabet[rng() % alphabet.size()];
      }
    }
    auto mine = Parse(s);
    bool reference = Value::accept(s);
    if (!mine.has_value() && AsDecode(mine.error())->type() == DecodeError::Type::WrongType)
      continue;  // a number too large for any type: valid JSON, refused as a value
    ASSERT_EQ(mine.has_value(), reference) << s << " -> " << (mine ? "ok" : mine.error().message());
    Outer o;
    Outer lenient;
    // Run for valid input too, although the result is then not checked: a valid document need not
    // fit Outer, but reading it must still not crash.
    base::Error strict_err = DecodeStrict(s, o);
    base::Error lenient_err = DecodeLenient(s, lenient);
    if (!reference) {
      EXPECT_TRUE(strict_err) << s;
      EXPECT_TRUE(lenient_err) << s;
      continue;
    }
    ++accepted;
    auto written = Write(*mine);
    ASSERT_TRUE(written.has_value()) << s;
    auto again = Parse(*written);
    ASSERT_TRUE(again.has_value()) << *written;
    // Compares the second writing with the first and not with s, because spacing, key order and
    // number spelling may legitimately differ from the input.
    EXPECT_EQ(Write(*again).value_or(""), *written) << s;
  }
  // Guards the test itself: if nearly every document were invalid, the round-trip part would
  // hardly run.
  EXPECT_GT(accepted, 100);  // the mutations leave enough valid documents to matter
}

TEST(ReadTest, VisitFieldsDescribesTheTable) {
  std::vector<std::string> seen;
  // The callback gets the JSON name, the option bits and a tag object whose nested type is the
  // member's type. Each call is folded into one string of name, option and kind number.
  VisitFields<Event>([&](std::string_view name, unsigned options, auto type) {
    using M = typename decltype(type)::type;
    seen.push_back(std::string(name) + ((options & OmitEmpty) ? ",omitempty" : "") + ":" +
                   std::to_string(static_cast<int>(KindOf<M>())));
  });
  // The numbers are the values of Kind, 2 for a string and 1 for a number, so reordering that
  // enumeration breaks this text. The optional code reports the kind of the int inside it.
  EXPECT_EQ(seen, (std::vector<std::string>{"time:2", "level:2", "source:2", "message:2", "pid:1",
                                            "code,omitempty:1"}));
}

TEST(ReadTest, KindOf) {
  // Checked during compilation, so a wrong kind stops the build before any test runs. Optionals
  // and pointers report the kind of what they hold, and Bytes counts as an array although it is
  // written as a string. Value and Raw can hold any JSON and are therefore Other.
  static_assert(KindOf<bool>() == Kind::Bool);
  static_assert(KindOf<int>() == Kind::Number);
  static_assert(KindOf<uint64_t>() == Kind::Number);
  static_assert(KindOf<double>() == Kind::Number);
  static_assert(KindOf<std::string>() == Kind::String);
  static_assert(KindOf<std::vector<int>>() == Kind::Array);
  static_assert(KindOf<Bytes>() == Kind::Array);
  static_assert(KindOf<std::map<std::string, int>>() == Kind::Object);
  static_assert(KindOf<Event>() == Kind::Object);
  static_assert(KindOf<std::optional<bool>>() == Kind::Bool);
  static_assert(KindOf<std::unique_ptr<Event>>() == Kind::Object);
  static_assert(KindOf<Value>() == Kind::Other);
  static_assert(KindOf<Raw>() == Kind::Other);
  SUCCEED();
}

}  // namespace
}  // namespace tolv::json
