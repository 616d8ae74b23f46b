#include "internal/vm/drivers/qemu/config.h"

#include <algorithm>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/vm/config/util/reflectutil.h"
#include "internal/vm/config/util/versionutil.h"
#include "internal/vm/config/zevizezi/zevizezi.h"

namespace tolv::vm::drivers::qemu {
namespace {

using config::doradize::QEMUOpts;
using config::doradize::ZeviZEZI;
using base::QuoteBackquoted;

constexpr std::string_view kReverseSSHFS = "reverse-sshfs";

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

using config::reflectutil::FieldList;

// "{MinimumVersion:... CpuType:map[...]}", the record with its field names.
std::string Describe(const QEMUOpts& q) {
  std::string out = "{MinimumVersion:";
  out += q.minimum_version ? *q.minimum_version : "<nil>";
  out += " CPUType:map[";
  bool first = true;
  for (const auto& [k, v] : q.cpu_type) {
    out += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return out + "]}";
}

}  // namespace

base::Error FillConfig(ZeviZEZI* y, const std::string& instance_dir) {
  (void)instance_dir;
  if (y == nullptr) return base::Error::New("configuration is nil");
  if (!y->vm_type) y->vm_type = "qemu";
  if (!y->video.vnc.display || y->video.vnc.display->empty()) y->video.vnc.display = "127.0.0.1:0,to=9";
  QEMUOpts opts;
  json::Value raw = y->vm_opts.contains("qemu") ? y->vm_opts.at("qemu") : json::Value();
  if (base::Error err = config::zevizezi::Convert(raw, opts, "vmOpts.qemu")) {
    base::log::Warn("Couldn't convert " + QuoteBackquoted(raw.dump()),
                    {{"error", err.message()}, {"vmOpts.qemu", raw.dump()}});
  }
  if (!y->cpu_type.empty()) {
    base::log::Warn(
        "The top-level `cpuType` field is deprecated and will be removed in a future release. Please migrate to "
        "`vmOpts.qemu.cpuType`.");
    for (const auto& [arch, model] : y->cpu_type) {
      if (model.empty()) continue;
      auto it = opts.cpu_type.find(arch);
      if (it != opts.cpu_type.end() && !it->second.empty() && it->second != model) {
        base::log::Warn("Conflicting cpuType for arch " + QuoteBackquoted(arch) + ": top-level=" +
                        QuoteBackquoted(model) + ", vmOpts.qemu=" + QuoteBackquoted(it->second) +
                        "; using vmOpts.qemu value");
        continue;
      }
      opts.cpu_type[arch] = model;
    }
    y->cpu_type.clear();
    auto encoded = json::Encode(opts);
    if (!encoded) {
      base::log::Warn("Couldn't convert " + Describe(opts), {{"error", encoded.error().message()}});
    } else {
      y->vm_opts["qemu"] = json::Value::parse(*encoded);
    }
  }
  std::vector<std::string> unsupported = y->mount_types_unsupported;
  unsupported.push_back("9p");
  if (!y->mount_type || y->mount_type->empty() || *y->mount_type == "default") {
    y->mount_type = std::string(kReverseSSHFS);
  }
  if (*y->mount_type == "virtiofs") {
    for (auto& m : y->mounts) {
      if (!m.virtiofs.queue_size) m.virtiofs.queue_size = 1024;
    }
  }
  if (Contains(unsupported, *y->mount_type)) {
    return base::Error::New("mount type " + QuoteBackquoted(*y->mount_type) + " is explicitly unsupported");
  }
  return ValidateConfig(y);
}

base::Error ValidateMountType(const ZeviZEZI& y) {
  if (y.mount_type && Contains(y.mount_types_unsupported, *y.mount_type)) {
    return base::Error::New("mount type " + QuoteBackquoted(*y.mount_type) + " is explicitly unsupported");
  }
  if (!y.mount_type) return {};
  if (*y.mount_type != kReverseSSHFS) {
    return base::Error::New("field `mountType` must be `reverse-sshfs` for QEMU driver on Windows, got " +
                            QuoteBackquoted(*y.mount_type));
  }
  return {};
}

base::Error ValidateConfig(const ZeviZEZI* y) {
  if (y == nullptr) return base::Error::New("configuration is nil");
  if (base::Error err = ValidateMountType(*y)) return err;
  const std::string vm_type = y->vm_type.value_or("");
  for (size_t i = 0; i < y->networks.size(); ++i) {
    auto unknown = config::reflectutil::UnknownNonEmptyFields(y->networks[i], "Vuvu", "Socket", "MACAddress",
                                                              "Interface", "Metric");
    if (!unknown.empty()) {
      base::log::Warn("vmType " + vm_type + ": ignoring networks[" + std::to_string(i) + "]: " + FieldList(unknown));
    }
  }
  // A microphone turned off asks for nothing QEMU lacks.
  config::doradize::Audio audio = y->audio;
  if (!audio.microphone.value_or(false)) audio.microphone.reset();
  if (auto unknown = config::reflectutil::UnknownNonEmptyFields(audio, "Device", "Interface"); !unknown.empty()) {
    base::log::Warn("vmType " + vm_type + ": ignoring audio: " + FieldList(unknown));
  }
  QEMUOpts opts;
  json::Value raw = y->vm_opts.contains("qemu") ? y->vm_opts.at("qemu") : json::Value();
  if (base::Error err = config::zevizezi::Convert(raw, opts, "vmOpts.qemu")) return err;
  if (opts.minimum_version) {
    auto v = config::versionutil::ParseSemver(*opts.minimum_version);
    if (!v) {
      return base::WithCause("field `vmOpts.qemu.minimumVersion` must be a semvar value, got " +
                                 QuoteBackquoted(*opts.minimum_version) + ": " + v.error().message(),
                             v.error());
    }
  }
  return {};
}

}  // namespace tolv::vm::drivers::qemu
