#include "internal/foundation/version/version.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"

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

namespace {

// The digest of an open file, read from its current offset (0).
base::Result<std::string> DigestOfFd(int fd, const std::string& path) {
  FileSha256 md;
  // A regular file is hashed where it is mapped, without copying it into
  // a buffer first; anything else, or a file that cannot be mapped, is read.
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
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
      return base::Fail(base::PathErr("read", path, errno));
    }
    if (n == 0) break;
    md.Update(buf.data(), static_cast<size_t>(n));
  }
  return md.Hex();
}

// Longer than the coarsest file time stamps in use (two seconds).
constexpr int64_t kDigestSettleNanos = 3'000'000'000;

int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What names one version of a file's bytes: any write to it changes its
// change time (which no caller can set back), a replacement changes the
// inode.
struct FileKey {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime = 0, ctime = 0;
  bool operator==(const FileKey&) const = default;
};

FileKey KeyOf(const struct stat& st) {
  return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<int64_t>(st.st_size), Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

std::string KeyText(const FileKey& k) {
  return std::to_string(k.dev) + " " + std::to_string(k.ino) + " " + std::to_string(k.size) +
         " " + std::to_string(k.mtime) + " " + std::to_string(k.ctime);
}

bool IsDigestText(std::string_view d) {
  return d.size() == 64 && d.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The cache's lines: "<dev> <ino> <size> <mtime ns> <ctime ns> <digest>",
// newest first; at most this many are kept.
constexpr size_t kCacheEntries = 8;
constexpr size_t kCacheMaxBytes = 4096;

// The lines of the cache file; none when it is missing, not a private
// record, or too long.
std::vector<std::string> ReadCacheLines(const std::string& cache_path) {
  std::vector<std::string> lines;
  auto fd = platform::OpenPrivate(cache_path, O_RDONLY);
  if (!fd) return lines;
  char buf[kCacheMaxBytes + 1];
  size_t got = 0;
  for (;;) {
    ssize_t n = read(fd->get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof buf) return lines;
  }
  std::string_view text(buf, got);
  while (!text.empty()) {
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) break;  // a cut line counts for nothing
    lines.emplace_back(text.substr(0, lf));
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

base::Result<std::string> FileDigest(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErr("open", path, errno));
  auto d = DigestOfFd(fd, path);
  close(fd);
  return d;
}

base::Result<std::string> CachedFileDigest(const std::string& path, const std::string& cache_path,
                                           int64_t settle_ns) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErr("open", path, errno));
  struct stat before {};
  const bool keyed = fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  const FileKey key = KeyOf(before);
  const std::string key_text = KeyText(key) + " ";
  std::vector<std::string> lines;
  if (keyed && !cache_path.empty()) {
    lines = ReadCacheLines(cache_path);
    for (const std::string& line : lines) {
      if (line.size() == key_text.size() + 64 && line.starts_with(key_text)) {
        std::string_view d = std::string_view(line).substr(key_text.size());
        if (IsDigestText(d)) {
          close(fd);
          return std::string(d);
        }
      }
    }
  }
  auto d = DigestOfFd(fd, path);
  struct stat after {};
  const bool same = keyed && fstat(fd, &after) == 0 && KeyOf(after) == key;
  close(fd);
  if (!d || !same || cache_path.empty()) return d;
  // A write in the same clock tick as the change time would leave the key
  // as it is: only a file whose last change is older than a tick is kept.
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || Nanos(now) - key.ctime < settle_ns ||
      Nanos(now) - key.mtime < settle_ns) {
    return d;
  }
  std::string text = key_text + *d + "\n";
  size_t kept = 1;
  for (const std::string& line : lines) {
    if (kept == kCacheEntries) break;
    if (line.starts_with(key_text)) continue;
    text += line + "\n";
    ++kept;
  }
  // A cache that cannot be written costs the next start the hash, nothing more.
  (void)platform::WritePrivateFile(cache_path, text, platform::WriteOptions{.durable = false});
  return d;
}

