// The local browser extension import: the scan of fixture profile trees
// under a test configuration folder, the archive of one extension, and the
// scan of a profile tree the real Chromium made.
#include "internal/browser/browser/extension_import.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/zip/zip.h"

namespace tolv::browser::browser {
namespace {

// A key whose derived id is kKeyedID, and one that yields another id.
constexpr char kKey[] = "dG9sdiB0ZXN0IHB1YmxpYyBrZXk=";
// The derived form of kKey, written out so that the tests do not compute it with the code under
// test. The extension folder bears this name.
constexpr char kKeyedID[] = "fndfncebfmhkiobipmpeakgeahiambja";
// Used in the manifests of Beta and Echo, whose folder names it does not derive, so both must lose
// it in the scan.
constexpr char kOtherKey[] = "YW5vdGhlciBrZXk=";
// Each id repeats one letter between a and p 32 times, which is enough for IsExtensionID. No key
// derives them here, so these extensions cannot have their identity preserved.
const std::string kBeta(32, 'b');
const std::string kGone(32, 'c');
const std::string kDelta(32, 'd');
const std::string kEcho(32, 'e');
const std::string kUnlisted(32, 'f');
const std::string kLone(32, 'g');

// What a test looks at in a reply, copied out of the recorder because that lives only inside
// Choose.
struct ExtensionReply {
  int status = 0;
  std::string content_type;
  std::string content_length;
  std::string body;
};

// Each test gets its own configuration folder below the temporary one, and XDG_CONFIG_HOME points
// at it, so the scan sees the fixture tree and not the browsers of the machine running the tests.
class ExtensionImportTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    config_ = Path("config");
    xdg_.emplace("XDG_CONFIG_HOME", config_);
  }

  void Write(const std::string& rel, const std::string& bytes) {
    const std::string path = config_ + "/" + rel;
    // Parent folders come into being with the file, so writing one manifest also creates its id
    // and version folders.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    platform::testing::WriteFile(path, bytes, 0600);
  }
  void Mkdir(const std::string& rel) { std::filesystem::create_directories(config_ + "/" + rel); }
  // Moves the access and modification times into the past. It must follow the last write directly
  // in that folder, because creating an entry there sets its modification time to now again.
  void Age(const std::string& rel, time_t seconds_ago) {
    struct timeval tv[2] = {{time(nullptr) - seconds_ago, 0}, {time(nullptr) - seconds_ago, 0}};
    ASSERT_EQ(::utimes((config_ + "/" + rel).c_str(), tv), 0) << rel;
  }
  // Members of extra are laid over the three basic ones, so a test could also replace the name or
  // version.
  static std::string Manifest(const std::string& name, const std::string& version, int mv,
                              const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json m = {{"name", name}, {"version", version}, {"manifest_version", mv}};
    m.update(extra);
    return m.dump();
  }

