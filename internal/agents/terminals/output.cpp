#include "internal/agents/terminals/output.h"

#include <lz4.h>

#include <utility>

namespace tolv::agents::terminals {

namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the sequence a lead byte starts; 0 when it starts none.
size_t SequenceLength(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Whether the second byte may follow the lead (the ranges that keep a
// sequence short-form, outside the surrogates and within U+10FFFF).
bool SecondFits(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return Continuation(second);
  }
}

}  // namespace

size_t CompleteLength(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const size_t i = n - back;
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (Continuation(c)) continue;
    const size_t want = SequenceLength(c);
    if (want == 0 || back >= want) return n;  // complete, or not UTF-8
    if (back >= 2 && !SecondFits(c, static_cast<unsigned char>(bytes[i + 1]))) return n;
    return i;  // a valid start whose rest has not come yet
  }
  return n;
}

size_t BoundaryAtOrAfter(std::string_view bytes, size_t from) {
  size_t i = from;
  while (i < bytes.size() && i < from + 3 && Continuation(static_cast<unsigned char>(bytes[i]))) ++i;
  return i;
}

std::string Utf8Holder::Feed(std::string_view bytes) {
  held_.append(bytes);
  const size_t keep = CompleteLength(held_);
  std::string out = held_.substr(0, keep);
  held_.erase(0, keep);
  return out;
}

std::string Utf8Holder::Flush() { return std::exchange(held_, {}); }

std::vector<std::string> SplitMessages(std::string_view bytes, size_t max) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    size_t n = bytes.size() <= max ? bytes.size() : max;
    if (n < bytes.size()) {
      const size_t whole = CompleteLength(bytes.substr(0, n));
      if (whole > 0) n = whole;
    }
    out.emplace_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return out;
}

History::History(size_t limit, size_t block) : limit_(limit), block_(block == 0 ? 1 : block) {}

void History::Pack(Block& b) {
  if (b.packed || b.bytes.empty() || b.bytes.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return;
  const int src = static_cast<int>(b.bytes.size());
  std::string out(static_cast<size_t>(LZ4_compressBound(src)), '\0');
  const int n = LZ4_compress_default(b.bytes.data(), out.data(), src, static_cast<int>(out.size()));
  if (n <= 0 || static_cast<size_t>(n) >= b.bytes.size()) return;  // kept as it is
  out.resize(static_cast<size_t>(n));
  out.shrink_to_fit();
  b.bytes = std::move(out);
  b.packed = true;
}

std::string History::Unpack(const Block& b) {
  if (!b.packed) return b.bytes;
  std::string out(b.size, '\0');
  const int n = LZ4_decompress_safe(b.bytes.data(), out.data(), static_cast<int>(b.bytes.size()),
                                    static_cast<int>(out.size()));
  // The block was compressed here from exactly b.size bytes; anything else
  // is a fault of this program, and the block is left out of the replay
  // rather than shown damaged.
  if (n < 0 || static_cast<size_t>(n) != b.size) return std::string();
  return out;
}

void History::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().size >= block_) {
      if (!blocks_.empty()) Pack(blocks_.back());
      blocks_.emplace_back();
    }
    Block& last = blocks_.back();
    const size_t room = block_ - last.size;
    const size_t n = bytes.size() < room ? bytes.size() : room;
    last.bytes.append(bytes.substr(0, n));
    last.size += n;
    bytes.remove_prefix(n);
    size_ += n;
  }
  // The oldest bytes go by moving the start of the first block, not by
  // moving the bytes after them; a block is freed once all of it is gone.
  while (size_ > limit_) {
    const size_t left = blocks_.front().size - skip_;
    const size_t over = size_ - limit_;
    trimmed_ = true;
    if (left <= over) {
      size_ -= left;
      blocks_.pop_front();
      skip_ = 0;
    } else {
      skip_ += over;
      size_ -= over;
    }
  }
}

size_t History::stored() const {
  size_t n = 0;
  for (const Block& b : blocks_) n += b.bytes.size();
  return n;
}

std::string History::Replay() const {
  std::string all;
  all.reserve(size_);
  for (const Block& b : blocks_) {
    const size_t from = &b == &blocks_.front() ? skip_ : 0;
    if (b.packed) {
      const std::string whole = Unpack(b);
      if (whole.size() > from) all.append(whole, from);
    } else {
      all.append(b.bytes, from);
    }
  }
  if (!trimmed_) return all;
  const size_t window = all.size() < block_ ? all.size() : block_;
  const size_t lf = all.find('\n');
  if (lf != std::string::npos && lf < window) return all.substr(lf + 1);
  return all.substr(BoundaryAtOrAfter(all, 0));
}

ViewerQueue::ViewerQueue(size_t capacity, size_t max) : capacity_(capacity), max_(max) {}

bool ViewerQueue::Push(std::string_view bytes) {
  if (bytes.empty()) return true;
  {
    std::lock_guard lock(mu_);
    if (closed_ || dropped_) return false;
    if (!items_.empty() && items_.back().size() + bytes.size() <= max_) {
      items_.back().append(bytes);
    } else {
      for (std::string& m : SplitMessages(bytes, max_)) {
        if (items_.size() >= capacity_) {
          dropped_ = true;
          items_.clear();
          break;
        }
        items_.push_back(std::move(m));
      }
    }
  }
  cv_.notify_one();
  std::lock_guard lock(mu_);
  return !dropped_;
}

std::optional<std::string> ViewerQueue::Pop(const base::Context& ctx) {
  std::function<bool()> stop = base::AfterFuncJoined(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::optional<std::string> out;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return dropped_ || !items_.empty() || closed_ || ctx.done(); });
    if (!dropped_ && !items_.empty() && !ctx.done()) {
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
  }
  stop();
  return out;
}

void ViewerQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void ViewerQueue::Drop() {
  {
    std::lock_guard lock(mu_);
    dropped_ = true;
    items_.clear();
  }
  cv_.notify_all();
}

bool ViewerQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

base::Error InputQueue::Enqueue(const base::Context& ctx, std::string text) {
  if (ctx.done()) return ctx.err();
  std::lock_guard lock(mu_);
  if (closed_) return base::ErrClosed();
  if (paused_) return {};
  if (!q_.TrySend(std::move(text))) return base::Error::New("terminal input queue is full");
  return {};
}

void InputQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  q_.Close();
}

void InputQueue::SetPaused(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
}

}  // namespace tolv::agents::terminals
