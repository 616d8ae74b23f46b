/*
 * Exercises the public functions of yqutil from outside and compares whole output texts byte for
 * byte. Larger edits come from a golden folder on disk, smaller ones from tables in the tests.
 * EvaluateExpressionPlain is used where kept layout matters and EvaluateExpression where the
 * normal form does. The refusal tests mostly ask just that no result comes back, while the
 * operator test also installs a log sink to see which records are passed on.
 */
#include "internal/vm/config/yqutil/yqutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/foundation/base/log.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/support/paths.h"

namespace tolv::vm::config::yqutil {
namespace {

std::string ReadFile(const std::filesystem::path& p) { return platform::testing::ReadFile(p.string()); }

// Each folder of the golden set holds input.yaml, expression, plain.yaml
// and expected.yaml: the edit of the input, not formatted, must give the
// bytes of plain.yaml, and formatted those of expected.yaml.
TEST(EvaluateExpression, GoldenFiles) {
  std::filesystem::path root = TOLV_EDIT_GOLDEN_DIR;
  size_t cases = 0;
  for (const auto& dir : std::filesystem::directory_iterator(root)) {
    if (!dir.is_directory()) continue;
    ++cases;
    std::string input = ReadFile(dir.path() / "input.yaml");
    std::string expr = ReadFile(dir.path() / "expression");
    auto plain = EvaluateExpressionPlain(expr, input, /*color=*/false);
    // An ASSERT, because the next line dereferences the result; the same pattern guards each table
    // test below.
    ASSERT_TRUE(plain.has_value()) << dir.path() << ": " << plain.error().message();
    EXPECT_EQ(*plain, ReadFile(dir.path() / "plain.yaml")) << dir.path();
    auto got = EvaluateExpression(base::Context::Background(), expr, input);
    ASSERT_TRUE(got.has_value()) << dir.path() << ": " << got.error().message();
    EXPECT_EQ(*got, ReadFile(dir.path() / "expected.yaml")) << dir.path();
  }
  // Without a lower bound a golden folder with no cases in it would pass, having compared nothing.
  EXPECT_GE(cases, 7u);
}

// The not-formatted edit: every line the edit does not touch comes back
// byte for byte; the assigned key or item is written anew in its place.
TEST(EvaluateExpressionPlain, KeepsEveryLineTheEditDoesNotTouch) {
  struct Case {
    std::string name, doc, expr, want;
  };
  const std::vector<Case> cases = {
      {"comment spacing and trailing blanks of other lines", "a:   1   # c\nb: 2\nc: 3   \n", ".b = 4",
       "a:   1   # c\nb: 4\nc: 3   \n"},
      {"first key of an item keeps the item's dash", "l:\n  - x: 1  # one\n    y: 2\n", ".l[0].x = 5",
       "l:\n  - x: 5  # one\n    y: 2\n"},
      {"a key added to an indented mapping takes its siblings' column", "a: 1\nb:\n    c: 2\n\n# end\n",
       ".b.d = \"x\"", "a: 1\nb:\n    c: 2\n    d: x\n\n# end\n"},
      {"CRLF lines stay CRLF, new lines too", "a: 1\r\nb:\r\n  c: 2\r\n", ".b.d = \"x\"",
       "a: 1\r\nb:\r\n  c: 2\r\n  d: x\r\n"},
      {"a flow mapping stepped into is written in block form", "a: {b: 1}\nc:    3\n", ".a.b = 2",
       "a:\n  b: 2\nc:    3\n"},
      {"a block scalar replaced with its lines", "s: |\n  one\n  two\nt:  1\n", ".s = \"x\"", "s: x\nt:  1\n"},
      {"an item appended to a root sequence", "-   a\n-   b\n", ".[2] = \"c\"", "-   a\n-   b\n- c\n"},
      {"the whole document replaced keeps the lines before it", "# head\na:    1 # one\n", ". = {\"b\": 2}",
       "# head\nb: 2\n"},
      {"an empty document gets the new key after its comments", "# only\n\n", ".a.b = 1", "# only\n\na:\n  b: 1\n"},
      {"null value becomes a mapping", "a:\n  x:   ~\n  y: 1\n", ".a.x.k = true", "a:\n  x:\n    k: true\n  y: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain form is tested on purpose: the formatter would bring `a:   1   # c` to normal
    // spacing and so hide a line that the edit had disturbed.
    auto got = EvaluateExpressionPlain(c.expr, c.doc, /*color=*/false);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EvaluateExpression, EmptyExpressionKeepsTheExactBytes) {
  // The CRLF line ends show whether the text was left alone, since the formatter would turn them
  // into LF.
  std::string doc = "a: 1  \r\nb:   [1,2]\r\n";
  EXPECT_EQ(*EvaluateExpression(base::Context::Background(), "", doc), doc);
}

TEST(EvaluateExpression, DoneContextFailsFirst) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The error must be the cancellation and not a complaint about the tab-led document, which shows
  // that the context is looked at first.
  auto got = EvaluateExpression(ctx, ".a = 1", "\t: bad");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled()));
}

TEST(EvaluateExpression, OperatorsThatReachOutsideFailAndLogTheirRecords) {
  std::vector<base::log::Entry> logged;
  base::log::SetSink([&](const base::log::Entry& e) { logged.push_back(e); });
  // The first four are caught on the right side by CheckLiteral. The last has no leading dot and
  // is caught by the separate test at the start of Parse; all must give the same wording.
  for (const char* expr : {".x = env(HOME)", ".x = load(\"/etc/passwd\")", ".x = strenv(HOME)",
                           ".x = load_str(\"/etc/hostname\")", "env(HOME)"}) {
    // Emptied for each expression, so that a record left by the one before cannot satisfy the
    // check.
    logged.clear();
    auto got = EvaluateExpression(base::Context::Background(), expr, "a: 1\n");
    ASSERT_FALSE(got.has_value()) << expr;
    EXPECT_NE(got.error().message().find("may not read the environment or files"), std::string::npos)
        << got.error().message();
    ASSERT_FALSE(logged.empty()) << expr;
    EXPECT_TRUE(logged.back().message.starts_with("[yq] ")) << logged.back().message;
  }
  // The other half of the rule: an evaluation that succeeds leaves nothing in the sink.
  logged.clear();
  ASSERT_TRUE(EvaluateExpression(base::Context::Background(), ".a = 2", "a: 1\n").has_value());
  EXPECT_TRUE(logged.empty());
  // The sink holds a reference to the local `logged`, so it is taken out before that vector goes
  // away.
  base::log::SetSink({});
}

TEST(EvaluateExpression, RefusesOtherForms) {
  // The forms fail at different points: `.a`, `|=` and `==` lack a single `=`, `.b` and the pipe
  // are stopped as operators, `bare` as an unquoted word, `del(.a)` for having no path, `.a.` for
  // an empty step and `[x]` for a bad index.
  for (const char* expr : {".a", ".a |= 1", ".a == 1", ".a = .b", ".a = bare", "del(.a)", ".a = 1 | .b = 2",
                           ".a. = 1", ".a[x] = 1"}) {
    EXPECT_FALSE(EvaluateExpression(base::Context::Background(), expr, "a: 1\n").has_value()) << expr;
  }
}

// The results also fix how values are written: the text "true" keeps its quotes, or it would read
// back as a boolean, while `x y` needs none. A filled list is written in block form with its
// dashes in the key's column, but an empty one stays `[]`.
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

// An index equal to the length would append, as `.list[1]` does in the table above, but 5 in a
// list of one lies beyond that. The test does not fix which check refuses, only that no text is
// returned.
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
  // A base::Error is true when it holds an error, so EXPECT_FALSE here means that the document is
  // accepted.
  EXPECT_FALSE(ValidateContent(""));
  EXPECT_FALSE(ValidateContent("# nothing\n"));
  EXPECT_FALSE(ValidateContent("a: 1\n"));
  EXPECT_TRUE(ValidateContent("a:\n\tb: 1\n"));
}

