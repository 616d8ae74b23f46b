// The pieces behind the entry points: detection, temporary files, the
// read-ahead buffer and the entry points with an explicit cleaner (the
// public ones use CleanByKind; tests give their own). Internal to
// internal/files/metaclean.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/kernel_copy.h"
#include "internal/files/metaclean/metaclean.h"

namespace tolv::files::metaclean::detail {

// 2 GiB: the largest file that is cleaned, and the largest archive entry.
inline constexpr int64_t kMaxCleanSize = int64_t{1} << 31;
// The most that all entries of one archive may declare together.
inline constexpr int64_t kMaxArchiveTotal = int64_t{200} << 30;
// Detection looks at this many bytes of a stream at most.
inline constexpr size_t kPeekSize = 1024;
// The read-ahead buffer in front of a caller's stream.
inline constexpr size_t kReadAheadSize = 64 * 1024;

// The lower-cased extension of a name: from the last "." after the last "/"
// (a backslash is no separator); empty when there is none.
std::string Extension(std::string_view name);
// Formats that can carry metadata but have no cleaner, by signature or name.
bool BlockedFormat(std::string_view name, std::string_view head);
// The format of a file from its name and its first bytes.
Kind DetectFormat(std::string_view name, std::string_view head);
// The cleaner of each kind (kUnknown and kBlocked have none and refuse).
base::Result<bool> CleanByKind(base::Source& in, base::Writer& out, CleanContext& ctx);

// A temporary file of the package: an unnamed file when `path` is empty,
// else a named one that must be removed.
struct TempFile {
  int fd = -1;
  std::string path;
};
// The directory of temporary files: $TMPDIR when set, else /tmp.
std::string TempDir();
// Creates "tolv-transfer-<role>-*" (role is "source", "output" or
// "archive"), read-write, mode 0600: unnamed (O_TMPFILE) where the file
// system allows, else a new name created O_EXCL|O_NOFOLLOW.
base::Result<TempFile> CreateTemp(std::string_view role);
// Closes the file and removes its name; a name that is already gone is no
// error. Resets `f`.
base::Error CloseAndRemove(TempFile& f);

// A read-ahead buffer in front of a caller's stream: Peek looks at the first
// bytes without consuming them; Read returns the buffered bytes first.
class ReadAhead final : public base::Reader {
 public:
  explicit ReadAhead(base::Reader& r) : r_(r), buf_(kReadAheadSize) {}
  // Up to n (at most the buffer's size) bytes from the current position. A
  // stream that ends earlier gives fewer.
  base::Result<std::string_view> Peek(size_t n);
  base::Result<size_t> Read(char* buf, size_t n) override;
  // The bytes buffered so far, consumed by this call; the next Read goes on
  // with the stream itself.
  std::string_view TakeBuffered();

 private:
  base::Reader& r_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Prepare with the given cleaner in place of CleanByKind.
base::Result<Prepared> PrepareWith(Cleaner clean, std::string_view name, base::Reader* reader,
                                   int64_t size, const CleanOptions& options);
// SanitizeBytes with the given cleaner, at a nesting depth.
base::Result<std::string> SanitizeBytesWith(Cleaner clean, std::string_view name,
                                            std::string_view data, bool allow_unclean,
                                            bool* unclean, int depth);
// SanitizeArchive with the given cleaner for its entries.
base::Error SanitizeArchiveWith(Cleaner clean, base::Writer& writer, base::Reader& reader,
                                const CleanOptions& options);
base::Result<Prepared> PrepareArchiveWith(Cleaner clean, base::Reader& reader,
                                          const CleanOptions& options);

}  // namespace tolv::files::metaclean::detail

namespace tolv::files::metaclean {

// What a Prepared owns: the body and the temporary file behind it.
struct Prepared::State {
  std::unique_ptr<detail::ReadAhead> ahead;  // the caller's stream, unstaged
  std::unique_ptr<base::FdSource> file;
  detail::TempFile temp;
  bool closed = false;
};

}  // namespace tolv::files::metaclean
