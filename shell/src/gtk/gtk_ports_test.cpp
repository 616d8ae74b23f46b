/*
 * Checks three text helpers of the GTK shell against fixed inputs, without opening a window.
 */
#include "shell/src/gtk/gtk_shell.h"

#include <gtest/gtest.h>

namespace tolv::shell::gtk {
namespace {

// The pass is not repeated on its own result: "a\r\r\nb" loses one CR and stays "a\r\nb".
TEST(UnixLineEnds, OnlyCrLfPairsLoseTheirCr) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"a\r\nb", "a\nb"},   {"a\nb", "a\nb"},   {"a\rb", "a\rb"}, {"a\r\r\nb", "a\r\nb"},
      {"\r\n\r\n", "\n\n"}, {"end\r", "end\r"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UnixLineEnds(c.in), c.out) << c.in;
}

// Comment lines, empty entries and other schemes drop out; the rest keep their order, with %20
// turned into a space and escaped UTF-8 bytes into characters.
TEST(FilePathsOfUriList, KeepsDecodedFilePathsOnly) {
  std::vector<std::string> uris = {"# copied by a file manager",
                                   "file:///tmp/a%20b.txt",
                                   "https://example.com/x",
                                   "file:///home/u/%E6%96%87%E4%BB%B6",
                                   "",
                                   "trash:///gone"};
  EXPECT_EQ(FilePathsOfUriList(uris), (std::vector<std::string>{"/tmp/a b.txt", "/home/u/文件"}));
}

// Only the last path component counts, so the dot in "u.d" is ignored. A leading dot starts a
// name, and a trailing dot is reused.
TEST(WithDefaultExtension, AddsTheExtensionOnlyToANameWithout) {
  struct Case {
    std::string path;
    std::string_view ext;
    std::string out;
  } cases[] = {
      {"/home/u/report", "json", "/home/u/report.json"},
      {"/home/u/report.json", "json", "/home/u/report.json"},
      {"/home/u/report.txt", "json", "/home/u/report.txt"},
      {"/home/u/report.", "zip", "/home/u/report.zip"},
      {"/home/u/.hidden", "txt", "/home/u/.hidden.txt"},
      {"/home/u.d/report", "txt", "/home/u.d/report.txt"},
      {"/home/u/report", "", "/home/u/report"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithDefaultExtension(c.path, c.ext), c.out) << c.path;
}

}  // namespace
}  // namespace tolv::shell::gtk
