// The files setup makes in the instance folder before the first boot: the
// disk (a copy-on-write overlay over the bound image, which is never
// written), the direct-boot kernel, initramfs and command line, the two
// ed25519 keys and the seed volume that hands the guest its host name, host
// key, the work user's authorized key and the work user's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/vm/instance/layout.h"
#include "internal/vm/instance/neighbours.h"
#include "internal/vm/instance/vmconfig.h"

namespace tolv::vm::instance {

// The seed volume's files: HOSTNAME, HOSTKEY, HOSTKEY.PUB, AUTHKEYS, USER.
std::vector<SeedFile> SeedFiles(const std::string& hostname, const std::string& user,
                                const std::string& host_key, const std::string& host_pub,
                                const std::string& user_pub);

// Makes the seed volume from the instance's keys (made when missing), for
// the guest account user (whose home the authorized key goes to).
base::Error WriteSeed(const base::Context& ctx, const Layout& layout, const std::string& hostname,
                      const std::string& user);

// Makes the instance's disk as a qcow2 overlay whose backing file is the
// image (read-only for the guest's life), of at least size_bytes; the image
// must be a plain qcow2 that names no other file.
base::Error MakeOverlay(const base::Context& ctx, const std::string& image, const std::string& disk,
                        int64_t size_bytes);

// Copies the image's kernel and initramfs into the instance folder and
// writes kernel.cmdline.
base::Error CopyBootFiles(const ImageSource& image, const Layout& layout);

}  // namespace tolv::vm::instance
