/*
 * Checks a WSL2 configuration from top to bottom and returns at the first rule that fails, so the
 * order of the checks decides which error a caller sees. Set fields that the driver does not use
 * go through Ignoring, which only logs. The top-level warnings come before the guest OS,
 * architecture and TPM rules, so a configuration that is then refused may already have logged
 * some.
 */
#include "internal/vm/drivers/wsl2/config.h"

#include <regex>
#include <string>
#include <vector>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/vm/config/util/reflectutil.h"

namespace tolv::vm::drivers::wsl2 {
namespace {

using config::reflectutil::FieldList;
using config::reflectutil::UnknownNonEmptyFields;


void Ignoring(const std::string& vm_type, const std::string& where, const std::vector<std::string>& names) {
  if (names.empty()) return;
  base::log::Warn("Ignoring: vmType " + vm_type + ": " + (where.empty() ? "" : where + ": ") + FieldList(names));
}

}  // namespace

base::Error ValidateConfig(const config::doradize::ZeviZEZI* y) {
  if (y == nullptr) return base::Error::New("configuration is nil");
  // An unset mount type passes; only a set value is compared.
  if (y->mount_type && *y->mount_type != "wsl2") {
    return base::Error::New("field `mountType` must be " + base::QuoteBackquoted("wsl2") + " for WSL2 driver, got " +
                            base::QuoteBackquoted(*y->mount_type));
  }
  const std::string vm_type = y->vm_type.value_or("");
  if (y->vm_type) {
    // The listed names are exempt from the warning. A set field outside the list is reported, so a
    // field the driver starts to use has to be added here.
    Ignoring(vm_type, "",
             UnknownNonEmptyFields(*y, "Arch", "Audio", "Containerd", "CopyToHost", "CPUType", "Disk", "DNS", "Env",
                                   "HostResolver", "Images", "Message", "Mounts", "MountType", "Param", "Plain",
                                   "PortForwards", "Probes", "PropagateProxyEnv", "Provision", "SSH", "TPM",
                                   "VMType"));
  }
  if (y->os.value_or("") == "Windows") return base::Error::New("currently Windows guest OS is only supported on QEMU");
  // An unset architecture becomes the empty string and is refused like any other mismatch.
  const std::string arch = y->arch.value_or("");
  if (arch != "x86_64") return base::Error::New("unsupported arch: " + base::QuoteBackquoted(arch));
  if (y->tpm.value_or(false)) return base::Error::New("field `tpm` is not supported on WSL2 driver");
  if (!y->vm_type) return {};

  // The `$` ties each pattern to the end of the location, and matching is case-sensitive:
  // "root.tar.zst" matches kTar, while "root.TAR" matches none of the three.
  static const std::regex kTar(R"(\.(tar|tgz|txz|tbz2|tzst|tar\.(gz|xz|bz2|zstd|zst))$)");
  static const std::regex kDisk(R"(\.(qcow2|raw|img|iso|ipsw)(\.(gz|xz|bz2|zstd|zst))?$)");
  static const std::regex kSquashfs(R"(\.squashfs(\.(gz|xz|bz2|zstd|zst))?$)");
  for (size_t i = 0; i < y->images.size(); ++i) {
    const auto& image = y->images[i];
    // The image's own file (location, arch, digest) and its variants are
    // what the driver reads.
    Ignoring(vm_type, "images[" + std::to_string(i) + "]",
             UnknownNonEmptyFields(image, "Location", "Arch", "Digest", "Variant", "ArchVariant"));
    // This follows the warning, so an image of another architecture can still be named there, but
    // its type is not checked.
    if (image.arch != arch) continue;
    if (std::regex_search(image.location, kTar)) continue;
    std::string head = "unsupported image type for " + vm_type + ": " + base::Quote(image.location) + ". ";
    // A location that gets this far is refused in any case; the two patterns only pick the
    // message. "root.qcow2.xz" matches kDisk through the optional compression suffix.
    if (std::regex_search(image.location, kDisk)) {
      return base::Error::New(head + vm_type +
                              " only supports importing tar archive root filesystems, not standard VM disk images");
    }
    if (std::regex_search(image.location, kSquashfs)) {
      return base::Error::New(head + vm_type +
                              " does not natively support importing SquashFS images; please convert the image to a "
                              "tar archive before importing");
    }
    return base::Error::New(head + "A tar archive root filesystem (.tar, .tar.gz, .tar.xz, etc.) is required");
  }
  for (size_t i = 0; i < y->mounts.size(); ++i) {
    Ignoring(vm_type, "mounts[" + std::to_string(i) + "]", UnknownNonEmptyFields(y->mounts[i]));
  }
  for (size_t i = 0; i < y->networks.size(); ++i) {
    Ignoring(vm_type, "networks[" + std::to_string(i) + "]", UnknownNonEmptyFields(y->networks[i]));
  }
  // Works on a copy, so the caller's configuration stays as it is. Empty names and a microphone
  // that is off are cleared to keep them out of the warning.
  config::doradize::Audio audio = y->audio;
  if (audio.device && audio.device->empty()) audio.device.reset();
  if (audio.interface && audio.interface->empty()) audio.interface.reset();
  if (!audio.microphone.value_or(false)) audio.microphone.reset();
  Ignoring(vm_type, "audio", UnknownNonEmptyFields(audio));
  return {};
}

}  // namespace tolv::vm::drivers::wsl2
