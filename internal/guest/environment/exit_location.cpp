#include "internal/guest/environment/exit_location.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "internal/foundation/base/text.h"
#include "internal/guest/environment/records.h"
#include "internal/foundation/platform/fd.h"

namespace tolv::guest::environment {

namespace {

const std::map<std::string, std::string, std::less<>>& RegionLanguages() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"US", "en"}, {"GB", "en"}, {"CA", "en"}, {"AU", "en"}, {"NZ", "en"}, {"IE", "en"},
      {"SG", "en"}, {"IN", "en"}, {"PH", "en"}, {"ZA", "en"}, {"JP", "ja"}, {"KR", "ko"},
      {"CN", "zh"}, {"TW", "zh"}, {"HK", "zh"}, {"DE", "de"}, {"AT", "de"}, {"CH", "de"},
      {"FR", "fr"}, {"BE", "nl"}, {"NL", "nl"}, {"SE", "sv"}, {"FI", "fi"}, {"NO", "nb"},
      {"DK", "da"}, {"ES", "es"}, {"MX", "es"}, {"AR", "es"}, {"CL", "es"}, {"PT", "pt"},
      {"BR", "pt"}, {"IT", "it"}, {"PL", "pl"}, {"CZ", "cs"}, {"RO", "ro"}, {"HU", "hu"},
      {"GR", "el"}, {"ID", "id"}, {"MY", "ms"}, {"VN", "vi"}, {"IL", "he"}, {"TR", "tr"},
      {"UA", "uk"}, {"RU", "ru"}, {"AE", "ar"}, {"SA", "ar"},
  };
  return *table;
}

}  // namespace

std::optional<std::string> RegionLanguage(std::string_view country_code) {
  const auto& table = RegionLanguages();
  auto it = table.find(country_code);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<RegionalDefaults> RegionDefaults(std::string_view country_code) {
  std::optional<std::string> language = RegionLanguage(country_code);
  if (!language) return std::nullopt;
  const std::string cc(country_code);
  return RegionalDefaults{*language + "_" + cc + ".UTF-8", *language + "-" + cc};
}

void FillSuggestions(Location& location) {
  if (std::optional<RegionalDefaults> d = RegionDefaults(location.country_code)) {
    location.suggested_locale = d->locale;
    location.suggested_browser_language = d->browser_language;
  } else {
    location.suggested_locale.clear();
    location.suggested_browser_language.clear();
  }
}

bool EndpointListsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

bool NeedsBootstrapPreflight(const std::vector<std::string>& current_bootstrap,
                             const std::vector<std::string>& proposed_bootstrap,
                             bool store_selected, const std::vector<std::string>& store_bootstrap,
                             const std::vector<std::string>& builtin_bootstrap) {
  if (!EndpointListsEqual(current_bootstrap, proposed_bootstrap)) return true;
  if (!store_selected) return false;
  const auto& store = store_bootstrap.empty() ? builtin_bootstrap : store_bootstrap;
  return !EndpointListsEqual(store, proposed_bootstrap);
}

bool ProxyDNSOutdated(const std::vector<std::string>& store_dns,
                      const std::vector<std::string>& store_bootstrap,
                      const std::vector<std::string>& config_dns,
                      const std::vector<std::string>& config_bootstrap,
                      const std::vector<std::string>& builtin_dns,
                      const std::vector<std::string>& builtin_bootstrap) {
  const auto& dns = store_dns.empty() ? builtin_dns : store_dns;
  const auto& bootstrap = store_bootstrap.empty() ? builtin_bootstrap : store_bootstrap;
  return !EndpointListsEqual(dns, config_dns) || !EndpointListsEqual(bootstrap, config_bootstrap);
}

bool KnownTimeZone(std::string_view name, const std::string& zoneinfo_dir) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  const std::string path = zoneinfo_dir + "/" + std::string(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto head = ReadFileBytes(path, 4);
  return head && *head == "TZif";
}

namespace {

constexpr size_t kMaxLocationFile = 64 * 1024;

bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool AlphaNum(char c) { return Alpha(c) || (c >= '0' && c <= '9'); }

// ^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$
bool LanguageTag(std::string_view tag) {
  size_t i = 0;
  while (i < tag.size() && Alpha(tag[i])) ++i;
  if (i < 2 || i > 3) return false;
  while (i < tag.size()) {
    if (tag[i] != '-') return false;
    const size_t start = ++i;
    while (i < tag.size() && AlphaNum(tag[i])) ++i;
    if (i - start < 2 || i - start > 8) return false;
  }
  return true;
}

std::string Upper(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

bool validNodeID(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<NodeLocation> LoadNodeLocation(const std::string& config_dir,
                                             std::string_view node) {
  if (!validNodeID(node)) return std::nullopt;
  const std::string path =
      config_dir + "/proxy/account-policy/" + std::string(node) + ".location.json";
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  base::Result<std::string> text =
      platform::ReadFull(fd.get(), static_cast<int64_t>(kMaxLocationFile) + 1, path);
  if (!text || text->size() > kMaxLocationFile) return std::nullopt;
  NodeLocation loc;
  if (json::DecodeLenient(*text, loc)) return std::nullopt;
  loc.timezone = std::string(base::TrimSpace(loc.timezone));
  loc.country_code = Upper(loc.country_code);
  if (loc.country_code.empty() && loc.timezone.empty()) return std::nullopt;
  return loc;
}

RegionOverrides AccountRegionOverrides(
    const std::string& config_dir, std::string_view node_id, bool auto_timezone,
    bool auto_language, const std::function<std::string(std::string_view node_id)>& store_country,
    const std::string& zoneinfo_dir) {
  RegionOverrides out;
  if (node_id.empty() || (!auto_timezone && !auto_language)) return out;
  if (!validNodeID(node_id)) return out;
  const NodeLocation where = LoadNodeLocation(config_dir, node_id).value_or(NodeLocation{});
  std::string country = where.country_code;
  if (country.empty() && store_country) country = Upper(store_country(node_id));
  if (auto_timezone && !where.timezone.empty() && where.timezone != "Local" &&
      KnownTimeZone(where.timezone, zoneinfo_dir)) {
    out.timezone = where.timezone;
  }
  if (auto_language) {
    if (std::optional<RegionalDefaults> d = RegionDefaults(country)) {
      if (LanguageTag(d->browser_language)) out.browser_language = d->browser_language;
    }
  }
  return out;
}

}  // namespace tolv::guest::environment
