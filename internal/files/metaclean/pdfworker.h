// How SanitizePDF starts the PDF cleaner's worker process: its marker,
// exit codes and command. The worker's own body is in pdf.h, linked only
// into the programs that serve as the worker.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tolv::files::metaclean::detail {

// The marker variable that makes this program a PDF cleaning worker.
inline constexpr char kWorkerVariable[] = "TOLV_TRANSFER_WORKER";
inline constexpr char kWorkerPDF[] = "pdf";

// Exit codes of the worker; anything else (a signal, a crash, another code)
// counts as a refusal.
inline constexpr int kWorkerChanged = 20;
inline constexpr int kWorkerUnchanged = 21;
inline constexpr int kWorkerRefused = 22;

// How SanitizePDF starts its worker. The default runs this program's own
// executable with the marker variable set, under a 30-second limit.
struct PDFWorker {
  // Empty: this program's own executable. A bare name (no slash): the
  // program of that name in the folder of this program's executable.
  std::string program;
  std::vector<std::string> args;
  // "NAME=value" entries added to the environment.
  std::vector<std::string> env;
  std::chrono::nanoseconds limit = std::chrono::seconds(30);
};

PDFWorker DefaultPDFWorker();
// Replaces the worker every later SanitizePDF call starts; returns the one
// it replaced.
PDFWorker SetPDFWorker(PDFWorker worker);

}  // namespace tolv::files::metaclean::detail
