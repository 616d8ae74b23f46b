/*
 * Checks the value type through its public interface: building and reading values, lookup and
 * editing, equality, and printing. The cases are independent and construct their own values.
 * Several pin down deliberate edge behaviour, such as fallbacks on a kind mismatch and NaN being
 * equal to itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "internal/foundation/yaml/yaml.h"

namespace tolv::yaml {
namespace {

TEST(Value, KindsAndAccessors) {
  EXPECT_TRUE(Value().is_null());
  EXPECT_TRUE(Value(nullptr).is_null());
  EXPECT_TRUE(Value(true).is_bool());
  EXPECT_TRUE(Value(3).is_int());
  EXPECT_TRUE(Value(uint32_t{3}).is_int());
  EXPECT_TRUE(Value(3.0).is_float());
  EXPECT_TRUE(Value("s").is_string());  // not a bool
  EXPECT_TRUE(Value(std::string_view("s")).is_string());
  EXPECT_TRUE(Value::EmptySequence().is_sequence());
  EXPECT_TRUE(Value::EmptyMapping().is_mapping());
  EXPECT_TRUE(Value(1.0).is_scalar());
  EXPECT_FALSE(Value::EmptyMapping().is_scalar());
  EXPECT_EQ(KindName(Value(2).kind()), "int");
  EXPECT_EQ(KindName(Kind::kMapping), "mapping");

  // One int read through the other accessors: only the float read converts it, while the rest give
  // null, an empty string or the caller's fallback.
  Value i(7);
  EXPECT_EQ(*i.get_int(), 7);
  EXPECT_EQ(i.get_string(), nullptr);
  EXPECT_EQ(i.as_int(), 7);
  EXPECT_EQ(i.as_float(), 7.0);  // ints widen
  EXPECT_EQ(i.as_string(), "");
  EXPECT_EQ(i.as_bool(true), true);  // the fallback
  EXPECT_EQ(Value("x").as_int(-1), -1);
  EXPECT_TRUE(Value(1).as_sequence().empty());
  EXPECT_TRUE(Value(1).as_mapping().empty());
  EXPECT_EQ(Value(1).size(), 0u);
}

TEST(Value, BuildAndFind) {
  Value v;
  v.set("b", 1);
  v.set("a", "x");
  v.set(2, "int key");
  v.set("b", 10);  // replaces, keeps its place
  ASSERT_TRUE(v.is_mapping());
  // Four calls to set leave three entries, because the second "b" overwrites the first.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v.as_mapping()[0].key, "b");
  EXPECT_EQ(*v.find("b"), 10);
  EXPECT_EQ(v.find("2"), nullptr);  // a string lookup never matches an int key
  EXPECT_EQ(*v.find_key(2), "int key");
  EXPECT_TRUE(v.contains("a"));
  EXPECT_FALSE(v.contains("zz"));
  v.find("a")->set("deep", true);
  EXPECT_EQ(*v.find("a")->find("deep"), true);  // "x" was replaced by a mapping
  EXPECT_TRUE(v.erase("b"));
  EXPECT_FALSE(v.erase("b"));
  EXPECT_EQ(v.size(), 2u);

  Value list;
  // push_back returns the stored item, not a copy, so the mark set here is visible when the list
  // is read back.
  list.push_back(1).set_mark(Mark{3, 4});
  list.push_back("two");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.as_sequence()[0].line(), 3u);
  EXPECT_EQ(list.as_sequence()[0].column(), 4u);
  EXPECT_EQ(Value(5).find("x"), nullptr);
}

TEST(Value, Equality) {
  EXPECT_EQ(Value(1), Value(1));
  EXPECT_NE(Value(1), Value(1.0));  // int and float are different kinds
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
  EXPECT_EQ(Value(0.0), Value(-0.0));
  Value a = Value::EmptyMapping();
  a.set("x", 1);
  a.set("y", 2);
  Value b = Value::EmptyMapping();
  b.set("y", 2);
  b.set("x", 1);
  EXPECT_EQ(a, b);  // entry order does not matter
  b.set("x", 3);
  EXPECT_NE(a, b);
  Value s1, s2;
  s1.push_back(1);
  s1.push_back(2);
  s2.push_back(2);
  s2.push_back(1);
  EXPECT_NE(s1, s2);  // item order does
  // A source position must not affect equality, or equal data from different lines would differ.
  Value marked(4);
  marked.set_mark(Mark{9, 9});
  EXPECT_EQ(marked, Value(4));
  // Large mappings compare through an index.
  Value big1, big2;
  // Opposite insertion orders put key 0 first in one mapping and last in the other, and 1000
  // entries is well past the 16 that are compared by scanning.
  for (int i = 0; i < 1000; ++i) big1.set(i, i);
  for (int i = 999; i >= 0; --i) big2.set(i, i);
  EXPECT_EQ(big1, big2);
  // Only one value changes; sizes and keys still match, so the difference has to be found by
  // comparing values after the index lookup.
  big2.set(500, -1);
  EXPECT_NE(big1, big2);
}

TEST(Value, Text) {
  EXPECT_EQ(Text(Value()), "null");
  EXPECT_EQ(Text(Value(false)), "false");
  EXPECT_EQ(Text(Value(-3)), "-3");
  EXPECT_EQ(Text(Value(3.0)), "3.0");
  EXPECT_EQ(Text(Value(std::nan(""))), ".nan");
  EXPECT_EQ(Text(Value("plain")), "plain");
  Value m;
  // Covers nesting and quoting together: "a" gains quotes inside the sequence, whereas "plain"
  // above is printed without them.
  m.set("k", Value(Sequence{Value("a"), Value(1)}));
  EXPECT_EQ(Text(m), "{\"k\": [\"a\", 1]}");
}

}  // namespace
}  // namespace tolv::yaml
