// The one cleaning of uploaded files, and the saving of a cleaned file into
// a host folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/foundation/base/cleanup.h"
#include "internal/browser/browser/saved_download.h"
#include "internal/files/fileinput/fileinput.h"
#include "internal/files/metaclean/errors.h"

namespace tolv::files::fileinput {

namespace {

constexpr std::string_view kCutOff = "文件上传未完成，没有保存";
constexpr std::string_view kSaveFailed = "无法保存文件，请检查项目文件夹";
constexpr std::string_view kBadName = "文件名无效";

// Owns one descriptor and closes it on destruction; -1 means none. Copying is deleted because two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the old descriptor before taking the new one, which must not be the one already held.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// "photo.jpg" -> "photo (2).jpg"; a leading dot is not an extension.
std::string Numbered(std::string_view name, int n) {
  // The last dot counts, so "a.tar.gz" with 2 becomes "a.tar (2).gz".
  const size_t dot = name.rfind('.');
  const std::string suffix = " (" + std::to_string(n) + ")";
  if (dot == std::string_view::npos || dot == 0)
    return std::string(name) + suffix;
  return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

// write may take fewer bytes than asked, so the loop moves on by what was taken. A signal before
// any byte went out is retried; false leaves the file partly written.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

// Hands out at most the bytes left under the limit. At zero it probes one byte, which tells a body
// of exactly the limit from a longer one: with limit 10, a 10-byte body ends normally and an
// 11-byte one fails and sets exceeded_.
base::Result<size_t> LimitedBody::Read(char* buf, size_t n) {
  if (inner_ == nullptr) return size_t{0};
  if (left_ == 0) {
    char probe = 0;
    auto more = inner_->Read(&probe, 1);
    if (!more) return more;
    if (*more == 0) return size_t{0};
    exceeded_ = true;
    return base::Fail(too_large_);
  }
  auto got = inner_->Read(buf, static_cast<size_t>(std::min<int64_t>(left_, n)));
  if (got) left_ -= static_cast<int64_t>(*got);
  return got;
}

// The limiter sits between the raw body and the cleaner and is still read while the caller
// consumes prepared, so keep the result and body alive until then.
std::expected<std::unique_ptr<CleanedUpload>, FileRefusal> CleanUpload(
    std::string_view name, base::Reader* body, int64_t content_length, int64_t limit,
    std::string_view too_large, bool allow_unclean) {
  auto refuse = [](std::string_view text, int status) {
    return std::unexpected(FileRefusal{std::string(text), status});
  };
  // A declared length is refused before a byte is read; an unknown, negative one passes here and
  // is left to the limiter.
  if (content_length > limit) return refuse(too_large, 413);
  auto out = std::make_unique<CleanedUpload>();
  out->limited = std::make_unique<LimitedBody>(body, limit, std::string(too_large));
  metaclean::CleanOptions options;
  options.allow_unclean = allow_unclean;
  auto prepared = metaclean::Prepare(name, out->limited.get(),
                                        content_length < 0 ? -1 : content_length, options);
  // Tested before the cleaner's own error, so that an oversized body is answered with 413 whatever
  // error the cleaner made of it.
  if (out->exceeded()) return refuse(too_large, 413);
  if (!prepared) {
    if (base::Is(prepared.error(), metaclean::ErrFileTooLarge())) return refuse(too_large, 413);
    const metaclean::MetadataAnswer answer = metaclean::MetadataErrorAnswer(prepared.error());
    return refuse(answer.text, answer.status);
  }
  out->prepared = std::move(*prepared);
  // Callers rely on prepared.size afterwards, as the count to check or the length to announce.
  if (base::Error err = metaclean::StageUnsized(out->prepared, limit)) {
    if (out->exceeded() || base::Is(err, metaclean::ErrFileTooLarge()))
      return refuse(too_large, 413);
    return refuse(kCutOff, 400);
  }
  return out;
}

std::expected<SavedFile, FileRefusal> SaveCleanedFile(const std::string& folder,
                                                      std::string_view subfolder,
                                                      std::string_view name, base::Reader* body,
                                                      int64_t content_length, int64_t limit,
                                                      std::string_view too_large,
                                                      bool allow_unclean) {
  auto refuse = [](std::string_view text, int status) {
    return std::unexpected(FileRefusal{std::string(text), status});
  };
  if (name.size() >= 256 || !browser::browser::IsDownloadName(name)) return refuse(kBadName, 400);
  // It must be one plain path component: a slash or ".." would lead out of folder, and a NUL would
  // cut the name short in c_str().
  if (subfolder.empty() || subfolder == "." || subfolder == ".." ||
      subfolder.find('/') != std::string_view::npos ||
      subfolder.find('\0') != std::string_view::npos)
    return refuse(kSaveFailed, 500);
  // The later steps work relative to this descriptor, so a folder renamed meanwhile doesn't
  // redirect them.
  Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (top.get() < 0) return refuse(kSaveFailed, 409);
  const std::string sub(subfolder);
  // EEXIST may also mean a file or a link; the openat below refuses both.
  if (::mkdirat(top.get(), sub.c_str(), 0700) != 0 && errno != EEXIST)
    return refuse(kSaveFailed, 409);
  Fd dir(::openat(top.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (dir.get() < 0) return refuse(kSaveFailed, 409);

  auto cleaned = CleanUpload(name, body, content_length, limit, too_large, allow_unclean);
  if (!cleaned) return std::unexpected(std::move(cleaned.error()));
  metaclean::Prepared& prepared = (*cleaned)->prepared;

  // An unnamed file in the folder, named only once whole; where the file
  // system has none, a hidden part file that every failure removes.
  std::string part;
  Fd file(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    // Process id and counter keep parallel saves apart, and O_EXCL refuses a leftover of the same
    // name.
    static std::atomic<uint64_t> counter{0};
    part = ".upload-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
           ".part";
    file.reset(::openat(dir.get(), part.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) return refuse(kSaveFailed, 409);
  }
  bool kept = false;
  // Declared after dir, so it runs while that descriptor is still open.
  base::ScopeExit drop([&] {
    if (!kept && !part.empty()) ::unlinkat(dir.get(), part.c_str(), 0);
  });

  std::string buf(64 * 1024, '\0');
  int64_t total = 0;
  for (;;) {
    auto got = prepared.body().Read(buf.data(), buf.size());
    if (!got) {
      if ((*cleaned)->exceeded()) return refuse(too_large, 413);
      return refuse(kCutOff, 400);
    }
    if (*got == 0) break;
    total += static_cast<int64_t>(*got);
    // Counts the cleaned output, while the limiter counts the input.
    if (total > limit) return refuse(too_large, 413);
    if (!WriteAll(file.get(), buf.data(), *got)) return refuse(kSaveFailed, 409);
  }
  // A body can end early without a read error; the byte count shows it.
  if (total != prepared.size) return refuse(kCutOff, 400);
  // The data is flushed before the file gets its name, so a crash doesn't leave a named file with
  // missing content.
  if (::fsync(file.get()) != 0) return refuse(kSaveFailed, 409);

  std::string final_name(name);
  // The first round tries the name itself, later ones number the original name, so "a (2).txt" is
  // followed by "a (3).txt". The last number tried is 1000.
  for (int n = 2;; ++n) {
    int rc;
    if (part.empty()) {
      const std::string proc = "/proc/self/fd/" + std::to_string(file.get());
      // Links the unnamed file through its /proc entry. Like the rename below, it fails with
      // EEXIST instead of replacing a file.
      rc = ::linkat(AT_FDCWD, proc.c_str(), dir.get(), final_name.c_str(), AT_SYMLINK_FOLLOW);
    } else {
      rc = ::renameat2(dir.get(), part.c_str(), dir.get(), final_name.c_str(), RENAME_NOREPLACE);
    }
    if (rc == 0) break;
    if (errno != EEXIST || n > 1000) return refuse(kSaveFailed, 409);
    final_name = Numbered(name, n);
    // The number can push a long name over 255 bytes: 252 plus the four of " (2)" is refused.
    if (final_name.size() >= 256) return refuse(kBadName, 400);
  }
  kept = true;
  (void)::fsync(dir.get());
  return SavedFile{final_name, total, prepared.unclean};
}

}  // namespace tolv::files::fileinput
