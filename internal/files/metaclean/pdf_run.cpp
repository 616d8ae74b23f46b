// The PDF cleaning worker's side: what a process started with the worker
// marker runs. It lives apart from SanitizePDF (pdfworker.cpp) so that a
// program which only starts workers does not carry the PDF library.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "internal/foundation/base/stream.h"
#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/pdf.h"
#include "internal/files/metaclean/worker.h"

namespace tolv::files::metaclean {
namespace detail {
namespace {

constexpr rlim_t kWorkerGiB = rlim_t{1} << 30;
constexpr size_t kWorkerReasonLimit = 200;

void SetWorkerLimit(int resource, rlim_t value) {
  struct rlimit rl {
    value, value
  };
  (void)setrlimit(resource, &rl);
}

void WriteWorkerReason(std::string_view reason) {
  std::string line(reason.substr(0, kWorkerReasonLimit));
  line += '\n';
  (void)!write(2, line.data(), line.size());
}

}  // namespace

int RunPDFWorker() {
  // Die with the parent, never gain privileges, and stay within the
  // resources one document may take.
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return kWorkerRefused;
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  SetWorkerLimit(RLIMIT_CPU, 30);
  SetWorkerLimit(RLIMIT_FSIZE, kWorkerGiB);
  SetWorkerLimit(RLIMIT_CORE, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers reserve terabytes of address space for their shadow.
  SetWorkerLimit(RLIMIT_AS, kWorkerGiB);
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
    WriteWorkerReason(changed.error().message());
    return kWorkerRefused;
  }
  return *changed ? kWorkerChanged : kWorkerUnchanged;
}

}  // namespace detail

std::optional<int> RunWorkerIfRequested() {
  const char* marker = getenv(detail::kWorkerVariable);
  if (!marker) return std::nullopt;
  if (std::string_view(marker) == detail::kWorkerPDF) return detail::RunPDFWorker();
  // A marker this program does not know: refuse rather than run as usual.
  return 2;
}

}  // namespace tolv::files::metaclean
