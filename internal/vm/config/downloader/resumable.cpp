// The resumable transfer: partial data in "<path>.part", belonging to the
// digest named in "<path>.part.digest"; up to four attempts per call, each
// continuing with a range request and cut short after a stretch without a
// byte; the finished file is checked before it is moved into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/vm/config/downloader/digest.h"
#include "internal/vm/config/downloader/downloader.h"
#include "internal/vm/config/downloader/internal.h"
#include "internal/vm/config/progressbar/progressbar.h"
#include "internal/foundation/web/http.h"

namespace tolv::vm::config::downloader {
namespace {

using Clock = std::chrono::steady_clock;

// Cancels the attempt when no byte arrived within the timeout.
class IdleWatchdog {
 public:
  IdleWatchdog(std::chrono::nanoseconds timeout, base::CancelFunc cancel)
      : timeout_(timeout), cancel_(std::move(cancel)), last_(Clock::now()) {
    thread_ = std::thread([this] { Run(); });
  }
  ~IdleWatchdog() { Stop(); }
  void Touch() {
    std::lock_guard lock(mu_);
    last_ = Clock::now();
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      auto idle = Clock::now() - last_;
      if (timeout_ - idle <= std::chrono::nanoseconds(0)) {
        stopped_ = true;
        lock.unlock();
        cancel_();
        return;
      }
      cv_.wait_for(lock, timeout_ - idle);
    }
  }

  std::chrono::nanoseconds timeout_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point last_;
  bool stopped_ = false;
  std::thread thread_;
};

struct AttemptError {
  base::Error err;
  bool retryable = false;
};

std::optional<int64_t> ParseI64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

base::Error FsyncClose(int& fd, const std::string& path) {
  base::Error err;
  if (::fsync(fd) != 0) err = base::PathErr("sync", path, errno);
  if (::close(fd) != 0 && !err) err = base::PathErr("close", path, errno);
  fd = -1;
  return err;
}

std::optional<AttemptError> ResumeHTTPOnce(const base::Context& ctx, const std::string& path,
                                           const std::string& time_file, const std::string& type_file,
                                           const std::string& url, const std::string& description,
                                           const std::string& expected_digest, const Options& options) {
  const std::string part = path + ".part";
  int64_t offset = 0;
  struct stat st {};
  if (::stat(part.c_str(), &st) == 0) {
    offset = st.st_size;
  } else if (errno != ENOENT) {
    return AttemptError{base::PathErr("stat", part, errno), false};
  }
  auto [actx, cancel] = base::WithCancel(ctx);
  struct CancelOnExit {
    base::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  IdleWatchdog watchdog(options.idle_timeout, cancel);

  auto req = web::NewRequest(actx, "GET", url);
  if (!req) return AttemptError{req.error(), false};
  req->header.Set("Accept-Encoding", "identity");
  if (offset > 0) req->header.Set("Range", "bytes=" + std::to_string(offset) + "-");
  auto resp = detail::DefaultClient().Do(std::move(*req));
  if (!resp) return AttemptError{resp.error(), true};
  struct CloseBody {
    web::ClientResponse* r;
    ~CloseBody() {
      if (r->body) (void)r->body->Close();
    }
  } close_body{&*resp};

  int64_t expected_len = -1, full = -1;
  const int status = resp->status;
  if (status == 200) {
    offset = 0;
    expected_len = full = resp->content_length;
  } else if (status == 206) {
    auto range = ParseDownloadRange(resp->header.Get("Content-Range"));
    if (!range || range->start != offset ||
        (resp->content_length >= 0 && resp->content_length != range->end - range->start + 1)) {
      return AttemptError{base::Error::New("invalid image Content-Range; partial data left unchanged"), false};
    }
    expected_len = range->end - range->start + 1;
    full = range->total;
  } else if (status == 408 || status == 429) {
    return AttemptError{base::Error::New("image download returned HTTP " + std::to_string(status)), true};
  } else if (status == 416) {
    if (base::Error e = detail::RemoveIfExists(part)) return AttemptError{e, false};
    return AttemptError{base::Error::New("image range rejected; restarting this artifact"), true};
  } else {
    return AttemptError{base::Error::New("image download returned HTTP " + std::to_string(status)), status >= 500};
  }
  if (!time_file.empty()) {
    if (base::Error e = detail::WriteFileMode(time_file, resp->header.Get("Last-Modified"), 0600)) {
      return AttemptError{e, false};
    }
  }
  if (!type_file.empty()) {
    if (base::Error e = detail::WriteFileMode(type_file, resp->header.Get("Content-Type"), 0600)) {
      return AttemptError{e, false};
    }
  }
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0), 0600);
  if (fd < 0) return AttemptError{base::PathErr("open", part, errno), false};
  struct CloseFd {
    int* fd;
    ~CloseFd() {
      if (*fd >= 0) ::close(*fd);
    }
  } close_fd{&fd};
  if (::lseek(fd, offset, SEEK_SET) < 0) return AttemptError{base::PathErr("seek", part, errno), false};

