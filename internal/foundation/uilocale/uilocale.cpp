/*
 * Resolves which interface language applies and fetches the native texts for it. A stored choice
 * is checked against the catalogue, and the word "system" passes the question to the host's
 * language list, which Match reduces to one supported id. Load answers "system" when the file
 * cannot be used, while Save and Choose report their failures. The shared state is the catalogue,
 * built once at first use, and the replaceable host operation, kept behind a mutex.
 */
#include "internal/foundation/uilocale/uilocale.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/uilocale/embedded.h"

namespace tolv::uilocale {
namespace {

// The choice file is a few dozen bytes; anything far larger is not ours.
constexpr int64_t kMaxFileBytes = 64 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so each byte passes through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Catalogue {
  std::vector<Language> languages;
  std::map<std::string, std::string> by_lower;  // lower-case id -> id
};

const Catalogue& TheCatalogue() {
  // A function-local static is initialised once even when several threads arrive together, so
  // later readers need no lock.
  static const Catalogue cat = [] {
    Catalogue c;
    if (base::Error err = json::DecodeStrict(CatalogueJSON(), c.languages)) {
      // The catalogue ships inside the program; a broken one is a build fault.
      std::fprintf(stderr, "interface language catalogue: %s\n", err.message().c_str());
      std::abort();
    }
    // emplace keeps the first entry if two ids differ only in case.
    for (const auto& l : c.languages) c.by_lower.emplace(Lower(l.id), l.id);
    return c;
  }();
  return cat;
}

std::mutex g_host_mu;
HostLanguagesFunc g_host;  // empty: the environment

std::vector<std::string> FromProcessEnvironment() {
  return LanguagesFromEnvironment([](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
}

// The tag without code set and modifier, trimmed, with "-" for "_".
std::string CleanTag(std::string_view tag) {
  // The cuts come before trimming and the dash swap: "ps_AF.UTF-8@mod" loses everything from the
  // dot, giving "ps_AF", then "ps-AF".
  if (auto dot = tag.find('.'); dot != std::string_view::npos) tag = tag.substr(0, dot);
  if (auto at = tag.find('@'); at != std::string_view::npos) tag = tag.substr(0, at);
  std::string out(base::TrimSpace(tag));
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// Keeps empty parts and returns at least one part even for empty text, which lets Match read
// parts[0] unchecked. "fr_FR:de::ru" gives "fr_FR", "de", "" and "ru".
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    parts.push_back(s.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) break;
    start = i + 1;
  }
  return parts;
}

}  // namespace

std::string_view CatalogueJSON() { return embedded::kCatalogue; }
std::string_view NativeTextsJSON() { return embedded::kNativeTexts; }

const std::vector<Language>& Languages() { return TheCatalogue().languages; }

std::string Lookup(std::string_view lower_id) {
  const auto& m = TheCatalogue().by_lower;
  auto it = m.find(std::string(lower_id));
  return it == m.end() ? std::string() : it->second;
}

bool Valid(std::string_view language) {
  if (language == kSystem) return true;
  // Lookup gives "" for an unknown id, so without this test an empty language would compare equal
  // and pass.
  if (language.empty()) return false;
  // Comparing with the catalogue's own spelling rejects "zh-tw": it finds "zh-TW", which differs.
  return Lookup(Lower(language)) == language;
}

std::string FilePath(const std::string& dir) {
  if (dir.empty()) return std::string(kFileName);
  if (dir.back() == '/') return dir + std::string(kFileName);
  return dir + "/" + std::string(kFileName);
}

std::string Load(const std::string& dir) {
  Preference pref;
  if (records::ReadPrivateLenient(FilePath(dir), pref, kMaxFileBytes)) return std::string(kSystem);
  if (!Valid(pref.language)) return std::string(kSystem);
  return pref.language;
}

base::Error Save(const std::string& dir, const Preference& pref) {
  if (!Valid(pref.language)) return base::Error::New(std::string(kUnsupportedChoice));
  return records::WritePrivate(FilePath(dir), pref);
}

std::string Match(const std::vector<std::string>& tags) {
  for (const auto& raw : tags) {
    auto parts = Split(Lower(CleanTag(raw)), '-');
    const std::string& lang = parts[0];
    auto later = [&](auto pred) {
      for (size_t i = 1; i < parts.size(); ++i)
        if (pred(parts[i])) return true;
      return false;
    };
    if (lang == "fa") {
      return later([](const std::string& p) { return p == "af"; }) ? "prs" : "fa";
    }
    if (lang == "zh") {
      // The first script part ends the loop before the region is considered: "zh-Hans-HK" gives
      // "zh-CN", although "zh-HK" gives "zh-TW".
      for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "hant") return "zh-TW";
        if (parts[i] == "hans") return "zh-CN";
      }
      bool traditional = later(
          [](const std::string& p) { return p == "hk" || p == "mo" || p == "tw" || p == "cht"; });
      return traditional ? "zh-TW" : "zh-CN";
    }
    if (lang == "drw" || lang == "gbz") return "prs";
    // Only the language part is looked up, so "es-419" finds "es"; an empty tag or "C" finds
    // nothing and the next tag is tried.
    if (std::string id = Lookup(lang); !id.empty()) return id;
  }
  return std::string(kDefaultLanguage);
}

