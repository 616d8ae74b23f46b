// Saved remote hosts: the host profile record and the one set of rules that
// makes a profile valid. Every profile the client builds or receives (saved,
// managed or imported) passes NormalizeProfile before it is used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/hosts/remote/error.h"

namespace tolv::hosts::remote {

// The longest name a remote host profile may have, in bytes.
inline constexpr size_t kMaxProfileNameBytes = 200;

// How the client authenticates to the host.
struct AuthConfig {
  std::string kind;           // "key_file", "cert" or "agent"
  std::string identity_file;  // key_file, cert: absolute path of the private key here
  std::string cert_file;      // cert (required), key_file (optional): the user certificate
  std::string agent_socket;   // agent: the agent's socket here; empty for the default agent

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

constexpr auto JsonFields(const AuthConfig*) {
  return json::Fields(json::Field("kind", &AuthConfig::kind),
                      json::Field("identity_file", &AuthConfig::identity_file, json::OmitEmpty),
                      json::Field("cert_file", &AuthConfig::cert_file, json::OmitEmpty),
                      json::Field("agent_socket", &AuthConfig::agent_socket, json::OmitEmpty));
}

// One remote host, as saved in remote-hosts.json and sent to the web page.
struct HostProfile {
  std::string id;  // empty until the store saves the profile
  std::string name;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string platform;  // "linux" or "windows"
  AuthConfig auth;
  std::optional<HostKey> host_key;  // the pinned host key
  std::string host_ca_public_key;
  std::string executable;   // "tolv" or an absolute path on the remote system
  std::string config_path;  // empty or an absolute path on the remote system

  friend bool operator==(const HostProfile&, const HostProfile&) = default;
};

constexpr auto JsonFields(const HostProfile*) {
  return json::Fields(
      json::Field("id", &HostProfile::id), json::Field("name", &HostProfile::name),
      json::Field("host", &HostProfile::host), json::Field("port", &HostProfile::port),
      json::Field("user", &HostProfile::user),
      json::Field("platform", &HostProfile::platform, json::OmitEmpty),
      json::Field("auth", &HostProfile::auth),
      json::Field("host_key", &HostProfile::host_key, json::OmitEmpty),
      json::Field("host_ca_public_key", &HostProfile::host_ca_public_key, json::OmitEmpty),
      json::Field("executable", &HostProfile::executable, json::OmitEmpty),
      json::Field("config_path", &HostProfile::config_path, json::OmitEmpty));
}

// The code of every refused profile.
inline constexpr std::string_view kInvalidProfile = "invalid_profile";

// Brings profile into its normalised form in place: white space trimmed,
// defaults filled in (port 22, platform "linux", executable "tolv"), fields
// that the authentication kind does not use cleared. The first rule the
// profile breaks ends the work with an "invalid_profile" failure; the profile
// is then left partly normalised.
base::Error NormalizeProfile(HostProfile& profile);

// True when path names an SSH agent socket on a system of this platform:
// "windows" a named pipe (\\.\pipe\name, 10 to 256 bytes, no "/" in the
// name), "linux" an absolute Unix-domain socket path that fits a socket
// address. Neither holds a control character.
bool ValidAgentSocket(std::string_view platform, std::string_view path);

// True for the id form the store gives: a lower-case version-4 UUID text.
bool IsProfileID(std::string_view id);

// A new profile id: a random version-4 UUID in lower case.
base::Result<std::string> NewID();

// The public key of a host certificate authority.
struct HostCAKey {
  std::string type;  // the key's algorithm name from inside the key ("ssh-ed25519")
  std::string blob;  // the key in SSH wire form
};

// Parses the text a user gives for a host certificate authority: one public
// key in the authorized-keys line format, or one known-hosts line marked
// "@cert-authority". Failures are "invalid_profile" with the user's text.
base::Result<HostCAKey> ParseHostCAPublicKey(std::string_view text);

}  // namespace tolv::hosts::remote
