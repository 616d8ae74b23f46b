// SanitizePDF runs the PDF cleaner in a child process of this program, so
// that a hostile document can crash, hang or exhaust memory in the child
// only: the child limits itself, and the parent kills it after 30 seconds.
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/platform/process.h"
#include "internal/proc/proc.h"
#include "internal/transfermeta/cleaner.h"
#include "internal/transfermeta/errors.h"
#include "internal/transfermeta/pdf.h"
#include "internal/transfermeta/worker.h"

namespace tolv::transfermeta {
namespace detail {
namespace {

constexpr int64_t kMaxInput = int64_t{256} << 20;
constexpr rlim_t kGiB = rlim_t{1} << 30;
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

void SetLimit(int resource, rlim_t value) {
  struct rlimit rl {
    value, value
  };
  (void)setrlimit(resource, &rl);
}

void WriteReason(std::string_view reason) {
  std::string line(reason.substr(0, kReasonLimit));
  line += '\n';
  (void)!write(2, line.data(), line.size());
}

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

int RunPDFWorker() {
  // Die with the parent, never gain privileges, and stay within the
  // resources one document may take.
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return kWorkerRefused;
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  SetLimit(RLIMIT_CPU, 30);
  SetLimit(RLIMIT_FSIZE, kGiB);
  SetLimit(RLIMIT_CORE, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers reserve terabytes of address space for their shadow.
  SetLimit(RLIMIT_AS, kGiB);
#endif
  base::FdSource in(0);
  base::FdWriter out(1);
  bool unclean = false;
  CleanContext ctx;
  ctx.name = "document.pdf";
  ctx.kind = Kind::kPDF;
  ctx.unclean = &unclean;
  if (auto size = in.Size()) ctx.size = *size;
  auto changed = CleanPDFInProcess(in, out, ctx);
  if (!changed) {
    WriteReason(changed.error().message());
    return kWorkerRefused;
  }
  return *changed ? kWorkerChanged : kWorkerUnchanged;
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
  if (worker.program.empty()) {
    auto self = platform::ExecutablePath();
    if (!self) return base::Fail(self.error());
    worker.program = *self;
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

std::optional<int> RunWorkerIfRequested() {
  const char* marker = getenv(detail::kWorkerVariable);
  if (!marker) return std::nullopt;
  if (std::string_view(marker) == detail::kWorkerPDF) return detail::RunPDFWorker();
  // A marker this program does not know: refuse rather than run as usual.
  return 2;
}

}  // namespace tolv::transfermeta
