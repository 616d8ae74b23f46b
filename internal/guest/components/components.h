// The program's own software inside the guest, and how its scripts are put
// together.
//
// The guest programs, units and settings the client installs are not
// packaged: they are texts carried in the client (assets/guest/components)
// and written into the guest by shell scripts assembled here. The start
// script runs at every start of an environment, the setup script once when
// the base image is built, and the APT preamble in front of every
// maintenance script. /etc/workbench/components.json in the guest records
// which content is installed; the content revision tells whether it is
// current.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/json/codec.h"

namespace tolv::guest::components {

// The manifest's protocol.
inline constexpr int64_t kProtocol = 1;
// Where the manifest and its update marker live in the guest.
inline constexpr std::string_view kManifestPath = "/etc/workbench/components.json";
inline constexpr std::string_view kUpdatingPath = "/etc/workbench/components.updating";

// /etc/workbench/components.json. updating is set by readers when the
// update marker exists; it is never written as true.
struct GuestManifest {
  int64_t protocol = 0;
  std::string revision;
  std::string app_version;
  bool updating = false;

  // Not updating, protocol 1 and the current revision; the app version is
  // informational and not compared.
  bool Current() const;

  friend bool operator==(const GuestManifest&, const GuestManifest&) = default;
};

constexpr auto JsonFields(const GuestManifest*) {
  using M = GuestManifest;
  return json::Fields(json::Field("protocol", &M::protocol), json::Field("revision", &M::revision),
                      json::Field("app_version", &M::app_version),
                      json::Field("updating", &M::updating, json::OmitEmpty));
}

// The guest payload texts that the component scripts carry but other parts
// of the program provide: the client runtime module, the browser services
// script, the Claude Desktop session's provisioning, and the tool download
// library with its pinned release list. An empty text leaves its place in
// the scripts empty.
struct Payload {
  std::string client_runtime;
  std::string browser_services;
  std::string desktop_provision;
  std::string tool_library;
  std::string pinned_release_list;
};

// The payload the scripts of this build carry.
const Payload& BuiltinPayload();

// The names of the places in the scripts that this build leaves empty:
// "client runtime", "account launcher", "browser services", "desktop
// provision", "tool library" and "pinned release list", in that order, as
// far as they are empty.
std::vector<std::string> EmptyPayloadPlaces();

// The content revision: lower-case hexadecimal SHA-256 of the content
// texts, computed once per process.
const std::string& CurrentRevision();
// The revision over a given payload (CurrentRevision is this over the
// built-in payload).
std::string RevisionFor(const Payload& payload);
// The digest over the five texts: the protocol label, the base package
// script, the environment preamble's fixed part, the component start script
// of an ordinary host and the tool download functions, joined by NUL.
std::string RevisionOfTexts(std::string_view base_package, std::string_view environment_fixed,
                            std::string_view component_start, std::string_view tool_functions);

// The tools and the version text shown for each: "chromium" and "claude"
// always, "code_server", "mise" and "gh" from the pinned release list when
// it names them.
std::map<std::string, std::string> RequiredToolVersions();
std::map<std::string, std::string> RequiredToolVersionsFrom(std::string_view pinned_release_list);

// What the environment scripts are made from.
struct ScriptSettings {
  std::string timezone;
  std::string locale;
  std::string browser_language;
  // A managed cloud host: the SSH user is not the work account.
  bool managed_host = false;
  // The guest profile the scripts are rewritten for; none (nullptr): the
  // base image's built-in identity.
  const guestprofile::Profile* profile = nullptr;
  // The client's version written into the manifest.
  std::string app_version;
};

// The environment preamble: the variable lines, then the fixed part.
// TOLV_GUEST_THEME of this process adds GUEST_THEME when it is exactly
// "light" or "dark".
std::string EnvironmentScript(const ScriptSettings& settings);
// The environment preamble's fixed part.
std::string_view EnvironmentFixedPart();

// The complete start script: the preamble and the component start script
// (its managed form on a managed host) framed by markGuestStart, rewritten
// for the profile.
std::string StartScript(const ScriptSettings& settings);
// The setup script of the base image, rewritten for the profile.
std::string SetupScript(const guestprofile::Profile* profile);
// The base package part of the setup script.
std::string BasePackageScript();

// The Debian sources the mirror step chooses among (addresses without a
// trailing "/"; a repository name is appended).
struct DebianSources {
  std::string official;
  std::string nju;
  std::string ustc;
};
// The sources of this build (build settings).
DebianSources BuiltinDebianSources();

// The APT bootstrap step.
std::string AptBootstrapStep();
// The Debian mirror step with the host's choice ("" for none).
std::string DebianMirrorStep(std::string_view mirror_choice, const DebianSources& sources);
// What every maintenance script starts with: "#!/bin/sh", the APT bootstrap
// step and the Debian mirror step.
std::string AptPreamble(std::string_view mirror_choice);
std::string AptPreamble(std::string_view mirror_choice, const DebianSources& sources);

// The component start script of an ordinary host and of a managed one,
// over the built-in payload or a given one.
std::string componentStartScript();
std::string componentStartScript(const Payload& payload);
std::string managedComponentStartScript();
std::string managedComponentStartScript(const Payload& payload);
// The one-off migration of earlier versions in its managed form.
std::string managedGuestMigrationScript();

// A component script framed by the update marker and the manifest write:
// the manifest (protocol 1, the current revision, app_version) is written
// only after the whole script succeeded.
std::string markGuestStart(std::string_view script, std::string_view app_version);

// One text of the guest folder by its file name, assembled as for an
// ordinary host (the steps' own names: "browser_control.sh", ...); empty
// for a name it does not carry.
std::string AssembledText(std::string_view name);

// The manifest as the guest's reader sees it: the file's text, and whether
// the update marker exists. A manifest that cannot be decoded is an error.
base::Result<GuestManifest> ReadManifest(std::string_view text, bool updating);

}  // namespace tolv::guest::components
