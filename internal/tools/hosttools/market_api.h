// The plugin market as the web workbench sees it: one cached copy of the
// market list per service (refreshed on demand or after five minutes), the
// market reply, the icons of market entries and installed plugins, and the
// install of a market plugin into the plugins folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/tools/hosttools/api_shared.h"
#include "internal/foundation/json/codec.h"
#include "internal/tools/plugins/market.h"
#include "internal/foundation/web/http.h"

namespace tolv::web {
class RoundTripper;
}

namespace tolv::tools::hosttools {

// "暂时无法读取插件市场，请检查主机网络或代理后重试"
inline constexpr std::string_view kMarketUnreachable =
    "暂时无法读取插件市场，请检查主机网络或代理后重试";
// How long a successful fetch is kept.
inline constexpr std::chrono::seconds kMarketCacheAge{300};

// hostMarketEntryView: one entry of the market reply.
struct HostMarketEntryView {
  std::string name;
  std::string display_name;
  std::string version;
  std::string description;
  std::optional<tools::plugins::MarketAuthor> author;
  tools::plugins::I18n i18n;
  std::vector<std::string> permissions;
  std::vector<std::string> categories;
  std::string kind;
  std::optional<HostContributesView> contributes;
  std::string problem;
  bool supported = false;
  int64_t bytes = 0;
  std::string installed_version;
  bool update = false;
  bool icon = false;
  std::string runtime;
  std::vector<std::string> platforms;
  std::optional<tools::plugins::MarketSource> source;
};
constexpr auto JsonFields(const HostMarketEntryView*) {
  using E = HostMarketEntryView;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(
      Field("name", &E::name), Field("display_name", &E::display_name, OmitEmpty),
      Field("version", &E::version), Field("description", &E::description, OmitEmpty),
      Field("author", &E::author, OmitEmpty), Field("i18n", &E::i18n, OmitEmpty),
      Field("permissions", &E::permissions), Field("categories", &E::categories, OmitEmpty),
      Field("kind", &E::kind, OmitEmpty), Field("contributes", &E::contributes, OmitEmpty),
      Field("problem", &E::problem, OmitEmpty), Field("supported", &E::supported),
      Field("bytes", &E::bytes), Field("installed_version", &E::installed_version),
      Field("update", &E::update), Field("icon", &E::icon, OmitEmpty),
      Field("runtime", &E::runtime, OmitEmpty), Field("platforms", &E::platforms, OmitEmpty),
      Field("source", &E::source, OmitEmpty));
}

// The reply of GET /api/host-tools/market.
struct HostMarketView {
  std::string source;
  std::string fetched;
  std::string error;
  std::vector<std::string> categories;
  std::vector<HostMarketEntryView> entries;
};
constexpr auto JsonFields(const HostMarketView*) {
  using V = HostMarketView;
  using json::Field;
  return json::Fields(Field("source", &V::source), Field("fetched", &V::fetched),
                      Field("error", &V::error, json::OmitEmpty),
                      Field("categories", &V::categories), Field("entries", &V::entries));
}

// The unavailability text of a plugin: "engine" and "servers" have one.
std::string UnavailableText(std::string_view reason);

struct MarketEnv {
  std::string config_dir;  // its "plugins" folder holds the plugins
  std::string version;     // the application's
  tools::plugins::Platform platform = tools::plugins::CurrentPlatform();
  // The market's locations. Absent: Market::Configured() at each fetch.
  std::function<tools::plugins::Market()> market;
  // The transport of market downloads. Absent: the host's own proxy
  // transport (system trust store, SSL_CERT_FILE applies).
  std::shared_ptr<web::RoundTripper> transport;
  // Closes the host-tools instance (before a copy is replaced). Absent:
  // nothing to close.
  std::function<void()> close_tools;
  // Refreshes the guest's market catalogue in the background after a
  // successful read. Absent: nothing.
  std::function<void()> refresh_guest_catalog;
  // Absent: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class HostMarket {
 public:
  explicit HostMarket(MarketEnv env);

  struct Listing {
    std::vector<tools::plugins::MarketEntry> entries;
    std::chrono::system_clock::time_point fetched{};  // zero before the first success
    base::Error err;                                  // of the last attempt
  };
  // hostMarketEntries: the cached list, fetched when refresh is set or the
  // last success is 300 s old or more. Waiting for a fetch in flight ends
  // with the caller's context (its error is returned).
  Listing Entries(const base::Context& ctx, bool refresh);
  // The cached list and the time of its fetch as they are, never fetched;
  // a fetch in flight is waited for while ctx lives (nothing after).
  Listing Cached(const base::Context& ctx);

  // getHostMarket: GET /api/host-tools/market.
  void HandleMarket(web::ResponseWriter& w, web::Request& r);
  // hostPluginIcon: GET /api/host-tools/icon.
  void HandleIcon(web::ResponseWriter& w, web::Request& r);
  // installFromMarket.
  base::Error Install(const base::Context& ctx, std::string_view name, bool replace);

 private:
  std::chrono::system_clock::time_point Now() const;
  std::unique_ptr<web::Client> NewClient() const;
  tools::plugins::Market Locations() const;
  HostMarketEntryView EntryView(const tools::plugins::MarketEntry& e) const;

  MarketEnv env_;
  std::timed_mutex cache_mu_;  // held across a fetch
  std::vector<tools::plugins::MarketEntry> entries_;
  std::chrono::system_clock::time_point fetched_{};
  base::Error err_;
};

}  // namespace tolv::tools::hosttools
