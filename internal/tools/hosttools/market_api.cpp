/*
 * Serves the plugin market to the host: it fetches and caches the index, shows its entries next to
 * what is installed, delivers icons and installs or replaces plugins. Listing, market icons and
 * Install all go through Entries, which holds one mutex during a fetch so that callers share its
 * result. A failed fetch keeps the older entries and reports its error beside them. Network calls
 * use short-lived clients over one shared transport.
 */
#include "internal/tools/hosttools/market_api.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/tools/hosttools/plugin_off.h"
#include "internal/foundation/hosttransport/hosttransport.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::tools::hosttools {

namespace {

constexpr std::chrono::seconds kIndexTimeout{30};
constexpr std::chrono::seconds kIconTimeout{20};
// The index and icon limits are set on their contexts and run out first; an install has this
// longer one and the caller's context.
constexpr std::chrono::seconds kClientTimeout{120};

// A dangling link counts as existing, because the place is taken either way.
bool ExistsNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// An icon may be an SVG, which can carry script and outside references. The policy blocks loading
// and sandboxes the document, and nosniff holds the browser to the given type. Browsers may keep
// the icon for 300 seconds.
void WriteIcon(web::ResponseWriter& w, const plugins::Icon& icon) {
  web::Header& h = w.header();
  h.Set("Content-Type", icon.content_type);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  h.Set("Cache-Control", "private, max-age=300");
  w.WriteHeader(200);
  (void)w.Write(icon.bytes);
}

}  // namespace

// A reason without a text of its own gives an empty string, so an entry can be unsupported while
// its problem is empty.
std::string UnavailableText(std::string_view reason) {
  if (reason == "engine") return "需要更新 Tolv 才能使用这个插件";
  if (reason == "servers") return "暂只支持一个 MCP 服务";
  return "";
}

HostMarket::HostMarket(MarketEnv env) : env_(std::move(env)) {
  // The default is set once here, so later clients can rely on a transport being there.
  if (!env_.transport) env_.transport = hosttransport::NewTransport();
}

std::chrono::system_clock::time_point HostMarket::Now() const {
  return env_.now ? env_.now() : std::chrono::system_clock::now();
}

std::unique_ptr<web::Client> HostMarket::NewClient() const {
  web::ClientOptions o;
  o.transport = env_.transport;
  o.check_redirect = plugins::MarketRedirects;
  o.timeout = kClientTimeout;
  return std::make_unique<web::Client>(std::move(o));
}

plugins::Market HostMarket::Locations() const {
  // The market is asked for anew on each call, so a changed setting takes effect at the next one.
  // The platform is always the host's own.
  plugins::Market m = env_.market ? env_.market() : plugins::Market::Configured();
  m.platform = env_.platform;
  return m;
}

HostMarket::Listing HostMarket::Entries(const base::Context& ctx, bool refresh) {
  // The wait for a fetch in flight ends with the caller's context.
  while (!cache_mu_.try_lock_for(std::chrono::milliseconds(50))) {
    if (ctx.done()) return Listing{{}, {}, ctx.err()};
  }
  // try_lock_for already owns the mutex; adopt_lock makes the guard only release it.
  std::lock_guard lock(cache_mu_, std::adopt_lock);
  const auto zero = std::chrono::system_clock::time_point{};
  // Callers that waited for a fetch end here with its result unless they asked for a refresh. err_
  // goes along because a failed refresh leaves older entries that may still be fresh.
  if (!refresh && fetched_ != zero && Now() - fetched_ < kMarketCacheAge)
    return Listing{entries_, fetched_, err_};
  auto [fetch_ctx, cancel] = base::WithTimeout(ctx, kIndexTimeout);
  std::unique_ptr<web::Client> client = NewClient();
  auto got = Locations().Fetch(fetch_ctx, *client);
  cancel();
  if (got) {
    entries_ = std::move(*got);
    fetched_ = Now();
    err_ = {};
  } else {
    // Neither entries_ nor fetched_ changes on failure, so stale entries stay usable and, once too
    // old, the next call tries again.
    err_ = got.error();
  }
  if (!got && fetched_ == zero) return Listing{{}, zero, err_};
  return Listing{entries_, fetched_, err_};
}

// Never fetches, though it may wait for a fetch in flight. A zero fetched time means that no fetch
// has succeeded yet.
HostMarket::Listing HostMarket::Cached(const base::Context& ctx) {
  while (!cache_mu_.try_lock_for(std::chrono::milliseconds(50))) {
    if (ctx.done()) return Listing{{}, {}, ctx.err()};
  }
  std::lock_guard lock(cache_mu_, std::adopt_lock);
  return Listing{entries_, fetched_, err_};
}

