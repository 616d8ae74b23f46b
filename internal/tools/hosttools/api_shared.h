// The host-tools API's pieces that the market and the default plugins use
// too: plugin folders set aside into plugins-removed, and a manifest's
// contributions in reply form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/tools/plugins/manifest.h"

namespace tolv::tools::hosttools {

// Moves <config_dir>/plugins/<name> (a plain name, "插件名称无效"; a
// directory, not a link, "没有找到这个插件") to <config_dir>/plugins-removed/
// <name>-YYYYMMDD-HHMMSS (local time; "-2", "-3", ... when that exists; never
// onto an existing path), making plugins-removed 0700 on first use. Returns
// where the folder went.
base::Result<std::string> SetAsideHostPlugin(const std::string& config_dir, std::string_view name,
                                             std::chrono::system_clock::time_point now);

struct HostViewContribution {
  std::string id;
  std::string title;
  bool icon = false;
  std::vector<std::string> open_urls;
  std::string presentation;
  int64_t width = 0;
  int64_t height = 0;
  std::string url;
};
constexpr auto JsonFields(const HostViewContribution*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("id", &HostViewContribution::id), json::Field("title", &HostViewContribution::title),
                      json::Field("icon", &HostViewContribution::icon),
                      json::Field("open_urls", &HostViewContribution::open_urls),
                      json::Field("presentation", &HostViewContribution::presentation, OmitEmpty),
                      json::Field("width", &HostViewContribution::width, OmitEmpty),
                      json::Field("height", &HostViewContribution::height, OmitEmpty),
                      json::Field("url", &HostViewContribution::url, OmitEmpty));
}

struct HostSchemeContribution {
  std::string scheme;
};
constexpr auto JsonFields(const HostSchemeContribution*) {
  return json::Fields(json::Field("scheme", &HostSchemeContribution::scheme));
}

struct HostServerContribution {
  std::string id;
};
constexpr auto JsonFields(const HostServerContribution*) {
  return json::Fields(json::Field("id", &HostServerContribution::id));
}

struct HostAppContribution {
  std::string id;
  std::string title;
  bool icon = false;
  std::string source;
  std::vector<std::string> schemes;
};
constexpr auto JsonFields(const HostAppContribution*) {
  return json::Fields(json::Field("id", &HostAppContribution::id), json::Field("title", &HostAppContribution::title),
                      json::Field("icon", &HostAppContribution::icon),
                      json::Field("source", &HostAppContribution::source),
                      json::Field("schemes", &HostAppContribution::schemes));
}

// hostContributesView: every list written, [] when empty.
struct HostContributesView {
  std::vector<HostViewContribution> views;
  std::vector<HostSchemeContribution> uri_handlers;
  std::vector<HostServerContribution> mcp_servers;
  std::vector<HostAppContribution> desktop_apps;
};
constexpr auto JsonFields(const HostContributesView*) {
  return json::Fields(json::Field("views", &HostContributesView::views),
                      json::Field("uri_handlers", &HostContributesView::uri_handlers),
                      json::Field("mcp_servers", &HostContributesView::mcp_servers),
                      json::Field("desktop_apps", &HostContributesView::desktop_apps));
}

// hostContributes: the manifest's contributions in reply form (no page
// URLs); nullopt without "contributes".
std::optional<HostContributesView> HostContributes(const plugins::Manifest& m);

}  // namespace tolv::tools::hosttools