std::vector<std::string> HostLanguages() {
  HostLanguagesFunc f;
  {
    // Copied under the lock and called after its release, so an operation that itself calls
    // SetHostLanguages does not deadlock.
    std::lock_guard lock(g_host_mu);
    f = g_host;
  }
  return f ? f() : FromProcessEnvironment();
}

HostLanguagesFunc SetHostLanguages(HostLanguagesFunc f) {
  std::lock_guard lock(g_host_mu);
  // The previous value is empty while the default is in use; passing it back restores the default.
  return std::exchange(g_host, std::move(f));
}

std::vector<std::string> LanguagesFromEnvironment(
    const std::function<std::string(const char* name)>& getenv) {
  std::vector<std::string> out;
  auto add = [&](std::string_view entry) {
    std::string name = CleanTag(entry);
    // Tests the cleaned name, so "C.UTF-8" is dropped as well.
    if (name.empty() || name == "C" || name == "POSIX") return;
    for (const auto& have : out)
      if (have == name) return;
    out.push_back(std::move(name));
  };
  for (const auto& entry : Split(getenv("LANGUAGE"), ':')) add(entry);
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = getenv(var);
    if (!v.empty()) {
      add(v);
      // The first non-empty variable ends the search even if add drops its value: LC_ALL=C hides
      // LANG=ru_RU.
      break;
    }
  }
  return out;
}

std::string Host() { return Match(HostLanguages()); }

std::string Active(std::string_view preference, std::string_view system) {
  return std::string(preference == kSystem ? system : preference);
}

base::Result<std::map<std::string, std::string>> NativeMessages(std::string_view language) {
  // Values stay raw here, so only the texts of the requested language are decoded further.
  std::map<std::string, json::Raw> all;
  if (base::Error err = json::DecodeStrict(NativeTextsJSON(), all))
    return base::Fail(base::Wrap(err, "decode native texts"));
  std::map<std::string, std::string> messages;
  auto it = all.find(std::string(language));
  if (it == all.end()) return messages;
  if (base::Error err = json::DecodeStrict(it->second.text, messages))
    return base::Fail(base::Wrap(err, "decode native texts of " + it->first));
  return messages;
}

base::Result<NativeLanguage> Native(const std::string& dir) {
  NativeLanguage out;
  out.active = Load(dir);
  if (out.active == kSystem) out.active = Host();
  auto messages = NativeMessages(out.active);
  if (!messages) return base::Fail(messages.error());
  out.messages = std::move(*messages);
  return out;
}

std::string ChoiceDir(const std::string& settings_path, const std::string& config_dir) {
  if (settings_path.empty()) return config_dir;
  return platform::DirOf(settings_path);
}

LanguageReply Current(const std::string& dir) {
  LanguageReply r;
  r.language = Load(dir);
  r.system = Host();
  r.active = Active(r.language, r.system);
  return r;
}

std::vector<base::Error> ChoiceError::causes() const {
  // A refused choice carries an empty cause, which is left out of the list.
  if (!cause_) return {};
  return {cause_};
}

base::Result<LanguageReply> Choose(const std::string& dir, const Preference& pref) {
  // Checked before the write, so a bad value gives 400 and leaves the file alone; 500 is kept for
  // storage failures.
  if (!Valid(pref.language))
    return base::Fail(base::Error(
        std::make_shared<ChoiceError>(400, std::string(kUnsupportedChoice), base::Error())));
  if (base::Error err = records::WritePrivate(FilePath(dir), pref))
    return base::Fail(
        base::Error(std::make_shared<ChoiceError>(500, std::string(kSaveFailed), err)));
  LanguageReply r;
  r.language = pref.language;
  r.system = Host();
  r.active = Active(r.language, r.system);
  return r;
}

}  // namespace tolv::uilocale
