// The TCP of the gateway's stack. Segment processing, output and timers run
// on the stack's thread with the connection's lock held; the streams and
// held attempts on other threads take the same lock for the buffers and
// post the rest to the stack's thread.
#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/foundation/base/byte_queue.h"
#include "internal/foundation/base/log.h"
#include "internal/foundation/base/net_error.h"
#include "internal/vm/network/stack/stack.h"
#include "internal/foundation/web/worker_pool.h"

namespace tolv::vm::network::stack {
namespace {

using namespace std::chrono_literals;

constexpr auto kInitialRTO = 1s;
constexpr auto kMinRTO = 200ms;
constexpr auto kMaxRTO = 60s;
constexpr int kMaxRetries = 12;
constexpr auto kLinger = 2s;
constexpr size_t kBacklog = 64;
// Segments in flight from which a stream's writer leaves its bytes to the
// guest's next acknowledgement: the guest acknowledges every second
// full-sized segment at once.
constexpr uint32_t kAckClockedSegments = 4;

// The smallest segment a connection sends with. Every IPv4 host must take
// a datagram of 576 bytes (RFC 791, RFC 1122 3.3.2), which is why 536 is
// the MSS assumed when a SYN names none (RFC 879, RFC 1122 4.2.2.6): a
// segment of that size always reaches the peer, fragmented if need be. A
// peer that names less (0 even, which would leave nothing to send in each
// segment) gets segments of this size.
constexpr uint16_t kMinMSS = 536;

// The MSS of the gateway's own side: what a packet of the link's MTU
// carries, never below the minimum (a smaller link fragments) nor above
// what the MSS option can name.
uint16_t LinkMSS(size_t mtu) {
  if (mtu == 0) mtu = 1500;
  return static_cast<uint16_t>(std::clamp<size_t>(mtu > 40 ? mtu - 40 : 0, kMinMSS, 65535 - 40));
}

// The MSS a connection sends with: what the peer's SYN names, raised to the
// minimum, and no more than the link carries.
uint16_t SendMSS(size_t mtu, std::optional<uint16_t> peer) {
  return std::min(LinkMSS(mtu), std::max(peer.value_or(kMinMSS), kMinMSS));
}

std::string HostPort(const netip::IPAddr& ip, uint16_t port) { return ip.String() + ":" + std::to_string(port); }

// A connection's lock as the stack's side holds it: the stream's waiters
// that its work woke are notified once the lock is released, so that they
// do not wake only to wait for the lock.
template <class TCB>
class TCBWakingLock {
 public:
  explicit TCBWakingLock(TCB& t) : t_(t), lock_(t.mu) {}
  ~TCBWakingLock() {
    bool all = std::exchange(t_.wake, false);
    bool reader = std::exchange(t_.wake_reader, false) || all;
    bool writer = std::exchange(t_.wake_writer, false) || all;
    lock_.unlock();
    if (reader) t_.cv.notify_all();
    if (writer) t_.room_cv.notify_all();
  }
  TCBWakingLock(const TCBWakingLock&) = delete;
  TCBWakingLock& operator=(const TCBWakingLock&) = delete;

 private:
  TCB& t_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace

struct Stack::TCB {
  enum class State { kPending, kSynSent, kSynReceived, kEstablished, kClosed };

  TCPEndpointID id;
  TCPKey key;
  size_t cap = 0;
  bool guest = false;  // the guest opened it
  // Counted against the stack's bound of the guest's connections: opened by
  // the guest and not yet only lingering after its end.
  bool counted = false;

  std::mutex mu;  // everything below
  // Readers and whoever waits for the state wait on cv; writers waiting for
  // room on room_cv, so that the acknowledgements of a stream that only
  // sends do not wake its idle reader, nor data the guest sends a writer.
  std::condition_variable cv, room_cv;
  bool wake = false;         // every waiter of the stream is to be notified
  bool wake_reader = false;  // those on cv: bytes or the end came
  bool wake_writer = false;  // those on room_cv: room came
  State state = State::kPending;

  // Receiving.
  uint32_t irs = 0, rcv_nxt = 0;
  uint8_t rcv_shift = 0;
  base::ByteQueue rx;
  bool fin_received = false;
  std::map<uint32_t, std::string> ooo;  // seq -> bytes beyond rcv_nxt
  size_t ooo_bytes = 0;
  std::optional<uint32_t> ooo_fin;
  uint32_t advertised = 0;  // the window last announced, in bytes
  // A full-sized segment came in order and is not acknowledged yet: the
  // next segment of the guest, any segment the stack sends, or the next
  // timer run acknowledges it.
  bool ack_delayed = false;

  // Sending.
  uint32_t iss = 0, snd_una = 0, snd_nxt = 0, snd_max = 0;  // snd_max: the highest sent
  uint32_t snd_wnd = 0;
  uint8_t snd_shift = 0;
  bool scaling = false;
  uint16_t mss = kMinMSS;
  base::ByteQueue tx;    // the bytes from tx_seq on, sent or not
  uint32_t tx_seq = 0;   // the sequence number of tx[0]
  bool write_closed = false, fin_sent = false, fin_acked = false;
  int dup_acks = 0;

  // Timers.
  std::optional<Clock::time_point> rto_at;
  Clock::duration rto = kInitialRTO;
  std::optional<Clock::duration> srtt;
  Clock::duration rttvar{};
  std::optional<std::pair<uint32_t, Clock::time_point>> timing;
  int retries = 0;
  std::optional<Clock::time_point> linger_until;
  // The latest timestamp the peer sent, when it sends them.
  std::optional<uint32_t> ts_recent;

  // Where the guest's bytes go while the reader holds none it has yet to
  // pass on (see SetSink): it read none yet, or it came back for more.
  StreamSink sink;
  bool reader_holds = false;
  // No reader takes the guest's bytes yet: the sink takes them all, and
  // without_reader's functions say when that ends (see SinkWithoutReader).
  SinkWithoutReader without_reader;
  bool readerless = false;

  // Where the stream goes once established, for a listener's connection.
  std::shared_ptr<AcceptQueue> accept;

  // The stream's side.
  bool app_closed = false;
  std::optional<base::Error> error;
  base::Clock::time_point read_deadline{}, write_deadline{};

