#include "internal/foundation/tolvcmd/tolvcmd.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tolv::tolvcmd {
namespace {

TEST(Commands, FiftySixDistinctWords) {
  auto words = Commands();
  std::set<std::string_view> unique(words.begin(), words.end());
  EXPECT_EQ(words.size(), 56u);
  EXPECT_EQ(unique.size(), 56u);
  EXPECT_FALSE(unique.count("auto")) << "auto names no command";
}

TEST(IsCommand, ComparesExactly) {
  struct Case {
    std::string_view word;
    bool want;
  } cases[] = {
      {"serve", true},
      {"-V", true},
      {"--help", true},
      {"container-install-script", true},
      {"interface-language", true},
      {"HELP", false},
      {"Serve", false},
      {"auto", false},
      {"serve ", false},
      {"", false},
      {"-v", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCommand(c.word), c.want) << c.word;
}

TEST(AccountNameKey, NormalisesAndFoldsFully) {
  struct Case {
    std::string name;
    std::string key;
  } cases[] = {
      {"Alice", "alice"},
      {"Straße", "strasse"},  // full folding expands ß
      {"STRASSE", "strasse"},
      {"e\xCC\x81", "\xC3\xA9"},  // e + combining acute composes to é
      {"\xC3\x89", "\xC3\xA9"},   // É folds to é
      {"\xE2\x84\xAA"
       "ey",
       "key"},                       // KELVIN SIGN folds to k
      {"\xEF\xAC\x81nfo", "finfo"},  // the ligature ﬁ folds to f i
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountNameKey(c.name), c.key) << c.name;
}

TEST(AccountNameKey, InvalidUTF8IsItsOwnKey) {
  EXPECT_EQ(AccountNameKey("a\xFF"
                           "B"),
            "a\xFF"
            "B");
}

TEST(Reserved, ByKey) {
  struct Case {
    std::string_view name;
    bool want;
  } cases[] = {
      {"auto", true},
      {"AUTO", true},
      {"Serve", true},
      {"STOP", true},
      {"--Help", true},
      {"-v", false},
      {"-V", false},  // its key "-v" is no command {"autos",
                      // false},
      {"alice", false},
      {"İnit", false},  // İ folds to i + dot above, not to i
  };
  for (const auto& c : cases) EXPECT_EQ(Reserved(c.name), c.want) << c.name;
}

TEST(ValidAccountName, Table) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"alice", true},
      {"Serve", false},  // reserved by its key
      {"AUTO", false},
      {"12345", false},  // digits only
      {"a1", true},
      {"1a", true},
      {"-alice", false},
      {".alice", false},
      {"_alice", false},
      {"a--b", true},  // separators in a row
      {"a._b", true},
      {"alice-", true},  // separator at the end
      {"work.main_2", true},
      {"0123456789abcdefABCDEF01", false},  // 24 hexadecimal digits
      {"0123456789abcdefABCDEF0", true},    // 23
      {"0123456789abcdefABCDEF0g", true},   // 24, not all hexadecimal
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {std::string(64, 'a') + "\xC3\xA9", false},  // 65 code points
      {std::string(32, 'a') + std::string(16, '\0'), false},
      {"", false},
      {"a b", false},
      {"a@b", false},
      {"a/b", false},
      {"\xC3\xA9l\xC3\xA8ve", true},       // élève
      {"\xE5\x90\x8D\xE5\xAD\x97", true},  // 名字
      {"e\xCC\x81", true},                 // letter + combining mark
      {"e\xCC\x81\xCC\xA3", true},         // two marks after a letter
      {"1\xCC\x81", true},                 // a mark is not a digit
      {"1\xCC\x81"
       "a",
       true},                 // mark after a digit
      {"a-\xCC\x81", false},  // mark after a separator
      {"a.\xCC\x81"
       "b",
       false},
      {"\xCC\x81"
       "a",
       false},                              // mark first
      {"\xD9\xA1\xD9\xA2\xD9\xA3", false},  // Arabic-Indic digits only
      {"a\xD9\xA1", true},
      {"\xE2\x85\xA0", false},  // Ⅰ is a number letter (Nl), not Nd or L
      {"a\xFF", false},         // invalid UTF-8
      {"\xC3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidAccountName(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tolv::tolvcmd
