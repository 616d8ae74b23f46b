/*
 * Checks the draft code at two levels. The DraftManifest tests feed JSON strings, built by Draft,
 * to the parser and the translator and compare exact messages or bytes. The DraftDirTest tests
 * build a good folder on disk, break one rule at a time, and read the result through Check, where
 * an empty string means the draft passed. Steps within a folder test build on each other, so their
 * order matters.
 */
#include "internal/tools/plugins/drafts.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::tools::plugins {
namespace {

namespace fs = std::filesystem;

// Builds the text of an extension.json. extra goes in unchanged after the target, so it must begin
// with a comma. "-" leaves contributes out altogether, which differs from passing "null".
std::string Draft(const std::string& contributes, const std::string& extra = "", const std::string& target = "workspace") {
  return R"({"name":"notes","version":"1.0.0","description":"d","target":")" + target + "\"" + extra +
         (contributes == "-" ? "" : R"(,"contributes":)" + contributes) + "}";
}

const std::string kServer = R"({"mcpServers":[{"id":"srv","command":["python3","server.py"]}]})";

// An empty string stands for success, so a case with an empty expected error must parse.
std::string DraftError(const std::string& text) {
  auto d = ParseDraftManifest(text);
  return d ? "" : d.error().message();
}

// Each row pairs a text with its exact error. Some rows break two rules at once and so fix the
// order of the checks: a bad target is reported before uriHandlers, and a bad name before the
// empty contributes.
TEST(DraftManifest, ReadingRules) {
  struct DraftCase {
    std::string text;
    std::string error;
  };
  const DraftCase cases[] = {
      {Draft(kServer), ""},
      {Draft(kServer) + " \n\t", ""},
      {Draft(kServer) + " {}", "invalid extension.json: trailing content"},
      {Draft(kServer, R"(,"kind":"host")").substr(0), "invalid extension.json: json: unknown field \"kind\""},
      {Draft(R"({"mcpServers":[{"id":"a","command":["x"]}],"uriHandlers":[{"scheme":"a"}]})", "", "Bad"),
       R"(target must be "workspace" or "local")"},
      {Draft(R"({"uriHandlers":[{"scheme":"a","server":"x","tool":"t"}]})"), "uriHandlers are not supported in drafts"},
      {Draft(R"({"mcpServers":[{"id":"a","command":["x"]}],"uriHandlers":[]})"), ""},
      {Draft("{}"), "contributes must declare at least one mcpServer or view"},
      {Draft("null"), "contributes is required"},
      {Draft("-"), "contributes is required"},
      {Draft(R"({"mcpServers":[{"id":"a","command":["x"]},{"id":"b","command":["y"]}]})"),
       "at most one MCP server is supported"},
      {Draft(R"({"views":[{"id":"v","title":"T","entry":"view/index.html"}]})"), ""},
      {Draft(kServer, R"(,"platforms":[])"), ""},
      {Draft(kServer, R"(,"platforms":["linux"])"), "platforms is only allowed when target is local"},
      {Draft(kServer, R"(,"platforms":["linux"])", "local"), ""},
      {Draft(kServer, "", "Local"), R"(target must be "workspace" or "local")"},
      {R"({"name":"Notes","target":"local","contributes":{}})", "invalid extension name \"Notes\""},
  };
  for (const auto& c : cases) {
    const std::string got = DraftError(c.text);
    // For the unknown field only our own prefix and the field's name are compared; the decoder's
    // wording in between may vary.
    if (c.error.starts_with("invalid extension.json: json")) {
      EXPECT_TRUE(got.starts_with("invalid extension.json: ")) << got;
      EXPECT_NE(got.find("kind"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
}

// Covers the kind taken from the target, the engine floor, the exact text written, and the errors
// that come back from ParseManifest.
TEST(DraftManifest, Translation) {
  // The title and display name hold "<", ">" and "&" to show how the encoder escapes them.
  auto floating = ParseDraftManifest(
      Draft(R"({"views":[{"id":"v","title":"<b>","entry":"view/index.html","presentation":"floating"}]})",
            R"(,"displayName":"A&B")"));
  ASSERT_TRUE(floating) << floating.error().message();
  // With an empty kind the workspace target gives "guest".
  auto t = TranslateDraftManifest("", *floating);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->manifest.kind, "guest");
  // The floating presentation lifts the floor from 0.2.0 to 0.2.1.
  EXPECT_EQ(t->manifest.engines->tolv, ">=0.2.1");
  EXPECT_EQ(t->plugin_json,
            "{\n  \"name\": \"notes\",\n  \"displayName\": \"A\\u0026B\",\n  \"version\": \"1.0.0\",\n"
            "  \"description\": \"d\",\n  \"engines\": {\n    \"tolv\": \"\\u003e=0.2.1\"\n  },\n"
            "  \"kind\": \"guest\",\n  \"permissions\": [],\n  \"contributes\": {\n    \"views\": [\n      {\n"
            "        \"id\": \"v\",\n        \"title\": \"\\u003cb\\u003e\",\n        \"entry\": \"view/index.html\",\n"
            "        \"presentation\": \"floating\"\n      }\n    ]\n  }\n}\n");

  auto local = ParseDraftManifest(Draft(
      R"({"mcpServers":[{"id":"srv","command":["x"]}],"settings":[{"id":"s","title":"S","type":"string","env":"S"}]})",
      R"(,"platforms":["darwin"])", "local"));
  ASSERT_TRUE(local);
  auto host = TranslateDraftManifest("", *local);
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(host->manifest.kind, "host");
  // No view here sets a presentation or a size, so the lower floor stays.
  EXPECT_EQ(host->manifest.engines->tolv, ">=0.2.0");
  EXPECT_EQ(host->manifest.platforms, (std::vector<std::string>{"darwin"}));
  // The same local draft again, now with a kind that overrides its target.
  auto guest = TranslateDraftManifest("guest", *local);
  ASSERT_TRUE(guest) << guest.error().message();
  EXPECT_TRUE(guest->manifest.platforms.empty()) << "a guest plugin drops the platforms";
  EXPECT_EQ(TranslateDraftManifest("remote", *local).error().message(), "unsupported plugin kind \"remote\"");

  // A complete desktop app, so the two errors below come from the manifest around it and not from
  // the app's own fields.
  auto apps = ParseDraftManifest(Draft(
      R"({"mcpServers":[{"id":"srv","command":["x"]}],"desktopApps":[{"id":"a","title":"A","source":{"type":"deb","resolve":["r.sh"],"hosts":["a.example.com"]},"command":["/usr/bin/a"]}]})"));
  ASSERT_TRUE(apps);
  // The draft has no view, so the translation writes ">=0.2.0", one step below what desktop apps
  // need.
  EXPECT_EQ(TranslateDraftManifest("guest", *apps).error().message(),
            "plugin.json: desktopApps need engines.tolv of at least 0.2.1");
  // The floor is too low here as well, but the kind is checked first.
  EXPECT_EQ(TranslateDraftManifest("host", *apps).error().message(), "plugin.json: desktopApps are for guest plugins");
}

TEST(DraftManifest, FileExtensions) {
  EXPECT_EQ(FileExtension("a/b.PNG"), ".png");
  EXPECT_EQ(FileExtension("a/b"), "");
  // The dot in the folder "a.d" is ignored, and a name whose only dot leads counts whole as the
  // extension.
  EXPECT_EQ(FileExtension("a.d/.hidden"), ".hidden");
  EXPECT_EQ(PageFileTypes().size(), 19u);
}

// Each test gets a fresh temporary folder holding a valid draft named "notes", with four files in
// all.
class DraftDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ends the set-up at once if there is no temporary folder, before any path is built from it.
    ASSERT_TRUE(temp_);
    dir_ = temp_.path() + "/notes";
    Put("extension.json",
        Draft(R"({"mcpServers":[{"id":"srv","command":["python3","server.py"]}],"views":[{"id":"main","title":"T","entry":"view/index.html"}]})"));
    Put("server.py", "print(1)\n");
    Put("view/index.html", "<html></html>");
    // The upper-case extension is deliberate: the draft passes only because extensions are
    // lower-cased before the lookup.
    Put("view/img/logo.PNG", "png");
  }
  // Creates missing parent folders and replaces an existing file. The stream is a temporary, so
  // the file is closed before the next statement reads it.
  void Put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << bytes;
  }
  // Leaves the kind empty, so the draft's target decides it.
  std::string Check(const std::string& name = "notes") {
    auto r = ValidateDraftDir(dir_, name, "");
    return r ? "" : r.error().message();
  }
  platform::testing::TempDir temp_{"tolv-drafts"};
  std::string dir_;
};

