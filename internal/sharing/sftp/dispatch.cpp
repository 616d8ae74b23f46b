#include "internal/sharing/sftp/dispatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/foundation/base/blocking_queue.h"
#include "internal/foundation/base/sync.h"

namespace tolv::sharing::sftp {

namespace {

constexpr size_t kQueueSize = 8;
constexpr int kParallelWorkers = 8;
// The most replies, and bytes of them, held back to go out with the next.
constexpr int kHoldReplies = static_cast<int>(kQueueSize);
constexpr size_t kHoldBytes = 256 * 1024;

bool IsReadGroup(uint8_t type) {
  switch (type) {
    case kFxpRead:
    case kFxpStat:
    case kFxpReadlink:
    case kFxpLstat:
    case kFxpRealpath:
    case kFxpFstat:
      return true;
  }
  return false;
}

bool IsFsync(const RequestPacket& p) {
  const auto* ext = std::get_if<ExtendedPacket>(&p);
  return ext && ext->specific && std::holds_alternative<FsyncPacket>(*ext->specific);
}

}  // namespace

struct PacketManager::State {
  State(Sender s, bool seq, bool seq_writes, PageAllocator* p)
      : sender(std::move(s)), sequential(seq), sequential_writes(seq_writes), pages(p) {}

  Sender sender;
  const bool sequential;
  const bool sequential_writes;
  PageAllocator* const pages;
  Worker worker;

  base::BlockingQueue<OrderedRequest> input{kQueueSize};
  base::BlockingQueue<OrderedRequest> rw{kQueueSize};
  base::BlockingQueue<OrderedRequest> cmd{0};
  base::WaitGroup working;

  // The dispatch turn: packets are dispatched one at a time, in arrival
  // order, by whoever holds it. Lock order: turn before mu.
  std::mutex turn;
  bool last_read_group = false;  // guarded by turn

  // The replies, under mu: the order ids announced and not yet answered on
  // the stream, and the replies not yet sent, both sorted by order id.
  std::mutex mu;
  std::condition_variable cv;       // the controller: a reply to send, or stop
  std::condition_variable room_cv;  // producers: a blocked send has ended
  std::vector<uint32_t> incoming;
  std::vector<std::pair<uint32_t, WirePacket>> outgoing;
  bool sending = false;  // one thread writes at a time
  int held = 0;          // replies held back since the last send began
  size_t held_bytes = 0;
  std::atomic<bool> holding{false};  // held > 0, read without the lock
  bool fini = false;
  int room_waiting = 0;

  std::thread controller;
  std::thread dispatcher;
  std::vector<std::thread> workers;
  bool started = false;
  bool input_closed = false;
  std::mutex join_mu;

  // Whether the reply of order_id goes out next.
  bool IsNext(uint32_t order_id) const {
    return incoming.empty() || !OrderBefore(incoming.front(), order_id);
  }
  bool HeadReady() const {
    return !incoming.empty() && !outgoing.empty() && incoming.front() == outgoing.front().first;
  }

  // Writes every reply whose turn has come, in gathered writes, while no
  // other thread writes; replies that become ready meanwhile go out in the
  // next round. Called and returns with mu held; it is released while
  // writing, so a slow peer never holds up threads handing in replies.
  void SendReady(std::unique_lock<std::mutex>& lock) {
    std::vector<WirePacket> batch;
    std::vector<uint32_t> ids;
    while (!sending && HeadReady()) {
      size_t ready = 0;
      while (ready < incoming.size() && ready < outgoing.size() &&
             incoming[ready] == outgoing[ready].first) {
        batch.push_back(std::move(outgoing[ready].second));
        ids.push_back(incoming[ready]);
        ++ready;
      }
      incoming.erase(incoming.begin(), incoming.begin() + static_cast<ptrdiff_t>(ready));
      outgoing.erase(outgoing.begin(), outgoing.begin() + static_cast<ptrdiff_t>(ready));
      sending = true;
      held = 0;
      held_bytes = 0;
      holding.store(false, std::memory_order_relaxed);
      lock.unlock();
      sender(batch);
      // The replies are gone: their pages may serve other requests now.
      batch.clear();
      if (pages) {
        for (uint32_t id : ids) pages->ReleasePages(id);
      }
      ids.clear();
      lock.lock();
      sending = false;
      if (room_waiting > 0) room_cv.notify_all();
      if (fini) cv.notify_all();
    }
  }

