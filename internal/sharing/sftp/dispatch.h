// Ordered dispatch: hands each received packet to a worker and sends the
// replies strictly in the order the requests arrived, whatever order the
// workers finish in.
//
// Modes:
//   default            8 workers share a read-write queue for READ and WRITE;
//                      1 command worker takes everything else. CLOSE and
//                      fsync first wait until all work in flight is done.
//   sequential writes  READ, STAT, LSTAT, FSTAT, READLINK and REALPATH run in
//                      parallel with each other; every other request waits
//                      until all work in flight is done and runs alone.
//   sequential         one request at a time.
//
// Threads: one dispatching thread, the workers, and one controller thread.
// Wait joins them all; before the controller stops every reply handed in has
// been sent.
//
// Each step is done by one thread at a time and in order, but not always by
// the same thread, so that a request in a quiet connection needs no thread
// switch at all:
//   - Dispatching (the mode's rules, in arrival order) is done under a
//     dispatch turn: by the dispatching thread when packets queue up, and by
//     the read loop itself when nothing waits before its packet (for a
//     request that runs alone, other than READ and WRITE, only when the read
//     loop has no further packet at hand or its next packet is already whole
//     in the read-ahead, so that reading goes on beside the work otherwise).
//   - A request that runs alone (every request of the sequential mode, the
//     ones outside the read group in the sequential-writes mode) runs on the
//     thread that dispatched it: nothing else runs meanwhile and nothing
//     after it is dispatched before it ends. So does a request of the read
//     group that the read loop dispatches with nothing in flight and no
//     further packet at hand. Otherwise the parallel read group and the
//     default mode hand requests to worker threads.
//   - A READ of the parallel read group, or of the sequential mode, is
//     answered on the dispatching thread itself when its data can be read
//     without waiting (ReaderAt::ReadAtNow); only a read that would wait for
//     a device goes to a worker.
//   - Sending is done by one thread at a time, always in request order: the
//     thread that hands in a reply writes every reply whose turn has come
//     (in one gathered write) unless another thread is writing, which then
//     picks it up before it stops. A thread that dispatches a batch of
//     packets, or the read loop with its next packet whole at hand, may hold
//     a few replies back to join the next ones; the next reply handed in
//     sends them. The controller thread sends whatever is left and, at the
//     stop, every reply still held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/sharing/sftp/packets.h"

namespace tolv::sharing::sftp {

// A decoded request together with the buffer its records refer into.
struct Incoming {
  RawPacket raw;
  RequestPacket packet;
};

struct OrderedRequest {
  uint32_t order_id = 0;
  Incoming in;
  // Set by the dispatcher for an attempt to answer a READ at once, on the
  // thread that dispatches it: the worker then reads only what it can
  // without waiting, and otherwise sets would_block and the request goes to
  // a worker thread like any other.
  bool now = false;
  bool would_block = false;
};

// Order ids count received packets from 1 and wrap after 2^32 - 1; a comes
// before b when the 32-bit difference a - b is negative as a signed number.
inline bool OrderBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

class PacketManager {
 public:
  // Writes whole reply packets, in the order given (their lengths still to
  // be filled in); failures are the sender's own business and are not
  // reported back.
  using Sender = std::function<void(std::span<WirePacket> packets)>;
  // A worker's handling of one request: the reply packet, or none when the
  // request cannot be answered (the worker's owner then ends the connection).
  using Worker = std::function<std::optional<WirePacket>(OrderedRequest& r)>;

  // Starts the controller. With pages, the pages of each request are given
  // back once its reply was sent.
  PacketManager(Sender sender, bool sequential, bool sequential_writes,
                PageAllocator* pages = nullptr);
  PacketManager(const PacketManager&) = delete;
  PacketManager& operator=(const PacketManager&) = delete;
  // Closes the input and joins every thread.
  ~PacketManager();

  // Starts the dispatching thread and the workers of the mode. Call once.
  void Start(Worker worker);
  // The read loop's order ids: the packet count plus one, stored back.
  uint32_t NextOrderId() { return ++packet_count_; }
  // The id the next packet will get (its pages are taken under it).
  uint32_t PendingOrderId() const { return packet_count_ + 1; }
  // Lets the count start elsewhere (the wrap of the ids is tested this way).
  void SetPacketCount(uint32_t n) { packet_count_ = n; }
  // Queues a packet for dispatch; waits while the input queue is full. A
  // packet that finds the queue empty and the dispatching thread idle is
  // dispatched on the calling thread instead, if it is handed to a worker
  // there or is a READ or WRITE, or, with run_here (the caller has no
  // further packet at hand) or at_hand (the caller's next packet is already
  // whole in its read-ahead), if it runs alone. With hold (the caller has
  // more input at hand, so it submits again without waiting for input), a
  // reply made here may wait for the replies after it, to go out with them
  // in one write; the caller calls Flush before it waits for input while
  // Holding.
  void Submit(OrderedRequest r, bool run_here = false, bool hold = false, bool at_hand = false);
  // Whether replies may be held back (see Submit's hold); false only when
  // none are.
  bool Holding() const;
  // Sends every reply whose turn has come, held ones included, unless
  // another thread is sending (which then sends them).
  void Flush();
  // No more packets: the workers drain what they hold, the controller sends
  // the last replies and stops.
  void CloseInput();
  // Joins the dispatching thread, the workers and the controller.
  void Wait();

 private:
  struct State;
  std::unique_ptr<State> s_;
  uint32_t packet_count_ = 0;
};

}  // namespace tolv::sharing::sftp
