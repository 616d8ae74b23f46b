#include "internal/version/version.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "build_info.h"
#include "internal/base/text.h"

namespace tolv::version {

std::string Version() { return TOLV_BUILD_VERSION; }

Build CurrentBuild() { return Build{Version(), TOLV_BUILD_VCS_REVISION, TOLV_BUILD_VCS_MODIFIED}; }

namespace {

// SHA-256 through OpenSSL's own digest routines rather than EVP: they need
// none of the provider and configuration set-up EVP does at its first use,
// which costs the service time and resident memory before it is ready (it
// hashes its own executable then). The routines are deprecated in favour of
// EVP, not removed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct FileSha256 {
  SHA256_CTX ctx;
  FileSha256() { SHA256_Init(&ctx); }
  void Update(const void* data, size_t n) { SHA256_Update(&ctx, data, n); }
  std::string Hex() {
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256_Final(sum, &ctx);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
  }
};
#pragma GCC diagnostic pop

}  // namespace

base::Result<std::string> FileDigest(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErr("open", path, errno));
  FileSha256 md;
  // A regular file is hashed where it is mapped, without copying it into
  // a buffer first; anything else, or a file that cannot be mapped, is read.
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
      close(fd);
      (void)madvise(map, size, MADV_SEQUENTIAL);
      md.Update(map, size);
      munmap(map, size);
      return md.Hex();
    }
  }
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return base::Fail(base::PathErr("read", path, e));
    }
    if (n == 0) break;
    md.Update(buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  return md.Hex();
}

base::Result<std::string> BuildDigest() {
  // Initialised once; concurrent first calls wait for that one computation.
  static const base::Result<std::string> digest = []() -> base::Result<std::string> {
    // The running image itself, even if its file has since been replaced.
    auto d = FileDigest("/proc/self/exe");
    if (!d) return base::Fail(base::Wrap(d.error(), "build digest"));
    return d;
  }();
  return digest;
}

}  // namespace tolv::version
