/*
 * Checks the language rules at two levels. Plain tests run tables through the catalogue, tag
 * matching and environment parsing, which need no files. Fixture tests work in a temporary
 * directory with a pinned host language list, and follow a choice from the stored file to the
 * reply and the native texts. The host operation is global to the process, so the fixture puts the
 * earlier one back after each test.
 */
#include "internal/foundation/uilocale/uilocale.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::uilocale {
namespace {

// Gives each test its own directory and a host language list that it sets by assigning host_.
// Without an assignment the list is empty and Host gives "zh-CN".
class LanguageFilesTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    // The lambda reads host_ at each call, so a test may change the list after SetUp and the next
    // call sees it.
    previous_ = SetHostLanguages([this] { return host_; });
  }
  void TearDown() override {
    // The installed lambda holds this, so it must be replaced before the fixture is destroyed.
    SetHostLanguages(previous_);
    TempDirTest::TearDown();
  }

  void WriteFile(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. chmod then sets the exact mode, which the umask would otherwise narrow.
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // A file that cannot be opened reads as empty text.
  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> host_;
  HostLanguagesFunc previous_;
};

TEST(Catalogue, LanguagesInOrder) {
  struct Want {
    const char* id;
    bool rtl;
    int64_t windows;
  } want[] = {
      {"zh-CN", false, 2052}, {"zh-TW", false, 1028}, {"ru", false, 1049}, {"ar", true, 1025},
      {"fa", true, 1065},     {"ko", false, 1042},    {"es", false, 1034}, {"my", false, 1109},
      {"be", false, 1059},    {"ps", true, 1123},     {"prs", true, 1164}, {"am", false, 1118},
      {"so", false, 1143},    {"ti", false, 1139},    {"fr", false, 1036},
  };
  const auto& langs = Languages();
  // Must stop the test on a mismatch, since the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(langs.size(), std::size(want));
  for (size_t i = 0; i < langs.size(); ++i) {
    EXPECT_EQ(langs[i].id, want[i].id);
    EXPECT_EQ(langs[i].rtl, want[i].rtl) << want[i].id;
    EXPECT_EQ(langs[i].windowsInstallerId, want[i].windows) << want[i].id;
    EXPECT_FALSE(langs[i].name.empty()) << want[i].id;
  }
  EXPECT_EQ(langs[0].name, "简体中文");
  EXPECT_EQ(langs[10].name, "دری");
  // Only right-to-left languages carry the key.
  EXPECT_EQ(CatalogueJSON().find("\"rtl\": false"), std::string_view::npos);
}

TEST(Catalogue, LookupByLowerCase) {
  EXPECT_EQ(Lookup("zh-tw"), "zh-TW");
  EXPECT_EQ(Lookup("prs"), "prs");
  // The argument has to be in lower case already: Lookup does not fold it, so even the exact id
  // "zh-TW" finds nothing.
  EXPECT_EQ(Lookup("zh-TW"), "");
  EXPECT_EQ(Lookup("en"), "");
}

