// The interface language: the supported languages, the user's choice kept in
// `interface-language.json` of the configuration directory, matching the
// user's preferred display languages to a supported one, and the texts of
// the program's native windows.
//
// Nothing is cached: every call reads the file and asks the system anew, so
// a change takes effect at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::uilocale {

// One supported language of the catalogue.
struct Language {
  std::string id;                  // "zh-CN", "ru", "prs"
  std::string name;                // the language's own name
  bool rtl = false;                // right-to-left script
  int64_t windowsInstallerId = 0;  // the Windows language identifier
};

constexpr auto JsonFields(const Language*) {
  return json::Fields(json::Field("id", &Language::id), json::Field("name", &Language::name),
                      json::Field("rtl", &Language::rtl, json::OmitEmpty),
                      json::Field("windowsInstallerId", &Language::windowsInstallerId));
}

// The language used when nothing else matches.
inline constexpr std::string_view kDefaultLanguage = "zh-CN";
// The preference that follows the system.
inline constexpr std::string_view kSystem = "system";
// The file of the choice, in the configuration directory.
inline constexpr std::string_view kFileName = "interface-language.json";
// The body limit of a posted choice.
inline constexpr int64_t kChoiceBodyLimit = 1024;

// The catalogue, in its order. The embedded catalogue is decoded at the
// first use; one that does not decode ends the program.
const std::vector<Language>& Languages();
// The embedded catalogue as JSON text.
std::string_view CatalogueJSON();
// The supported id whose lower-case form is lower_id, or "".
std::string Lookup(std::string_view lower_id);

// The stored choice: "system" or a supported id in its exact form.
struct Preference {
  std::string language;
};

constexpr auto JsonFields(const Preference*) {
  return json::Fields(json::Field("language", &Preference::language));
}

// Whether language is "system" or a supported id written exactly as the
// catalogue writes it ("zh-TW", not "zh-tw").
bool Valid(std::string_view language);

// The path of the choice file in dir.
std::string FilePath(const std::string& dir);

// The stored preference of dir: the file's language when the file can be
// read and decoded and holds a valid value; "system" otherwise.
std::string Load(const std::string& dir);

// Writes the preference to the file of dir as a private record. An invalid
// preference is refused before anything is written.
base::Error Save(const std::string& dir, const Preference& pref);

// The first supported language that a tag of the list names, in list order,
// or "zh-CN". Tags may be BCP 47 names (zh-Hant-TW) or POSIX locale names
// (ru_RU.UTF-8, sr_RS@latin).
std::string Match(const std::vector<std::string>& tags);

// The user's preferred display languages, most preferred first.
//
// This is a replaceable operation because the answer is the desktop's, not
// ours: here it comes from the locale environment (see
// LanguagesFromEnvironment), a desktop with its own settings service may
// supply another, and tests pin it without touching the process
// environment. An empty list means the system cannot tell.
using HostLanguagesFunc = std::function<std::vector<std::string>()>;
std::vector<std::string> HostLanguages();
// Installs f as HostLanguages and gives the previous operation; an empty f
// restores the default. Safe to call while other threads ask.
HostLanguagesFunc SetHostLanguages(HostLanguagesFunc f);

// The default HostLanguages on Linux: the entries of $LANGUAGE (a colon
// list, as gettext reads it), then the locale in effect for messages (the
// first non-empty of $LC_ALL, $LC_MESSAGES and $LANG), each turned into a
// language name ("zh_CN.UTF-8" becomes "zh-CN"), without duplicates. The
// locales "C" and "POSIX" (with any code set) name no language. getenv is
// given so that the rule can be checked with any environment.
std::vector<std::string> LanguagesFromEnvironment(
    const std::function<std::string(const char* name)>& getenv);

// The system language: Match of HostLanguages.
std::string Host();

// The language in effect for a preference: the preference itself, or system
// when the preference is "system".
std::string Active(std::string_view preference, std::string_view system);

// What native windows and installers read: the active language and the
// native texts for it (Simplified Chinese text -> translation; empty for
// "zh-CN", whose texts are the keys).
struct NativeLanguage {
  std::string active;
  std::map<std::string, std::string> messages;
};

constexpr auto JsonFields(const NativeLanguage*) {
  return json::Fields(json::Field("active", &NativeLanguage::active),
                      json::Field("messages", &NativeLanguage::messages));
}

// The embedded native texts as JSON text: an object from language id (every
// supported one except "zh-CN") to an object of texts.
std::string_view NativeTextsJSON();

// The native texts for language; an empty map for "zh-CN" and for a
// language without an entry. Fails when the embedded texts do not decode.
base::Result<std::map<std::string, std::string>> NativeMessages(std::string_view language);

// The native language object for the active language of dir: Load of dir,
// or Host when that is "system".
base::Result<NativeLanguage> Native(const std::string& dir);

// ---- The language route ---------------------------------------------------

// The reply of the language route.
struct LanguageReply {
  std::string language;  // the stored or posted preference
  std::string active;    // the language in effect
  std::string system;    // the language the system settings give
};

constexpr auto JsonFields(const LanguageReply*) {
  return json::Fields(json::Field("language", &LanguageReply::language),
                      json::Field("active", &LanguageReply::active),
                      json::Field("system", &LanguageReply::system));
}

// The directory whose choice file the route uses: the directory of
// settings_path when that is set, otherwise config_dir.
std::string ChoiceDir(const std::string& settings_path, const std::string& config_dir);

// The reply for a read of the choice in dir.
LanguageReply Current(const std::string& dir);

// A refused or failed change of the choice: the HTTP status to answer with
// and the user text as the message.
class ChoiceError : public base::ErrorNode {
 public:
  ChoiceError(int status, std::string message, base::Error cause)
      : status_(status), message_(std::move(message)), cause_(std::move(cause)) {}
  int status() const { return status_; }
  std::string message() const override { return message_; }
  std::vector<base::Error> causes() const override;

 private:
  int status_;
  std::string message_;
  base::Error cause_;
};

inline constexpr std::string_view kUnsupportedChoice = "请选择支持的界面语言。";
inline constexpr std::string_view kSaveFailed = "无法保存界面语言，请重试。";

// Stores a posted preference in dir and gives the reply for it. An invalid
// preference gives a ChoiceError with 400 and kUnsupportedChoice; a failed
// write one with 500 and kSaveFailed (the write error as its cause).
base::Result<LanguageReply> Choose(const std::string& dir, const Preference& pref);

}  // namespace tolv::uilocale