  // The Google Chrome tree of the tests.
  void WriteChrome() {
    const std::string root = "google-chrome/";
    // "Default" is given a name and "Profile 3" an empty one, to cover both the cached name and
    // the fallback to the folder's name.
    Write(root + "Local State",
          R"({"profile":{"info_cache":{"Default":{"name":"Work"},"Profile 3":{"name":""}}}})");
    const std::string ext = root + "Default/Extensions/";
    // Localised, keyed through the settings, two versions: the settings'
    // older one wins over the newer.
    const std::string alpha = ext + kKeyedID + "/1.0_0/";
    // The manifest holds no key, so the one from the settings has to be taken. Of the three
    // content scripts the middle one has no "matches" and must add nothing between b.example and
    // c.example.
    Write(alpha + "manifest.json",
          Manifest("__MSG_appName__", "1.0", 3,
                   {{"default_locale", "en"},
                    {"permissions", {"storage", "tabs"}},
                    {"host_permissions", {"https://a.example/*"}},
                    {"content_scripts",
                     {{{"matches", {"https://b.example/*"}}}, {{"js", {"c.js"}}},
                      {{"matches", {"https://c.example/*", "https://d.example/*"}}}}}}));
    Write(alpha + "_locales/en/messages.json", R"({"appName":{"message":"Alpha Tool"}})");
    // This file and the one in "js/.git" must be missing from the archive, one at the top level
    // and one deeper down.
    Write(alpha + "_metadata/verified_contents.json", "[]");
    Write(alpha + "js/main.js", "console.log(1)");
    Write(alpha + "js/.git/HEAD", "ref: refs/heads/main");
    // Newer by modification time, so "Alpha Next" would show up in the listing if the settings'
    // path did not decide.
    Write(ext + kKeyedID + "/2.0_0/manifest.json", Manifest("Alpha Next", "2.0", 3));
    // An hour is a clear distance, so the order by time does not hang on how quickly the files
    // were written.
    Age(ext + kKeyedID + "/1.0_0", 3600);
    // Manifest version 2, disabled, a key that gives another id.
    Write(ext + kBeta + "/3.1_0/manifest.json", Manifest("Beta", "3.1", 2, {{"key", kOtherKey}}));
    // Complete on disk, but its settings entry has state 2, which leaves it out.
    Write(ext + kGone + "/1_0/manifest.json", Manifest("Gone", "1", 3));
    Write(ext + kDelta + "/1_0/manifest.json", Manifest("Delta", "1", 3));
    Write(ext + kEcho + "/5_0/manifest.json",
          Manifest("Echo", "5", 3, {{"key", kOtherKey}, {"permissions", {"alarms"}}}));
    // Has no entry in the settings, which exist for this profile, so it must not be listed.
    Write(ext + kUnlisted + "/1_0/manifest.json", Manifest("Unlisted", "1", 3));
    // Has a usable manifest but a folder name that is no extension id, so only the name can
    // exclude it.
    Write(ext + "not-an-extension/1_0/manifest.json", Manifest("Nope", "1", 3));
    // The entries take different routes through ImportedExtensionState: Alpha with an empty list,
    // Beta with the list [1], Echo with the number 0 and no state. Delta would be enabled by this
    // file alone; the next one changes that.
    Write(root + "Default/Preferences",
          nlohmann::json{{"extensions",
                          {{"settings",
                            {{kKeyedID,
                              {{"state", 1},
                               {"disable_reasons", nlohmann::json::array()},
                               {"path", std::string(kKeyedID) + "/1.0_0"},
                               {"manifest", {{"key", kKey}}}}},
                             {kBeta, {{"state", 1}, {"disable_reasons", {1}}}},
                             {kGone, {{"state", 2}}},
                             {kDelta, {{"state", 1}, {"disable_reasons", nlohmann::json::array()}}},
                             {kEcho, {{"disable_reasons", 0}}}}}}}}
              .dump());
    // Replaces Delta's entry whole: its string falls back to the state.
    Write(root + "Default/Secure Preferences",
          nlohmann::json{
              {"extensions", {{"settings", {{kDelta, {{"disable_reasons", "x"}, {"state", 0}}}}}}}}
              .dump());
    // No settings at all.
    Write(root + "Profile 3/Extensions/" + kLone + "/1_0/manifest.json", Manifest("Lone", "1", 3));
    // Not profiles.
    Write(root + "Profile/Extensions/" + kLone + "/1_0/manifest.json", Manifest("Lone", "1", 3));
    // Contains the word but does not begin with "Profile ", so it must be passed over.
    Write(root + "System Profile/Preferences", "{}");
    // The name "Profile 4" passes the name test, so it is the refusal to open a link that keeps
    // the Default profile from being listed twice.
    ASSERT_EQ(::symlink((config_ + "/" + root + "Default").c_str(),
                        (config_ + "/" + root + "Profile 4").c_str()),
              0);
    // A profile without extensions in another root.
    Write("chromium/Default/Preferences", "{}");
  }

  // Computes the id a second time, apart from the function in the anonymous namespace of the
  // implementation. The zero byte is built as a string of length 1, since the literal "\0" would
  // convert to an empty string.
  static std::string ProfileID(const std::string& root, const std::string& folder) {
    return crypto::Sha256Hex(root + std::string(1, '\0') + folder).substr(0, 32);
  }

  // Returns the text unparsed, for the test that checks the order of the keys. The request keeps
  // its default method, which leads to the listing.
  std::string RawList() {
    web::ResponseRecorder w;
    web::Request r;
    LocalBrowserExtensions(w, r);
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.body();
  }
  // The false stops the parser from throwing; a broken reply gives a discarded value and fails the
  // comparisons instead.
  nlohmann::json List() { return nlohmann::json::parse(RawList(), nullptr, false); }

