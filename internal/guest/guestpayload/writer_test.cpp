#include "internal/guest/guestpayload/writer.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace tolv::guest::guestpayload {
namespace {

ProgramLookup LookupOf(std::map<std::string, std::string> files) {
  return [files = std::move(files)](std::string_view path) -> std::optional<std::string> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ScriptWriterTest, WritesQuotedHereDocumentThenMode) {
  ScriptWriter w;
  ASSERT_FALSE(w.Dir("/usr/local/libexec"));
  ASSERT_FALSE(w.File("/usr/local/libexec/tool", "TOOL", "echo $HOME\n", "0755"));
  ASSERT_FALSE(w.File("/usr/local/lib/lib.sh", "LIB", "x=1\n"));
  EXPECT_EQ(w.text(),
            "sudo install -d -m 0755 /usr/local/libexec\n"
            "sudo tee /usr/local/libexec/tool >/dev/null <<'TOOL'\n"
            "echo $HOME\n"
            "TOOL\n"
            "sudo chmod 0755 /usr/local/libexec/tool\n"
            "sudo tee /usr/local/lib/lib.sh >/dev/null <<'LIB'\n"
            "x=1\n"
            "LIB\n");
  EXPECT_FALSE(CheckScript(w.text(), LookupOf({{"/usr/local/libexec/tool", "echo $HOME\n"},
                                               {"/usr/local/lib/lib.sh", "x=1\n"}})));
}

TEST(ScriptWriterTest, RefusesMarkerInsideContent) {
  ScriptWriter w;
  base::Error err = w.File("/usr/local/bin/a", "END", "one\nEND\ntwo\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("END"), std::string::npos);
  EXPECT_EQ(w.text(), "");
  // As part of a longer line the marker is harmless.
  EXPECT_FALSE(w.File("/usr/local/bin/a", "END", "not END here\n"));
}

TEST(ScriptWriterTest, RefusesSecondWriteOfOnePath) {
  ScriptWriter w;
  ASSERT_FALSE(w.File("/etc/x", "X", "1\n"));
  EXPECT_TRUE(w.File("/etc/x", "Y", "2\n"));
  EXPECT_TRUE(w.Lines("/etc/x", "3\n", "0440"));
  EXPECT_TRUE(w.FileVia("/etc/x", "/etc/.x.tmp", "Z", "4\n", std::nullopt));
}

TEST(ScriptWriterTest, RefusesBadNamesModesAndContent) {
  ScriptWriter w;
  EXPECT_TRUE(w.File("relative/path", "M", "x\n"));
  EXPECT_TRUE(w.File("/etc/a b", "M", "x\n"));
  EXPECT_TRUE(w.File("/etc/$(id)", "M", "x\n"));
  EXPECT_TRUE(w.File("/etc/a/../b", "M", "x\n"));
  EXPECT_TRUE(w.File("/etc/a", "m'x", "x\n"));
  EXPECT_TRUE(w.File("/etc/a", "", "x\n"));
  EXPECT_TRUE(w.File("/etc/a", "M", "x\n", "755"));
  EXPECT_TRUE(w.File("/etc/a", "M", "x\n", "0855"));
  EXPECT_TRUE(w.File("/etc/a", "M", "no line break"));
  EXPECT_TRUE(w.Dir("/tmp/a;b"));
  EXPECT_EQ(w.text(), "");
}

TEST(ScriptWriterTest, PrintedLinesRoundTrip) {
  ScriptWriter w;
  const std::string rule = "tolv-browser ALL=(tolv) NOPASSWD: /bin/it's\nsecond line\n";
  ASSERT_FALSE(w.Lines("/etc/sudoers.d/rule", rule, "0440"));
  EXPECT_EQ(w.text(),
            "printf '%s\\n' 'tolv-browser ALL=(tolv) NOPASSWD: /bin/it'\\''s' 'second line' | "
            "sudo tee /etc/sudoers.d/rule >/dev/null\n"
            "sudo chmod 0440 /etc/sudoers.d/rule\n");
  EXPECT_FALSE(CheckScript(w.text(), LookupOf({{"/etc/sudoers.d/rule", rule}})));
  EXPECT_TRUE(CheckScript(w.text(), LookupOf({{"/etc/sudoers.d/rule", "other\n"}})));
}

TEST(ScriptWriterTest, TemporaryNameIsMovedOverThePath) {
  ScriptWriter w;
  ASSERT_FALSE(w.FileVia("/usr/local/bin/open", "/usr/local/bin/.open.new", "OPEN", "x\n", "0755"));
  EXPECT_EQ(w.text(),
            "sudo tee /usr/local/bin/.open.new >/dev/null <<'OPEN'\n"
            "x\n"
            "OPEN\n"
            "sudo chmod 0755 /usr/local/bin/.open.new\n"
            "sudo mv -f /usr/local/bin/.open.new /usr/local/bin/open\n");
  EXPECT_TRUE(w.File("/usr/local/bin/open", "AGAIN", "y\n"));
}

TEST(CheckScriptTest, Refusals) {
  const ProgramLookup lookup = LookupOf({{"/etc/a", "one\ntwo\n"}, {"/etc/b", "b\n"}});
  struct Case {
    const char* name;
    const char* script;
    const char* fault;  // part of the error; nullptr for a script that passes
  };
  const Case cases[] = {
      {"sound", "set -e\nsudo tee /etc/a >/dev/null <<'M'\none\ntwo\nM\n", nullptr},
      {"double-quoted marker", "sudo tee /etc/b >/dev/null <<\"M\"\nb\nM\n", nullptr},
      {"inline python step", "sudo python3 - <<'PY'\nprint(1)\nPY\n", nullptr},
      {"here-string", "read -r x <<<\"$y\"\n", nullptr},
      {"unquoted marker", "cat <<M\n$HOME\nM\n", "unquoted"},
      {"unquoted tee marker", "sudo tee /etc/b >/dev/null <<M\nb\nM\n", "unquoted"},
      {"marker inside content", "sudo tee /etc/a >/dev/null <<'two'\none\ntwo\ntwo\n", "differs"},
      {"second write", "sudo tee /etc/b >/dev/null <<'M'\nb\nM\nsudo tee /etc/b >/dev/null <<'N'\nb\nN\n",
       "twice"},
      {"unknown path", "sudo tee /etc/c >/dev/null <<'M'\nb\nM\n", "unknown"},
      {"tee without content", "echo x | sudo tee /etc/b >/dev/null\n", "without"},
      {"never ends", "sudo tee /etc/b >/dev/null <<'M'\nb\n", "never ends"},
  };
  for (const Case& c : cases) {
    base::Error err = CheckScript(c.script, lookup);
    if (c.fault == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.message().find(c.fault), std::string::npos) << c.name << ": " << err.message();
    }
  }
}

}  // namespace
}  // namespace tolv::guest::guestpayload
