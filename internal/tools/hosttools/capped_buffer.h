// The output of one command: the first quarter of a byte limit and the most
// recent rest, with a marker where bytes were dropped. Safe for concurrent
// writes.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace tolv::tools::hosttools {

// What execute writes a command's output into.
class OutputBuffer {
 public:
  virtual ~OutputBuffer() = default;
  virtual void Write(std::string_view bytes) = 0;
  virtual std::string String() const = 0;
  virtual bool Truncated() const = 0;
};

inline constexpr std::string_view kTruncationMarker = "\n[... output truncated ...]\n";

class CappedBuffer : public OutputBuffer {
 public:
  explicit CappedBuffer(size_t limit) : limit_(limit) {}
  void Write(std::string_view bytes) override;
  // The head, the marker when bytes were dropped, then the tail.
  std::string String() const override;
  bool Truncated() const override;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::string head_;
  std::string tail_;
  bool dropped_ = false;
};

}  // namespace tolv::tools::hosttools
