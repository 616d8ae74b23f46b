// The instance's configuration: the guest image the environment is bound to
// (the Linux template of the state folder, whose image location is the
// prepared plan's path), the direct-boot files beside that image, and the
// vuvu.yaml that setup writes from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/vm/config/guestidentity/guestidentity.h"

namespace tolv::vm::instance {

// The image of the binding, and the files a direct kernel boot takes from
// beside it: for NAME.qcow2, NAME.vmlinuz, NAME.initrd and NAME.cmdline
// (each empty when the file is not there).
struct ImageSource {
  std::string location;  // absolute path of the qcow2 image
  std::string digest;    // "sha256:<hex>", or empty
  std::string arch;      // "x86_64"
  std::string kernel;
  std::string initrd;
  std::string cmdline;   // the command line's text
};

// The image bound in <state>/guest-media/host-system.yaml. No binding (the
// built-in template that only a download prepares) and a location that is
// not an existing file are errors that say so.
base::Result<ImageSource> BoundImage(const std::string& state_dir);

// The direct-boot files beside an image path.
ImageSource ImageBeside(const std::string& image_path);

struct Resources {
  int64_t cpus = 2;
  int64_t memory_gib = 4;
  int64_t disk_gib = 24;
};

// The resources a start gets from the user's resource choice
// (resource-limits.json beside the configuration file): memory and
// processors by the start rules (an automatic start on a host short of
// memory is refused with the reason), the disk size when one is chosen.
// Notes for the user go to notes.
base::Result<Resources> StartResources(const std::string& config_path, std::string* notes);

// The vuvu.yaml text: the template's image entry (location, digest, arch,
// and the kernel and initrd of a direct boot), the QEMU VM type with the
// resources, legacy BIOS firmware (the kernel is booted directly), no
// display, a host-chosen SSH port, and the guest's hardware identity when
// one is given (its host name is the guest's).
std::string ConfigText(const ImageSource& image, const Resources& res,
                       const std::optional<config::guestidentity::Identity>& identity = std::nullopt);

// A new hardware identity for the guest, with the given host name; none
// when that name breaks the identity's host-name rule.
std::optional<config::guestidentity::Identity> NewIdentity(const std::string& hostname);

// The guest's host name: the identity's in the configuration text when it
// has one, else the fallback (the guest profile's).
std::string GuestHostname(std::string_view config_text, const std::string& fallback);

}  // namespace tolv::vm::instance
