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
//   sequential         1 worker, one request at a time.
//
// Threads: one dispatching thread, the workers, and one controller thread,
// the only one that sends. Wait joins them all; before the controller stops
// it sends every reply it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/vm/sharing/sftp/packets.h"

namespace tolv::vm::sharing::sftp {

// A decoded request together with the buffer its records refer into.
struct Incoming {
  RawPacket raw;
  RequestPacket packet;
};

struct OrderedRequest {
  uint32_t order_id = 0;
  Incoming in;
};

// Order ids count received packets from 1 and wrap after 2^32 - 1; a comes
// before b when the 32-bit difference a - b is negative as a signed number.
inline bool OrderBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

class PacketManager {
 public:
  // Writes one whole reply packet (its length still to be filled in);
  // failures are the sender's own business and are not reported back.
  using Sender = std::function<void(std::string& packet)>;
  // A worker's handling of one request: the reply packet, or none when the
  // request cannot be answered (the worker's owner then ends the connection).
  using Worker = std::function<std::optional<std::string>(OrderedRequest& r)>;

  // Starts the controller.
  PacketManager(Sender sender, bool sequential, bool sequential_writes);
  PacketManager(const PacketManager&) = delete;
  PacketManager& operator=(const PacketManager&) = delete;
  // Closes the input and joins every thread.
  ~PacketManager();

  // Starts the dispatching thread and the workers of the mode. Call once.
  void Start(Worker worker);
  // The read loop's order ids: the packet count plus one, stored back.
  uint32_t NextOrderId() { return ++packet_count_; }
  // Lets the count start elsewhere (the wrap of the ids is tested this way).
  void SetPacketCount(uint32_t n) { packet_count_ = n; }
  // Queues a packet for dispatch; waits while the input queue is full.
  void Submit(OrderedRequest r);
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

}  // namespace tolv::vm::sharing::sftp
