// Reading, mixing and filling instance configurations.
//
// Load reads an instance's vuvu.yaml, mixes in the VM home's
// _config/default.yaml (below it) and _config/override.yaml (above it),
// checks that every parameter of the instance file is used, and fills every
// default. Filling never fails: a value that cannot be processed is kept as
// written and a warning is logged. Whether values are valid is for Validate.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/vm/config/doradize/config.h"

namespace tolv::vm::config::zevizezi {

using doradize::ZeviZEZI;

// Decodes one file's bytes into the record, accepting the short forms (a
// text for base, for an additional disk, and for a script locator). A key
// the record does not know only logs "Non-strict YAML detected; please check
// for typos" with the comment and the cause. comment names the source in
// messages: "main file `<path>`".
base::Error Unmarshal(std::string_view content, ZeviZEZI& target, std::string_view comment);

// Reads a JSON value (an entry of vmOpts or osOpts) as a typed record; null
// leaves the target unchanged.
template <class T>
base::Error Convert(const json::Value& source, T& target, std::string_view comment) {
  if (source.is_null()) return {};
  auto text = json::Write(source);
  if (!text) return text.error();
  if (base::Error err = json::DecodeLenient(*text, target)) {
    return base::WithCause("failed to unmarshal YAML (" + std::string(comment) + "): " + err.message(), err);
  }
  return {};
}

// Whether the directory already holds an instance (host-agent logs, disks,
// images, the first-boot disk).
bool IsExistingInstanceDir(const std::string& dir);
// The VM-layer version recorded for the instance: "<unknown>" for a
// directory that holds no instance yet (counts as the newest), "" for an
// instance without a version file (counts as the oldest).
std::string ExistingVuvuVersion(const std::string& dir);

// The filled configuration; warnings of the guest-user rule off.
base::Result<ZeviZEZI> Load(const base::Context& ctx, std::string_view content, const std::string& path);
// The same with those warnings on.
base::Result<ZeviZEZI> LoadWithWarnings(const base::Context& ctx, std::string_view content, const std::string& path);

// Mixes the default and override records into y field by field and fills
// every value still absent; path is the instance file's path.
void FillDefault(const base::Context& ctx, ZeviZEZI& y, const ZeviZEZI& d, const ZeviZEZI& o,
                 const std::string& path, bool warn);

void FillPortForwardDefaults(doradize::PortForward& rule, const std::string& instance_dir,
                             const doradize::User& user, const std::map<std::string, std::string>& param);
void FillCopyToHostDefaults(doradize::CopyToHost& rule, const std::string& instance_dir, const doradize::User& user,
                            const std::map<std::string, std::string>& param);

// "52:55:55:" and the first three bytes of SHA-256 over the host machine id
// and the text.
std::string MACAddress(std::string_view text);
// "vuvu-" and the first 8 bytes of SHA-256 over "<location>:<mountPoint>"
// in hexadecimal.
std::string MountTag(std::string_view location, std::string_view mount_point);

// The built-in containerd archives.
std::vector<doradize::File> DefaultContainerdArchives();
// Half the host's memory, at most 4GiB, as a size text ("3.5GiB").
std::string DefaultMemoryAsString();
// The size text of a byte count: 1024-based units, "%.4g" and the unit.
std::string FormatBinarySize(double bytes);

// None when every key of param is referred to by a provisioning step, a
// probe, a copy or forwarding rule or a mount; else the first unused key.
base::Error ValidateParamIsUsed(const ZeviZEZI& y);

}  // namespace tolv::vm::config::zevizezi