TEST_F(DraftDirTest, AGoodDraftPasses) {
  auto r = ValidateDraftDir(dir_, "notes", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->manifest.name, "notes");
  EXPECT_EQ(Check("other"), "draft name \"notes\" does not match \"other\"");
  // The name is checked before the disk is touched, so this is not reported as a mismatch with the
  // draft's name.
  EXPECT_EQ(Check("Bad"), "invalid plugin name");
  // A missing folder gets the same message as a path that is not a folder.
  EXPECT_EQ(ValidateDraftDir(temp_.path() + "/missing", "notes", "").error().message(),
            "draft directory is not a plain folder");
}

TEST_F(DraftDirTest, FolderRules) {
  // The link points to a plain file of the same draft and is refused all the same, because the
  // walk uses lstat.
  fs::create_symlink("server.py", dir_ + "/link.py");
  EXPECT_EQ(Check(), "link.py is not a plain file or folder");
  fs::remove(dir_ + "/link.py");
  fs::remove(dir_ + "/extension.json");
  // Only the prefix is compared, since the rest carries the system's error text.
  EXPECT_TRUE(Check().starts_with("missing extension.json: ")) << Check();
}

TEST_F(DraftDirTest, FileCountLimit) {
  fs::create_directories(dir_ + "/many");
  // Five nested folders that would push the draft over the limit below if folders were counted.
  fs::create_directories(dir_ + "/empty/folders/do/not/count");
  // Four files exist already.
  for (int i = 0; i < 1996; ++i) std::ofstream(dir_ + "/many/" + std::to_string(i));
  // 4 + 1996 = 2000 files is just within the limit. The new files have no extension, which is
  // allowed because they lie outside the view's folder.
  EXPECT_EQ(Check(), "");
  // File 2001 goes over it.
  std::ofstream(dir_ + "/many/one-more");
  EXPECT_EQ(Check(), "draft exceeds file count or size limit");
}