  // Sends a body through the same handler as the listing. text and b stay in scope until the
  // handler has returned, as the request holds a pointer to b.
  ExtensionReply Choose(const nlohmann::json& body) {
    web::ResponseRecorder w;
    web::Request r;
    r.method = "POST";
    const std::string text = body.dump();
    web::StringBody b(text);
    r.body = &b;
    r.content_length = static_cast<int64_t>(text.size());
    r.header.Set("Content-Type", "application/json");
    LocalBrowserExtensions(w, r);
    return {w.status(), w.sent_header().Get("Content-Type"), w.sent_header().Get("Content-Length"),
            w.body()};
  }
  // Uses the same root path that LocalBrowserRoots builds from XDG_CONFIG_HOME; a different
  // spelling of the path would give another id.
  std::string DefaultID() { return ProfileID(config_ + "/google-chrome", "Default"); }

  // The archive's entries, name to data; every entry must be deflated.
  static std::map<std::string, std::string> Entries(const std::string& archive) {
    std::map<std::string, std::string> out;
    auto reader = zip::Reader::FromMemory(archive);
    EXPECT_TRUE(reader.has_value());
    if (!reader) return out;
    zip::Entry e;
    while (true) {
      auto more = (*reader)->Next(e);
      EXPECT_TRUE(more.has_value());
      // Leaves the loop both at the end of the archive and on a read error; the expectation above
      // it reports the error.
      if (!more || !*more) break;
      // 8 is the ZIP method number for deflate, which even the one-byte files of the count test
      // must use.
      EXPECT_EQ(e.method, 8) << e.name;
      auto data = (*reader)->ReadAll(64 << 20);
      EXPECT_TRUE(data.has_value()) << e.name;
      out[e.name] = data ? *data : "";
    }
    return out;
  }

  std::string config_;
  // Optional because the value to set is known only once SetUp has made the path.
  std::optional<platform::testing::ScopedEnv> xdg_;
};

TEST_F(ExtensionImportTest, WithoutAConfigurationFolderThereAreNoProfiles) {
  // Without HOME there is no fallback, so both an unset and a relative XDG_CONFIG_HOME must lead
  // to an empty list.
  platform::testing::ScopedEnv home("HOME", std::nullopt);
  for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>("relative/config")}) {
    platform::testing::ScopedEnv env("XDG_CONFIG_HOME", xdg);
    EXPECT_TRUE(LocalBrowserRoots().empty());
    // The reply still has the member "profiles", as an empty list rather than null.
    EXPECT_EQ(List(), nlohmann::json::parse(R"({"profiles":[]})"));
  }
  // With only HOME the roots lie in its .config, in their order.
  platform::testing::ScopedEnv env("XDG_CONFIG_HOME", std::nullopt);
  // The trailing slash is deliberate: joined with "/.config" it gives two slashes, and the
  // expected paths show them cleaned to one.
  platform::testing::ScopedEnv other("HOME", "/home/someone/");
  std::vector<std::string> got;
  for (const LocalBrowserRoot& r : LocalBrowserRoots()) got.push_back(r.name + "=" + r.path);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Microsoft Edge=/home/someone/.config/microsoft-edge",
                     "Google Chrome=/home/someone/.config/google-chrome",
                     "Brave=/home/someone/.config/BraveSoftware/Brave-Browser",
                     "Chromium=/home/someone/.config/chromium"}));
}

