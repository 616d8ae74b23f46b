/*
 * Checks ObjectSchema by the exact text of the schema it builds and Validate by its exact
 * messages, first on a schema from a field table and then on hand-written JSON with keywords the
 * table cannot express. An empty message means the value passed.
 */
#include "internal/foundation/mcp/schema.h"

#include <gtest/gtest.h>

namespace tolv::mcp {
namespace {

TEST(Schema, ObjectSchemaFromFieldTable) {
  // The initialisers are positional, so env needs an empty items before its values type, while
  // tags stops at items.
  Value s = ObjectSchema({{"command", "string", "the command", true},
                          {"env", "object", "extra", false, "", "string"},
                          {"tags", "array", "", false, "string"}});
  EXPECT_EQ(Compact(s),
            R"({"type":"object","properties":{"command":{"type":"string","description":"the command"},)"
            R"("env":{"type":"object","description":"extra","additionalProperties":{"type":"string"}},)"
            R"("tags":{"type":"array","items":{"type":"string"}}},"required":["command"],"additionalProperties":false})");
  Value none = ObjectSchema({{"x", "boolean", "", false}});
  EXPECT_FALSE(none.contains("required"));
}

TEST(Schema, ValidatesArguments) {
  Value s = ObjectSchema({{"command", "string", "", true},
                          {"timeout", "integer", "", false},
                          {"env", "object", "", false, "", "string"},
                          {"on", "boolean", "", false}});
  // 5.0 passes as an integer and 1.5 does not. The [] case fails at the root, where the path is
  // empty, so its message has no property prefix.
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"command":"x"})", ""},
      {R"({"command":"x","timeout":5,"env":{"A":"1"},"on":true})", ""},
      {R"({"command":"x","timeout":5.0})", ""},
      {R"({})", "missing required property \"command\""},
      {R"({"command":1})", "property \"command\": want string"},
      {R"({"command":"x","timeout":1.5})", "property \"timeout\": want integer"},
      {R"({"command":"x","env":{"A":1}})", "property \"env\".A: want string"},
      {R"({"command":"x","extra":1})", "unexpected property \"extra\""},
      {R"([])", "want object"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.args);
    ASSERT_TRUE(v) << c.args;
    EXPECT_EQ(Validate(s, *v), c.error) << c.args;
  }
}

TEST(Schema, RawSchemaKeywords) {
  auto s = json::Parse(R"({"type":"object","properties":{"n":{"type":["integer","null"],"minimum":1},)"
                       R"("k":{"enum":["a","b"]},"l":{"type":"array","items":{"type":"integer"}}}})");
  ASSERT_TRUE(s);
  // The null n passes: the type list admits it and minimum applies only to numbers. The key other
  // is accepted because this schema has no additionalProperties.
  EXPECT_EQ(Validate(*s, *json::Parse(R"({"n":null,"k":"a","l":[1,2],"other":true})")), "");
  EXPECT_EQ(Validate(*s, *json::Parse(R"({"n":0})")), "property \"n\": value is below the minimum");
  EXPECT_EQ(Validate(*s, *json::Parse(R"({"k":"c"})")), "property \"k\": value is not one of the allowed values");
  // Array positions count from zero, so the second item is [1].
  EXPECT_EQ(Validate(*s, *json::Parse(R"({"l":[1,"x"]})")), "property \"l\"[1]: want integer");
}

}  // namespace
}  // namespace tolv::mcp
