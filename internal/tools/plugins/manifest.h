// The plugin manifest (plugin.json): what a plugin is, what it may do, where
// it runs and what it contributes. Every manifest enters through
// ParseManifest, which reads it strictly and checks it whole; a manifest one
// caller accepts is accepted by all. The checks are pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/tools/plugins/platform.h"

namespace tolv::tools::plugins {

// The platform this build runs plugins on.
inline constexpr std::string_view kPlatform = "linux";

struct Engines {
  std::string tolv;  // ">=X.Y.Z" or "^X.Y.Z"
};
constexpr auto JsonFields(const Engines*) { return json::Fields(json::Field("tolv", &Engines::tolv)); }

struct MCPServer {
  std::string id;
  std::vector<std::string> command;
};
constexpr auto JsonFields(const MCPServer*) {
  return json::Fields(json::Field("id", &MCPServer::id), json::Field("command", &MCPServer::command));
}

// A page of the plugin.
struct View {
  std::string id;
  std::string title;
  std::string icon;
  std::string entry;
  std::string server;
  std::vector<std::string> open_urls;
  std::string presentation;  // "", "page" or "floating"
  int64_t width = 0;         // 0: unset
  int64_t height = 0;
};
constexpr auto JsonFields(const View*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("id", &View::id), json::Field("title", &View::title),
                      json::Field("icon", &View::icon, OmitEmpty), json::Field("entry", &View::entry),
                      json::Field("server", &View::server, OmitEmpty),
                      json::Field("openUrls", &View::open_urls, OmitEmpty),
                      json::Field("presentation", &View::presentation, OmitEmpty),
                      json::Field("width", &View::width, OmitEmpty),
                      json::Field("height", &View::height, OmitEmpty));
}

struct URIHandler {
  std::string scheme;
  std::string server;
  std::string tool;
  std::string reveal;
};
constexpr auto JsonFields(const URIHandler*) {
  return json::Fields(json::Field("scheme", &URIHandler::scheme), json::Field("server", &URIHandler::server),
                      json::Field("tool", &URIHandler::tool),
                      json::Field("reveal", &URIHandler::reveal, json::OmitEmpty));
}

// One declared setting of a plugin.
struct Setting {
  std::string id;
  std::string title;
  std::string description;
  std::string type;  // "string", "secret", "boolean" or "choice"
  std::string env;
  bool required = false;
  std::string default_value;
  std::vector<std::string> choices;
};
constexpr auto JsonFields(const Setting*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("id", &Setting::id), json::Field("title", &Setting::title),
                      json::Field("description", &Setting::description, OmitEmpty),
                      json::Field("type", &Setting::type), json::Field("env", &Setting::env),
                      json::Field("required", &Setting::required, OmitEmpty),
                      json::Field("default", &Setting::default_value, OmitEmpty),
                      json::Field("choices", &Setting::choices, OmitEmpty));
}

// Where a guest desktop application comes from.
struct AppSource {
  std::string type;  // "apt", "deb" or "archive"
  std::string repository;
  std::string suite;
  std::vector<std::string> components;
  std::string key;
  std::string fingerprint;
  std::string package;
  std::vector<std::string> resolve;
  std::vector<std::string> hosts;
};
constexpr auto JsonFields(const AppSource*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("type", &AppSource::type),
                      json::Field("repository", &AppSource::repository, OmitEmpty),
                      json::Field("suite", &AppSource::suite, OmitEmpty),
                      json::Field("components", &AppSource::components, OmitEmpty),
                      json::Field("key", &AppSource::key, OmitEmpty),
                      json::Field("fingerprint", &AppSource::fingerprint, OmitEmpty),
                      json::Field("package", &AppSource::package, OmitEmpty),
                      json::Field("resolve", &AppSource::resolve, OmitEmpty),
                      json::Field("hosts", &AppSource::hosts, OmitEmpty));
}

// A graphical program a guest plugin installs inside the guest.
struct DesktopApp {
  std::string id;
  std::string title;
  std::string icon;
  AppSource source;
  std::vector<std::string> command;
  std::vector<std::string> schemes;
  std::vector<std::string> packages;
};
constexpr auto JsonFields(const DesktopApp*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("id", &DesktopApp::id), json::Field("title", &DesktopApp::title),
                      json::Field("icon", &DesktopApp::icon, OmitEmpty),
                      json::Field("source", &DesktopApp::source), json::Field("command", &DesktopApp::command),
                      json::Field("schemes", &DesktopApp::schemes, OmitEmpty),
                      json::Field("packages", &DesktopApp::packages, OmitEmpty));
}

struct Contributes {
  std::vector<MCPServer> mcp_servers;
  std::vector<View> views;
  std::vector<URIHandler> uri_handlers;
  std::vector<Setting> settings;
  std::vector<DesktopApp> desktop_apps;
};
constexpr auto JsonFields(const Contributes*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("mcpServers", &Contributes::mcp_servers, OmitEmpty),
                      json::Field("views", &Contributes::views, OmitEmpty),
                      json::Field("uriHandlers", &Contributes::uri_handlers, OmitEmpty),
                      json::Field("settings", &Contributes::settings, OmitEmpty),
                      json::Field("desktopApps", &Contributes::desktop_apps, OmitEmpty));
}