TEST_F(ExtensionImportTest, TheProfilesListTheirExtensionsAsTheBrowserKnowsThem) {
  WriteChrome();
  // The raw text is kept beside the parsed list because nlohmann::json sorts object keys, so the
  // order in which they were written can be seen in the text alone.
  const std::string raw = RawList();
  nlohmann::json list = nlohmann::json::parse(raw, nullptr, false)["profiles"];
  // Two from Google Chrome and one from Chromium. The folders "Profile" and "System Profile" and
  // the link "Profile 4" would raise the number if they got through.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  // Root order, then folder-name order; the names from Local State or the
  // folder.
  EXPECT_EQ(list[0]["id"], DefaultID());
  EXPECT_EQ(list[0]["browser"], "Google Chrome");
  EXPECT_EQ(list[0]["name"], "Work");
  EXPECT_EQ(list[1]["id"], ProfileID(config_ + "/google-chrome", "Profile 3"));
  // Its cached name is the empty string, so the folder's name stands in.
  EXPECT_EQ(list[1]["name"], "Profile 3");
  EXPECT_EQ(list[2]["browser"], "Chromium");
  EXPECT_EQ(list[2]["name"], "Default");
  // The folder has no "Extensions" at all, and the member is still written as an empty list.
  EXPECT_EQ(list[2]["extensions"], nlohmann::json::array());

  // Sorted by name; the gone (state 2) and the unlisted one are left out.
  const nlohmann::json& exts = list[0]["extensions"];
  std::vector<std::string> names;
  for (const auto& e : exts) names.push_back(e["name"]);
  // "Alpha Tool" is the localised name. Sorted by the raw "__MSG_appName__" the entry would come
  // last, since '_' follows the capital letters.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha Tool", "Beta", "Delta", "Echo"}));
  // The keys in their order, the settings' version folder, the key of the
  // settings retained because its letters are the folder's.
  EXPECT_NE(raw.find(std::string(R"({"id":")") + kKeyedID +
                R"(","name":"Alpha Tool","version":"1.0","enabled":true,"state_known":true,)"
                R"("compatible":true,"identity_preserved":true,"permissions":["storage","tabs"],)"
                R"("hostPermissions":["https://a.example/*","https://b.example/*",)"
                R"("https://c.example/*","https://d.example/*"]})"),
            std::string::npos)
      << raw;
  EXPECT_EQ(exts[0]["id"], kKeyedID);
  // Disabled by [1], manifest version 2, a key of another id dropped; none
  // of them with permissions written as [].
  EXPECT_EQ(exts[1]["enabled"], false);
  // Reasons that forbid the extension still make its state known; known tells whether the settings
  // said something, not what they said.
  EXPECT_EQ(exts[1]["state_known"], true);
  EXPECT_EQ(exts[1]["compatible"], false);
  EXPECT_EQ(exts[1]["identity_preserved"], false);
  EXPECT_EQ(exts[1]["permissions"], nlohmann::json::array());
  EXPECT_EQ(exts[1]["hostPermissions"], nlohmann::json::array());
  // Secure Preferences replaced Delta's entry: a string falls back to
  // state 0.
  EXPECT_EQ(exts[2]["enabled"], false);
  // In the first file Delta has state 1 and an empty list. Had the two entries been merged member
  // by member or the second ignored, it could not come out disabled by state 0.
  EXPECT_EQ(exts[2]["state_known"], true);
  // 0 without a state is enabled.
  EXPECT_EQ(exts[3]["enabled"], true);
  // The key in Echo's manifest derives another id, so the extension is listed without it.
  EXPECT_EQ(exts[3]["identity_preserved"], false);
  // No settings at all: listed, its state unknown.
  ASSERT_EQ(list[1]["extensions"].size(), 1u);
  EXPECT_EQ(list[1]["extensions"][0]["name"], "Lone");
  // The profile has no settings file, so there is nothing to exclude the extension and nothing to
  // tell its state; enabled is then false.
  EXPECT_EQ(list[1]["extensions"][0]["state_known"], false);
  EXPECT_EQ(list[1]["extensions"][0]["enabled"], false);
}

// Covers the reasons as a list, a number, a string, null and absent, with and without a state. For
// instance state 1 with 4 is disabled by the number, while state 1 with "x" falls back to the
// state and is enabled.
TEST_F(ExtensionImportTest, TheStateRules) {
  struct Case {
    std::optional<int64_t> state;
    const char* reasons;  // nullptr: absent
    bool enabled, known;
  } cases[] = {
      {1, "[]", true, true},      {1, "[1]", false, true},   {std::nullopt, "0", true, true},
      {0, "0", false, true},      {1, "\"x\"", true, true},  {0, "\"x\"", false, true},
      {std::nullopt, "\"x\"", false, false},                 {1, "null", true, true},
      {std::nullopt, nullptr, false, false},                 {3, nullptr, false, true},
      {std::nullopt, "[]", true, true},                      {1, "4", false, true},
  };
  for (const Case& c : cases) {
    // The optional keeps an absent member, passed as nullptr, apart from the JSON value null,
    // passed as a pointer to it. Both must fall back to the state.
    std::optional<::tolv::json::Value> raw;
    if (c.reasons != nullptr) raw = ::tolv::json::Value::parse(c.reasons);
    ExtensionState s = ImportedExtensionState(c.state, raw ? &*raw : nullptr);
    // The message names the failing case by its reasons and state; -1 marks an absent state.
    EXPECT_EQ(s.enabled, c.enabled) << (c.reasons ? c.reasons : "absent") << " " << c.state.value_or(-1);
    EXPECT_EQ(s.known, c.known) << (c.reasons ? c.reasons : "absent") << " " << c.state.value_or(-1);
  }
}