TEST_F(DraftDirTest, ViewFolderRules) {
  Put("view/data.bin", "x");
  EXPECT_EQ(Check(), "view main contains disallowed file type \".bin\"");
  fs::remove(dir_ + "/view/data.bin");
  // No dot in the name, so the extension in the message is empty.
  Put("view/README", "x");
  EXPECT_EQ(Check(), "view main contains disallowed file type \"\"");
  fs::remove(dir_ + "/view/README");
  // Exactly 20,971,520 bytes, the largest size that passes; one byte more fails below. resize_file
  // sets the length without the test having to write the content.
  fs::resize_file(fs::path(dir_ + "/view/img/logo.PNG"), 20u << 20);
  EXPECT_EQ(Check(), "");
  fs::resize_file(fs::path(dir_ + "/view/img/logo.PNG"), (20u << 20) + 1);
  EXPECT_EQ(Check(), "view main file exceeds 20 MiB limit");
  fs::remove(dir_ + "/view/img/logo.PNG");
  fs::remove(dir_ + "/view/index.html");
  Put("view/other.txt", "x");
  // The entry is looked up before its folder is walked.
  EXPECT_EQ(Check(), "view main entry \"view/index.html\" is missing");
  // An entry at the top holds every file of the draft to the page rules.
  Put("extension.json",
      Draft(R"({"mcpServers":[{"id":"srv","command":["python3","server.py"]}],"views":[{"id":"main","title":"T","entry":"index.html"}]})"));
  Put("index.html", "<html></html>");
  // Names are visited in byte order: extension.json and index.html have allowed types, so
  // server.py is the first to fail.
  EXPECT_EQ(Check(), "view main contains disallowed file type \".py\"");
}

}  // namespace
}  // namespace tolv::tools::plugins
