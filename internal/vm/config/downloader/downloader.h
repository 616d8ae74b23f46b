// Fetches one VM image or firmware file, named by an HTTP(S) URL, a file://
// URL or a local path, into a destination file and into a per-URL cache
// entry, checked against an expected content digest. Files with a digest
// come through the resumable transfer (partial data kept in "<path>.part"
// across attempts and calls); files without one through a plain transfer.
// The destination may receive a decompressed form (gzip, bzip2, xz, zstd),
// and the cache may keep a raw sparse conversion of a disk image.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::vm::config::downloader {

struct Options {
  std::string cache_dir;  // empty: no cache
  bool decompress = false;
  std::string description;
  std::string expected_digest;
  std::vector<std::string> supported_image_formats;
  // How long an attempt of the resumable transfer may go without a byte.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  // The wait after retryable failure n is n times this.
  std::chrono::nanoseconds retry_unit = std::chrono::seconds(1);
};

using Opt = std::function<base::Error(Options&)>;

// The cache root: TOLV_VUVU_CACHE_DIR (absolute), else "vuvu" in the user's
// cache folder ($XDG_CACHE_HOME, else ~/.cache).
Opt WithCache();
Opt WithCacheDir(std::string dir);
Opt WithDecompress(bool on);
Opt WithDescription(std::string description);
Opt WithExpectedDigest(std::string digest);
Opt WithImageFormats(std::vector<std::string> formats);
Opt WithIdleTimeout(std::chrono::nanoseconds timeout);
Opt WithRetryUnit(std::chrono::nanoseconds unit);

struct Result {
  std::string status;  // "downloaded", "skipped" or "used-cache"
  std::string cache_path;
  base::Clock::time_point last_modified{};  // the epoch when unknown
  std::string content_type;
  bool validated_digest = false;
};

// local: the destination (empty: cache only); remote: the URL or path.
base::Result<Result> Download(const base::Context& ctx, const std::string& local, const std::string& remote,
                              const std::vector<Opt>& options);

// The entry name of a URL: the SHA-256 of its text in lower-case hex.
std::string CacheKey(const std::string& url);
// True for a text without "://" or one beginning with "file://".
bool IsLocal(const std::string& text);

// The resumable transfer into path, with the response's Last-Modified and
// Content-Type written to the two files (either may be empty).
base::Error DownloadHTTPResumable(const base::Context& ctx, const std::string& path, const std::string& time_file,
                                  const std::string& type_file, const std::string& url,
                                  const std::string& description, const std::string& expected_digest,
                                  const Options& options);

// A Content-Range value "bytes <start>-<end>/<total>".
struct DownloadRange {
  int64_t start = 0, end = 0, total = 0;
};
std::optional<DownloadRange> ParseDownloadRange(std::string_view value);

// Runs f while holding the exclusive lock of "<dir>.lock".
base::Error WithDirLock(const std::string& dir, const std::function<base::Error()>& f);

}  // namespace tolv::vm::config::downloader
