// The program's version, the source revision it was built from, and the
// build digest that tells two builds apart.
#pragma once

#include <cstdint>
#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::version {

// The program version, "0.2.5".
std::string Version();

struct Build {
  std::string version;
  std::string revision;   // the source revision; empty when not recorded
  bool modified = false;  // the sources had changes not in that revision
};

// What this build records about itself.
Build CurrentBuild();

// The build digest: what tells this build of the program from any other,
// as 64 lower-case hexadecimal digits. It is the SHA-256 of the build id
// that the linker wrote into the program (a hash of everything it linked,
// in the ELF note NT_GNU_BUILD_ID), read from the running image: no byte
// of the executable file is read for it. A program linked without a build
// id gets the SHA-256 of its executable file instead, through the user's
// cache (CachedFileDigest). Computed once, at the first call; every later
// call gives the same digest, or the same failure.
base::Result<std::string> BuildDigest();

// The build digest of the program in an executable file: what BuildDigest
// gives in a process that runs it. It reads the file's build id (a few
// headers), or hashes the whole file when it has none.
base::Result<std::string> ExecutableDigest(const std::string& path);

// SHA-256 of a file's bytes, as 64 lower-case hexadecimal digits.
base::Result<std::string> FileDigest(const std::string& path);

// FileDigest through a cache: the private file cache_path holds the digests
// of recent files, each under the file's device, inode, size, modification
// and change time. A file whose key is listed gets the listed digest without
// being read; any write or replacement changes the key. Otherwise the file
// is hashed, and the digest is added to the cache when the key did not change
// while hashing and the file's last change lies at least settle_ns in the
// past (so that a later write cannot fall into the same time stamp). A cache
// that is missing, unreadable, not private or malformed is ignored; an empty
// cache_path hashes without a cache.
base::Result<std::string> CachedFileDigest(const std::string& path, const std::string& cache_path,
                                           int64_t settle_ns);

}  // namespace tolv::version
