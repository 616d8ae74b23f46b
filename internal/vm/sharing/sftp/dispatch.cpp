/*
 * Passes requests from a read loop to worker threads and puts their replies back into arrival
 * order before sending. Submit fills the input queue; the dispatcher announces each order id to
 * the controller, then hands the request to the queue its mode selects. Workers put replies into
 * the controller's inbox, and the controller sends a reply once the requests before it are
 * answered. Shutdown follows the same path: the input closes, the dispatcher closes the worker
 * queues, waits for the work in flight and only then stops the controller.
 */
#include "internal/vm/sharing/sftp/dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/sync.h"
#include "internal/vm/sharing/sftp/chan.h"

namespace tolv::vm::sharing::sftp {

namespace {

constexpr size_t kQueueSize = 8;
constexpr int kParallelWorkers = 8;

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
  State(Sender s, bool seq, bool seq_writes)
      : sender(std::move(s)), sequential(seq), sequential_writes(seq_writes) {}

  Sender sender;
  const bool sequential;
  const bool sequential_writes;

  Chan<OrderedRequest> input{kQueueSize};
  Chan<OrderedRequest> rw{kQueueSize};
  // With capacity 0 the dispatcher stays in Send until the command worker has taken the request,
  // so it looks at no later packet while a command is still waiting.
  Chan<OrderedRequest> cmd{0};
  base::WaitGroup working;

  // The controller's inbox: announced requests and finished replies, each
  // holding at most kQueueSize, and the stop signal.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint32_t> requests;
  std::deque<std::pair<uint32_t, std::string>> responses;
  bool fini = false;

  std::thread controller;
  std::thread dispatcher;
  std::vector<std::thread> workers;
  bool started = false;
  bool input_closed = false;
  std::mutex join_mu;

  void Announce(uint32_t order_id) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return requests.size() < kQueueSize; });
    requests.push_back(order_id);
    cv.notify_all();
  }

  void Respond(uint32_t order_id, std::string packet) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return responses.size() < kQueueSize; });
    responses.emplace_back(order_id, std::move(packet));
    cv.notify_all();
  }

  void Stop() {
    std::lock_guard lock(mu);
    fini = true;
    cv.notify_all();
  }

  void RunController() {
    std::vector<uint32_t> incoming;
    std::vector<std::pair<uint32_t, std::string>> outgoing;
    incoming.reserve(kQueueSize);
    outgoing.reserve(kQueueSize);
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return fini || !requests.empty() || !responses.empty(); });
        if (requests.empty() && responses.empty()) return;  // stopped, nothing left
        // Take everything that is ready; the sorted lists absorb any order.
        while (!requests.empty()) {
          uint32_t id = requests.front();
          requests.pop_front();
          // OrderBefore keeps the list sorted across the wrap: 4294967295 minus 0 is -1 as a
          // signed number, so that id goes before 0.
          incoming.insert(std::upper_bound(incoming.begin(), incoming.end(), id, OrderBefore), id);
        }
        while (!responses.empty()) {
          auto r = std::move(responses.front());
          responses.pop_front();
          auto pos =
              std::upper_bound(outgoing.begin(), outgoing.end(), r.first,
                               [](uint32_t id, const auto& o) { return OrderBefore(id, o.first); });
          outgoing.insert(pos, std::move(r));
        }
        cv.notify_all();
      }
      // Send outside the inbox lock: a slow peer must not hold up workers
      // handing in replies beyond the queue's room.
      size_t sent = 0;
      // Both lists are sorted, so equal heads mean the oldest open request has its reply. With
      // requests 5, 6, 7 and replies 5, 7 this sends 5 and keeps 7 until the reply to 6 arrives.
      while (sent < incoming.size() && sent < outgoing.size() &&
             incoming[sent] == outgoing[sent].first) {
        sender(outgoing[sent].second);
        ++sent;
      }
      incoming.erase(incoming.begin(), incoming.begin() + static_cast<ptrdiff_t>(sent));
      outgoing.erase(outgoing.begin(), outgoing.begin() + static_cast<ptrdiff_t>(sent));
    }
  }

  void RunWorker(Chan<OrderedRequest>& q, const Worker& worker) {
    while (auto r = q.Recv()) {
      std::optional<std::string> reply = worker(*r);
      if (reply) Respond(r->order_id, std::move(*reply));
      // Counted down after Respond, so that once working.wait() returns, the replies of that work
      // are already in the inbox.
      working.done();
    }
  }

  void RunDispatcher() {
    bool last_read_group = false;
    while (auto r = input.Recv()) {
      uint8_t type = PacketType(r->in.packet);
      Chan<OrderedRequest>* target = &cmd;
      if (sequential) {
        target = &cmd;
      } else if (sequential_writes) {
        bool read_group = IsReadGroup(type);
        // A read joins work in flight only behind another read. For READ, STAT, WRITE, READ the
        // STAT may run beside the first READ, the WRITE waits for both, and the last READ waits
        // for the WRITE.
        if (!read_group || !last_read_group) working.wait();
        last_read_group = read_group;
        target = read_group ? &rw : &cmd;
      } else if (type == kFxpRead || type == kFxpWrite) {
        target = &rw;
      } else {
        if (type == kFxpClose || IsFsync(r->in.packet)) working.wait();
        target = &cmd;
      }
      // Counting and announcing come before the handover: a fast worker could otherwise call done
      // before add, or answer an id the controller has not been told of.
      working.add(1);
      Announce(r->order_id);
      target->Send(std::move(*r));
    }
    rw.Close();
    cmd.Close();
    working.wait();
    Stop();
  }
};

PacketManager::PacketManager(Sender sender, bool sequential, bool sequential_writes)
    : s_(std::make_unique<State>(std::move(sender), sequential, sequential_writes)) {
  s_->controller = std::thread([st = s_.get()] { st->RunController(); });
}

PacketManager::~PacketManager() {
  CloseInput();
  // Without Start there is no dispatcher to stop the controller, and Wait would block on it.
  if (!s_->started) s_->Stop();
  Wait();
}

void PacketManager::Start(Worker worker) {
  State* st = s_.get();
  st->started = true;
  // The single worker of the sequential mode takes the command queue, which
  // hands over directly.
  auto shared = std::make_shared<Worker>(std::move(worker));
  if (!st->sequential) {
    for (int i = 0; i < kParallelWorkers; ++i) {
      st->workers.emplace_back([st, shared] { st->RunWorker(st->rw, *shared); });
    }
  }
  st->workers.emplace_back([st, shared] { st->RunWorker(st->cmd, *shared); });
  st->dispatcher = std::thread([st] { st->RunDispatcher(); });
}

// A request submitted after CloseInput is dropped without notice, as Send's result is not passed
// on.
void PacketManager::Submit(OrderedRequest r) { s_->input.Send(std::move(r)); }

void PacketManager::CloseInput() {
  if (s_->input_closed) return;
  s_->input_closed = true;
  s_->input.Close();
}

void PacketManager::Wait() {
  std::lock_guard lock(s_->join_mu);
  // The dispatcher ends only after the input is closed, so Wait blocks until then. The joinable
  // checks let a later call pass.
  if (s_->dispatcher.joinable()) s_->dispatcher.join();
  for (std::thread& t : s_->workers) {
    if (t.joinable()) t.join();
  }
  if (s_->controller.joinable()) s_->controller.join();
}

}  // namespace tolv::vm::sharing::sftp