  uint32_t FinSeq() const { return tx_seq + static_cast<uint32_t>(tx.size()); }
  // The room a writer that waits for it is woken for: a quarter of the
  // buffer, so that a fast stream's writer wakes a few times per buffer
  // rather than for each acknowledgement, and copies in large pieces.
  size_t WriteRoom() const { return std::max<size_t>(cap / 4, 1); }
  size_t Unsent() const {
    uint32_t sent = snd_nxt - tx_seq - (fin_sent ? 1 : 0);
    return tx.size() - std::min<size_t>(sent, tx.size());
  }
};

uint32_t Stack::t_snd_nxt(const TCB& t) { return t.snd_nxt; }

// ---- the stream --------------------------------------------------------

class Stack::TCPStream final : public web::Conn {
 public:
  TCPStream(Stack* stack, std::shared_ptr<TCB> t) : stack_(stack), t_(std::move(t)), runner_(stack->runner_) {}
  ~TCPStream() override { Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(t_->mu);
    auto ready = [&] { return t_->app_closed || !t_->rx.empty() || t_->fin_received || t_->error; };
    // Whatever this reader took before is passed on by now.
    t_->reader_holds = false;
    if (!Wait(t_->cv, lock, ready, t_->read_deadline)) return base::Fail(Timeout("read"));
    if (t_->app_closed) return base::Fail(base::ErrClosed());
    if (!t_->rx.empty()) {
      size_t k = t_->rx.Take(buf, n);
      t_->reader_holds = k > 0;
      // Tell the guest once the window opened again by a segment or more.
      bool update = t_->advertised < t_->mss && t_->cap - t_->rx.size() >= t_->mss;
      lock.unlock();
      if (update) Kick();
      return k;
    }
    if (t_->fin_received) return size_t{0};
    return base::Fail(*t_->error);
  }

  base::Result<size_t> Write(std::string_view data) override { return Write(data, false); }

  // With last, the writing half closes with the last of the bytes: the FIN
  // can go out in their segment.
  base::Result<size_t> Write(std::string_view data, bool last) {
    size_t done = 0;
    if (data.empty() && last) {
      if (base::Error err = CloseWrite()) return base::Fail(err);
    }
    while (done < data.size()) {
      std::unique_lock lock(t_->mu);
      auto ready = [&] {
        return t_->app_closed || t_->write_closed || t_->error ||
               t_->tx.size() + std::min(data.size() - done, t_->WriteRoom()) <= t_->cap;
      };
      if (!Wait(t_->room_cv, lock, ready, t_->write_deadline)) return base::Fail(Timeout("write"));
      if (t_->app_closed) return base::Fail(base::ErrClosed());
      if (t_->error) return base::Fail(*t_->error);
      if (t_->write_closed) return base::Fail(base::Errno(EPIPE));
      size_t k = std::min(data.size() - done, t_->cap - t_->tx.size());
      t_->tx.Append(data.substr(done, k));
      done += k;
      if (last && done == data.size()) t_->write_closed = true;
      bool acked_soon = AckedSoon();
      lock.unlock();
      if (!acked_soon) Kick();
    }
    return done;
  }

  // Write without waiting for room: takes what fits now, and with last
  // closes the writing half once it took everything.
  base::Result<size_t> WriteNow(std::string_view data, bool last) {
    if (data.empty() && last) {
      if (base::Error err = CloseWrite()) return base::Fail(err);
      return size_t{0};
    }
    std::unique_lock lock(t_->mu);
    if (t_->app_closed) return base::Fail(base::ErrClosed());
    if (t_->error) return base::Fail(*t_->error);
    if (t_->write_closed) return base::Fail(base::Errno(EPIPE));
    size_t k = std::min(data.size(), t_->cap - std::min(t_->cap, t_->tx.size()));
    if (k == 0) return k;
    t_->tx.Append(data.substr(0, k));
    if (last && k == data.size()) t_->write_closed = true;
    bool acked_soon = AckedSoon();
    lock.unlock();
    if (!acked_soon) Kick();
    return k;
  }

  base::Error Close() override {
    // What the sink holds goes once the lock is released: it may hold
    // what holds this stream.
    StreamSink sink;
    SinkWithoutReader without_reader;
    {
      std::lock_guard lock(t_->mu);
      if (t_->app_closed) return {};
      t_->app_closed = true;
      t_->write_closed = true;
      t_->rx.Release();
      sink.swap(t_->sink);
      std::swap(without_reader, t_->without_reader);
      t_->readerless = false;
    }
    t_->cv.notify_all();
    t_->room_cv.notify_all();
    Kick();
    return {};
  }

  base::Error CloseWrite() override {
    {
      std::lock_guard lock(t_->mu);
      if (t_->app_closed) return base::ErrClosed();
      t_->write_closed = true;
    }
    Kick();
    return {};
  }

  base::Error SetReadDeadline(base::Clock::time_point d) override {
    {
      std::lock_guard lock(t_->mu);
      t_->read_deadline = d;
    }
    t_->cv.notify_all();
    return {};
  }
  base::Error SetWriteDeadline(base::Clock::time_point d) override {
    {
      std::lock_guard lock(t_->mu);
      t_->write_deadline = d;
    }
    t_->room_cv.notify_all();
    return {};
  }

  size_t Buffered() const override {
    std::lock_guard lock(t_->mu);
    return t_->rx.size();
  }
  bool InputReady() override {
    std::lock_guard lock(t_->mu);
    return !t_->rx.empty() || t_->fin_received || t_->error;
  }
  std::string LocalAddr() const override { return HostPort(t_->id.local, t_->id.local_port); }
  std::string RemoteAddr() const override { return HostPort(t_->id.remote, t_->id.remote_port); }

  void SetSink(StreamSink sink, SinkWithoutReader without_reader) {
    std::function<void()> start_now;
    {
      std::lock_guard lock(t_->mu);
      if (t_->app_closed) return;
      t_->sink = std::move(sink);
      if (!t_->sink || !without_reader.start_reader || !without_reader.ended) return;
      if (!t_->rx.empty() || t_->fin_received || t_->error) {
        // The guest's bytes, end or failure came first: a reader takes
        // them, as it would have without a sink.
        start_now = std::move(without_reader.start_reader);
      } else {
        t_->readerless = true;
        t_->without_reader = std::move(without_reader);
      }
    }
    if (start_now) start_now();
  }

