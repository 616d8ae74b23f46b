/*
 * Checks the conversion between YAML values and nlohmann JSON in both directions, plus one round
 * trip. YAML text goes through Read and then ToJson, and JSON goes through FromJson, so a reader
 * fault stops a test at its ASSERT before the bridge is judged. Refusals are matched by their
 * error text, since the functions return errors as values.
 */
#include "internal/foundation/yaml/json_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "internal/foundation/yaml/yaml.h"

namespace tolv::yaml {
namespace {

TEST(JsonBridge, ToJson) {
  auto v = Read(
      "name: box\n"
      "port: 22\n"
      "ratio: 1.5\n"
      "whole: 2.0\n"
      "on: true\n"
      "none: ~\n"
      "when: 2001-12-14t21:59:43.10-05:00\n"
      "list: [1, \"2\", {k: v}]\n"
      "1: int key\n"
      "true: bool key\n"
      "~: null key\n"
      "? [a, 1]\n"
      ": seq key\n");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  auto j = ToJson(*v);
  ASSERT_TRUE(j.has_value()) << j.error().message();
  // The whole text is compared, so entry order and number form count too: 2.0 must not come out as
  // 2, and the timestamp stays a string.
  EXPECT_EQ(j->dump(),
            R"({"name":"box","port":22,"ratio":1.5,"whole":2.0,"on":true,"none":null,)"
            R"("when":"2001-12-14t21:59:43.10-05:00","list":[1,"2",{"k":"v"}],)"
            R"("1":"int key","true":"bool key","null":"null key","[\"a\", 1]":"seq key"})");
  EXPECT_TRUE((*j)["port"].is_number_integer());
  EXPECT_TRUE((*j)["whole"].is_number_float());
}

TEST(JsonBridge, ToJsonRefusals) {
  for (const char* text : {"a: .nan\n", "a: .inf\n", "a:\n  - -.inf\n"}) {
    auto v = Read(text);
    ASSERT_TRUE(v.has_value());
    auto j = ToJson(*v);
    ASSERT_FALSE(j.has_value()) << text;
    EXPECT_NE(j.error().message().find("no JSON form"), std::string::npos) << j.error().message();
    EXPECT_TRUE(j.error().message().starts_with("yaml: line ")) << j.error().message();
  }
  // Two keys that would have the same JSON name.
  auto v = Read("1: a\n\"1\": b\n");
  ASSERT_TRUE(v.has_value());
  auto j = ToJson(*v);
  ASSERT_FALSE(j.has_value());
  // The line is that of the second key, where the clash shows.
  EXPECT_EQ(j.error().message(), "yaml: line 2: two keys have the JSON name \"1\"");
  EXPECT_FALSE(ToJson(Value(HUGE_VAL)).has_value());
}

TEST(JsonBridge, FromJson) {
  // 18446744073709551615 is 2^64-1, which nlohmann holds as unsigned; int64 ends at
  // 9223372036854775807.
  auto j = nlohmann::ordered_json::parse(
      R"({"z": 1, "a": [true, null, 2.5, "s", -3, 18446744073709551615]})", nullptr, false);
  auto refused = FromJson(j);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("18446744073709551615"), std::string::npos);

  j = nlohmann::ordered_json::parse(R"({"z": 1, "a": [true, null, 2.5, "123", -3, 9223372036854775807, 1.0, {}]})");
  auto v = FromJson(j);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(v->is_mapping());
  EXPECT_EQ(v->as_mapping()[0].key, "z");  // JSON order kept
  const Sequence& a = v->find("a")->as_sequence();
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0], true);
  EXPECT_TRUE(a[1].is_null());
  EXPECT_EQ(a[2], 2.5);
  EXPECT_EQ(a[3], "123");
  EXPECT_EQ(a[4], -3);
  EXPECT_EQ(a[5], INT64_MAX);
  EXPECT_TRUE(a[6].is_float());
  EXPECT_EQ(a[7], Value::EmptyMapping());

  // Through YAML text and back to the same JSON.
  auto back = Read(Emit(*v));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  auto j2 = ToJson(*back);
  ASSERT_TRUE(j2.has_value());
  // Plain nlohmann::json sorts its keys, so this comparison ignores order. It does depend on Emit
  // quoting "123": bare, it would be read back as an int.
  EXPECT_EQ(nlohmann::json(*j2), nlohmann::json(j));

  // A plain nlohmann::json too.
  auto plain = FromJson(nlohmann::json{{"k", {1, 2}}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain->find("k"), Value(Sequence{Value(1), Value(2)}));
  EXPECT_FALSE(FromJson(nlohmann::json::binary({1, 2})).has_value());
}

}  // namespace
}  // namespace tolv::yaml
