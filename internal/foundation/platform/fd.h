// An owning file descriptor.
#pragma once

#include <cstdint>
#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

// Move-only owner of a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (ignoring errors) and owns `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes the descriptor and reports the close error ("close: ..."). Closing
  // an empty UniqueFd is success.
  base::Error Close();

 private:
  int fd_ = -1;
};

// Writes all n bytes, retrying after signals; a failure is a path error
// ("write") naming path.
base::Error WriteFull(int fd, const void* data, size_t n, const std::string& path);
// Reads to the end of the file, at most limit bytes (all when limit < 0); a
// failure is a path error ("read") naming path.
base::Result<std::string> ReadFull(int fd, int64_t limit, const std::string& path);

}  // namespace tolv::platform