// Near misses matter here: wrong case, a space on either side and an unsupported language are all
// refused, as nothing is trimmed or folded.
TEST(Valid, ExactIdsAndSystem) {
  struct Case {
    const char* language;
    bool want;
  } cases[] = {
      {"system", true}, {"zh-CN", true},  {"zh-TW", true},  {"prs", true},
      {"fr", true},     {"zh-tw", false}, {"ZH-CN", false}, {"System", false},
      {"", false},      {"en", false},    {" ru", false},   {"ru ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.language), c.want) << c.language;
}

TEST(Match, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V tags;
    const char* want;
  } cases[] = {
      {{"fa-AF", "en-US"}, "prs"},
      {{"fa-IR"}, "fa"},
      {{"fa"}, "fa"},
      {{"zh-Hant-TW"}, "zh-TW"},
      {{"zh-HK"}, "zh-TW"},
      {{"zh-MO"}, "zh-TW"},
      {{"zh-CHT"}, "zh-TW"},
      {{"zh-Hant"}, "zh-TW"},
      {{"zh-Hans-HK"}, "zh-CN"},  // the script decides before the region
      {{"zh-SG"}, "zh-CN"},
      {{"zh"}, "zh-CN"},
      {{"en-US", "ru-RU"}, "ru"},
      {{"en-US"}, "zh-CN"},
      {{"zh-CN", "ru-RU"}, "zh-CN"},  // a zh tag ends the search
      {{"zh_TW.Big5", "ru"}, "zh-TW"},
      {{"ru_RU.UTF-8"}, "ru"},
      {{"be_BY@latin"}, "be"},
      {{"ps_AF.UTF-8@mod"}, "ps"},
      {{" FR-fr "}, "fr"},
      {{"drw"}, "prs"},
      {{"gbz-IR"}, "prs"},
      {{"prs-AF"}, "prs"},
      {{"C", "POSIX", "", "de-DE", "ko-KR"}, "ko"},
      {{"pt-BR", "es-419"}, "es"},
      {{"ti-ER", "am-ET"}, "ti"},
      {{}, "zh-CN"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets keep empty tags visible in the failure text: "C" followed by "" prints as [C][].
    for (const auto& t : c.tags) joined += "[" + t + "]";
    EXPECT_EQ(Match(c.tags), c.want) << joined;
  }
}

TEST(LanguagesFromEnvironment, Table) {
  using Env = std::map<std::string, std::string>;
  using V = std::vector<std::string>;
  struct Case {
    Env env;
    V want;
  } cases[] = {
      {{}, {}},
      {{{"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
      {{{"LANGUAGE", "fr_FR:de::ru"}, {"LANG", "en_US.UTF-8"}}, {"fr-FR", "de", "ru", "en-US"}},
      {{{"LC_ALL", "ko_KR.UTF-8"}, {"LC_MESSAGES", "ru_RU"}, {"LANG", "es_ES"}}, {"ko-KR"}},
      {{{"LC_MESSAGES", "ru_RU"}, {"LANG", "es_ES"}}, {"ru-RU"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANGUAGE", "fa_AF"}, {"LANG", "POSIX"}}, {"fa-AF"}},
      {{{"LANGUAGE", "ru_RU:ru_RU.UTF-8"}, {"LANG", "ru_RU.KOI8-R"}}, {"ru-RU"}},
      {{{"LANG", "sr_RS@latin"}}, {"sr-RS"}},
  };
  for (const auto& c : cases) {
    // An absent variable reads as empty text, the same answer the process environment lookup gives
    // for an unset one.
    auto got = LanguagesFromEnvironment([&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(Active, PreferenceOrSystem) {
  EXPECT_EQ(Active("system", "ru"), "ru");
  EXPECT_EQ(Active("fr", "ru"), "fr");
}

TEST_F(LanguageFilesTest, HostFollowsTheReplaceableOperation) {
  host_ = {"en-US", "ko-KR"};
  EXPECT_EQ(Host(), "ko");
  host_ = {};
  EXPECT_EQ(Host(), "zh-CN");  // the system cannot tell
}

// The steps overwrite one file in turn. The valid text comes early to show that the file is read
// at all, so each later "system" comes from the one thing changed.
TEST_F(LanguageFilesTest, LoadFallsBackToSystem) {
  EXPECT_EQ(Load(dir_), "system") << "no file";
  WriteFile("interface-language.json", "{\"language\":\"zh-TW\"}", 0600);
  EXPECT_EQ(Load(dir_), "zh-TW");
  WriteFile("interface-language.json", "{\"language\":\"zh-TW\",\"extra\":1}", 0600);
  EXPECT_EQ(Load(dir_), "zh-TW") << "unknown keys are ignored";
  WriteFile("interface-language.json", "{\"language\":\"zh-tw\"}", 0600);
  EXPECT_EQ(Load(dir_), "system") << "invalid value";
  WriteFile("interface-language.json", "{\"language\":", 0600);
  EXPECT_EQ(Load(dir_), "system") << "undecodable";
  // The content is valid, so the mode 0644 alone causes the fallback.
  WriteFile("interface-language.json", "{\"language\":\"ru\"}", 0644);
  EXPECT_EQ(Load(dir_), "system") << "readable by others";
}

TEST_F(LanguageFilesTest, ChooseStoresAValidPreference) {
  host_ = {"ru-RU"};
  auto reply = Choose(dir_, Preference{"system"});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->language, "system");
  EXPECT_EQ(reply->system, "ru");
  EXPECT_EQ(reply->active, "ru");
  // The stored record is indented and ends with a newline, unlike the compact form that
  // json::Encode gives below.
  EXPECT_EQ(ReadFile("interface-language.json"), "{\n  \"language\": \"system\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(FilePath(dir_).c_str(), &st), 0);
  // The mode has to be private, or Load would ignore the file that was just written.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  reply = Choose(dir_, Preference{"zh-TW"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->active, "zh-TW");
  // The system language is still reported when the choice overrides it.
  EXPECT_EQ(reply->system, "ru");
  auto encoded = json::Encode(*reply);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, R"({"language":"zh-TW","active":"zh-TW","system":"ru"})");

  // Reads the file back, where the reply of Choose was built from the posted value.
  auto current = Current(dir_);
  EXPECT_EQ(current.language, "zh-TW");
  EXPECT_EQ(current.active, "zh-TW");
  EXPECT_EQ(current.system, "ru");
}

TEST_F(LanguageFilesTest, ChooseRefusesAnInexactId) {
  // One id in the wrong case, one empty and one unknown: each takes a different way through Valid.
  for (const char* bad : {"zh-tw", "", "english"}) {
    auto reply = Choose(dir_, Preference{bad});
    ASSERT_FALSE(reply) << bad;
    const auto* e = base::As<ChoiceError>(reply.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status(), 400);
    EXPECT_EQ(reply.error().message(), "请选择支持的界面语言。");
  }
  EXPECT_NE(::access(FilePath(dir_).c_str(), F_OK), 0) << "nothing was written";
  // An Error converts to true when it holds a failure, so this expects a refusal; ASSERT_FALSE
  // around Save elsewhere expects success.
  EXPECT_TRUE(Save(dir_, Preference{"zh-tw"}));
}

TEST_F(LanguageFilesTest, ChooseReportsAFailedWrite) {
  // The directory of the file is a regular file.
  WriteFile("blocker", "x", 0600);
  // "ru" is a supported id, so the call passes validation and fails only at the write, which
  // cannot create a file below a regular file.
  auto reply = Choose(dir_ + "/blocker", Preference{"ru"});
  ASSERT_FALSE(reply);
  const auto* e = base::As<ChoiceError>(reply.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status(), 500);
  EXPECT_EQ(reply.error().message(), "无法保存界面语言，请重试。");
  // The write error is kept as the single cause, while the message shows only the user text.
  EXPECT_EQ(e->causes().size(), 1u);
}

TEST_F(LanguageFilesTest, CurrentWithoutFile) {
  // With no file the preference is "system", and the host tag "fa-AF" is matched to "prs" rather
  // than "fa".
  host_ = {"fa-AF"};
  auto r = Current(dir_);
  EXPECT_EQ(r.language, "system");
  EXPECT_EQ(r.system, "prs");
  EXPECT_EQ(r.active, "prs");
}

TEST(ChoiceDir, SettingsPathWins) {
  EXPECT_EQ(ChoiceDir("/home/u/.quillbox/tolv-client-config.json", "/cfg"), "/home/u/.quillbox");
  EXPECT_EQ(ChoiceDir("", "/cfg"), "/cfg");
  // A file directly under the root gives "/", which FilePath joins without a second slash.
  EXPECT_EQ(ChoiceDir("/config.json", "/cfg"), "/");
}

TEST_F(LanguageFilesTest, NativeForSimplifiedChineseHasNoMessages) {
  host_ = {"zh-CN", "fr"};
  auto n = Native(dir_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->active, "zh-CN");
  EXPECT_TRUE(n->messages.empty());
  auto encoded = json::Encode(*n);
  ASSERT_TRUE(encoded);
  // An empty map is still written as {}, so readers find the messages key for this language too.
  EXPECT_EQ(*encoded, R"({"active":"zh-CN","messages":{}})");
}

TEST_F(LanguageFilesTest, NativeFollowsTheStoredChoice) {
  // The host differs from the stored choice, so "fr" can only come from the file.
  host_ = {"ru"};
  ASSERT_FALSE(Save(dir_, Preference{"fr"}));
  auto n = Native(dir_);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->active, "fr");
  // The size is checked before the lookups because operator[] adds an empty entry for a missing
  // key.
  EXPECT_EQ(n->messages.size(), 88u);
  EXPECT_EQ(n->messages["保存"], "Enregistrer");
  EXPECT_EQ(n->messages["全选"], "Tout sélectionner");

  // Storing "system" again hands the decision back to the host at the very next call.
  ASSERT_FALSE(Save(dir_, Preference{"system"}));
  n = Native(dir_);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->active, "ru");
  EXPECT_EQ(n->messages["复制"], "Копировать");
}

TEST_F(LanguageFilesTest, NativeMessagesAreWrittenInByteOrder) {
  host_ = {"ko"};
  auto n = Native(dir_);
  ASSERT_TRUE(n);
  auto encoded = json::Encode(*n);
  ASSERT_TRUE(encoded);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(encoded->rfind("{\"active\":\"ko\",\"messages\":{", 0), 0u);
  auto value = json::Parse(*encoded);  // keeps the written order
  ASSERT_TRUE(value) << value.error().message();
  const auto& messages = (*value)["messages"];
  EXPECT_EQ(messages.size(), 88u);
  std::string prev;
  for (const auto& [k, v] : messages.items()) {
    // Strictly less, so a repeated key fails too. As prev starts empty, the first key must not be
    // empty.
    EXPECT_LT(prev, k);
    prev = k;
  }
}

TEST(NativeTexts, EveryLanguageTranslatesTheSameTexts) {
  std::map<std::string, std::map<std::string, std::string>> all;
  ASSERT_FALSE(json::DecodeStrict(NativeTextsJSON(), all));
  EXPECT_EQ(all.count("zh-CN"), 0u);
  // Counted before any use of operator[], which would insert a missing language and spoil the
  // count. The one language left out is "zh-CN", whose texts are the keys.
  EXPECT_EQ(all.size(), Languages().size() - 1);
  const auto& reference = all["zh-TW"];
  ASSERT_EQ(reference.size(), 88u);
  for (const char* menu : {"保存", "复制", "剪切", "全选"}) EXPECT_EQ(reference.count(menu), 1u);
  for (const auto& lang : Languages()) {
    if (lang.id == "zh-CN") continue;
    ASSERT_EQ(all.count(lang.id), 1u) << lang.id;
    const auto& texts = all[lang.id];
    // Keys in a map are unique, so 88 of them, each found among the 88 of the reference, means
    // both sets are the same.
    EXPECT_EQ(texts.size(), 88u) << lang.id;
    for (const auto& [key, text] : texts) {
      EXPECT_EQ(reference.count(key), 1u) << lang.id << ": " << key;
      EXPECT_FALSE(text.empty()) << lang.id << ": " << key;
    }
  }
  // A language without an entry is a success with an empty map, not an error.
  auto none = NativeMessages("zh-CN");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tolv::uilocale
