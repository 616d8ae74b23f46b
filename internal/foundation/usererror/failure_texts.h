// Failure texts: the one Chinese sentence a user sees when an operation in the
// environment fails, naming the operation, the most likely reason and the next
// step. Raw failures of child processes and guest scripts, HTTP error statuses
// of services inside the environment and the known refusals of the file
// services all become user failures (usererror::Failure) here.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::usererror {

// The advice of a failure that no known marker explains.
inline constexpr std::string_view kExecutionFailureAdvice =
    "打开“操作详情”查看最后的错误；仍无法判断时，在设置中导出诊断包，并附上出错时正在执行的操作。";

// A failed child process or guest script: its output is searched for known
// markers (socket path too long, image download reports, hypervisor not
// ready, missing QEMU, missing base template, package manager locks, DNS,
// time-outs, certificates, TLS, proxy authentication, access denied, disk full
// and others). A match gives a user failure with that reason and advice and
// cause as its cause. Without one, the last line that begins with "Error: "
// and holds a Chinese reason (the command's own words for the user) gives
// that reason with the general advice, or, when the line is a whole user
// message already ("…失败：…"), that message; otherwise cause is wrapped with
// the general advice, and no cause gives no error.
base::Error ExecutionFailure(std::string_view operation, const base::Error& cause,
                             std::string_view output);

// A service inside the environment answered with an HTTP error status.
base::Error ServiceHTTPFailure(std::string_view operation, int status);

// A file service refused a file hand-over: its known plain-text refusals give
// "传递文件失败：" and a sentence of advice (a plain error); anything else is
// ServiceHTTPFailure under the operation "传递文件".
base::Error FileServiceFailure(int status, std::string_view body);

// The user reason and advice of an image download failure that a command
// reported in its output with a line of the form
//   TOLV_IMAGE_DOWNLOAD_FAILED <mirror>:<cause>:<kept|none> ...
struct ImageDownloadReport {
  std::string reason;
  std::string advice;
  bool found = false;
};
ImageDownloadReport ImageDownloadFailure(std::string_view output);

// A package command (APT) that failed in the guest: the output's
//   APT_FAILED exit=<status> command=apt-get <arguments>
//   APT_PARTIAL bytes=<n>
// lines, and its known phrases (interrupted dpkg, name resolution,
// time-outs, refused connections, proxy authentication, missing packages, a
// full disk, failed fetches), give a user failure with cause as its cause;
// without a known phrase the reason names the exit status. Output without
// those lines gives no error.
base::Error PackageInstallFailure(std::string_view operation, const base::Error& cause,
                                  std::string_view output);

// Keeps the last 8,192 bytes written to it; the output copiers of a child's
// standard output and standard error may write at once.
class FailureOutput {
 public:
  static constexpr size_t kLimit = 8192;

  // Always takes all of data.
  size_t Write(std::string_view data);
  // A copy of the kept tail.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string tail_;  // guarded by mu_
};

}  // namespace tolv::usererror
