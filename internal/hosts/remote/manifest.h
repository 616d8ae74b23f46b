// The server manifest: the one JSON object that the remote service's entry
// command prints. It names the remote service (protocol, instance id,
// version, platform, runtime, capabilities), the loopback origin it listens
// on and a one-time ticket that opens a session with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/hosts/remote/text_util.h"

namespace tolv::hosts::remote {

// The largest manifest (and entry output) that is read.
inline constexpr size_t kManifestLimit = 65536;

// What `server-entry --json` prints. The ticket and the view credential are
// secrets: never log them, and wipe them (WipeSecrets) once used.
struct ServerManifest {
  int64_t api_protocol = 0;
  std::string instance_id;
  std::string version;
  std::string platform;
  std::string runtime;
  std::map<std::string, bool> capabilities;
  std::string origin;
  std::string ticket;
  std::string remote_view;

  // Overwrites the ticket and the view credential with zeros and empties
  // them.
  void WipeSecrets();
};

constexpr auto JsonFields(const ServerManifest*) {
  return json::Fields(json::Field("api_protocol", &ServerManifest::api_protocol),
                      json::Field("instance_id", &ServerManifest::instance_id),
                      json::Field("version", &ServerManifest::version),
                      json::Field("platform", &ServerManifest::platform),
                      json::Field("runtime", &ServerManifest::runtime),
                      json::Field("capabilities", &ServerManifest::capabilities),
                      json::Field("origin", &ServerManifest::origin),
                      json::Field("ticket", &ServerManifest::ticket),
                      json::Field("remote_view", &ServerManifest::remote_view, json::OmitEmpty));
}

// The manifest without origin, ticket and view credential: what a session
// and the connection state keep and show.
struct PublicManifest {
  int64_t api_protocol = 0;
  std::string instance_id;
  std::string version;
  std::string platform;
  std::string runtime;
  std::map<std::string, bool> capabilities;

  friend bool operator==(const PublicManifest&, const PublicManifest&) = default;
};

constexpr auto JsonFields(const PublicManifest*) {
  return json::Fields(json::Field("api_protocol", &PublicManifest::api_protocol),
                      json::Field("instance_id", &PublicManifest::instance_id),
                      json::Field("version", &PublicManifest::version),
                      json::Field("platform", &PublicManifest::platform),
                      json::Field("runtime", &PublicManifest::runtime),
                      json::Field("capabilities", &PublicManifest::capabilities));
}

PublicManifest Public(const ServerManifest& m);

// Reads the entry's output: exactly one JSON object with no unknown key,
// then only white space, at most kManifestLimit bytes. Failures are
// "manifest_invalid" remote errors. The manifest is not validated.
base::Result<ServerManifest> DecodeManifest(std::string_view text);

// Checks every rule of a manifest; the first broken rule gives its remote
// error ("protocol_incompatible", "manifest_invalid", "origin_refused").
base::Error ValidateManifest(const ServerManifest& m);

// True for exactly 64 characters of 0-9 and a-f.
bool IsLowerHex64(std::string_view s);

// Overwrites the bytes of s with zeros in a way the compiler keeps, then
// empties it.
void WipeString(std::string& s);

}  // namespace tolv::hosts::remote
