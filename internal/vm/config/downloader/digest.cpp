/*
 * Parses and checks digest text, hashes files with OpenSSL's EVP interface, and compares the
 * results with what a caller expects. ValidateDigest looks at the text alone. CalculateFileDigest
 * drives a Hasher over a file's bytes, and ValidateLocalFileDigest builds on it.
 * ValidateCachedDigest compares against a digest recorded earlier, so its cost does not grow with
 * the image. HexLength and Md must list the same algorithms, or a digest could pass validation and
 * then find no hasher.
 */
#include "internal/vm/config/downloader/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "internal/foundation/base/text.h"
#include "internal/vm/config/util/fileutil.h"

namespace tolv::vm::config::downloader {
namespace {

using base::QuoteBackquoted;

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The general shape of a digest: lower-case alphanumeric components joined
// by ".", "+", "_" or "-", a colon, then letters, digits, "=", "_" or "-".
bool GeneralShape(std::string_view d) {
  // Splitting at the first colon means a second one lands in the encoded part, whose character
  // check rejects it.
  auto colon = d.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view alg = d.substr(0, colon), enc = d.substr(colon + 1);
  // True while a component must still begin, at the start and after each separator. "sha1+x" ends
  // with it false and passes, while "sha1+" and "a..b" fail.
  bool need_component = true;
  for (char c : alg) {
    if (IsLowerAlnum(c)) {
      need_component = false;
    } else if ((c == '.' || c == '+' || c == '_' || c == '-') && !need_component) {
      need_component = true;
    } else {
      return false;
    }
  }
  if (need_component || enc.empty()) return false;
  for (char c : enc) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '=' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// Two hexadecimal digits per hash byte, so the 32 bytes of sha256 give 64. Zero marks an unknown
// algorithm, which ValidateDigest relies on.
size_t HexLength(std::string_view alg) {
  if (alg == "sha256") return 64;
  if (alg == "sha384") return 96;
  if (alg == "sha512") return 128;
  return 0;
}

const EVP_MD* Md(const std::string& alg) {
  if (alg == "sha256") return EVP_sha256();
  if (alg == "sha384") return EVP_sha384();
  if (alg == "sha512") return EVP_sha512();
  return nullptr;
}

// Owns its EVP context from construction to destruction. Digest finalizes that context, so it ends
// the hash: call it once, with no Update afterwards.
class EvpHasher final : public Hasher {
 public:
  EvpHasher(std::string alg, const EVP_MD* md) : alg_(std::move(alg)), ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_, md, nullptr);
  }
  ~EvpHasher() override { EVP_MD_CTX_free(ctx_); }
  void Update(std::string_view data) override { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string Digest() override {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return alg_ + ":" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
  }

 private:
  std::string alg_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

base::Error ValidateDigest(std::string_view d) {
  auto colon = d.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == d.size()) {
    return base::Error::New("invalid checksum digest format");
  }
  std::string_view alg = d.substr(0, colon), enc = d.substr(colon + 1);
  size_t want = HexLength(alg);
  // For an unknown algorithm the general shape picks the message: "md5:abc" is well formed but
  // unsupported, while "SHA1:abc" is malformed because of its capitals.
  if (want == 0) {
    return base::Error::New(GeneralShape(d) ? "unsupported digest algorithm" : "invalid checksum digest format");
  }
  if (enc.size() != want) return base::Error::New("invalid checksum digest length");
  for (char c : enc) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return base::Error::New("invalid checksum digest format");
  }
  return {};
}

std::string DigestAlgorithm(std::string_view digest) {
  // Without a colon, find gives npos and substr returns the whole text, so "abc" yields "abc".
  return std::string(digest.substr(0, digest.find(':')));
}

base::Result<std::unique_ptr<Hasher>> Hasher::New(const std::string& algorithm) {
  const EVP_MD* md = Md(algorithm);
  if (!md) return base::Fail("unsupported digest algorithm " + QuoteBackquoted(algorithm));
  return std::unique_ptr<Hasher>(std::make_unique<EvpHasher>(algorithm, md));
}

base::Result<std::string> CalculateFileDigest(const std::string& path, const std::string& algorithm) {
  // Created before the file is opened, so an unsupported algorithm fails without touching the
  // path.
  auto h = Hasher::New(algorithm);
  if (!h) return base::Fail(h.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErr("open", path, errno));
  std::string buf(1 << 20, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathErr("read", path, e));
    }
    if (n == 0) break;
    (*h)->Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return (*h)->Digest();
}

base::Error ValidateLocalFileDigest(const std::string& path, const std::string& digest) {
  if (path.empty()) return base::Error::New("validateLocalFileDigest: got empty localPath");
  if (digest.empty()) return {};
  std::string alg = DigestAlgorithm(digest);
  if (!Md(alg)) return base::Error::New("expected digest algorithm " + QuoteBackquoted(alg) + " is not available");
  auto got = CalculateFileDigest(path, alg);
  if (!got) return got.error();
  // Compares the whole text, algorithm prefix included, so the expected hash must use the same
  // letter case as the computed one.
  if (*got != digest) {
    return base::Error::New("expected digest " + QuoteBackquoted(digest) + ", got " + QuoteBackquoted(*got));
  }
  return {};
}

base::Result<std::string> CacheDigestPath(const std::string& entry, const std::string& digest) {
  if (digest.empty()) return std::string();
  std::string alg = DigestAlgorithm(digest);
  // The algorithm becomes a file name, so a separator in it would move the path out of the entry
  // directory.
  if (alg.find('/') != std::string::npos || alg.find('\\') != std::string::npos) {
    return base::Fail("invalid digest algorithm " + QuoteBackquoted(alg));
  }
  return entry + "/" + alg + ".digest";
}

base::Error ValidateCachedDigest(const std::string& digest_file, const std::string& digest) {
  if (digest.empty()) return {};
  auto bytes = fileutil::ReadFile(digest_file);
  if (!bytes) return bytes.error();
  // Trimming lets the recorded digest end in a newline.
  std::string stored(base::TrimSpace(*bytes));
  if (stored != digest) {
    return base::Error::New("expected digest " + QuoteBackquoted(digest) + ", got " + QuoteBackquoted(stored));
  }
  return {};
}

}  // namespace tolv::vm::config::downloader