  // Hands in an announcement, a reply or both, and sends what became ready
  // when no other thread is sending; a thread that is sending picks the
  // reply up before it stops. While a send is stuck (the peer stopped
  // reading), no more than kQueueSize replies wait behind it, except the
  // one that goes out next. With hold the reply may stay (within
  // kHoldReplies and kHoldBytes) until the next one is handed in.
  void Post(uint32_t order_id, bool announce, std::optional<WirePacket> reply, bool hold = false) {
    std::unique_lock lock(mu);
    if (reply) {
      while (sending && outgoing.size() >= kQueueSize && !IsNext(order_id)) {
        ++room_waiting;
        room_cv.wait(lock);
        --room_waiting;
      }
    }
    if (announce) {
      incoming.insert(std::upper_bound(incoming.begin(), incoming.end(), order_id, OrderBefore),
                      order_id);
    }
    if (reply) {
      const size_t size = reply->size();
      auto pos =
          std::upper_bound(outgoing.begin(), outgoing.end(), order_id,
                           [](uint32_t id, const auto& o) { return OrderBefore(id, o.first); });
      outgoing.emplace(pos, order_id, std::move(*reply));
      if (hold && held < kHoldReplies && held_bytes + size <= kHoldBytes) {
        ++held;
        held_bytes += size;
        holding.store(true, std::memory_order_relaxed);
        return;
      }
    }
    SendReady(lock);
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      fini = true;
    }
    cv.notify_all();
  }

  // The controller sends what is ready and nobody else sends, and at the
  // stop every reply still held.
  void RunController() {
    std::unique_lock lock(mu);
    for (;;) {
      SendReady(lock);
      if (fini && !sending) return;
      cv.wait(lock);
    }
  }

  void RunWorker(base::BlockingQueue<OrderedRequest>& q) {
    while (auto r = q.Recv()) {
      std::optional<WirePacket> reply = worker(*r);
      if (reply) Post(r->order_id, false, std::move(reply));
      working.done();
    }
  }

  // A request that runs alone, on the thread that dispatches it: announced
  // together with its reply.
  void RunHere(OrderedRequest& r, bool hold) {
    std::optional<WirePacket> reply = worker(r);
    Post(r.order_id, true, std::move(reply), hold);
  }

  // A READ answered here if its data can be read without waiting; false
  // when it would wait (nothing was announced or sent then).
  bool TryHere(OrderedRequest& r, bool hold) {
    r.now = true;
    std::optional<WirePacket> reply = worker(r);
    r.now = false;
    if (r.would_block) {
      r.would_block = false;
      return false;
    }
    Post(r.order_id, true, std::move(reply), hold);
    return true;
  }

  void HandOver(base::BlockingQueue<OrderedRequest>& q, OrderedRequest& r) {
    working.add(1);
    Post(r.order_id, true, std::nullopt);
    q.Send(std::move(r));
  }

  // One packet by the rules of the mode. Called with the turn held. With
  // quiet (the read loop has no further packet at hand), a packet of the
  // read group that finds nothing in flight runs here as well: no other
  // request could run beside it at this moment. A READ of the read group
  // whose data are at hand is answered here too: reads run beside each
  // other, and nothing after it is dispatched before it ends. With hold,
  // a reply made here may wait to go out with the next.
  void Dispatch(OrderedRequest& r, bool quiet = false, bool hold = false) {
    uint8_t type = PacketType(r.in.packet);
    if (sequential) {
      RunHere(r, hold);
    } else if (sequential_writes) {
      bool read_group = IsReadGroup(type);
      if (!read_group || !last_read_group) working.wait();
      last_read_group = read_group;
      if (!read_group || (quiet && working.wait_for(std::chrono::seconds(0)))) {
        RunHere(r, hold);
      } else if (type != kFxpRead || !TryHere(r, hold)) {
        HandOver(rw, r);
      }
    } else if (type == kFxpRead || type == kFxpWrite) {
      HandOver(rw, r);
    } else {
      if (type == kFxpClose || IsFsync(r.in.packet)) working.wait();
      HandOver(cmd, r);
    }
  }