 private:
  // With many segments in flight the guest acknowledges soon, and the
  // thread that handles that acknowledgement sends the bytes just written
  // (every acknowledgement sends what waits): the writer goes back for
  // more without taking the stack's work, and the link's reader, which
  // sends, finds the guest's next acknowledgement at once rather than
  // sleeping until it comes. The end of the stream is never left waiting.
  // With the connection's lock held.
  bool AckedSoon() const {
    return t_->state == TCB::State::kEstablished && !t_->write_closed &&
           t_->snd_nxt - t_->snd_una >= kAckClockedSegments * uint32_t{t_->mss};
  }
  template <class Ready>
  bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready,
            const base::Clock::time_point& deadline) {
    while (!ready()) {
      if (deadline == base::Clock::time_point{}) {
        cv.wait(lock);
      } else if (base::Clock::now() >= deadline) {
        return false;
      } else {
        cv.wait_until(lock, deadline);
      }
    }
    return true;
  }
  base::Error Timeout(const std::string& op) const {
    return base::NetErr(op, RemoteAddr(), base::Errno(ETIMEDOUT), true);
  }
  // What the stream changed goes out at once, sent by this thread: the
  // stack's thread need not wake for it.
  void Kick() {
    Stack* stack = stack_;
    std::shared_ptr<TCB> t = t_;
    auto kick = [stack, t] {
      TCBWakingLock lock(*t);
      stack->Kick(*t);
    };
    // Reached from the stack's own work (which may hold the connection's
    // lock): after it, on the same thread.
    if (RunNow(runner_, stack, kick) == Ran::kReentered) stack->Later(kick);
  }

  Stack* stack_;
  std::shared_ptr<TCB> t_;
  std::shared_ptr<Runner> runner_;
};

// ---- listeners -----------------------------------------------------------

struct Stack::AcceptQueue {
  std::mutex mu;  // a leaf
  std::condition_variable cv;
  std::deque<std::unique_ptr<web::Conn>> ready;
  size_t handshaking = 0;  // owned by the stack's thread
  bool closed = false;
};

class Stack::TCPListener final : public StreamListener {
 public:
  TCPListener(Stack* stack, std::pair<std::string, uint16_t> key, std::shared_ptr<AcceptQueue> q)
      : stack_(stack), key_(std::move(key)), q_(std::move(q)) {}
  ~TCPListener() override { Close(); }

  base::Result<std::unique_ptr<web::Conn>> Accept() override {
    std::unique_lock lock(q_->mu);
    q_->cv.wait(lock, [&] { return q_->closed || !q_->ready.empty(); });
    if (q_->ready.empty()) return base::Fail(base::ErrClosed());
    auto c = std::move(q_->ready.front());
    q_->ready.pop_front();
    return c;
  }

  base::Error Close() override {
    {
      std::lock_guard lock(stack_->bindLock_);
      auto it = stack_->tcp_listeners_.find(key_);
      if (it != stack_->tcp_listeners_.end() && it->second == q_) stack_->tcp_listeners_.erase(it);
    }
    std::deque<std::unique_ptr<web::Conn>> left;
    {
      std::lock_guard lock(q_->mu);
      q_->closed = true;
      left.swap(q_->ready);
    }
    q_->cv.notify_all();
    return {};  // the connections left unaccepted close as they go
  }

 private:
  Stack* stack_;
  std::pair<std::string, uint16_t> key_;
  std::shared_ptr<AcceptQueue> q_;
};

base::Result<std::unique_ptr<StreamListener>> Stack::ListenTCP(const netip::IPAddr& addr, uint16_t port) {
  netip::IPAddr a = addr.Unmap();
  if (!a.Is4() || !IsLocal(a)) return base::Fail("bind tcp " + a.String() + ": address not available");
  auto q = std::make_shared<AcceptQueue>();
  std::pair<std::string, uint16_t> key{a.bytes, port};
  std::lock_guard lock(bindLock_);
  if (!tcp_listeners_.emplace(key, q).second) {
    return base::Fail("bind tcp " + a.String() + ":" + std::to_string(port) + ": address in use");
  }
  return std::unique_ptr<StreamListener>(std::make_unique<TCPListener>(this, key, q));
}

// ---- a held attempt ------------------------------------------------------

class Stack::PendingRequest final : public TCPRequest {
 public:
  PendingRequest(Stack* stack, std::shared_ptr<TCB> t) : stack_(stack), t_(std::move(t)), runner_(stack->runner_) {}
  ~PendingRequest() override {
    if (!resolved_) Reset();
  }
  const TCPEndpointID& ID() const override { return t_->id; }

  base::Result<std::unique_ptr<web::Conn>> Complete() override {
    if (resolved_) return base::Fail("tcp: connection attempt already answered");
    resolved_ = true;
    if (!Resolve(true)) return base::Fail(base::NetErr("accept", HostPort(t_->id.remote, t_->id.remote_port),
                                                       base::Errno(ECONNRESET)));
    return std::unique_ptr<web::Conn>(std::make_unique<TCPStream>(stack_, t_));
  }
  void Reset() override {
    if (resolved_) return;
    resolved_ = true;
    (void)Resolve(false);
  }

 private:
  // The answer goes to the guest at once from this thread.
  bool Resolve(bool complete) {
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    Stack* stack = stack_;
    std::shared_ptr<TCB> t = t_;
    if (running_ == stack && stack->starting_ == this) {
      // Answered by the start forwarder on the stack's thread, which owns
      // the state and is between packets.
      stack->Resolve(t, complete, &done);
      return result.get();
    }
    switch (RunNow(runner_, stack, [&] { stack->Resolve(t, complete, &done); })) {
      case Ran::kNow:
        return result.get();
      case Ran::kClosed:
        return false;
      case Ran::kReentered:
        break;
    }
    // Dropped by the stack's own work: answered after it, nobody waits.
    stack->Later([stack, t, complete] {
      std::promise<bool> ignored;
      stack->Resolve(t, complete, &ignored);
    });
    return false;
  }

