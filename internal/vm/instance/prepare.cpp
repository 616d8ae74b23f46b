/*
 * Builds what an instance needs before its first boot: seed volume, overlay disk and copied boot
 * files. Overlay and copied images are made under a ".tmp" name beside the target, set to 0600 and
 * then renamed, so the final name does not show a half-made file. WriteSeed makes missing keys
 * first, because the seed is assembled from the key files. Each step returns at its first error.
 */
#include "internal/vm/instance/prepare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/drivers/imgutil/imgutil.h"
#include "internal/vm/instance/keys.h"

namespace tolv::vm::instance {
namespace {

namespace fileutil = config::fileutil;
namespace imgutil = drivers::imgutil;

// The temporary file lies in the target's own folder because rename replaces a file atomically
// only within one file system.
base::Error CopyPrivate(const std::string& from, const std::string& to) {
  std::error_code ec;
  const std::string temp = to + ".tmp";
  // An error here, such as no leftover to remove, does not matter: copy_file sets ec anew before
  // it is tested.
  std::filesystem::remove(temp, ec);
  std::filesystem::copy_file(from, temp, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return base::PathErr("copy", from, base::Errno(ec.value()));
  // The mode is set before the rename, so the file never appears under its final name with the
  // source's wider mode.
  if (::chmod(temp.c_str(), 0600) != 0) return base::PathErr("chmod", temp, errno);
  if (::rename(temp.c_str(), to.c_str()) != 0) return base::PathErr("rename", to, errno);
  return {};
}

}  // namespace

std::vector<SeedFile> SeedFiles(const std::string& hostname, const std::string& user,
                                const std::string& host_key, const std::string& host_pub,
                                const std::string& user_pub) {
  // Trims and ends with exactly one newline: " box \n" becomes "box\n". The private host key does
  // not go through this, its bytes are passed on unchanged.
  auto line = [](std::string_view text) { return std::string(base::TrimSpace(text)) + "\n"; };
  return {
      {"HOSTNAME", line(hostname)},
      {"HOSTKEY", host_key},
      {"HOSTKEY.PUB", line(host_pub)},
      {"AUTHKEYS", line(user_pub)},
      {"USER", line(user)},
  };
}

base::Error WriteSeed(const base::Context& ctx, const Layout& layout, const std::string& hostname,
                      const std::string& user) {
  if (base::Error err = EnsureKeyPair(ctx, layout.HostKey(), "tolv-guest-host")) return err;
  if (base::Error err = EnsureKeyPair(ctx, layout.UserKey(), "tolv@" + layout.name)) return err;
  auto host_key = fileutil::ReadFile(layout.HostKey());
  if (!host_key) return host_key.error();
  auto host_pub = fileutil::ReadFile(layout.HostKey() + ".pub");
  if (!host_pub) return host_pub.error();
  auto user_pub = fileutil::ReadFile(layout.UserKey() + ".pub");
  if (!user_pub) return user_pub.error();
  std::string key = std::move(*host_key);
  base::Error err = WriteSeedVolume(
      layout.Seed(), SeedFiles(hostname, user, key, *host_pub, *user_pub));
  // This runs whether or not the volume was written, which is why err is returned only afterwards.
  std::fill(key.begin(), key.end(), '\0');
  return err;
}

base::Error MakeOverlay(const base::Context& ctx, const std::string& image, const std::string& disk,
                        int64_t size_bytes) {
  auto info = imgutil::GetInfo(ctx, image);
  if (!info) return base::WithCause("无法读取系统镜像 " + image + "：" + info.error().message(), info.error());
  if (base::Error err = imgutil::AcceptableAsBaseDisk(*info)) return err;
  const std::string format = info->format.value_or("");
  // The format ends up after -F below, so the overlay records how to read its backing file and
  // QEMU need not probe it.
  if (format != "qcow2" && format != "raw") return base::Error::New("系统镜像格式不受支持：" + format);
  // An overlay smaller than its image would cut off the image's end, so the larger size wins: 1
  // MiB asked for over a 64 MiB image gives 64 MiB.
  const int64_t size = std::max<int64_t>(size_bytes, info->vsize.value_or(0));
  const std::string temp = disk + ".tmp";
  ::unlink(temp.c_str());
  proc::Command cmd;
  cmd.name = "qemu-img";
  cmd.args = {"create", "-q", "-f", "qcow2", "-F", format, "-b", image, temp, std::to_string(size)};
  auto ran = proc::Run(ctx, std::move(cmd));
  if (!ran) {
    ::unlink(temp.c_str());
    // When qemu-img ran and failed, its stderr says why; when it could not be run there is no such
    // output, and the error's own message is used.
    auto* exit = base::As<proc::ExitError>(ran.error());
    std::string detail = exit ? std::string(base::TrimSpace(exit->stderr_tail())) : ran.error().message();
    return base::WithCause("qemu-img create: " + detail, ran.error());
  }
  if (::chmod(temp.c_str(), 0600) != 0) return base::PathErr("chmod", temp, errno);
  if (::rename(temp.c_str(), disk.c_str()) != 0) return base::PathErr("rename", disk, errno);
  return {};
}

// Each part is optional, and an empty path skips its copy. The command line is written only along
// with a kernel, since it means nothing without one.
base::Error CopyBootFiles(const ImageSource& image, const Layout& layout) {
  if (!image.kernel.empty()) {
    if (base::Error err = CopyPrivate(image.kernel, layout.Kernel())) return err;
  }
  if (!image.initrd.empty()) {
    if (base::Error err = CopyPrivate(image.initrd, layout.Initrd())) return err;
  }
  if (!image.kernel.empty() && !image.cmdline.empty()) {
    platform::WriteOptions w;
    w.make_dir_private = false;
    if (base::Error err = platform::WritePrivateFile(layout.KernelCmdline(), image.cmdline, w)) return err;
  }
  return {};
}

}  // namespace tolv::vm::instance
