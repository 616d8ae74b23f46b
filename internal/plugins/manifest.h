// The plugin manifest (plugin.json), as far as archives and installs read
// it: the name, the kind, the platforms, the engine constraint, the MCP
// servers and the desktop apps with their ids and source types. Other keys
// are left to the readers that need them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/codec.h"

namespace tolv::plugins {

// The platform this build runs plugins on.
inline constexpr std::string_view kPlatform = "linux";

struct Engines {
  std::string tolv;
};
constexpr auto JsonFields(const Engines*) { return json::Fields(json::Field("tolv", &Engines::tolv)); }

struct MCPServer {
  std::string id;
  std::vector<std::string> command;
};
constexpr auto JsonFields(const MCPServer*) {
  return json::Fields(json::Field("id", &MCPServer::id), json::Field("command", &MCPServer::command));
}

struct DesktopAppSource {
  std::string type;  // "apt", "deb" or "archive"
};
constexpr auto JsonFields(const DesktopAppSource*) {
  return json::Fields(json::Field("type", &DesktopAppSource::type));
}

struct DesktopApp {
  std::string id;
  DesktopAppSource source;
};
constexpr auto JsonFields(const DesktopApp*) {
  return json::Fields(json::Field("id", &DesktopApp::id), json::Field("source", &DesktopApp::source));
}

struct Contributes {
  std::vector<MCPServer> mcp_servers;
  std::vector<DesktopApp> desktop_apps;
};
constexpr auto JsonFields(const Contributes*) {
  return json::Fields(json::Field("mcpServers", &Contributes::mcp_servers),
                      json::Field("desktopApps", &Contributes::desktop_apps));
}

struct Manifest {
  std::string name;
  std::string version;
  std::string kind;
  std::vector<std::string> platforms;
  json::Value engines;      // null when absent
  json::Value contributes;  // null when absent

  // The decoded forms of engines and contributes.
  Engines engine;
  Contributes contribution;
  bool has_engines() const { return !engines.is_null(); }
  bool has_contributes() const { return !contributes.is_null(); }
};
constexpr auto JsonFields(const Manifest*) {
  return json::Fields(json::Field("name", &Manifest::name), json::Field("version", &Manifest::version),
                      json::Field("kind", &Manifest::kind),
                      json::Field("platforms", &Manifest::platforms),
                      json::Field("engines", &Manifest::engines),
                      json::Field("contributes", &Manifest::contributes));
}

// Reads <dir>/plugin.json. Failures read "plugin.json: <cause>".
base::Result<Manifest> LoadManifest(const std::string& dir);
base::Result<Manifest> ParseManifest(std::string_view bytes);

// Whether the engine constraint (">=X.Y.Z" or "^X.Y.Z") admits the version.
bool engineSatisfied(std::string_view constraint, std::string_view version);

// Why the plugin cannot run with this application version: "engine",
// "guest" (a guest plugin where guest plugins cannot run), "servers" (more
// than one MCP server), or "".
std::string Unavailable(const Manifest& m, std::string_view version, bool guest_plugins_run);

}  // namespace tolv::plugins
