// Content digests as image references write them: an algorithm, a colon and
// the hash in lower-case hexadecimal ("sha256:<64 hex digits>"), for sha256,
// sha384 and sha512; and the checks that downloads and the cache make with
// them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::vm::config::downloader {

// Checks the digest text: "invalid checksum digest format", "unsupported
// digest algorithm" or "invalid checksum digest length".
base::Error ValidateDigest(std::string_view digest);
// The text before the first colon.
std::string DigestAlgorithm(std::string_view digest);

// A running hash of one of the three algorithms.
class Hasher {
 public:
  // Fails with "unsupported digest algorithm %#q".
  static base::Result<std::unique_ptr<Hasher>> New(const std::string& algorithm);
  virtual ~Hasher() = default;
  virtual void Update(std::string_view data) = 0;
  // "<algorithm>:<hex>".
  virtual std::string Digest() = 0;
};

// The digest text of the whole file.
base::Result<std::string> CalculateFileDigest(const std::string& path, const std::string& algorithm);
// Hashes the file and compares with digest (nothing to do for an empty
// digest); an empty path fails.
base::Error ValidateLocalFileDigest(const std::string& path, const std::string& digest);
// "<entry>/<algorithm>.digest"; empty for an empty digest.
base::Result<std::string> CacheDigestPath(const std::string& entry, const std::string& digest);
// Compares the stored digest file (trimmed) with digest.
base::Error ValidateCachedDigest(const std::string& digest_file, const std::string& digest);

}  // namespace tolv::vm::config::downloader
