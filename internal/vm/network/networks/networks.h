// networks.yaml: the VM networks of a VM home that instances join by name.
// It lives in the home's _config directory; a missing file is created from
// the default text. The file is loaded once per process and never again.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::vm::network::networks {

struct Paths {
  std::string socket_vmnet;
  std::string var_run;
  std::string sudoers;
};
constexpr auto JsonFields(const Paths*) {
  return json::Fields(json::Field("socketVMNet", &Paths::socket_vmnet), json::Field("varRun", &Paths::var_run),
                      json::Field("sudoers", &Paths::sudoers, json::OmitEmpty));
}

struct Network {
  std::string mode;
  std::string interface;
  std::string gateway;
  std::string dhcp_end;
  std::string netmask;
};
constexpr auto JsonFields(const Network*) {
  return json::Fields(json::Field("mode", &Network::mode), json::Field("interface", &Network::interface, json::OmitEmpty),
                      json::Field("gateway", &Network::gateway, json::OmitEmpty),
                      json::Field("dhcpEnd", &Network::dhcp_end, json::OmitEmpty),
                      json::Field("netmask", &Network::netmask, json::OmitEmpty));
}

inline constexpr std::string_view kModeUserV2 = "user-v2";

struct Config {
  Paths paths;
  std::string group;
  std::optional<std::map<std::string, Network>> networks;

  // None when the name is defined; else "network %#q is not defined".
  base::Error Check(std::string_view name) const;
  // Whether the named network is a user-mode network.
  base::Result<bool> Usernet(std::string_view name) const;
  // The first rule the file breaks: names and modes are identifiers, the
  // daemon paths are absolute, free of white space and symbolic links, and
  // socket_vmnet is installed.
  base::Error Validate() const;
};
constexpr auto JsonFields(const Config*) {
  return json::Fields(json::Field("paths", &Config::paths), json::Field("group", &Config::group, json::OmitEmpty),
                      json::Field("networks", &Config::networks));
}

// The path of networks.yaml in the VM home's _config directory.
base::Result<std::string> ConfigFile();

// The default text with the socket_vmnet path filled in (as a YAML
// double-quoted string, so that no path can change the file's keys).
base::Result<std::string> DefaultConfigBytes();
base::Result<Config> DefaultConfig();

// The process-wide configuration: loaded on the first call (creating the
// file from the default text when it is missing), then the same result, or
// the same error, on every call.
const base::Result<Config>& LoadCache();

// True only when the configuration loads, defines the name and gives it
// the mode "user-v2".
bool IsUsernet(std::string_view name);

// "<directory>/<name>_<kind>.sock" ("default" for an empty name), refused
// when 108 bytes or longer.
base::Result<std::string> SockWithDirectory(const std::string& dir, std::string_view name, std::string_view kind);
// The same in the VM home's _networks directory.
base::Result<std::string> Sock(std::string_view name, std::string_view kind);

}  // namespace tolv::vm::network::networks
