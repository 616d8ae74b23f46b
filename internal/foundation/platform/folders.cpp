/*
 * Holds two fixed folder lists and recognises network file systems by the type number statfs
 * reports. The lists are constexpr arrays, so the spans handed out stay valid for the life of the
 * program.
 */
#include "internal/foundation/platform/folders.h"

#include <sys/vfs.h>

#include <array>
#include <cerrno>
#include <string>

namespace tolv::platform {
namespace {

constexpr std::array<std::string_view, 15> kSystemDirectories = {
    "/bin", "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64", "/libx32",
    "/opt", "/proc", "/run", "/sbin", "/sys", "/usr",   "/var"};

constexpr std::array<std::string_view, 4> kSystemPlaceFolders = {"/media", "/mnt", "/srv", "/tmp"};

// statfs f_type values of the network file systems.
constexpr long kNFS = 0x6969;
constexpr long kSMB = 0x517B;
constexpr long kCIFS = 0xFF534D42;
constexpr long kSMB2 = 0xFE534D42;

}  // namespace

std::span<const std::string_view> SystemDirectories() { return kSystemDirectories; }

std::span<const std::string_view> SystemPlaceFolders() { return kSystemPlaceFolders; }

bool IsNetworkFileSystemType(long type) {
  return type == kNFS || type == kSMB || type == kCIFS || type == kSMB2;
}

base::Result<bool> OnNetworkShare(std::string_view folder) {
  struct statfs st {};
  // statfs needs a terminated string, which a string_view does not promise.
  std::string path(folder);
  // A folder that cannot be queried is an error and not false, so callers can tell unknown from
  // local.
  if (::statfs(path.c_str(), &st) != 0) return base::Fail(base::PathErr("statfs", path, errno));
  return IsNetworkFileSystemType(static_cast<long>(st.f_type));
}

}  // namespace tolv::platform
