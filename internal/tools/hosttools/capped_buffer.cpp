/*
 * Bytes fill the head up to a quarter of the limit and then pass to the tail, which gives up its
 * oldest bytes first; one mutex keeps head, tail and flag consistent for readers.
 */
#include "internal/tools/hosttools/capped_buffer.h"

#include <algorithm>

namespace tolv::tools::hosttools {

void CappedBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  size_t head_max = limit_ / 4;
  size_t room = head_.size() < head_max ? head_max - head_.size() : 0;
  size_t n = std::min(room, bytes.size());
  head_.append(bytes.substr(0, n));
  bytes.remove_prefix(n);
  if (bytes.empty()) return;
  size_t tail_max = limit_ - head_max;
  if (bytes.size() >= tail_max) {
    // With a limit of 8 the tail holds 6: writing 6 into an empty tail drops nothing, writing 7
    // drops one.
    dropped_ = dropped_ || !tail_.empty() || bytes.size() > tail_max;
    tail_.assign(bytes.substr(bytes.size() - tail_max));
    return;
  }
  tail_.append(bytes);
  if (tail_.size() > tail_max) {
    tail_.erase(0, tail_.size() - tail_max);
    dropped_ = true;
  }
}

std::string CappedBuffer::String() const {
  std::lock_guard lock(mu_);
  std::string out = head_;
  if (dropped_) out += kTruncationMarker;
  out += tail_;
  return out;
}

bool CappedBuffer::Truncated() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace tolv::tools::hosttools
