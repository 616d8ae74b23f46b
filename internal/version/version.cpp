#include "internal/version/version.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "build_info.h"
#include "internal/base/text.h"

namespace tolv::version {

std::string Version() { return TOLV_BUILD_VERSION; }

Build CurrentBuild() { return Build{Version(), TOLV_BUILD_VCS_REVISION, TOLV_BUILD_VCS_MODIFIED}; }

base::Result<std::string> FileDigest(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErr("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    close(fd);
    return base::Fail("sha256: cannot start a digest");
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
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), sum, &len) != 1) return base::Fail("sha256: cannot finish");
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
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
