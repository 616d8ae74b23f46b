/*
 * Checks the name rules through tables of inputs and expected results, then checks read-only
 * matching on whole paths. Non-ASCII text is written as UTF-8 byte escapes, so precomposed and
 * decomposed spellings stay distinguishable in the source.
 */
#include "internal/sharing/folders/names.h"

#include <string>

#include <gtest/gtest.h>

namespace tolv::sharing::folders {
namespace {

// The accepted cases mark the edges of the rules: "COM0" and "COM10" fall outside the single
// digits 1-9, "CON1" is not a fixed name, and the space in "x .y" does not end the component.
TEST(NamesTest, WritableNames) {
  struct Case {
    std::string rel;
    bool writable;
  } cases[] = {
      {"a:b", false},
      {"c\\d", false},
      {"x.", false},
      {"x ", false},
      {"NUL", false},
      {"nul.txt", false},
      {"Nul .log", false},
      {"nul .tar.gz", false},
      {"com1", false},
      {"COM\xC2\xB9.x", false},
      {"lpt\xC2\xB3", false},
      {"CONIN$", false},
      {"conout$", false},
      {"conout$.log", false},
      {"Con.txt", false},
      {"a/aux/b", false},
      {"dir/x./y", false},
      {"COM0", true},
      {"COM10", true},
      {"LPT", true},
      {"LPT0", true},
      {"CON1", true},
      {"console", true},
      {"xcon", true},
      {"nullable", true},
      {"x .y", true},
      {"a.b", true},
      {".hidden", true},
      {".", true},
      {"src/main.cpp", true},
      {"r\xC3\xA9sum\xC3\xA9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(WritableName(c.rel), c.writable) << c.rel;
}

// Some literals are split in two because a hex escape takes in every hex digit that follows:
// without the split, "\x9F" and "e" would be read as one escape.
TEST(NamesTest, Folding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"README.md", "readme.md"},
      {"Stra\xC3\x9F"
       "e",
       "strasse"},
      {"\xC3\x89", "e\xCC\x81"},   // precomposed É
      {"E\xCC\x81", "e\xCC\x81"},  // E + combining acute
      {"\xC4\xB1i", "ii"},         // dotless i
      {"a\xE2\x80\x8B"
       "b",
       "ab"},  // zero-width space
      {"a\xC2\xAD"
       "b\xEF\xB8\x8F",
       "ab"},                        // soft hyphen, variation selector
      {"x\xFFy", "x\xEF\xBF\xBDy"},  // invalid byte
  };
  for (const auto& c : cases) EXPECT_EQ(FoldName(c.in), c.out) << c.in;
}

// A read-only name matches at any depth, but only as a whole component, so ".git" covers
// "src/.git/HEAD" and not ".gitignore".
TEST(NamesTest, ReadonlyNamesMatchWholeFoldedComponents) {
  ReadonlyNames git({".git"});
  for (const char* rel : {".git", ".GIT/config", ".Git", "src/.git/HEAD"}) {
    EXPECT_TRUE(git.Matches(rel)) << rel;
  }
  for (const char* rel : {"x.git", ".gitignore", "src/git", "."}) {
    EXPECT_FALSE(git.Matches(rel)) << rel;
  }

  ReadonlyNames resume({"R\xC3\xA9sum\xC3\xA9"});
  for (const char* rel : {"r\xC3\xA9sum\xC3\xA9",                 // precomposed, lower case
                          "RE\xCC\x81SUME\xCC\x81",               // decomposed, upper case
                          "docs/re\xCC\x81sume\xCC\x81",          // decomposed, lower case
                          "R\xC3\xA9su\xE2\x80\x8Bm\xC3\xA9"}) {  // zero-width space inside
    EXPECT_TRUE(resume.Matches(rel)) << rel;
  }
  // Folding decomposes accents without dropping them: the stored name keeps its U+0301 marks, so
  // the unaccented word differs.
  EXPECT_FALSE(resume.Matches("resume"));

  ReadonlyNames node({"node"});
  EXPECT_FALSE(node.Matches("node_modules/x"));
  EXPECT_TRUE(node.Matches("a/Node/b"));
  // The path is split before comparison, giving "a" and "b", and neither equals the listed "a/b".
  EXPECT_FALSE(ReadonlyNames({"a/b"}).Matches("a/b"));
  EXPECT_FALSE(ReadonlyNames().Matches(".git"));
}

}  // namespace
}  // namespace tolv::sharing::folders
