// SanitizePDF runs the PDF cleaner in a worker process (this program's own
// executable, or the worker program a program names with SetPDFWorker), so
// that a hostile document can crash, hang or exhaust memory in the child
// only: the child limits itself (pdf_run.cpp), and the parent kills it after
// 30 seconds.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/proc/proc.h"
#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/pdfworker.h"

namespace tolv::files::metaclean {
namespace detail {
namespace {

constexpr int64_t kMaxInput = int64_t{256} << 20;
constexpr size_t kReasonLimit = 200;

std::mutex& WorkerMutex() {
  static std::mutex mu;
  return mu;
}

PDFWorker& CurrentWorker() {
  static PDFWorker worker = DefaultPDFWorker();
  return worker;
}

// An anonymous file in memory; it disappears with its last descriptor.
base::Result<int> MemFile(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return base::Fail(base::SysErr("memfd_create", errno));
  return fd;
}

class FdCloser {
 public:
  explicit FdCloser(int fd = -1) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

PDFWorker DefaultPDFWorker() {
  PDFWorker w;
  w.env = {std::string(kWorkerVariable) + "=" + kWorkerPDF};
  return w;
}

PDFWorker SetPDFWorker(PDFWorker worker) {
  std::lock_guard lock(WorkerMutex());
  std::swap(CurrentWorker(), worker);
  return worker;
}

base::Result<bool> SanitizePDF(base::Source& in, base::Writer& out, CleanContext&) {
  auto size = in.Size();
  if (!size) return base::Fail(size.error());
  if (*size > kMaxInput) {
    return base::Fail(base::WithCause("pdf: document over 256 MiB", ErrUnsupportedFormat()));
  }
  PDFWorker worker;
  {
    std::lock_guard lock(WorkerMutex());
    worker = CurrentWorker();
  }
  if (worker.program.empty() || worker.program.find('/') == std::string::npos) {
    auto self = platform::ExecutablePath();
    if (!self) return base::Fail(self.error());
    worker.program =
        worker.program.empty() ? *self : platform::DirOf(*self) + "/" + worker.program;
  }

  // The worker reads a seekable file and writes a file: bytes in memory
  // and other writers go through anonymous memory files.
  int in_fd = in.fd();
  FdCloser in_owner;
  if (in_fd < 0) {
    auto fd = MemFile("tolv-pdf-input");
    if (!fd) return base::Fail(fd.error());
    in_fd = *fd;
    in_owner.reset(in_fd);
    std::string buf;
    for (int64_t off = 0; off < *size;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(*size - off, 1 << 20));
      if (base::Error e = base::ReadFullAt(in, off, n, &buf)) return base::Fail(e);
      base::FdWriter w(in_fd);
      if (base::Error e = w.Write(buf)) return base::Fail(e);
      off += static_cast<int64_t>(n);
    }
  }
  int out_fd = out.fd();
  FdCloser out_owner;
  if (out_fd < 0) {
    auto fd = MemFile("tolv-pdf-output");
    if (!fd) return base::Fail(fd.error());
    out_fd = *fd;
    out_owner.reset(out_fd);
  }
  off_t start = lseek(out_fd, 0, SEEK_CUR);
  if (start < 0) return base::Fail(base::SysErr("lseek", errno));
  // Whatever the worker wrote is taken back unless it reports a change.
  auto discard = [&] {
    if (ftruncate(out_fd, start) == 0) (void)lseek(out_fd, start, SEEK_SET);
  };

  auto reason = std::make_shared<std::string>();
  proc::Command cmd;
  cmd.name = worker.program;
  cmd.args = worker.args;
  cmd.env = worker.env;
  cmd.in = proc::Input::File(in_fd);
  cmd.out = proc::Sink::File(out_fd);
  cmd.err = proc::Sink::To([reason](std::string_view s) {
    if (reason->size() < kReasonLimit) reason->append(s.substr(0, kReasonLimit - reason->size()));
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), worker.limit);
  auto child = proc::Start(ctx, std::move(cmd));
  if (!child) {
    cancel();
    discard();
    return base::Fail(base::WithCause("pdf: worker did not start", ErrUnsupportedFormat()));
  }
  (void)(*child)->Wait();
  bool in_time = !ctx.done();
  cancel();
  proc::ExitStatus status = (*child)->status();
  if (in_time && status.code == kWorkerChanged) {
    if (out_fd != out.fd()) {
      base::FdSource result(out_fd);
      auto copied = base::Copy(result, out);
      if (!copied) return base::Fail(copied.error());
    }
    return true;
  }
  discard();
  if (in_time && status.code == kWorkerUnchanged) return false;
  std::string why = in_time ? status.String() : "time limit reached";
  if (in_time && status.code == kWorkerRefused) {
    while (!reason->empty() && (reason->back() == '\n' || reason->back() == '\r')) {
      reason->pop_back();
    }
    why = *reason;
  }
  return base::Fail(base::WithCause("pdf worker: " + why, ErrUnsupportedFormat()));
}

}  // namespace detail
}  // namespace tolv::files::metaclean