  // Whether the read loop, with more to read, leaves the packet to the
  // dispatching thread because Dispatch would run it where it is dispatched
  // for as long as it takes. READ and WRITE are exempt: they move one
  // packet's data between the stream's buffers and the file, and handing
  // each packet of a transfer to another thread costs more than reading
  // the next packet beside it saves. So is any packet whose next packet is
  // already whole in the read loop's read-ahead (Submit's at_hand): reading
  // on beside it would take only that packet, which cannot be dispatched
  // before this one ends anyway, and the hand-over costs a thread switch
  // per request (an OPEN or a CLOSE followed by an LSTAT, as a pass over
  // many small files sends them).
  bool RunsAlone(const OrderedRequest& r) const {
    const uint8_t type = PacketType(r.in.packet);
    if (type == kFxpRead || type == kFxpWrite) return false;
    return sequential || (sequential_writes && !IsReadGroup(type));
  }

  // The read loop dispatches a packet itself when nothing is queued before
  // it and the dispatching thread is idle, unless the packet would then run
  // here while the caller has more to read; otherwise it queues it.
  void Submit(OrderedRequest r, bool run_here, bool hold, bool at_hand) {
    if (started && (run_here || at_hand || !RunsAlone(r)) && input.Empty()) {
      std::unique_lock own(turn, std::try_to_lock);
      // Under the turn an empty queue means every earlier packet has been
      // dispatched.
      if (own && input.Empty()) {
        Dispatch(r, run_here, hold);
        return;
      }
    }
    input.Send(std::move(r));
  }

  void RunDispatcher() {
    std::vector<OrderedRequest> batch;
    while (input.WaitReady()) {
      std::lock_guard own(turn);
      input.TakeAll(batch);
      // The replies of a batch go out together: each but the last may wait
      // for the next.
      for (size_t i = 0; i < batch.size(); ++i) Dispatch(batch[i], false, i + 1 < batch.size());
      batch.clear();
    }
    std::lock_guard own(turn);
    rw.Close();
    cmd.Close();
    working.wait();
    Stop();
  }
};

PacketManager::PacketManager(Sender sender, bool sequential, bool sequential_writes,
                             PageAllocator* pages)
    : s_(std::make_unique<State>(std::move(sender), sequential, sequential_writes, pages)) {
  s_->controller = std::thread([st = s_.get()] { st->RunController(); });
}

PacketManager::~PacketManager() {
  CloseInput();
  if (!s_->started) s_->Stop();
  Wait();
}

void PacketManager::Start(Worker worker) {
  State* st = s_.get();
  st->started = true;
  st->worker = std::move(worker);
  // The sequential mode runs every request on the dispatching thread; the
  // sequential-writes mode runs there everything outside the read group.
  if (!st->sequential) {
    for (int i = 0; i < kParallelWorkers; ++i) {
      st->workers.emplace_back([st] { st->RunWorker(st->rw); });
    }
  }
  if (!st->sequential && !st->sequential_writes) {
    st->workers.emplace_back([st] { st->RunWorker(st->cmd); });
  }
  st->dispatcher = std::thread([st] { st->RunDispatcher(); });
}

void PacketManager::Submit(OrderedRequest r, bool run_here, bool hold, bool at_hand) {
  s_->Submit(std::move(r), run_here, hold, at_hand);
}

bool PacketManager::Holding() const { return s_->holding.load(std::memory_order_relaxed); }

void PacketManager::Flush() {
  std::unique_lock lock(s_->mu);
  s_->SendReady(lock);
}

void PacketManager::CloseInput() {
  if (s_->input_closed) return;
  s_->input_closed = true;
  s_->input.Close();
}

void PacketManager::Wait() {
  std::lock_guard lock(s_->join_mu);
  if (s_->dispatcher.joinable()) s_->dispatcher.join();
  for (std::thread& t : s_->workers) {
    if (t.joinable()) t.join();
  }
  if (s_->controller.joinable()) s_->controller.join();
}

}  // namespace tolv::sharing::sftp
