// The pieces a terminal's output passes through on its way to the pages:
// the holder that keeps every message on a character boundary, the retained
// history that a late or returning viewer gets first, each viewer's own
// bounded queue, and the terminal's input queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/blocking_queue.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::agents::terminals {

// The largest output message.
inline constexpr size_t kMaxMessage = 65536;
// The retained history.
inline constexpr size_t kHistoryLimit = 2097152;
// The messages a viewer may have queued.
inline constexpr size_t kViewerQueue = 64;
// The entries of a terminal's input queue.
inline constexpr size_t kInputQueue = 8;

// The length of the longest prefix of bytes that ends on a character
// boundary: a trailing valid start of a multi-byte sequence (at most 3
// bytes) is left out; bytes that are not UTF-8 count as they are.
size_t CompleteLength(std::string_view bytes);

// The offset of the first character boundary at or after from: continuation
// bytes that belong to a valid sequence before from are skipped.
size_t BoundaryAtOrAfter(std::string_view bytes, size_t from);

// Keeps output on character boundaries across reads.
class Utf8Holder {
 public:
  // The held bytes and these, up to the last character boundary; the rest
  // is held for the next call.
  std::string Feed(std::string_view bytes);
  // Everything held (the terminal's end).
  std::string Flush();

 private:
  std::string held_;
};

// Splits bytes that end on a character boundary into messages of at most
// max bytes, each ending on one (a message may be shorter than max, and a
// run of bytes that are not UTF-8 is cut anywhere).
std::vector<std::string> SplitMessages(std::string_view bytes, size_t max = kMaxMessage);

// The last kHistoryLimit bytes of a terminal's output, in memory only, in
// blocks of the given size. Every block but the newest is kept compressed
// with LZ4 when that makes it smaller (terminal output mostly does).
class History {
 public:
  explicit History(size_t limit = kHistoryLimit, size_t block = kMaxMessage);
  void Append(std::string_view bytes);
  // The bytes kept.
  size_t size() const { return size_; }
  // The memory the kept bytes take, compressed blocks at their compressed
  // size.
  size_t stored() const;
  // What a new viewer gets: the kept window from the start of a line when a
  // line feed lies within its first block size, else from a character
  // boundary.
  std::string Replay() const;

 private:
  struct Block {
    std::string bytes;  // as output, or LZ4-compressed when packed
    size_t size = 0;    // the output bytes it holds
    bool packed = false;
  };
  // Compresses a block that is no longer the newest, when that saves room.
  static void Pack(Block& b);
  static std::string Unpack(const Block& b);

  const size_t limit_;
  const size_t block_;
  std::deque<Block> blocks_;
  size_t skip_ = 0;  // the bytes of the first block that are no longer kept
  size_t size_ = 0;
  bool trimmed_ = false;  // the oldest output is gone
};

// One viewer's queue: up to kViewerQueue messages of at most kMaxMessage
// bytes. New output joins the last queued message while that stays within
// the bound. The reader of the terminal never waits for it: output that
// finds the queue full drops the viewer.
class ViewerQueue {
 public:
  explicit ViewerQueue(size_t capacity = kViewerQueue, size_t max = kMaxMessage);

  // Queues output (on a character boundary); false when the queue was full
  // (the viewer is dropped and the queue closed) or closed.
  bool Push(std::string_view bytes);
  // The next message; nullopt once the queue is closed (or dropped) and
  // drained, or when ctx ends.
  std::optional<std::string> Pop(const base::Context& ctx);
  // No more output; the writer drains what is queued.
  void Close();
  // Ends the queue at once, dropping what is queued.
  void Drop();
  bool dropped() const;

 private:
  const size_t capacity_;
  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  bool closed_ = false;
  bool dropped_ = false;
};

// The typed text waiting for the terminal.
class InputQueue {
 public:
  InputQueue() : q_(kInputQueue) {}
  // Queues text: ctx's error when ctx has ended, base::ErrClosed() once the
  // terminal is closed, "terminal input queue is full" when kInputQueue
  // entries wait. While paused the text is dropped without an error.
  base::Error Enqueue(const base::Context& ctx, std::string text);
  void SetPaused(bool paused);
  // The next text for the terminal; nullopt once closed and drained.
  std::optional<std::string> Next() { return q_.Recv(); }
  void Close();

 private:
  base::BlockingQueue<std::string> q_;
  std::mutex mu_;
  bool paused_ = false;
  bool closed_ = false;
};

}  // namespace tolv::agents::terminals
