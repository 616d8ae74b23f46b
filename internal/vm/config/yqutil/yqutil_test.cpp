#include "internal/vm/config/yqutil/yqutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/platform/test_util.h"

namespace tolv::vm::config::yqutil {
namespace {

std::string ReadFile(const std::filesystem::path& p) { return platform::testing::ReadFile(p.string()); }

// Each folder of the golden set holds input.yaml, expression and
// expected.yaml; the edit of the input must give the expected bytes.
TEST(EvaluateExpression, GoldenFiles) {
  std::filesystem::path root = TOLV_EDIT_GOLDEN_DIR;
  size_t cases = 0;
  for (const auto& dir : std::filesystem::directory_iterator(root)) {
    if (!dir.is_directory()) continue;
    ++cases;
    std::string input = ReadFile(dir.path() / "input.yaml");
    std::string expr = ReadFile(dir.path() / "expression");
    auto got = EvaluateExpression(base::Context::Background(), expr, input);
    ASSERT_TRUE(got.has_value()) << dir.path() << ": " << got.error().message();
    EXPECT_EQ(*got, ReadFile(dir.path() / "expected.yaml")) << dir.path();
  }
  EXPECT_GE(cases, 4u);
}

TEST(EvaluateExpression, EmptyExpressionKeepsTheExactBytes) {
  std::string doc = "a: 1  \r\nb:   [1,2]\r\n";
  EXPECT_EQ(*EvaluateExpression(base::Context::Background(), "", doc), doc);
}

TEST(EvaluateExpression, DoneContextFailsFirst) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = EvaluateExpression(ctx, ".a = 1", "\t: bad");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled()));
}

TEST(EvaluateExpression, OperatorsThatReachOutsideFailAndLogTheirRecords) {
  std::vector<base::log::Entry> logged;
  base::log::SetSink([&](const base::log::Entry& e) { logged.push_back(e); });
  for (const char* expr : {".x = env(HOME)", ".x = load(\"/etc/passwd\")", ".x = strenv(HOME)",
                           ".x = load_str(\"/etc/hostname\")", "env(HOME)"}) {
    logged.clear();
    auto got = EvaluateExpression(base::Context::Background(), expr, "a: 1\n");
    ASSERT_FALSE(got.has_value()) << expr;
    EXPECT_NE(got.error().message().find("may not read the environment or files"), std::string::npos)
        << got.error().message();
    ASSERT_FALSE(logged.empty()) << expr;
    EXPECT_TRUE(logged.back().message.starts_with("[yq] ")) << logged.back().message;
  }
  logged.clear();
  ASSERT_TRUE(EvaluateExpression(base::Context::Background(), ".a = 2", "a: 1\n").has_value());
  EXPECT_TRUE(logged.empty());
  base::log::SetSink({});
}

TEST(EvaluateExpression, RefusesOtherForms) {
  for (const char* expr : {".a", ".a |= 1", ".a == 1", ".a = .b", ".a = bare", "del(.a)", ".a = 1 | .b = 2",
                           ".a. = 1", ".a[x] = 1"}) {
    EXPECT_FALSE(EvaluateExpression(base::Context::Background(), expr, "a: 1\n").has_value()) << expr;
  }
}

TEST(EvaluateExpression, AssignmentsTable) {
  struct Case {
    std::string doc, expr, want;
  } cases[] = {
      {"", ".a.b = 1", "a:\n  b: 1\n"},
      {"# only a comment\n", ".a = \"x y\"", "# only a comment\na: x y\n"},
      {"a: 1\n", ".a = \"true\"", "a: \"true\"\n"},
      {"a: 1\n", ".a = []", "a: []\n"},
      {"a: 1\n", ".a = [1, \"b\"]", "a:\n- 1\n- b\n"},
      {"a:\n", ".a.b = null", "a:\n  b: null\n"},
      {"list:\n- x\n", ".list[1] = \"y\"", "list:\n- x\n- y\n"},
      {"\"quoted key\": 1\n", ".\"quoted key\" = 2", "\"quoted key\": 2\n"},
      {"a: 1 # keep\n", ".a = 2", "a: 2  # keep\n"},
      {"---\na: 1\n", ".a = 2", "---\na: 2\n"},
      {"x: 1\n", ".[\"y\"] = 'z'", "x: 1\ny: z\n"},
      {"a: 1\n", ". = {\"b\": 2}", "b: 2\n"},
  };
  for (const auto& c : cases) {
    auto got = EvaluateExpression(base::Context::Background(), c.expr, c.doc);
    ASSERT_TRUE(got.has_value()) << c.expr << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.expr;
  }
}

TEST(EvaluateExpression, RefusedEditsLeaveNoResult) {
  struct Case {
    std::string doc, expr;
  } cases[] = {
      {"a: 1\n", ".a.b = 1"},           // through a scalar
      {"l: [1]\n", ".l[5] = 1"},        // flow list: not a block sequence
      {"l:\n- 1\n", ".l[5] = 1"},       // past the end
      {"a: 1\n---\nb: 2\n", ".a = 2"},  // several documents
      {"a:\n\tb: 1\n", ".a = 2"},       // unreadable
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(EvaluateExpression(base::Context::Background(), c.expr, c.doc).has_value()) << c.doc;
  }
}

TEST(ValidateContent, EmptyPassesTabIndentationFails) {
  EXPECT_FALSE(ValidateContent(""));
  EXPECT_FALSE(ValidateContent("# nothing\n"));
  EXPECT_FALSE(ValidateContent("a: 1\n"));
  EXPECT_TRUE(ValidateContent("a:\n\tb: 1\n"));
}

TEST(EvaluateExpressionPlain, ColourFlag) {
  const std::string key = "\x1b[34;1m", value = "\x1b[32m", comment = "\x1b[90m", reset = "\x1b[0m";
  struct Case {
    std::string name;
    std::string expr;
    std::string doc;
    bool color;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"colours off gives the plain edit", ".b = 2", "a: 1  # one\n", false, "a: 1  # one\nb: 2\n"},
      {"keys, values and comments coloured", ".b = 2", "# top\na: 1  # one\n", true,
       comment + "# top" + reset + "\n" + key + "a" + reset + ": " + value + "1" + reset + "  " + comment +
           "# one" + reset + "\n" + key + "b" + reset + ": " + value + "2" + reset + "\n"},
      {"list marks stay plain", ".l[1] = \"y\"", "l:\n- x\n", true,
       key + "l" + reset + ":\n- " + value + "x" + reset + "\n- " + value + "y" + reset + "\n"},
      {"empty expression answers the input as it is", "", "a:   1\r\n", true, "a:   1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EvaluateExpressionPlain(c.expr, c.doc, c.color);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    auto with_encoder = EvaluateExpressionWithEncoder(c.expr, c.doc, Encoder{.color = c.color});
    ASSERT_TRUE(with_encoder.has_value());
    EXPECT_EQ(*with_encoder, c.want);
  }
  // The coloured form is for showing only: the edit's own result carries no
  // colour codes.
  auto plain = EvaluateExpression(base::Context::Background(), ".b = 2", "a: 1\n");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->find('\x1b'), std::string::npos);
  EXPECT_FALSE(EvaluateExpressionPlain(".a = env(HOME)", "a: 1\n", true).has_value());
}

}  // namespace
}  // namespace tolv::vm::config::yqutil