TEST(EvaluateExpressionPlain, ColourFlag) {
  // Terminal sequences for bold blue, green and grey. Each painted piece closes with the reset, so
  // the colons, dashes and spaces between pieces carry no colour, as the expected texts spell out.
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
      {"kept lines are painted with their own spacing", ".b = 2", "a:   1    # c\n", true,
       key + "a" + reset + ":   " + value + "1" + reset + "    " + comment + "# c" + reset + "\n" + key + "b" + reset +
           ": " + value + "2" + reset + "\n"},
      {"an item line of a kept sequence", ".b = 1", "l:\n  - \"q # r\" # s\n", true,
       key + "l" + reset + ":\n  - " + value + "\"q # r\"" + reset + " " + comment + "# s" + reset + "\n" + key + "b" +
           reset + ": " + value + "1" + reset + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EvaluateExpressionPlain(c.expr, c.doc, c.color);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // EvaluateExpressionPlain only wraps the colour choice in an Encoder, so both ways in must
    // give the same bytes.
    auto with_encoder = EvaluateExpressionWithEncoder(c.expr, c.doc, Encoder{.color = c.color});
    ASSERT_TRUE(with_encoder.has_value());
    EXPECT_EQ(*with_encoder, c.want);
  }
  // The coloured form is for showing only: the edit's own result carries no
  // colour codes.
  auto plain = EvaluateExpression(base::Context::Background(), ".b = 2", "a: 1\n");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->find('\x1b'), std::string::npos);
  // Asking for colour does not change which operators are refused.
  EXPECT_FALSE(EvaluateExpressionPlain(".a = env(HOME)", "a: 1\n", true).has_value());
}

}  // namespace
}  // namespace tolv::vm::config::yqutil
