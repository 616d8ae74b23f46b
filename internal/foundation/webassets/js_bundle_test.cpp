// The build step that bundles a tree of CommonJS modules into one browser
// ES module (cmake/js_bundle_gen.cpp), on small trees made here: what it
// takes in, how the bundle answers requires (cycles included, run under
// node when it is installed), and the requires it refuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/foundation/platform/test_temp_dir.h"
#include "tests/support/paths.h"

namespace tolv::webassets {
namespace {

namespace stdfs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the file is complete
// before a command reads it.
void Write(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs command; its exit status and its output (both streams).
std::pair<int, std::string> RunCommand(const std::string& command) {
  // The shell gets the command with "2>&1" at its end, so error messages land in the same text
  // that the tests search.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  // The pipe is drained to its end before pclose; a command with much output would otherwise block
  // on a full pipe or be cut off.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  // A command ended by a signal has no exit status and gives -1, as does a failed popen, so
  // neither can pass for success.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The paths are quoted for the shell, but exports goes in bare so that "--export A=x.js --export
// B=y.js" splits into separate arguments.
std::string Bundle(const stdfs::path& root, const stdfs::path& out, const std::string& exports) {
  return std::string("'") + TOLV_JS_BUNDLE_GEN + "' --root '" + root.string() + "' --out '" +
         out.string() + "' " + exports;
}

TEST(JsBundle, FollowsRelativeRequiresOnceAndAnswersThemInTheBrowserForm) {
  platform::testing::TempDir temp("jsbundle");
  ASSERT_TRUE(temp);
  const stdfs::path root = stdfs::path(temp.path()) / "lib";
  // Covers both quote styles and a source map comment, which must not reach the bundle. The value
  // becomes "a" + "+" + 2 * 21, that is "a+42".
  Write(root / "main.js",
        "\"use strict\";\nvar a = require(\"./a\");\nvar util = require('./util');\n"
        "exports.value = a.name + '+' + util.twice(21);\n//# sourceMappingURL=main.js.map\n");
  // a and b require each other, as CommonJS allows: b sees a's exports so far.
  Write(root / "a.js", "exports.name = 'a';\nvar b = require('./sub/b');\nexports.fromB = b.seen;\n");
  // By the time b runs, a has set name but not yet fromB, so seen is 'a'. A bundle that registered
  // a module only after running it would loop or fail here.
  Write(root / "sub/b.js", "var a = require('../a');\nexports.seen = a.name;\n");
  // main.js asks for './util', a folder, which has to resolve to its index.js.
  Write(root / "util/index.js", "module.exports = { twice: function (n) { return 2 * n; } };\n");
  // Nothing requires this file, so its absence from the bundle shows that modules are found by
  // following requires and not by scanning the folder.
  Write(root / "unused.js", "throw new Error('never bundled');\n");
  Write(root / "addon/x.js", "module.exports = function () { return this === undefined; };\n");
  const stdfs::path out = stdfs::path(temp.path()) / "out/bundle.js";
  stdfs::create_directories(out.parent_path());
  auto [rc, text] = RunCommand(Bundle(root, out, "--export Main=main.js --export addon=addon/x.js"));
  ASSERT_EQ(rc, 0) << text;
  std::ifstream in(out);
  const std::string js((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Modules are keyed by their path from the root, whatever spelling the require used: './sub/b'
  // and '../a' become "sub/b.js" and "a.js".
  for (const char* module : {"\"main.js\"", "\"a.js\"", "\"sub/b.js\"", "\"util/index.js\"",
                             "\"addon/x.js\""}) {
    EXPECT_NE(js.find(module), std::string::npos) << module;
  }
  EXPECT_EQ(js.find("never bundled"), std::string::npos);
  EXPECT_EQ(js.find("sourceMappingURL"), std::string::npos);
  EXPECT_NE(js.find("export const Main = load(\"main.js\");"), std::string::npos);
  EXPECT_NE(js.find("export const addon = load(\"addon/x.js\");"), std::string::npos);
  // The same tree gives the same bytes.
  const stdfs::path again = stdfs::path(temp.path()) / "out/again.js";
  ASSERT_EQ(RunCommand(Bundle(root, again, "--export Main=main.js --export addon=addon/x.js")).first, 0);
  std::ifstream in2(again);
  EXPECT_EQ(js, std::string((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>()));

  // The checks above need no node and have already run, so a machine without it skips only the
  // execution.
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // The .mjs ending makes node load the file as an ES module without a package.json beside it.
  stdfs::rename(out, stdfs::path(temp.path()) / "out/bundle.mjs");
  // The script stands in double quotes for the shell, so its own strings use single quotes.
  // JSON.stringify puts the three results on one line that can be compared whole.
  auto [node_rc, shown] = RunCommand(
      "node -e \"import('" + (stdfs::path(temp.path()) / "out/bundle.mjs").string() +
      "').then((m) => console.log(JSON.stringify([m.Main.value, m.Main === m.Main, "
      "typeof m.addon])))\"");
  EXPECT_EQ(node_rc, 0) << shown;
  EXPECT_EQ(shown, "[\"a+42\",true,\"function\"]\n");
}

TEST(JsBundle, RefusesRequiresItCannotAnswer) {
  struct Case {
    const char* name;
    const char* text;  // main.js
    const char* says;
  } cases[] = {
      {"a package", "var fs = require('fs');", "names no file of the tree"},
      {"a computed name", "var m = require(name);", "a require without a string literal"},
      {"a missing file", "require('./missing');", "finds no module"},
      {"outside the tree", "require('../outside');", "finds no module"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so the check that no bundle exists can't be upset by an
    // earlier case.
    platform::testing::TempDir temp("jsbundle");
    ASSERT_TRUE(temp);
    const stdfs::path root = stdfs::path(temp.path()) / "lib";
    Write(root / "main.js", c.text);
    // This file exists next to the root, so the last case is refused for leaving the tree and not
    // because the file is missing.
    Write(stdfs::path(temp.path()) / "outside.js", "exports.x = 1;");
    const stdfs::path out = stdfs::path(temp.path()) / "bundle.js";
    auto [rc, text] = RunCommand(Bundle(root, out, "--export Main=main.js"));
    EXPECT_NE(rc, 0);
    // The exit status alone would also be non-zero if the tool failed to start; the message ties
    // the refusal to the case at hand.
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    // A refused tree must leave no output file that a later build step could pick up.
    EXPECT_FALSE(stdfs::exists(out));
  }
  // A name that is no JavaScript name, and no export at all.
  platform::testing::TempDir temp("jsbundle");
  // The module itself is valid, so only the export arguments can cause the two failures below.
  Write(stdfs::path(temp.path()) / "main.js", "exports.x = 1;");
  EXPECT_NE(RunCommand(Bundle(temp.path(), stdfs::path(temp.path()) / "b.js", "--export 1x=main.js")).first, 0);
  EXPECT_NE(RunCommand(Bundle(temp.path(), stdfs::path(temp.path()) / "b.js", "")).first, 0);
}

}  // namespace
}  // namespace tolv::webassets
