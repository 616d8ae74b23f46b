// The guest's operating system on this computer: the Linux system template
// that binds the environment to one prepared image, the record of a guest
// installation that was chosen but is not finished, and the host inspection
// that says whether this computer can host the Debian workbench.
//
// Files, in the configuration directory:
//   guest-install.json                the install record (compact JSON, newline)
//   guest-install-media-<id>.json     its prepared-media record (compact JSON)
//   state/guest-media/host-system.yaml         the template (compact JSON)
//   state/guest-media/host-system-source.json  the bound plan's record
// Records are published by hard link, so a file is never replaced by
// different content; a damaged record is reported, never repaired.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/hostimage/hostimage.h"
#include "internal/foundation/json/codec.h"

namespace tolv::guest::guestos {

// ---- Linux system template ------------------------------------------------------

// The built-in Debian 13 template's locator.
inline constexpr std::string_view kBuiltinTemplate = "template:debian-13";

// The template bytes of plan: keys sorted, no newline.
base::Result<std::string> linuxTemplateData(const hostimage::Plan& plan);
// Binds state/guest-media to the prepared plan (template first, then the
// plan record); the same plan again succeeds, another is refused.
base::Error WriteLinuxTemplate(const std::string& state_dir, const hostimage::Plan& plan);
// Removes the binding when it belongs to plan; nothing bound is success.
base::Error ClearLinuxTemplate(const std::string& state_dir, const hostimage::Plan& plan);
// "template:debian-13" or the path of host-system.yaml; an abandoned Ubuntu
// binding gives a hostimage::AbandonedSystemError.
base::Result<std::string> LinuxTemplate(const std::string& state_dir);
// The bound system's name (debian-13 without a binding).
base::Result<std::string> LinuxSystem(const std::string& state_dir);

// ---- Install record -----------------------------------------------------------------

struct Installation {
  int64_t version = 0;  // must be 1
  std::string system;
  std::string media;   // absolute path of the install medium
  std::string sha256;  // 64 hex digits (a sha512: digest stays whole)
  bool editor_terms = false;
  std::string id;  // a UUID; written in the canonical 36-character form
  std::optional<hostimage::Plan> source;  // absent for the zero plan
  std::string source_kind;

  friend bool operator==(const Installation&, const Installation&) = default;

  // The first failing rule's error, or none.
  base::Error Validate() const;
  // A source whose host system is set.
  bool HasSource() const { return source && !source->host.system.empty(); }
};

constexpr auto JsonFields(const Installation*) {
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("version", &Installation::version),
                      Field("system", &Installation::system),
                      Field("media", &Installation::media, OmitEmpty),
                      Field("sha256", &Installation::sha256, OmitEmpty),
                      Field("editor_terms", &Installation::editor_terms, OmitEmpty),
                      Field("id", &Installation::id),
                      Field("source", &Installation::source, OmitEmpty),
                      Field("source_kind", &Installation::source_kind, OmitEmpty));
}

// The prepared-media record.
struct PreparedMedia {
  std::string id;
  hostimage::Plan source;
};

constexpr auto JsonFields(const PreparedMedia*) {
  return json::Fields(json::Field("id", &PreparedMedia::id),
                      json::Field("source", &PreparedMedia::source));
}

inline constexpr std::string_view kInstallRecordName = "guest-install.json";
inline constexpr int64_t kMaxRecordBytes = 32768;

// The canonical 36-character lower-case form of a UUID given in that form,
// as 32 digits, in braces or with "urn:uuid:"; nullopt for anything else.
std::optional<std::string> CanonicalUUID(std::string_view text);

// The record (merged with its prepared-media record), or nullopt when none
// exists.
base::Result<std::optional<Installation>> LoadInstallation(const std::string& config_dir);
// Writes the record once; an identical one writes nothing.
base::Error SaveInstallation(const std::string& config_dir, Installation record);
// Writes the prepared-media record of the selection with that id.
base::Error RecordPreparedMedia(const std::string& config_dir, const std::string& id,
                                const hostimage::Plan& prepared);
// The prepared plan belongs to the selection.
base::Error matchPreparedMedia(const hostimage::Plan& selected, const hostimage::Plan& prepared);
// Removes the record once the template names its system.
base::Error FinishLinuxInstallation(const std::string& config_dir, const std::string& id);
// True when nothing of a guest exists yet.
base::Result<bool> UnstartedInstallation(const std::string& config_dir, const Installation& record);
// Withdraws a selection that never started.
base::Error ClearUnstartedInstallation(const std::string& config_dir, const std::string& id);
// Creates dir/name with bytes as a second hard link to a temporary file, so
// that an existing file is never replaced.
base::Error publishBinding(const std::string& dir, const std::string& name, std::string_view bytes);

// ---- Host inspection ----------------------------------------------------------------

struct Inspection {
  std::string guest;
  bool hostCheckPassed = false;
  std::string workbenchSupport;
  std::string detail;
  bool undetermined = false;
};

constexpr auto JsonFields(const Inspection*) {
  using json::Field;
  return json::Fields(Field("guest", &Inspection::guest),
                      Field("hostCheckPassed", &Inspection::hostCheckPassed),
                      Field("workbenchSupport", &Inspection::workbenchSupport),
                      Field("detail", &Inspection::detail),
                      Field("undetermined", &Inspection::undetermined, json::OmitEmpty));
}

// The prerequisites check: whether it passed, and its collected failure text.
struct CheckResult {
  bool passed = false;
  std::string errors;
  bool accelerated = true;  // false: no KVM, the guest runs under QEMU's software emulation
};
using PrereqCheck = std::function<CheckResult()>;

// The inspection of a Windows host with that build number.
Inspection windowsInspection(std::string_view arch, uint32_t build, const PrereqCheck& check);
// The inspection of this host: its build's architecture and the host
// prerequisites check (check replaces it in tests).
Inspection Inspect(const base::Context& ctx, const PrereqCheck& check = nullptr);
// The architecture this program is built for: amd64, arm64 or another name.
std::string_view BuildArch();

}  // namespace tolv::guest::guestos