  Stack* stack_;
  std::shared_ptr<TCB> t_;
  std::shared_ptr<Runner> runner_;
  bool resolved_ = false;
};

// ---- the stack's side ----------------------------------------------------

bool Stack::Post(std::function<void()> run) { return events_->Send(Event{std::move(run)}); }

base::Result<size_t> Stack::WriteLast(web::Conn& stream, std::string_view data) {
  if (auto* s = dynamic_cast<TCPStream*>(&stream)) return s->Write(data, true);
  auto n = stream.Write(data);
  if (!n) return n;
  if (base::Error err = stream.CloseWrite()) return base::Fail(err);
  return n;
}

base::Result<size_t> Stack::WriteNow(web::Conn& stream, std::string_view data, bool last) {
  if (auto* s = dynamic_cast<TCPStream*>(&stream)) return s->WriteNow(data, last);
  return base::Fail("tcp: not a stream of a stack");
}

bool Stack::SetSink(web::Conn& stream, StreamSink sink, SinkWithoutReader without_reader) {
  auto* s = dynamic_cast<TCPStream*>(&stream);
  if (!s) return false;
  s->SetSink(std::move(sink), std::move(without_reader));
  return true;
}

void Stack::SinkProgress(TCB& t, bool failed) {
  if (!t.readerless) return;
  bool start = !failed && !t.rx.empty();
  if (!start && !failed && !t.fin_received) return;
  t.readerless = false;
  SinkWithoutReader w;
  std::swap(w, t.without_reader);
  after_.push_back([w = std::move(w), start, clean = !failed] {
    if (start) {
      w.start_reader();
    } else {
      w.ended(clean);
    }
  });
}

void Stack::SetTCPForwarder(size_t max_in_flight, TCPForwarder forward, TCPStartForwarder start) {
  std::lock_guard lock(forwardLock_);
  max_in_flight_ = max_in_flight;
  forward_ = std::move(forward);
  start_ = std::move(start);
}

void Stack::HandOver(TCB& t) {
  std::shared_ptr<AcceptQueue> q = std::move(t.accept);
  q->handshaking--;
  auto it = tcbs_.find(t.key);
  auto stream = std::make_unique<TCPStream>(this, it->second);
  {
    std::lock_guard lock(q->mu);
    if (q->closed) {
      // Nobody takes it any more: the stream's end closes it.
      t.app_closed = true;
      t.write_closed = true;
      return;
    }
    q->ready.push_back(std::move(stream));
  }
  q->cv.notify_one();
}

base::Result<std::unique_ptr<web::Conn>> Stack::DialTCP(const base::Context& ctx, const netip::IPAddr& src,
                                                        const netip::IPAddr& dst, uint16_t port) {
  netip::IPAddr from = src.Unmap(), to = dst.Unmap();
  std::string address = HostPort(to, port);
  if (!from.Is4() || !IsLocal(from)) return base::Fail("dial tcp " + address + ": source address not available");
  if (!to.Is4()) return base::Fail("dial tcp " + address + ": only IPv4 destinations");
  if (closed_) return base::Fail(base::ErrClosed());
  auto started = std::make_shared<std::promise<std::shared_ptr<TCB>>>();
  auto made = started->get_future();
  bool posted = Post([this, from, to, port, started] {
    TCPKey key;
    // A free local port of the ephemeral range.
    for (int tries = 0; tries < 28232; tries++) {
      uint16_t p = next_port_;
      next_port_ = next_port_ >= 60999 ? 32768 : static_cast<uint16_t>(next_port_ + 1);
      key = TCPKey{from.bytes, p, to.bytes, port};
      if (!tcbs_.contains(key)) break;
    }
    if (tcbs_.contains(key)) return started->set_value(nullptr);
    auto t = std::make_shared<TCB>();
    t->id = TCPEndpointID{from, std::get<1>(key), to, port};
    t->key = key;
    t->cap = o_.tcp_buffer;
    t->iss = next_iss_;
    next_iss_ += 0x3b9aca07;
    t->snd_una = t->iss;
    t->tx_seq = t->iss + 1;
    t->scaling = true;  // offered; kept only when the peer offers it too
    while (t->rcv_shift < 14 && (size_t{65535} << t->rcv_shift) < t->cap) t->rcv_shift++;
    TCBWakingLock lock(*t);
    t->state = TCB::State::kSynSent;
    SendSegment(*t, kTCPSyn, t->iss, {}, true);
    t->snd_nxt = t->iss + 1;
    t->snd_max = t->snd_nxt;
    t->rto_at = Now() + t->rto;
    Track(t);
    started->set_value(t);
  });
  if (!posted) return base::Fail(base::ErrClosed());
  std::shared_ptr<TCB> t = made.get();
  if (!t) return base::Fail("dial tcp " + address + ": no free local port");
  std::unique_lock lock(t->mu);
  while (t->state == TCB::State::kSynSent && !ctx.done()) t->cv.wait_for(lock, std::chrono::milliseconds(20));
  if (t->state == TCB::State::kSynSent) {
    lock.unlock();
    Post([this, t, err = ctx.err()] {
      TCBWakingLock l(*t);
      if (t->state == TCB::State::kSynSent) Abort(*t, err, true);
    });
    bool timeout = ctx.err().message() == base::ErrDeadlineExceeded().message();
    return base::Fail(base::NetErr("dial", address, ctx.err(), timeout));
  }
  if (t->state != TCB::State::kEstablished) {
    return base::Fail(base::NetErr("dial", address, t->error.value_or(base::Errno(ECONNREFUSED))));
  }
  lock.unlock();
  return std::unique_ptr<web::Conn>(std::make_unique<TCPStream>(this, t));
}

void Stack::AbortAll() {
  std::vector<std::shared_ptr<TCB>> all;
  for (auto& [key, t] : tcbs_) all.push_back(t);
  for (auto& t : all) {
    TCBWakingLock lock(*t);
    Abort(*t, base::ErrClosed(), false);
  }
  tcbs_.clear();
  timed_.clear();
  guest_tcbs_ = 0;
  lingering_.clear();
  std::lock_guard lock(bindLock_);
  for (auto& [key, q] : tcp_listeners_) {
    {
      std::lock_guard qlock(q->mu);
      q->closed = true;
    }
    q->cv.notify_all();
  }
}

void Stack::RunTimers() {
  Post([this] {
    Clock::time_point now = Now();
    std::vector<std::shared_ptr<TCB>> all;
    all.reserve(timed_.size());
    for (auto& [tcb, t] : timed_) all.push_back(t);
    for (auto& t : all) {
      TCBWakingLock lock(*t);
      Timers(*t, now);
    }
    EndLingering(now);
  });
}

void Stack::EndLingering(Clock::time_point now) {
  // Every connection lingers as long, so the oldest ends first.
  while (!lingering_.empty()) {
    std::shared_ptr<TCB> t = lingering_.front().lock();
    if (t && t->linger_until && t->state != TCB::State::kClosed) {
      if (now < *t->linger_until) return;
      TCBWakingLock lock(*t);
      t->state = TCB::State::kClosed;
      t->linger_until.reset();
      t->wake = true;
      Forget(*t);
    }
    lingering_.pop_front();
  }
}

void Stack::Resolve(const std::shared_ptr<TCB>& t, bool complete, std::promise<bool>* done) {
  pending_--;
  TCBWakingLock lock(*t);
  if (t->state != TCB::State::kPending) {
    done->set_value(false);
    return;
  }
  if (!complete) {
    // Refused: the guest's SYN gets a reset, as from a closed port.
    t->snd_nxt = 0;
    SendSegment(*t, kTCPRst | kTCPAck, 0);
    c_.tcp_resets_sent++;
    t->state = TCB::State::kClosed;
    t->error = base::Errno(ECONNREFUSED);
    Forget(*t);
    done->set_value(false);
    return;
  }
  t->state = TCB::State::kSynReceived;
  SendSegment(*t, kTCPSyn | kTCPAck, t->iss, {}, true);
  t->snd_nxt = t->iss + 1;
  t->snd_max = t->snd_nxt;
  t->rto_at = Now() + t->rto;
  done->set_value(true);
}

void Stack::HandleTCP(const IPv4Packet& p) {
  auto s = ParseTCP(p.payload, p.header.src, p.header.dst);
  if (!s) {
    c_.tcp_malformed++;
    return;
  }
  c_.tcp_received++;
  if (s->Has(kTCPRst)) c_.tcp_resets_received++;
  TCPKey key{p.header.dst.bytes, s->dst_port, p.header.src.bytes, s->src_port};
  if (auto it = tcbs_.find(key); it != tcbs_.end()) {
    std::shared_ptr<TCB> t = it->second;
    TCBWakingLock lock(*t);
    if (!Reopens(*t, *s)) {
      Segment(*t, *s);
      return;
    }
    // The guest reuses the port of a connection that has ended on both
    // sides and only lingers: its new SYN starts a new connection at once,
    // and the old one goes.
    t->state = TCB::State::kClosed;
    t->linger_until.reset();
    t->rto_at.reset();
    t->wake = true;
    Forget(*t);
  }
  if (s->Has(kTCPRst)) return;
  if (!s->Has(kTCPSyn) || s->Has(kTCPAck) || s->Has(kTCPFin)) return ResetFor(p, *s);
  if (guest_tcbs_ >= o_.max_tcp_connections) {
    // As many connections as the guest may hold: a new one is refused as
    // by a closed port, and the ones it has keep going.
    c_.tcp_connections_refused++;
    if (!limit_logged_) {
      limit_logged_ = true;
      base::log::Warn("tcp: the guest holds " + std::to_string(guest_tcbs_) +
                      " connections, the most allowed; new ones are refused");
    }
    return ResetFor(p, *s);
  }
  std::shared_ptr<AcceptQueue> listener;
  {
    std::lock_guard lock(bindLock_);
    if (auto it = tcp_listeners_.find({p.header.dst.bytes, s->dst_port}); it != tcp_listeners_.end()) {
      listener = it->second;
    }
  }
  if (listener) {
    size_t waiting = 0;
    {
      std::lock_guard lock(listener->mu);
      waiting = listener->ready.size();
    }
    if (waiting + listener->handshaking >= kBacklog) {
      c_.tcp_attempts_dropped++;
      return;
    }
    auto t = NewTCB(p, *s, key);
    t->accept = listener;
    listener->handshaking++;
    Track(t);
    guest_tcbs_++;
    TCBWakingLock lock(*t);
    t->state = TCB::State::kSynReceived;
    SendSegment(*t, kTCPSyn | kTCPAck, t->iss, {}, true);
    t->snd_nxt = t->iss + 1;
    t->snd_max = t->snd_nxt;
    t->rto_at = Now() + t->rto;
    return;
  }
  TCPForwarder forward;
  TCPStartForwarder start;
  size_t limit = 0;
  {
    std::lock_guard lock(forwardLock_);
    forward = forward_;
    start = start_;
    limit = max_in_flight_;
  }
  if (!forward) return ResetFor(p, *s);
  if (pending_ >= limit) {
    // The guest sends the SYN again later.
    c_.tcp_attempts_dropped++;
    return;
  }
  auto t = NewTCB(p, *s, key);
  Track(t);
  guest_tcbs_++;
  pending_++;
  c_.tcp_attempts++;
  // A thread of the shared pool takes it at once; starting a thread of its
  // own would hold the guest's handshake up by as long as that takes. A
  // request that gets no thread is dropped, which resets it.
  std::unique_ptr<TCPRequest> held = std::make_unique<PendingRequest>(this, t);
  if (start) {
    // A dial that completes at once (a host listener's, most often) is
    // answered from here: the guest's SYN-ACK does not wait for another
    // thread to wake.
    starting_ = held.get();
    held = start(std::move(held));
    starting_ = nullptr;
    if (!held) return;
  }
  auto request = std::make_shared<std::unique_ptr<TCPRequest>>(std::move(held));
  web::SharedWorkerPool().Submit([forward, request] { forward(std::move(*request)); });
}

bool Stack::Reopens(const TCB& t, const TCPSegment& s) {
  // As a host in TIME-WAIT takes it (RFC 1122 4.2.2.13, RFC 6191): a SYN
  // alone, beyond everything the old connection carried, or with a
  // timestamp newer than its last.
  if (!t.linger_until || !t.guest) return false;
  if (!s.Has(kTCPSyn) || s.Has(kTCPAck) || s.Has(kTCPRst) || s.Has(kTCPFin)) return false;
  if (SeqLT(t.rcv_nxt, s.seq)) return true;
  return s.timestamp && t.ts_recent && SeqLT(*t.ts_recent, s.timestamp->value);
}

std::shared_ptr<Stack::TCB> Stack::NewTCB(const IPv4Packet& p, const TCPSegment& s, const TCPKey& key) {
  auto t = std::make_shared<TCB>();
  t->guest = true;
  t->counted = true;
  t->id = TCPEndpointID{p.header.dst, s.dst_port, p.header.src, s.src_port};
  t->key = key;
  t->cap = o_.tcp_buffer;
  t->irs = s.seq;
  t->rcv_nxt = s.seq + 1;
  t->iss = next_iss_;
  next_iss_ += 0x3b9aca07;
  t->snd_una = t->iss;
  t->snd_nxt = t->iss;
  t->tx_seq = t->iss + 1;
  t->mss = SendMSS(o_.endpoint->MTU(), s.mss);
  if (s.window_scale) {
    t->scaling = true;
    t->snd_shift = std::min<uint8_t>(*s.window_scale, 14);
    while (t->rcv_shift < 14 && (size_t{65535} << t->rcv_shift) < t->cap) t->rcv_shift++;
  }
  t->snd_wnd = s.window;  // never scaled in a SYN
  if (s.timestamp) t->ts_recent = s.timestamp->value;
  return t;
}

void Stack::Track(const std::shared_ptr<TCB>& t) {
  tcbs_.emplace(t->key, t);
  timed_.emplace(t.get(), t);
}

void Stack::Forget(TCB& t) {
  auto it = tcbs_.find(t.key);
  if (it == tcbs_.end() || it->second.get() != &t) return;
  timed_.erase(&t);
  tcbs_.erase(it);
  if (t.counted) guest_tcbs_--;
  t.counted = false;
}

void Stack::ResetFor(const IPv4Packet& p, const TCPSegment& s) {
  TCPSegment r;
  r.src_port = s.dst_port;
  r.dst_port = s.src_port;
  if (s.Has(kTCPAck)) {
    r.seq = s.ack;
    r.flags = kTCPRst;
  } else {
    r.ack = s.seq + s.Length();
    r.flags = kTCPRst | kTCPAck;
  }
  IPv4Header h;
  h.protocol = kProtocolTCP;
  h.src = p.header.dst;
  h.dst = p.header.src;
  c_.tcp_sent++;
  c_.tcp_resets_sent++;
  SendIPv4(h, BuildTCP(r, h.src, h.dst));
}

uint16_t Stack::Window(TCB& t) {
  size_t free = t.cap - std::min(t.cap, t.rx.size());
  if (t.app_closed) free = t.cap;
  size_t w = std::min<size_t>(free >> t.rcv_shift, 65535);
  t.advertised = static_cast<uint32_t>(w << t.rcv_shift);
  return static_cast<uint16_t>(w);
}

void Stack::SendSegment(TCB& t, uint8_t flags, uint32_t seq, std::string_view data, bool syn_options) {
  TCPSegment s;
  s.src_port = t.id.local_port;
  s.dst_port = t.id.remote_port;
  s.seq = seq;
  s.ack = t.rcv_nxt;
  s.flags = flags;
  t.ack_delayed = false;  // this one acknowledges everything received
  if (syn_options) {
    s.mss = LinkMSS(o_.endpoint->MTU());
    if (t.scaling) s.window_scale = t.rcv_shift;
    s.window = static_cast<uint16_t>(std::min<size_t>(t.cap, 65535));
    t.advertised = s.window;
  } else {
    s.window = Window(t);
  }
  IPv4Header h;
  h.protocol = kProtocolTCP;
  h.src = t.id.local;
  h.dst = t.id.remote;
  c_.tcp_sent++;
  // One buffer from the Ethernet header on: the bytes are copied once.
  std::string frame(tap::kEthernetHeaderSize + 20, '\0');
  if (data.size() <= t.mss) {
    AppendTCP(frame, s, data, h.src, h.dst);
    return SendIPv4Frame(h, std::move(frame));
  }
  // Several segments in one frame: the link cuts it and completes the
  // checksums, so the payload is not summed here.
  AppendTCP(frame, s, data, h.src, h.dst, true);
  tap::SegmentOffload offload;
  offload.segment_size = t.mss;
  offload.checksum_start = static_cast<uint16_t>(tap::kEthernetHeaderSize + 20);
  offload.checksum_offset = 16;
  offload.header_length = static_cast<uint16_t>(frame.size() - data.size());
  SendIPv4Frame(h, std::move(frame), &offload);
}

size_t Stack::OffloadPayload(const TCB& t) {
  size_t packet = o_.endpoint->OffloadSize();
  if (packet <= 40 + size_t{t.mss}) return t.mss;
  // Only to a guest whose link address is known: a frame that waited for
  // ARP would go out uncut.
  if (!OnLink(t.id.remote) || !neighbors_.Lookup(t.id.remote.bytes, Now())) return t.mss;
  // Whole segments: the last one of a frame is short only where the
  // stream's bytes end.
  return (packet - 40) / t.mss * t.mss;
}

void Stack::Abort(TCB& t, base::Error err, bool send_reset) {
  if (t.state == TCB::State::kClosed) return;
  if (send_reset) {
    SendSegment(t, kTCPRst | kTCPAck, t.snd_nxt);
    c_.tcp_resets_sent++;
  }
  if (t.accept && t.state == TCB::State::kSynReceived) {
    t.accept->handshaking--;
    t.accept.reset();
  }
  t.state = TCB::State::kClosed;
  t.error = std::move(err);
  t.rto_at.reset();
  Forget(t);
  t.wake = true;
  SinkProgress(t, true);
}

void Stack::Segment(TCB& t, const TCPSegment& s) {
  using State = TCB::State;
  if (s.timestamp && (!t.ts_recent || SeqLE(*t.ts_recent, s.timestamp->value))) t.ts_recent = s.timestamp->value;
  if (t.state == State::kPending) {
    // A repeated SYN while the dial runs is ignored; a reset gives up.
    if (s.Has(kTCPRst)) {
      t.state = State::kClosed;
      t.error = base::Errno(ECONNRESET);
      Forget(t);
    }
    return;
  }
  if (t.state == State::kSynSent) {
    bool ack_ok = s.Has(kTCPAck) && s.ack == t.iss + 1;
    if (s.Has(kTCPRst)) {
      if (ack_ok) Abort(t, base::Errno(ECONNREFUSED), false);
      return;
    }
    if (s.Has(kTCPAck) && !ack_ok) {
      SendSegment(t, kTCPRst, s.ack);
      c_.tcp_resets_sent++;
      return;
    }
    if (!s.Has(kTCPSyn) || !ack_ok) return;
    t.irs = s.seq;
    t.rcv_nxt = s.seq + 1;
    t.mss = SendMSS(o_.endpoint->MTU(), s.mss);
    if (s.window_scale) {
      t.snd_shift = std::min<uint8_t>(*s.window_scale, 14);
    } else {
      t.scaling = false;
      t.rcv_shift = 0;
    }
    t.snd_wnd = s.window;  // never scaled in a SYN
    t.snd_una = t.iss + 1;
    t.state = State::kEstablished;
    c_.tcp_established++;
    t.rto_at.reset();
    t.retries = 0;
    t.rto = kInitialRTO;
    SendAck(t);
    t.wake = true;
    Output(t);
    return;
  }
  uint32_t window = std::max<uint32_t>(t.advertised, 1);
  if (s.Has(kTCPRst)) {
    bool in_window = SeqLE(t.rcv_nxt, s.seq) && SeqLT(s.seq, t.rcv_nxt + window);
    if (in_window) Abort(t, base::NetErr("read", HostPort(t.id.remote, t.id.remote_port), base::Errno(ECONNRESET)), false);
    return;
  }
  if (s.Has(kTCPSyn)) {
    if (t.state == State::kSynReceived && s.seq == t.irs) {
      SendSegment(t, kTCPSyn | kTCPAck, t.iss, {}, true);
    } else {
      SendAck(t);
    }
    return;
  }
  if (!s.Has(kTCPAck)) return;
  Clock::time_point now = Now();
  if (t.state == State::kSynReceived) {
    if (s.ack != t.iss + 1) {
      SendSegment(t, kTCPRst, s.ack);
      c_.tcp_resets_sent++;
      return;
    }
    t.state = State::kEstablished;
    c_.tcp_established++;
    t.snd_una = t.iss + 1;
    t.rto_at.reset();
    t.retries = 0;
    t.rto = kInitialRTO;
    t.snd_wnd = static_cast<uint32_t>(s.window) << t.snd_shift;
    t.wake = true;
    if (t.accept) HandOver(t);
  } else if (SeqLT(t.snd_una, s.ack) && SeqLE(s.ack, t.snd_max)) {
    if (t.timing && SeqLE(t.timing->first, s.ack)) {
      // Round-trip estimate and time-out of RFC 6298.
      auto r = now - t.timing->second;
      if (!t.srtt) {
        t.srtt = r;
        t.rttvar = r / 2;
      } else {
        auto diff = *t.srtt > r ? *t.srtt - r : r - *t.srtt;
        t.rttvar = (t.rttvar * 3 + diff) / 4;
        t.srtt = (*t.srtt * 7 + r) / 8;
      }
      t.rto = std::clamp<Clock::duration>(*t.srtt + std::max<Clock::duration>(4 * t.rttvar, 10ms), kMinRTO, kMaxRTO);
      t.timing.reset();
    }
    if (SeqLT(t.tx_seq, s.ack)) {
      size_t acked = std::min<size_t>(s.ack - t.tx_seq, t.tx.size());
      t.tx.Consume(acked);
      t.tx_seq += static_cast<uint32_t>(acked);
    }
    if (t.fin_sent && s.ack == t.FinSeq() + 1) t.fin_acked = true;
    t.snd_una = s.ack;
    if (SeqLT(t.snd_nxt, s.ack)) t.snd_nxt = s.ack;
    t.dup_acks = 0;
    t.retries = 0;
    t.rto_at.reset();
    if (t.snd_una != t.snd_nxt) t.rto_at = now + t.rto;
    // A writer that waits for room is woken once there is enough of it.
    if (t.cap - std::min(t.cap, t.tx.size()) >= t.WriteRoom()) t.wake_writer = true;
  } else if (s.ack == t.snd_una && t.snd_una != t.snd_nxt && s.payload.empty() && !s.Has(kTCPFin) &&
             (static_cast<uint32_t>(s.window) << t.snd_shift) == t.snd_wnd) {
    if (++t.dup_acks == 3) {
      // Fast retransmit of the first segment not acknowledged.
      size_t n = std::min<size_t>(t.mss, t.tx.size() - std::min<size_t>(t.snd_una - t.tx_seq, t.tx.size()));
      size_t from = t.snd_una - t.tx_seq;
      if (n > 0) {
        c_.tcp_fast_retransmits++;
        t.timing.reset();
        SendSegment(t, from + n == t.tx.size() ? kTCPAck | kTCPPsh : kTCPAck, t.snd_una,
                    t.tx.view().substr(from, n));
      }
    }
  } else if (SeqLT(t.snd_max, s.ack)) {
    SendAck(t);  // acknowledges what was never sent
    return;
  }
  if (SeqLE(t.snd_una, s.ack)) t.snd_wnd = static_cast<uint32_t>(s.window) << t.snd_shift;
  if (!s.payload.empty() || s.Has(kTCPFin)) {
    Receive(t, s);
    SinkProgress(t, false);
  }
  Output(t);
  Finish(t);
}

void Stack::Receive(TCB& t, const TCPSegment& s) {
  uint32_t seq = s.seq;
  std::string_view data = s.payload;
  bool fin = s.Has(kTCPFin);
  if (SeqLT(seq, t.rcv_nxt)) {
    uint32_t skip = t.rcv_nxt - seq;
    if (skip > data.size()) {
      SendAck(t);  // all of it came before
      return;
    }
    data.remove_prefix(skip);
    seq = t.rcv_nxt;
  }
  if (t.fin_received) {
    SendAck(t);
    return;
  }
  size_t free = t.cap - std::min(t.cap, t.rx.size());
  if (t.app_closed) free = t.cap;
  size_t full = std::min<size_t>(t.mss, LinkMSS(o_.endpoint->MTU()));
  // The sink gets the end of what the guest wrote (a request, most often):
  // the full-sized segments of a bulk transfer go to the reader, which
  // passes them on in large pieces, not one system call each.
  const bool to_sink = t.sink && (data.size() < full || s.Has(kTCPPsh));
  auto take = [&](std::string_view bytes) {
    size_t n = std::min(bytes.size(), free);
    if (!t.app_closed) {
      // Everything before these bytes is passed on: the sink may have
      // them first.
      size_t direct = 0;
      if (to_sink && !t.reader_holds && t.rx.empty() && n > 0) direct = std::min(n, t.sink(bytes.substr(0, n)));
      t.rx.Append(bytes.substr(direct, n - direct));
    }
    if (t.app_closed) n = bytes.size();
    t.rcv_nxt += static_cast<uint32_t>(n);
    free -= std::min(free, n);
    return n == bytes.size();
  };
  if (seq == t.rcv_nxt) {
    bool whole = take(data);
    if (whole && fin) {
      t.fin_received = true;
    }
    // Every second full-sized segment is acknowledged (RFC 1122 4.2.3.2,
    // RFC 5681 4.2), which halves the acknowledgements of a bulk transfer
    // and the guest's work on them. A segment that is not full-sized (the
    // end of what the guest wrote), one that did not fit or leaves little
    // room, a FIN or what came early is acknowledged at once, so a guest
    // that waits for the acknowledgement of a small segment before it
    // sends the next, or for the window, is not held up.
    if (whole && !fin && !t.ack_delayed && t.ooo.empty() && !t.app_closed && data.size() >= full &&
        free >= 2 * full) {
      t.ack_delayed = true;
      if (!t.rx.empty()) t.wake_reader = true;
      return;
    }
    // What came early may follow now.
    while (!t.fin_received && !t.ooo.empty() && SeqLE(t.ooo.begin()->first, t.rcv_nxt)) {
      auto node = t.ooo.extract(t.ooo.begin());
      t.ooo_bytes -= node.mapped().size();
      uint32_t skip = t.rcv_nxt - node.key();
      if (skip < node.mapped().size()) {
        if (!take(std::string_view(node.mapped()).substr(skip))) break;
      }
    }
    if (!t.fin_received && t.ooo_fin && *t.ooo_fin == t.rcv_nxt) t.fin_received = true;
    if (t.fin_received) {
      t.rcv_nxt++;
      t.ooo.clear();
      t.ooo_bytes = 0;
    }
    // A reader that the sink left nothing to read sleeps on.
    if (!t.rx.empty() || t.fin_received) t.wake_reader = true;
  } else {
    // Early: kept while it lies within the window and the bound holds.
    uint32_t ahead = seq - t.rcv_nxt;
    if (ahead + data.size() <= free && t.ooo_bytes + data.size() <= t.cap) {
      auto& slot = t.ooo[seq];
      if (slot.size() < data.size()) {
        t.ooo_bytes += data.size() - slot.size();
        slot.assign(data);
      }
      if (fin) t.ooo_fin = seq + static_cast<uint32_t>(data.size());
    }
  }
  SendAck(t);
}

void Stack::Output(TCB& t, uint32_t min_window) {
  if (t.state != TCB::State::kEstablished) return;
  Clock::time_point now = Now();
  uint32_t window = std::max(t.snd_wnd, min_window);
  // Where the link cuts segments itself, many go out as one frame.
  const size_t most = t.Unsent() > t.mss ? OffloadPayload(t) : t.mss;
  while (t.Unsent() > 0) {
    uint32_t used = t.snd_nxt - t.snd_una;
    if (used >= window) break;
    size_t from = t.tx.size() - t.Unsent();
    size_t n = std::min<size_t>({most, t.Unsent(), window - used});
    if (n == 0) break;
    // PSH marks the end of what the stream has written, as a kernel sets
    // it: only on the segment that empties the queue. A guest acknowledges
    // a pushed segment as soon as its reader took it, so PSH on every
    // segment of a bulk transfer would have it acknowledge each one.
    uint8_t flags = n == t.Unsent() ? kTCPAck | kTCPPsh : kTCPAck;
    // The end of the stream goes in the segment of its last bytes, when
    // that is one segment (the guest then acknowledges both at once).
    bool fin = n == t.Unsent() && t.write_closed && !t.fin_sent && n <= t.mss;
    if (fin) flags |= kTCPFin;
    SendSegment(t, flags, t.snd_nxt, t.tx.view().substr(from, n));
    t.snd_nxt += static_cast<uint32_t>(n);
    if (fin) {
      t.snd_nxt++;
      t.fin_sent = true;
    }
    if (SeqLT(t.snd_max, t.snd_nxt)) t.snd_max = t.snd_nxt;
    if (!t.timing) t.timing = std::make_pair(t.snd_nxt, now);
  }
  if (t.write_closed && !t.fin_sent && t.Unsent() == 0) {
    SendSegment(t, kTCPFin | kTCPAck, t.snd_nxt);
    t.snd_nxt++;
    if (SeqLT(t.snd_max, t.snd_nxt)) t.snd_max = t.snd_nxt;
    t.fin_sent = true;
  }
  // Retransmission, or the probe of a closed window.
  if (!t.rto_at && (t.snd_nxt != t.snd_una || t.Unsent() > 0)) t.rto_at = now + t.rto;
}

void Stack::Timers(TCB& t, Clock::time_point now) {
  if (t.ack_delayed && t.state == TCB::State::kEstablished) SendAck(t);
  if (!t.rto_at || now < *t.rto_at) return;
  t.rto_at.reset();
  if (++t.retries > kMaxRetries) {
    c_.tcp_timeouts++;
    Abort(t, base::NetErr("write", HostPort(t.id.remote, t.id.remote_port), base::Errno(ETIMEDOUT), true), true);
    return;
  }
  t.rto = std::min<Clock::duration>(t.rto * 2, kMaxRTO);
  t.timing.reset();
  if (t.state == TCB::State::kSynSent) {
    c_.tcp_retransmits++;
    SendSegment(t, kTCPSyn, t.iss, {}, true);
    t.rto_at = now + t.rto;
    return;
  }
  if (t.state == TCB::State::kSynReceived) {
    c_.tcp_retransmits++;
    SendSegment(t, kTCPSyn | kTCPAck, t.iss, {}, true);
    t.rto_at = now + t.rto;
    return;
  }
  if (t.state != TCB::State::kEstablished) return;
  if (t.snd_nxt != t.snd_una) {
    // Go back to the first byte not acknowledged.
    c_.tcp_retransmits++;
    t.snd_nxt = t.snd_una;
    if (t.fin_sent && !t.fin_acked) t.fin_sent = false;
    Output(t);
  } else if (t.Unsent() > 0 && t.snd_wnd == 0) {
    // The guest's window is closed: one byte asks whether it opened.
    Output(t, 1);
  }
  if (!t.rto_at && (t.snd_nxt != t.snd_una || t.Unsent() > 0)) t.rto_at = now + t.rto;
}

void Stack::Kick(TCB& t) {
  if (t.state == TCB::State::kClosed) return;
  if (t.state == TCB::State::kEstablished) {
    size_t free = t.cap - std::min(t.cap, t.rx.size());
    if (t.advertised < t.mss && free >= t.mss) SendAck(t);
  }
  Output(t);
  Finish(t);
}

void Stack::Finish(TCB& t) {
  if (t.state == TCB::State::kClosed || t.linger_until) return;
  // Both directions ended: the connection lingers a little to answer a
  // repeated FIN, then goes.
  if (!t.fin_received || !t.fin_acked) return;
  t.linger_until = Now() + kLinger;
  // What only lingers holds no thread and no buffer: it no longer counts
  // as one of the guest's connections, which a guest that opens many
  // short ones would otherwise fill with finished ones. Those that linger
  // have a bound of their own; past it the oldest goes at once.
  if (t.counted) {
    t.counted = false;
    guest_tcbs_--;
  }
  auto it = tcbs_.find(t.key);
  if (it == tcbs_.end() || it->second.get() != &t) return;
  lingering_.push_back(it->second);
  timed_.erase(&t);
  while (lingering_.size() > o_.max_lingering) {
    std::shared_ptr<TCB> old = lingering_.front().lock();
    lingering_.pop_front();
    if (!old || old.get() == &t) continue;
    TCBWakingLock lock(*old);
    if (!old->linger_until || old->state == TCB::State::kClosed) continue;
    old->state = TCB::State::kClosed;
    old->linger_until.reset();
    old->wake = true;
    Forget(*old);
  }
}

}  // namespace tolv::vm::network::stack