HostMarketEntryView HostMarket::EntryView(const plugins::MarketEntry& e) const {
  HostMarketEntryView v;
  v.name = e.name;
  v.display_name = e.display_name;
  v.version = e.version;
  v.description = e.description;
  v.author = e.author;
  v.i18n = e.i18n;
  v.permissions = e.permissions.value_or(std::vector<std::string>{});
  v.categories = plugins::ShownCategories(e.categories);
  v.kind = e.kind;
  if (e.contributes) {
    // HostContributes takes a manifest, so the entry's part is put into an otherwise empty one.
    plugins::Manifest shaped;
    shaped.contributes = e.contributes;
    v.contributes = HostContributes(shaped);
  }
  // Filled with just the fields the check is about, so an entry is judged by the same Unavailable
  // rule as an installed plugin.
  plugins::Manifest m;
  m.kind = e.kind;
  m.engines = e.engines;
  m.contributes = e.contributes;
  const std::string reason = m.Unavailable(env_.version, true);
  v.problem = UnavailableText(reason);
  v.supported = reason.empty() && e.Supported(env_.platform);
  v.bytes = e.bytes;
  const std::string dir = env_.config_dir + "/plugins/" + e.name;
  if (ExistsNoFollow(dir)) {
    auto installed = plugins::LoadManifest(dir);
    // An installed plugin whose manifest cannot be read shows "?". Any difference in version
    // counts as an update: 1.2.0 installed and 1.1.0 in the market sets it too.
    v.installed_version = installed ? installed->version : "?";
    v.update = v.installed_version != e.version;
  }
  v.icon = !e.icon.empty();
  v.runtime = e.runtime;
  // An empty list means no restriction, so all three platforms are shown.
  v.platforms = e.all_platforms.empty() ? std::vector<std::string>{"darwin", "windows", "linux"}
                                        : e.all_platforms;
  v.source = e.source;
  return v;
}

void HostMarket::HandleMarket(web::ResponseWriter& w, web::Request& r) {
  const bool refresh = url::QueryValue(r.raw_query, "refresh") == "1";
  Listing l = Entries(r.ctx, refresh);
  HostMarketView v;
  v.source = Locations().source;
  v.categories = plugins::KnownCategories();
  if (l.fetched != std::chrono::system_clock::time_point{}) {
    v.fetched = base::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(l.fetched));
  }
  if (l.err) {
    // The page gets a fixed text and the log gets the details. The reply is still sent, with older
    // entries if there are any.
    v.error = std::string(kMarketUnreachable);
    eventlog::Log("warn", "host-tools", "market error=" + l.err.message());
  }
  for (const auto& e : l.entries) v.entries.push_back(EntryView(e));
  if (!l.entries.empty() && !l.err && env_.refresh_guest_catalog) env_.refresh_guest_catalog();
  webjson::JSONReply(w, v);
}

void HostMarket::HandleIcon(web::ResponseWriter& w, web::Request& r) {
  const std::string name = url::QueryValue(r.raw_query, "name");
  // The name becomes part of a path below, so it is checked before anything else.
  if (!PlainPluginName(name)) return web::NotFound(w);
  if (url::QueryValue(r.raw_query, "market") == "1") {
    Listing l = Entries(r.ctx, false);
    // Points into l.entries, so l must live until the icon has been fetched. Of two entries with
    // one name the last would be used.
    const plugins::MarketEntry* entry = nullptr;
    for (const auto& e : l.entries) {
      if (e.name == name) entry = &e;
    }
    if (!entry) return web::NotFound(w);
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kIconTimeout);
    std::unique_ptr<web::Client> client = NewClient();
    auto icon = Locations().FetchIcon(ctx, *client, *entry);
    cancel();
    if (!icon) return web::NotFound(w);
    return WriteIcon(w, *icon);
  }
  auto icon = plugins::ReadIcon(env_.config_dir + "/plugins/" + name);
  if (!icon) return web::NotFound(w);
  WriteIcon(w, *icon);
}

base::Error HostMarket::Install(const base::Context& ctx, std::string_view name, bool replace) {
  Listing l = Entries(ctx, false);
  // A failed fetch stops the install only when no older entries are left to choose from.
  if (l.err && l.entries.empty()) return l.err;
  const plugins::MarketEntry* entry = nullptr;
  for (const auto& e : l.entries) {
    if (e.name == name) entry = &e;
  }
  if (!entry) return base::Error::New("插件市场里没有这个插件");
  if (!entry->Supported(env_.platform)) return base::Error::New("这个插件不支持此系统");
  if (!entry->EngineSatisfied(env_.version))
    return base::Error::New("需要更新 Tolv 才能安装这个插件");
  const std::string plugins_dir = env_.config_dir + "/plugins";
  const std::string target = plugins_dir + "/" + std::string(name);
  std::string set_aside;
  if (ExistsNoFollow(target)) {
    if (!replace) return base::Error::New("这个插件已经安装");
    // The tools are closed before the folder is moved away from under them.
    if (env_.close_tools) env_.close_tools();
    auto moved = SetAsideHostPlugin(env_.config_dir, name, Now());
    if (!moved) return moved.error();
    set_aside = std::move(*moved);
  }
  std::unique_ptr<web::Client> client = NewClient();
  base::Error err = Locations().Install(ctx, *client, *entry, plugins_dir);
  // A failed replacement puts the old version back. If something now stands at the target, the
  // rename fails, the old version stays where it was set aside and both errors are returned.
  if (err && !set_aside.empty()) {
    // Back only onto a free place: nothing at the plugin's path is replaced.
    if (::renameat2(AT_FDCWD, set_aside.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      return base::Join({err, base::PathErr("rename", set_aside, errno)});
    }
  }
  return err;
}

}  // namespace tolv::tools::hosttools
