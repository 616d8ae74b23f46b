// The PDF cleaner's worker process: how SanitizePDF starts it
// (pdfworker.h), and what it runs.
#pragma once

#include "internal/files/metaclean/pdfworker.h"

namespace tolv::files::metaclean::detail {

// The worker's body: limits this process, cleans standard input (a
// seekable file) into standard output, and returns the exit code.
int RunPDFWorker();

}  // namespace tolv::files::metaclean::detail
