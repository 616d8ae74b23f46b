/*
 * Pins down the writer's exact bytes and the reader's refusals. The writer tests compare whole
 * strings, since escaping, member order and number form are all part of the convention, and the
 * escaping test also parses its output back. The reader tests cover repeated names, member order,
 * number kinds, malformed text and both sides of the depth limit.
 */
#include "shell/src/cloud_workspace/shell_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace tolv::shell::shell_json {
namespace {

TEST(ShellJsonWriter, EscapesOnlyWhatMustBeEscaped) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The explicit length 5 keeps the leading NUL, at which a string built from the bare literal
  // would end. The last byte there, 0x7f, is not below 0x20 and so stays raw.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"/x\">&amp;</a>", R"("<a href=\"/x\">&amp;</a>")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f\x7f", 5), R"("\u0000\u0001\u000b\u001f)"
                                               "\x7f\""},
      {"\x1a\x1b", R"("\u001a\u001b")"},
      {"凭据 ✓ 😀", "\"凭据 ✓ 😀\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},  // U+2028/9 as they are
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendString(out, c.text)) << c.want;
    EXPECT_EQ(out, c.want);
    // The reader gives the text back.
    auto back = Parse(out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->get<std::string>(), c.text);
  }
}

TEST(ShellJsonWriter, RefusesInvalidUtf8) {
  // Starting from "x" shows that a refusal appends nothing, not even the opening quote.
  std::string out = "x";
  EXPECT_FALSE(AppendString(out, "bad \xff byte"));
  EXPECT_EQ(out, "x");
  Json obj = Json::object();
  // 0xc3 starts a two-byte sequence that never finishes. It is tried as a value here and as a key
  // below, because DumpInto checks the two separately.
  obj["k"] = std::string("\xc3");
  EXPECT_FALSE(Dump(obj));
  Json key = Json::object();
  key[std::string("\xc3")] = 1;
  EXPECT_FALSE(Dump(key));
}

TEST(ShellJsonWriter, CompactAndIndentedForms) {
  Json v = Json::object();
  // "z" goes in before "a", so sorted output would fail the comparison.
  v["z"] = 1;
  // The largest uint64_t would come out as -1 if it passed through a signed type.
  v["a"] = Json::array({true, nullptr, -5, std::numeric_limits<uint64_t>::max()});
  v["empty_obj"] = Json::object();
  v["empty_arr"] = Json::array();
  v["nested"] = Json::object({{"s", "</x>"}});
  EXPECT_EQ(*Dump(v),
            R"({"z":1,"a":[true,null,-5,18446744073709551615],"empty_obj":{},"empty_arr":[],)"
            R"("nested":{"s":"</x>"}})");
  EXPECT_EQ(*Dump(v, 2),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null,\n"
            "    -5,\n"
            "    18446744073709551615\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"nested\": {\n"
            "    \"s\": \"</x>\"\n"
            "  }\n"
            "}");
}

TEST(ShellJsonWriter, Floats) {
  struct Case {
    double value;
    std::string want;
  };
  // 12.0 gains a fraction, 1e21 loses the plus sign, and 1.5e-07 keeps the two-digit exponent that
  // to_chars writes.
  const Case cases[] = {{12.0, "12.0"}, {2.5, "2.5"},        {-3.0, "-3.0"}, {0.1, "0.1"},
                        {1e21, "1e21"}, {1.5e-7, "1.5e-07"}, {0.0, "0.0"}};
  for (const auto& c : cases) EXPECT_EQ(*Dump(Json(c.value)), c.want) << c.value;
  EXPECT_EQ(*Dump(Json(std::numeric_limits<double>::infinity())), "null");
}

TEST(ShellJsonReader, RefusesRepeatedMembersAtAnyDepth) {
  // In the last text another member stands between the repeats, so comparing neighbouring names
  // would not be enough.
  const char* refused[] = {
      R"({"a":1,"a":2})",
      R"({"a":{"b":1,"b":1}})",
      R"([{"x":null,"y":0,"x":"again"}])",
  };
  for (const char* text : refused) {
    auto r = Parse(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_NE(r.error().message().find("duplicate"), std::string::npos);
    }
  }
  // The same name in sibling objects is fine.
  auto siblings = Parse(R"({"x":{"a":1},"y":{"a":2}})");
  ASSERT_TRUE(siblings);
  EXPECT_EQ((*siblings)["y"]["a"], 2);
}

TEST(ShellJsonReader, KeepsOrderAndNumberKinds) {
  // "d" is a whole number but has an exponent, and "e" is 2^64, one more than uint64_t holds; both
  // must become floats.
  auto v = Parse(" \n{\"b\":1,\"a\":-1,\"c\":1.0,\"d\":1e2,\"e\":18446744073709551616} \t");
  ASSERT_TRUE(v) << v.error().message();
  std::vector<std::string> keys;
  for (auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "d", "e"}));
  EXPECT_TRUE((*v)["b"].is_number_unsigned());
  // is_number_integer also holds for unsigned values, which is why "b" gets the narrower test.
  EXPECT_TRUE((*v)["a"].is_number_integer());
  EXPECT_TRUE((*v)["c"].is_number_float());
  EXPECT_TRUE((*v)["d"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
}

TEST(ShellJsonReader, RefusesMalformedInput) {
  // The last text is balanced, so nothing but the depth limit can refuse it.
  const std::string refused[] = {
      "",
      "{",
      "{} {}",
      "{}x",
      "{\"a\":1,}",
      "// c\n{}",
      "{\"a\":\"\xff\"}",
      std::string(kMaxDepth + 1, '['),
      std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
  };
  for (const auto& text : refused) EXPECT_FALSE(Parse(text)) << text.substr(0, 20);
  // Exactly kMaxDepth levels must still pass.
  auto deep = Parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'));
  EXPECT_TRUE(deep);
}

}  // namespace
}  // namespace tolv::shell::shell_json