  auto bar = progressbar::ProgressBar::New(full);
  if (!bar) return AttemptError{bar.error(), false};
  (*bar)->SetCurrent(offset);
  base::log::Info("Downloading " + (description.empty() ? std::string("pinned image") : description) +
                  "; continuing at " + std::to_string(offset) + " bytes");
  (*bar)->Start();
  struct FinishBar {
    progressbar::ProgressBar* b;
    ~FinishBar() { b->Finish(); }
  } finish_bar{bar->get()};

  const bool lines = detail::ProgressLinesOn();
  int64_t received = offset;
  auto last_report = Clock::now();
  if (lines) detail::WriteBytesLine(received, full);

  int64_t n = 0;
  base::Error copy_err;
  std::string buf(256 * 1024, '\0');
  while (true) {
    auto r = resp->body->Read(buf.data(), buf.size());
    if (!r) {
      copy_err = actx.done() && !ctx.done() ? base::Wrap(r.error(), "image download stalled") : r.error();
      break;
    }
    if (*r == 0) break;
    watchdog.Touch();
    (*bar)->Update(static_cast<int64_t>(*r));
    ssize_t w = 0;
    for (size_t done = 0; done < *r; done += static_cast<size_t>(w)) {
      w = ::write(fd, buf.data() + done, *r - done);
      if (w < 0) {
        if (errno == EINTR) {
          w = 0;
          continue;
        }
        copy_err = base::PathErr("write", part, errno);
        break;
      }
    }
    if (copy_err) break;
    n += static_cast<int64_t>(*r);
    if (lines) {
      received += static_cast<int64_t>(*r);
      if (Clock::now() - last_report >= std::chrono::seconds(1)) {
        detail::WriteBytesLine(received, full);
        last_report = Clock::now();
      }
    }
  }
  watchdog.Stop();
  if (copy_err) return AttemptError{copy_err, true};

  if ((expected_len < 0 || expected_len == n) && (full < 0 || full == offset + n)) {
    if (lines) {
      detail::WriteBytesLine(offset + n, full);
      detail::WriteVerifyLine();
    }
    if (base::Error e = FsyncClose(fd, part)) return AttemptError{e, false};
    if (base::Error e = ValidateLocalFileDigest(part, expected_digest)) {
      (void)detail::RemoveIfExists(part);
      return AttemptError{base::WithCause("image checksum mismatch; partial data discarded: " + e.message(), e),
                          false};
    }
    return std::nullopt;
  }
  if (expected_len >= 0 && n > expected_len) {
    ::close(fd);
    fd = -1;
    (void)detail::RemoveIfExists(part);
    return AttemptError{base::Error::New("image response exceeded its declared range; partial data discarded"),
                        false};
  }
  return AttemptError{base::ErrUnexpectedEOF(), true};
}

base::Error PublishPartial(const std::string& path) {
  std::string part = path + ".part";
  if (::rename(part.c_str(), path.c_str()) != 0) return base::PathErr("rename", part, errno);
  return detail::RemoveIfExists(part + ".digest");
}

}  // namespace

std::optional<DownloadRange> ParseDownloadRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = v.substr(0, slash), total = v.substr(slash + 1);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto s = ParseI64(range.substr(0, dash)), e = ParseI64(range.substr(dash + 1)), t = ParseI64(total);
  if (!s || !e || !t) return std::nullopt;
  if (*s < 0 || *e < *s || *e >= *t) return std::nullopt;
  return DownloadRange{*s, *e, *t};
}

base::Error DownloadHTTPResumable(const base::Context& ctx, const std::string& path, const std::string& time_file,
                                  const std::string& type_file, const std::string& url,
                                  const std::string& description, const std::string& expected_digest,
                                  const Options& options) {
  const std::string part = path + ".part", part_digest = part + ".digest";
  std::string stored;
  {
    int fd = ::open(part_digest.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return base::PathErr("open", part_digest, errno);
    if (fd >= 0) {
      char buf[512];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) stored.append(buf, static_cast<size_t>(n));
      ::close(fd);
      if (n < 0) return base::PathErr("read", part_digest, errno);
    }
  }
  if (stored != expected_digest) {
    if (base::Error e = detail::RemoveIfExists(part)) return e;
    if (base::Error e = detail::WriteFileMode(part_digest, expected_digest, 0600)) return e;
  }
  struct stat st {};
  if (::stat(part.c_str(), &st) == 0 && !ValidateLocalFileDigest(part, expected_digest)) {
    return PublishPartial(path);
  }
  base::Error last;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (ctx.done()) return ctx.err();
    auto failure = ResumeHTTPOnce(ctx, path, time_file, type_file, url, description, expected_digest, options);
    if (!failure) return PublishPartial(path);
    if (!failure->retryable) return failure->err;
    last = failure->err;
    if (attempt < 4) {
      base::log::Info("Image download interrupted; retry " + std::to_string(attempt) +
                      "/3 will reuse saved partial data");
      if (ctx.wait_for(options.retry_unit * attempt)) return ctx.err();
    }
  }
  return base::WithCause("image download interrupted; partial data retained for setup retry: " + last.message(),
                         last);
}

}  // namespace tolv::vm::config::downloader
