#include "internal/vm/drivers/iso9660/iso9660.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tolv::vm::drivers::iso9660 {
namespace {

constexpr int64_t kSector = 2048;
constexpr int64_t kFirstDescriptor = 16;
// A descriptor set longer than this is not one a writer makes.
constexpr int kMaxDescriptors = 64;

uint16_t LE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint16_t BE16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t LE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t BE32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The primary volume descriptor's both-endian fields must agree, its block
// size must be a power of two of at least 512, and its volume must hold the
// descriptor set.
bool ValidPrimary(const unsigned char* d) {
  if (d[6] != 1) return false;  // descriptor version
  uint32_t blocks = LE32(d + 80);
  if (blocks != BE32(d + 84)) return false;
  uint16_t set_size = LE16(d + 120), seq = LE16(d + 124), block = LE16(d + 128);
  if (set_size != BE16(d + 122) || seq != BE16(d + 126) || block != BE16(d + 130)) return false;
  if (block < 512 || (block & (block - 1)) != 0) return false;
  // The root directory record is 34 bytes long.
  if (d[156] != 34) return false;
  return blocks > 0;
}

}  // namespace

base::Result<bool> IsISO9660(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErr("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathErr("stat", path, e));
  }
  bool primary = false, ok = false;
  unsigned char d[kSector];
  for (int i = 0; i < kMaxDescriptors; ++i) {
    int64_t off = (kFirstDescriptor + i) * kSector;
    if (off + kSector > st.st_size) break;
    if (::pread(fd, d, kSector, off) != kSector) break;
    if (std::memcmp(d + 1, "CD001", 5) != 0) break;
    if (d[0] == 255) {  // set terminator
      ok = primary;
      break;
    }
    if (d[0] == 1) {
      if (!ValidPrimary(d)) break;
      primary = true;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace tolv::vm::drivers::iso9660