namespace {

// The build id among the notes of one note segment: the descriptor of the
// first note named "GNU" of type NT_GNU_BUILD_ID. Entries are padded to the
// segment's alignment (4, or 8 for a segment aligned so).
std::optional<std::string> BuildIdOfNotes(const unsigned char* data, size_t size, size_t align) {
  const size_t pad = align == 8 ? 8 : 4;
  auto padded = [pad](size_t n) { return (n + pad - 1) / pad * pad; };
  size_t at = 0;
  while (size - at >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr h;
    std::memcpy(&h, data + at, sizeof h);
    at += sizeof h;
    const size_t name_size = padded(h.n_namesz);
    const size_t desc_size = padded(h.n_descsz);
    if (name_size > size - at || desc_size > size - at - name_size) return std::nullopt;
    const unsigned char* name = data + at;
    const unsigned char* desc = name + name_size;
    at += name_size + desc_size;
    if (h.n_type == NT_GNU_BUILD_ID && h.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
      // The linker's styles give 8 (a fast hash) to 20 (SHA-1) bytes, or 16
      // (md5, uuid); anything outside a sane range is no build id.
      if (h.n_descsz < 8 || h.n_descsz > 64) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(desc), h.n_descsz);
    }
  }
  return std::nullopt;
}

std::string DigestOfBuildId(std::string_view id) {
  FileSha256 md;
  md.Update(id.data(), id.size());
  return md.Hex();
}

// The build id of the running program, from its mapped note segments.
std::optional<std::string> RunningBuildId() {
  std::optional<std::string> id;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        auto& found = *static_cast<std::optional<std::string>*>(out);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum && !found; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          found = BuildIdOfNotes(reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr),
                                 ph.p_memsz, ph.p_align);
        }
        return 1;  // the first object listed is the program itself
      },
      &id);
  return id;
}

bool ReadAt(int fd, void* buf, size_t n, off_t at) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = pread(fd, p, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

// The build id of a 64-bit ELF file, from its note segments; none for any
// other file, or one without.
std::optional<std::string> FileBuildId(int fd) {
  Elf64_Ehdr eh;
  if (!ReadAt(fd, &eh, sizeof eh, 0)) return std::nullopt;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum >= PN_XNUM) {
    return std::nullopt;
  }
  std::vector<Elf64_Phdr> phs(eh.e_phnum);
  if (!ReadAt(fd, phs.data(), phs.size() * sizeof(Elf64_Phdr), static_cast<off_t>(eh.e_phoff))) {
    return std::nullopt;
  }
  // Note segments are small; a larger one is not read.
  constexpr size_t kMaxNotes = 1 << 16;
  for (const Elf64_Phdr& ph : phs) {
    if (ph.p_type != PT_NOTE || ph.p_filesz == 0 || ph.p_filesz > kMaxNotes) continue;
    std::vector<unsigned char> notes(ph.p_filesz);
    if (!ReadAt(fd, notes.data(), notes.size(), static_cast<off_t>(ph.p_offset))) continue;
    if (auto id = BuildIdOfNotes(notes.data(), notes.size(), ph.p_align)) return id;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> BuildDigest() {
  // Initialised once; concurrent first calls wait for that one computation.
  static const base::Result<std::string> digest = []() -> base::Result<std::string> {
    if (auto id = RunningBuildId()) return DigestOfBuildId(*id);
    // Without a build id: the running image itself, even if its file has
    // since been replaced. The digest of these very bytes may be known from
    // an earlier start.
    std::string cache;
    if (auto dir = platform::UserCacheDir()) cache = *dir + "/tolv/build-digest";
    auto d = CachedFileDigest("/proc/self/exe", cache, kDigestSettleNanos);
    if (!d) return base::Fail(base::Wrap(d.error(), "build digest"));
    return d;
  }();
  return digest;
}

base::Result<std::string> ExecutableDigest(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErr("open", path, errno));
  std::optional<std::string> id = FileBuildId(fd);
  base::Result<std::string> d = id ? base::Result<std::string>(DigestOfBuildId(*id))
                                   : DigestOfFd(fd, path);
  close(fd);
  return d;
}

}  // namespace tolv::version