TEST_F(ExtensionImportTest, BrowserFilesAreReadOnlyWhenRegularNotLinkedAndSmall) {
  Mkdir("files");
  // Text after the first value must not spoil the read.
  Write("files/plain.json", R"({"a":1} trailing text)");
  Write("files/real.json", R"({"b":2})");
  ASSERT_EQ(::symlink("real.json", (config_ + "/files/link.json").c_str()), 0);
  // Nobody writes to this pipe, so a blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((config_ + "/files/pipe.json").c_str(), 0600), 0);
  Write("files/bad.json", "{nope");
  {
    std::string big(size_t{16} << 20, ' ');
    // A digit followed by blanks is valid JSON of any wanted length. limit.json has exactly 16 MiB
    // and is accepted, and one more blank makes over.json too large, so size is the only
    // difference between them.
    big[0] = '1';
    Write("files/limit.json", big);
    big.push_back(' ');
    Write("files/over.json", big);
  }
  platform::UniqueFd dir(::open((config_ + "/files").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  ::tolv::json::Value v;
  ASSERT_TRUE(ReadBrowserJSON(dir.get(), "plain.json", v)) << "the first value is read";
  EXPECT_EQ(v["a"], 1);
  EXPECT_TRUE(ReadBrowserJSON(dir.get(), "limit.json", v));
  // Each name fails at a different point: the link and the missing file at the open, the pipe at
  // the file type, the broken text in the parser and the large file at its size.
  for (const char* refused : {"link.json", "pipe.json", "bad.json", "over.json", "missing.json"}) {
    EXPECT_FALSE(ReadBrowserJSON(dir.get(), refused, v)) << refused;
  }
}

TEST_F(ExtensionImportTest, TheArchiveHoldsTheVersionFolder) {
  WriteChrome();
  // The settings' key is retained and written into the manifest.
  ExtensionReply got = Choose({{"profile", DefaultID()}, {"id", kKeyedID}, {"version", "1.0"}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.content_type, "application/zip");
  // The header must give the length of the bytes sent, not of the unpacked files.
  EXPECT_EQ(got.content_length, std::to_string(got.body.size()));
  std::map<std::string, std::string> entries = Entries(got.body);
  std::set<std::string> names;
  for (const auto& [name, data] : entries) names.insert(name);
  // The exact set shows three things at once: "_metadata" and the nested ".git" are left out,
  // folders get no entries of their own, and nothing from the version folder "2.0_0" slips in.
  EXPECT_EQ(names, (std::set<std::string>{"_locales/en/messages.json", "js/main.js", "manifest.json"}));
  EXPECT_EQ(entries["js/main.js"], "console.log(1)");
  nlohmann::json manifest = nlohmann::json::parse(entries["manifest.json"], nullptr, false);
  // The manifest on disk has no key, so this one can only have been added while packing.
  EXPECT_EQ(manifest["key"], kKey);
  // The localised name serves the listing; the packed manifest keeps its reference, which the
  // packed "_locales" folder resolves.
  EXPECT_EQ(manifest["name"], "__MSG_appName__");

  // A key that gives another id is not retained: the manifest is copied
  // byte for byte.
  got = Choose({{"profile", DefaultID()}, {"id", kEcho}, {"version", "5"}});
  ASSERT_EQ(got.status, 200) << got.body;
  std::ifstream in(config_ + "/google-chrome/Default/Extensions/" + kEcho + "/5_0/manifest.json");
  std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared as text and not as JSON, since a manifest that went through the parser and writer
  // could be equal in content and still differ in its bytes.
  EXPECT_EQ(Entries(got.body)["manifest.json"], on_disk);
}

TEST_F(ExtensionImportTest, TheRefusals) {
  WriteChrome();
  const std::string ext = "google-chrome/Default/Extensions/";
  struct Case {
    std::string profile, id, version;
    int status;
    std::string text;
  } cases[] = {
      {DefaultID(), kKeyedID, "0.9", 400, "本机扩展已更新，请刷新清单"},
      {"0123456789abcdef0123456789abcdef", kKeyedID, "1.0", 404, "所选本机扩展已不可用，请刷新清单"},
      {DefaultID(), kGone, "1", 404, "所选本机扩展已不可用，请刷新清单"},
      {DefaultID(), kBeta, "3.1", 400, "此扩展不支持导入"},
  };
  // The four cases are a version other than the listed 1.0, a profile id that does not exist, an
  // extension left out of the listing by its state, and one with manifest version 2. Each reply
  // ends with a line feed after its text.
  for (const Case& c : cases) {
    ExtensionReply got = Choose({{"profile", c.profile}, {"id", c.id}, {"version", c.version}});
    EXPECT_EQ(got.status, c.status) << c.text;
    EXPECT_EQ(got.body, c.text + "\n");
  }
  // A member the choice does not know is refused while the body is read, before any profile is
  // scanned.
  ExtensionReply bogus = Choose({{"profile", DefaultID()}, {"bogus", 1}});
  EXPECT_EQ(bogus.status, 400);
  EXPECT_EQ(bogus.body, "请求格式无效：不支持字段 \"bogus\"\n");

  // A link inside the version folder, outside the folders left out.
  const std::string alpha = config_ + "/" + ext + kKeyedID + "/1.0_0/";
  // The link leads to a regular file in the same folder and is refused all the same: what counts
  // is that it is a link, not where it points.
  ASSERT_EQ(::symlink("main.js", (alpha + "js/other.js").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (alpha + "_metadata/passwd").c_str()), 0);
  ExtensionReply linked = Choose({{"profile", DefaultID()}, {"id", kKeyedID}, {"version", "1.0"}});
  EXPECT_EQ(linked.status, 400);
  EXPECT_EQ(linked.body, "扩展包含无法导入的特殊文件\n");
  // Removes one of the two links. The other, in "_metadata", remains, and the next request has to
  // succeed in spite of it because that folder is not entered.
  ASSERT_EQ(::unlink((alpha + "js/other.js").c_str()), 0);
  EXPECT_EQ(Choose({{"profile", DefaultID()}, {"id", kKeyedID}, {"version", "1.0"}}).status, 200)
      << "a link inside a folder left out does not count";
}

TEST_F(ExtensionImportTest, TheFileCountIsBoundedAtThreeThousand) {
  WriteChrome();
  // The manifest and 2,999 more files pass; one more fails.
  const std::string echo = config_ + "/google-chrome/Default/Extensions/" + kEcho + "/5_0/";
  std::filesystem::create_directories(echo + "many");
  for (int i = 0; i < 2999; ++i) {
    // One byte per file keeps the total far below the limits on sizes.
    platform::testing::WriteFile(echo + "many/" + std::to_string(i), "x", 0600);
  }
  const nlohmann::json choice = {{"profile", DefaultID()}, {"id", kEcho}, {"version", "5"}};
  ExtensionReply got = Choose(choice);
  ASSERT_EQ(got.status, 200) << got.body;
  // The manifest and the 2999 files in "many", which shows that the file exactly at the limit is
  // packed too.
  EXPECT_EQ(Entries(got.body).size(), 3000u);
  // File number 3001; the count is checked before the file is added, so the request fails as a
  // whole and no shortened archive is sent.
  platform::testing::WriteFile(echo + "many/last", "x", 0600);
  got = Choose(choice);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "扩展文件超出导入限制\n");
}

TEST_F(ExtensionImportTest, TheProfileTreeOfTheRealChromiumScans) {
  proc::Command cmd;
  cmd.name = "chromium";
  cmd.args = {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--user-data-dir=" + config_ + "/chromium", "--dump-dom", "about:blank"};
  cmd.env = {"HOME=" + dir_};
  // Bounds the run of the browser, so that one that hangs ends in a failed test.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(90));
  auto out = proc::Run(ctx, std::move(cmd));
  cancel();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(std::filesystem::is_directory(config_ + "/chromium/Default"));
  nlohmann::json list = List()["profiles"];
  // Other folders the browser creates in its data folder must not be taken for profiles.
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["browser"], "Chromium");
  EXPECT_EQ(list[0]["id"], ProfileID(config_ + "/chromium", "Default"));
  // The number of extensions is left open, since it depends on what the browser brings along.
  EXPECT_TRUE(list[0]["extensions"].is_array());
}

}  // namespace
}  // namespace tolv::browser::browser
