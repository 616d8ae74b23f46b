// The language bundles against the texts the page modules show.
//
// Every page module keeps its user texts, in Simplified Chinese, in an
// exported `TEXT` table and shows them through the translator, which looks
// each text up in web/assets/locales/<language>.json. A text missing from a
// bundle is shown in Chinese to a user who chose that language, so every
// text of every such table must be a key of every bundle, and a bundle must
// hold no key that no page shows any more. The tables are read from the
// embedded scripts, so a new module is covered without naming it here.
#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/webassets/webassets.h"
#include "tests/support/paths.h"

namespace tolv::webassets {
namespace {

constexpr std::string_view kAssets = "web/assets/";
constexpr std::string_view kLocales = "web/assets/locales/";

// Modules whose TEXT table is not shown through the translator: the native
// bridge's texts are the errors it hands to the code that called it, and
// the reporter's go into the service's event log.
const std::set<std::string, std::less<>> kUntranslated = {"native-bridge.js", "reporter.js"};

// One `export const TEXT = { ... };` table: the texts of every `key: '...'`
// entry, nested tables included. The tables are plain object literals of
// identifier keys and quoted strings; anything else (a template literal, an
// expression) is reported in error so that no text is skipped unseen.
struct Table {
  std::vector<std::string> texts;
  std::string error;  // "" when the table was read
};

// Reads a quoted JavaScript string starting at s[i] (the quote); advances i
// past it. Only the escapes a text table needs are accepted.
bool ReadString(std::string_view s, size_t& i, std::string& out, std::string& error) {
  const char quote = s[i++];
  out.clear();
  while (i < s.size() && s[i] != quote) {
    if (s[i] == '\n') break;
    if (s[i] == '\\') {
      if (i + 1 >= s.size()) break;
      const char e = s[i + 1];
      if (e != '\\' && e != '\'' && e != '"') {
        error = std::string("unsupported escape \\") + e;
        return false;
      }
      out += e;
      i += 2;
      continue;
    }
    out += s[i++];
  }
  if (i >= s.size() || s[i] != quote) {
    error = "unterminated string";
    return false;
  }
  ++i;
  return true;
}

// The TEXT table of a module's source; nullopt when the module has none.
std::optional<Table> TextTable(std::string_view source) {
  constexpr std::string_view kStart = "export const TEXT = {";
  const size_t start = source.find("export const TEXT");
  if (start == std::string_view::npos) return std::nullopt;
  Table table;
  if (source.substr(start, kStart.size()) != kStart) {
    table.error = "TEXT is no plain object literal";
    return table;
  }
  const size_t end = source.find("\n};", start);
  if (end == std::string_view::npos) {
    table.error = "no closing \"};\" line";
    return table;
  }
  const std::string_view body = source.substr(start + kStart.size(), end - start - kStart.size());
  bool afterColon = false;
  for (size_t i = 0; i < body.size() && table.error.empty();) {
    const char c = body[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (body.substr(i, 2) == "//") {
      i = body.find('\n', i);
      if (i == std::string_view::npos) i = body.size();
    } else if (c == '\'' || c == '"') {
      std::string text;
      if (!ReadString(body, i, text, table.error)) break;
      // A quoted key is followed by ':'; a quoted value follows one.
      if (afterColon) table.texts.push_back(std::move(text));
      afterColon = false;
    } else if (c == ':') {
      afterColon = true;
      ++i;
    } else if (c == ',' || c == '{' || c == '}') {
      afterColon = false;
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
      if (afterColon) table.error = "a value that is no string literal";
      while (i < body.size() && (std::isalnum(static_cast<unsigned char>(body[i])) ||
                                 body[i] == '_' || body[i] == '$')) {
        ++i;
      }
    } else {
      table.error = std::string("unexpected character '") + c + "'";
    }
  }
  if (table.error.empty() && table.texts.empty()) table.error = "no texts";
  return table;
}

TEST(PageTexts, TableReaderTakesEveryValueAndRefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> texts;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain and nested values, comments and quoted keys",
       "import x from './y.js';\n"
       "export const TEXT = {\n"
       "  // a comment: 'not a text'\n"
       "  title: '标题',\n"
       "  'quoted-key': \"双引号\",\n"
       "  kinds: { a: '甲', b: '乙' },\n"
       "  escaped: 'it\\'s',\n"
       "};\n"
       "const OTHER = { x: '不是' };\n",
       {"标题", "双引号", "甲", "乙", "it's"},
       true},
      {"template literal", "export const TEXT = {\n  a: `模板`,\n};\n", {}, false},
      {"computed value", "export const TEXT = {\n  a: OTHER.b,\n};\n", {}, false},
      {"unknown escape", "export const TEXT = {\n  a: '\\u4e00',\n};\n", {}, false},
      {"no closing line", "export const TEXT = { a: '甲' };\n", {}, false},
      {"empty table", "export const TEXT = {\n};\n", {}, false},
      {"frozen table", "export const TEXT = Object.freeze({\n  a: '甲',\n});\n", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Table> table = TextTable(c.source);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->error.empty(), c.ok) << table->error;
    if (c.ok) {
      EXPECT_EQ(table->texts, c.texts);
    }
  }
  EXPECT_FALSE(TextTable("export const LIMIT = 20;\n").has_value());
}

// The ids of the catalogue's languages other than the default (the first).
std::vector<std::string> OtherLanguages() {
  std::ifstream in(TOLV_UILOCALE_CATALOGUE, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json catalogue = nlohmann::json::parse(text.str(), nullptr, false);
  std::vector<std::string> ids;
  if (!catalogue.is_array()) return ids;
  for (size_t i = 1; i < catalogue.size(); ++i) ids.push_back(catalogue[i].value("id", ""));
  return ids;
}

TEST(PageTexts, EveryBundleTranslatesEveryShownText) {
  // The texts of every page module, with the modules that show each.
  std::map<std::string, std::set<std::string>> shown;
  std::set<std::string, std::less<>> untranslatedSeen;
  int modules = 0;
  // The bundles by language id.
  std::map<std::string, std::string_view> bundles;
  for (const EmbeddedFile& f : Files()) {
    if (f.path.starts_with(kLocales)) {
      std::string_view name = f.path.substr(kLocales.size());
      if (name.ends_with(".json")) bundles[std::string(name.substr(0, name.size() - 5))] = f.bytes;
      continue;
    }
    if (!f.path.starts_with(kAssets) || !f.path.ends_with(".js")) continue;
    const std::string_view name = f.path.substr(kAssets.size());
    std::optional<Table> table = TextTable(f.bytes);
    if (!table) continue;
    if (kUntranslated.contains(name)) {
      untranslatedSeen.insert(std::string(name));
      continue;
    }
    ASSERT_EQ(table->error, "") << name;
    ++modules;
    for (const std::string& text : table->texts) shown[text].insert(std::string(name));
  }
  // The modules named above still exist and still have their tables.
  EXPECT_EQ(untranslatedSeen, kUntranslated);
  // workbench, session, about, account, vault and mobile at least.
  EXPECT_GE(modules, 6);

  // One bundle for every language but the default, and no other.
  std::vector<std::string> want = OtherLanguages();
  ASSERT_FALSE(want.empty()) << "catalogue unreadable: " << TOLV_UILOCALE_CATALOGUE;
  std::vector<std::string> have;
  for (const auto& [id, bytes] : bundles) have.push_back(id);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(have, want);

  for (const auto& [id, bytes] : bundles) {
    SCOPED_TRACE(id + ".json");
    nlohmann::json bundle = nlohmann::json::parse(bytes, nullptr, false);
    ASSERT_TRUE(bundle.is_object()) << "not a JSON object (or not UTF-8)";
    // The bundles are written with sorted keys, two-space indentation and a
    // closing newline; writing the parsed bundle again gives the same bytes
    // (which also rules out a key written twice).
    EXPECT_EQ(bundle.dump(2) + "\n", bytes) << "not in the bundles' own format";
    std::string empty, unused, missing;
    for (const auto& [key, value] : bundle.items()) {
      if (!value.is_string() || value.get<std::string>().empty()) empty += "\n  " + key;
      if (!shown.contains(key)) unused += "\n  " + key;
    }
    for (const auto& [text, by] : shown) {
      if (!bundle.contains(text)) missing += "\n  " + text + "  (" + *by.begin() + ")";
    }
    EXPECT_TRUE(empty.empty()) << "keys without a text:" << empty;
    EXPECT_TRUE(unused.empty()) << "keys that no page module shows:" << unused;
    EXPECT_TRUE(missing.empty()) << "texts without a translation:" << missing;
  }
}

}  // namespace
}  // namespace tolv::webassets
