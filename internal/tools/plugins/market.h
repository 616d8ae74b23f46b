// The plugin market client: a static catalogue on the web (one JSON index,
// a folder of archives and a folder of public plugin files) read over
// HTTPS. Fetch keeps the entries that pass the entry rules, cleans what is
// shown of them and folds the per-target entries of one plugin into one;
// FetchIcon downloads an entry's icon; Install downloads an archive, proves
// it against the index and the plugin's own manifest, and moves the plugin
// into the plugins folder. None of them keeps state between calls; the
// caller owns the client, its deadlines and the cache.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/tools/plugins/manifest.h"
#include "internal/tools/plugins/plugin_icon.h"
#include "internal/tools/plugins/platform.h"

namespace tolv::web {
class Client;
struct ClientRequest;
}  // namespace tolv::web

namespace tolv::tools::plugins {

// Limits of the market's downloads.
inline constexpr int64_t kMaxIndexBytes = 4LL << 20;
inline constexpr int64_t kMaxI18nBytes = 256LL << 10;

struct MarketAuthor {
  std::string name;
  bool official = false;
};
constexpr auto JsonFields(const MarketAuthor*) {
  return json::Fields(json::Field("name", &MarketAuthor::name),
                      json::Field("official", &MarketAuthor::official, json::OmitEmpty));
}

// A plugin's translated name and description.
struct LocalizedText {
  std::string display_name;
  std::string description;
};
constexpr auto JsonFields(const LocalizedText*) {
  return json::Fields(json::Field("displayName", &LocalizedText::display_name, json::OmitEmpty),
                      json::Field("description", &LocalizedText::description, json::OmitEmpty));
}
using I18n = std::map<std::string, LocalizedText>;

// Where a plugin comes from.
struct MarketSource {
  std::string project;
  std::string version;
  std::string license;
  std::string url;
  bool valid() const;
};
constexpr auto JsonFields(const MarketSource*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("project", &MarketSource::project),
                      json::Field("version", &MarketSource::version, OmitEmpty),
                      json::Field("license", &MarketSource::license, OmitEmpty),
                      json::Field("url", &MarketSource::url, OmitEmpty));
}

// One plugin (or one build of it for one target) in the index.
struct MarketEntry {
  std::string name;
  std::string display_name;
  std::string version;
  std::string description;
  std::optional<MarketAuthor> author;
  I18n i18n;
  std::vector<std::string> platforms;
  std::optional<std::vector<std::string>> permissions;
  std::vector<std::string> categories;
  std::string kind;
  std::optional<Engines> engines;
  std::optional<Contributes> contributes;
  std::string target;
  std::string archive;
  std::string sha256;
  int64_t bytes = 0;
  std::string icon;
  std::string runtime;
  std::optional<MarketSource> source;
  // The host systems any build of this plugin exists for, in the order
  // "darwin", "windows", "linux"; never read from or written to JSON.
  std::vector<std::string> all_platforms;

  // The entry's platforms (when any) list the platform's system, and its
  // target (when any) is the local one.
  bool Supported(const Platform& p = CurrentPlatform()) const;
  // The declared constraint and the floor of the contributed features.
  bool EngineSatisfied(std::string_view version) const;
};
constexpr auto JsonFields(const MarketEntry*) {
  using json::OmitEmpty;
  return json::Fields(
      json::Field("name", &MarketEntry::name), json::Field("displayName", &MarketEntry::display_name, OmitEmpty),
      json::Field("version", &MarketEntry::version), json::Field("description", &MarketEntry::description),
      json::Field("author", &MarketEntry::author, OmitEmpty), json::Field("i18n", &MarketEntry::i18n, OmitEmpty),
      json::Field("platforms", &MarketEntry::platforms, OmitEmpty),
      json::Field("permissions", &MarketEntry::permissions),
      json::Field("categories", &MarketEntry::categories, OmitEmpty), json::Field("kind", &MarketEntry::kind),
      json::Field("engines", &MarketEntry::engines, OmitEmpty),
      json::Field("contributes", &MarketEntry::contributes, OmitEmpty),
      json::Field("target", &MarketEntry::target, OmitEmpty), json::Field("archive", &MarketEntry::archive),
      json::Field("sha256", &MarketEntry::sha256), json::Field("bytes", &MarketEntry::bytes),
      json::Field("icon", &MarketEntry::icon, OmitEmpty), json::Field("runtime", &MarketEntry::runtime, OmitEmpty),
      json::Field("source", &MarketEntry::source, OmitEmpty));
}

// The market's locations: the index, the archive base and the plugin-files
// base, all https; plus the platform entries are checked against.
struct Market {
  std::string index;
  std::string archive_base;
  std::string files_base;
  std::string source;  // the public page shown to the user
  Platform platform = CurrentPlatform();

  // The locations under one base URL b ending in "/": b + "index.json",
  // b + "dist/", b + "plugins/".
  static Market At(std::string_view base);
  // The configured market: the built-in location (none yet), or
  // TOLV_PLUGIN_MARKET_URL when it is set.
  static Market Configured();

  // Why the market cannot be read: not configured, or not https; ok else.
  base::Error Usable() const;

  // The folded list of the index's valid entries.
  base::Result<std::vector<MarketEntry>> Fetch(const base::Context& ctx, web::Client& client) const;
  using Icon = tools::plugins::Icon;
  base::Result<Icon> FetchIcon(const base::Context& ctx, web::Client& client, const MarketEntry& entry) const;
  // Downloads, proves and installs the entry as <plugins_dir>/<name>. Does
  // not test Supported or EngineSatisfied.
  base::Error Install(const base::Context& ctx, web::Client& client, const MarketEntry& entry,
                      const std::string& plugins_dir) const;

  // The entry rules.
  bool valid(const MarketEntry& e) const;
  // The entry cleaned for showing.
  MarketEntry shown(MarketEntry e) const;
};

// "the plugin market is not configured".
const base::Error& ErrMarketNotConfigured();
// "the plugin market location must be an https address".
const base::Error& ErrMarketNotHTTPS();

// The redirect rule of market downloads: at most 5, each to an https
// address; any other redirect is handed back, so it fails as its status.
base::Error MarketRedirects(const web::ClientRequest& next, const std::vector<web::ClientRequest>& via);

// GETs the URL; a status other than 200 fails with "<host> answered <status
// line>", a body longer than limit with "the download is larger than
// expected" (at most limit + 1 bytes are read).
base::Result<std::string> fetchLimited(const base::Context& ctx, web::Client& client, std::string_view url,
                                       int64_t limit);

// The merge of a name's platforms (see the market's folding rule); all says
// whether the name already counts for every system, and is updated.
std::vector<std::string> mergePlatforms(const std::vector<std::string>& so_far, const std::vector<std::string>& add,
                                        bool& all);
// The trimmed text when it is not empty, has at most limit code points and
// no control character; nullopt else.
std::optional<std::string> plainText(std::string_view s, size_t limit);
// The translations with valid language tags and clean texts; empty when
// none is left.
I18n sanitizeI18n(const I18n& in);
// The cleaned translations of an installed plugin's i18n.json (a regular
// file of 1 to 256 KiB, not a link); empty on any problem.
I18n LoadI18n(const std::string& plugin_dir);

// The seven known categories, in their order.
const std::vector<std::string>& KnownCategories();
// The known categories among names, each once, in input order.
std::vector<std::string> ShownCategories(const std::vector<std::string>& names);

}  // namespace tolv::tools::plugins
