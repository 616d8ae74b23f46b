// A pipe end seen as a byte stream, so a child's output (or a pipe served by
// another thread) feeds the same copy loops as files and network bodies.
#pragma once

#include "internal/foundation/base/stream.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::proc {

// Reads from a pipe end it does not own.
class PipeReader final : public base::Reader {
 public:
  explicit PipeReader(PipeEnd& end) : end_(end) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return end_.Read(buf, n); }

 private:
  PipeEnd& end_;
};

// Writes to a pipe end it does not own. A reader that went away gives EPIPE
// as an error, never SIGPIPE.
class PipeWriter final : public base::Writer {
 public:
  explicit PipeWriter(PipeEnd& end) : end_(end) {}
  base::Error Write(std::string_view data) override { return end_.WriteAll(data); }

 private:
  PipeEnd& end_;
};

}  // namespace tolv::proc