// The checked content of plugin.json. engines and contributes keep whether
// they were present (an empty object counts; null and absent do not), and
// permissions whether it was declared (null counts as missing).
struct Manifest {
  std::string name;
  std::string display_name;
  std::string version;
  std::string description;
  std::optional<Engines> engines;
  std::string kind;  // "host" or "guest"
  std::vector<std::string> platforms;
  std::optional<std::vector<std::string>> permissions;
  std::vector<std::string> categories;
  std::vector<std::string> activation_events;
  std::vector<std::string> command;  // the older command-only form
  std::string icon;
  std::optional<Contributes> contributes;

  bool has_engines() const { return engines.has_value(); }
  bool has_contributes() const { return contributes.has_value(); }
  // The contributions; empty lists without "contributes".
  const Contributes& contribution() const;
  const std::vector<std::string>& permission_list() const;

  // Whether the application version is accepted (always for "").
  bool EngineSatisfied(std::string_view version) const;
  // Why the plugin cannot run: "engine", "guest", "servers" or "".
  std::string Unavailable(std::string_view version, bool guest_plugins_run) const;
  // "platforms" is empty or lists the platform's system.
  bool Supported(const Platform& p = CurrentPlatform()) const;
  // The URI-handler schemes in order.
  std::vector<std::string> Schemes() const;
  // The desktop applications' schemes, application by application.
  std::vector<std::string> AppSchemes() const;
  // The command of the first MCP server; empty when there is none.
  std::vector<std::string> ServerCommand() const;
};
constexpr auto JsonFields(const Manifest*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("name", &Manifest::name),
                      json::Field("displayName", &Manifest::display_name, OmitEmpty),
                      json::Field("version", &Manifest::version),
                      json::Field("description", &Manifest::description),
                      json::Field("engines", &Manifest::engines, OmitEmpty),
                      json::Field("kind", &Manifest::kind, OmitEmpty),
                      json::Field("platforms", &Manifest::platforms, OmitEmpty),
                      json::Field("permissions", &Manifest::permissions),
                      json::Field("categories", &Manifest::categories, OmitEmpty),
                      json::Field("activationEvents", &Manifest::activation_events, OmitEmpty),
                      json::Field("command", &Manifest::command, OmitEmpty),
                      json::Field("icon", &Manifest::icon, OmitEmpty),
                      json::Field("contributes", &Manifest::contributes, OmitEmpty));
}

// Decodes plugin.json strictly (unknown keys refused at every level, the
// first JSON value only) and checks it. Failures give an empty record and
// "plugin.json: <cause>", the cause attached.
base::Result<Manifest> ParseManifest(std::string_view bytes);
// Reads <dir>/plugin.json whole and parses it. A file that cannot be read
// gives that read error unchanged (not prefixed), so a folder without a
// manifest can be told from a bad manifest.
base::Result<Manifest> LoadManifest(const std::string& dir);

// The manifest check (ParseManifest runs it); the older form becomes a host
// plugin with one server named after the plugin.
base::Error CheckManifest(Manifest& m);
// The setting check, first failure.
base::Error CheckSetting(const Setting& s);

// The highest engine floor among the features the manifest uses: settings
// 0.2.0; a view with presentation or size, desktop applications 0.2.1.
std::array<int64_t, 3> requiredEngineFloor(const Manifest& m);

// Why the plugin cannot run with this application version (see Manifest).
inline std::string Unavailable(const Manifest& m, std::string_view version, bool guest_plugins_run) {
  return m.Unavailable(version, guest_plugins_run);
}

// ---- Shared checks ----------------------------------------------------------------

// The id rule: lower-case letters and digits in groups joined by single
// hyphens, at most 40 bytes.
bool validID(std::string_view s);
// A clean relative path inside the plugin, 1 to 200 bytes.
bool validRelative(std::string_view p);
// validRelative, with the last element's extension (lower-cased) among exts.
bool validFile(std::string_view p, std::initializer_list<std::string_view> exts);
// https to a named host, or http to 127.0.0.1 or localhost, with a path that
// may end in "*".
bool validOpenURL(std::string_view pattern);
// The floor of ">=X.Y.Z" or "^X.Y.Z"; nullopt when it does not match.
std::optional<std::array<int64_t, 3>> engineFloor(std::string_view constraint);
// Whether the constraint admits the version.
bool engineSatisfied(std::string_view constraint, std::string_view version);
// The URI scheme rule, at most 40 bytes.
bool validScheme(std::string_view s);
// A full host name: lower-case labels joined by dots, at least one dot.
bool validHostName(std::string_view s);
// Holds no NUL, CR or LF.
bool singleLine(std::string_view s);

// The desktop applications' checks, given the URI-handler schemes.
base::Error checkDesktopApps(const Manifest& m, const std::vector<std::string>& uri_schemes);
// An https address to a full host name, at most 400 bytes.
bool validHTTPS(std::string_view s);

}  // namespace tolv::tools::plugins
