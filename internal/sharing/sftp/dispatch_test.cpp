#include "internal/sharing/sftp/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/foundation/base/blocking_queue.h"
#include "internal/foundation/base/sync.h"

namespace tolv::sharing::sftp {
namespace {

using namespace std::chrono_literals;

// Records what the workers did and what the controller sent, and lets a test
// hold a request in its worker until released.
class Recorder {
 public:
  void Hold(uint32_t order_id) { gates_[order_id] = std::make_shared<base::Signal>(); }
  void Release(uint32_t order_id) { gates_.at(order_id)->notify(); }

  std::optional<WirePacket> Work(OrderedRequest& r) {
    // An attempt to read at once: a reader whose data are not at hand
    // declines, as a file on a disk does.
    if (r.now && !reads_at_once) {
      r.would_block = true;
      return std::nullopt;
    }
    if (std::this_thread::get_id() == feeder_thread) ran_on_feeder_.fetch_add(1);
    Event("start", r.order_id);
    {
      std::lock_guard lock(mu_);
      ++running_;
      max_running_ = std::max(max_running_, running_);
      running_at_start_[r.order_id] = running_ - 1;
    }
    auto it = gates_.find(r.order_id);
    if (it != gates_.end()) it->second->wait();
    if (jitter) std::this_thread::sleep_for(std::chrono::microseconds(r.order_id * 37 % 200));
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    Event("end", r.order_id);
    std::string packet(4, '\0');
    packet += std::to_string(r.order_id);
    return WirePacket::FromBinary(std::move(packet));
  }

  void Sent(std::span<WirePacket> packets) {
    std::lock_guard lock(mu_);
    writes_.push_back(packets.size());
    for (WirePacket& p : packets) {
      sent_.push_back(static_cast<uint32_t>(std::stoul(p.Joined().substr(4))));
    }
  }

  bool WaitStarted(uint32_t order_id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return Index("start", order_id) >= 0; });
  }

  std::vector<uint32_t> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The number of replies in each write, in order.
  std::vector<size_t> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Position of an event in the record; -1 when it did not happen.
  int Index(const std::string& what, uint32_t id) const {
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == std::make_pair(what, id)) return static_cast<int>(i);
    }
    return -1;
  }
  int IndexLocked(const std::string& what, uint32_t id) {
    std::lock_guard lock(mu_);
    return Index(what, id);
  }
  int RunningAtStart(uint32_t id) {
    std::lock_guard lock(mu_);
    return running_at_start_.at(id);
  }
  // Whether another request started or ended while id ran.
  bool Overlapped(uint32_t id) {
    std::lock_guard lock(mu_);
    int from = Index("start", id), to = Index("end", id);
    return from < 0 || to < 0 || to != from + 1;
  }
  int RanOnFeeder() const { return ran_on_feeder_.load(); }

  std::thread::id feeder_thread;
  bool jitter = false;
  // Reads can be answered at once (their data are in memory).
  bool reads_at_once = false;

 private:
  void Event(const char* what, uint32_t id) {
    std::lock_guard lock(mu_);
    events_.emplace_back(what, id);
    cv_.notify_all();
  }

  std::map<uint32_t, std::shared_ptr<base::Signal>> gates_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, uint32_t>> events_;
  std::vector<uint32_t> sent_;
  std::vector<size_t> writes_;
  std::map<uint32_t, int> running_at_start_;
  std::atomic<int> ran_on_feeder_{0};
  int running_ = 0;
  int max_running_ = 0;
};

RequestPacket Kind(uint8_t type) {
  switch (type) {
    case kFxpRead:
      return ReadPacket{};
    case kFxpWrite:
      return WritePacket{};
    case kFxpClose:
      return ClosePacket{};
    case kFxpStat:
      return StatPacket{};
    case kFxpOpen:
      return OpenPacket{};
    case kFxpMkdir:
      return MkdirPacket{};
  }
  ADD_FAILURE() << "no packet kind " << int(type);
  return InitPacket{};
}

bool IsReadGroupForTest(uint8_t type) {
  return type == kFxpRead || type == kFxpStat || type == kFxpReadlink || type == kFxpLstat ||
         type == kFxpRealpath || type == kFxpFstat;
}

struct Mode {
  bool sequential = false;
  bool sequential_writes = false;
};

// A dispatcher fed by one thread of its own, in submission order, so a
// test is never blocked while the dispatcher holds a packet back.
class Dispatch {
 public:
  explicit Dispatch(Mode m, uint32_t first_count = 0)
      : mgr_([this](std::span<WirePacket> p) { rec.Sent(p); }, m.sequential, m.sequential_writes),
        feed_(1024) {
    mgr_.SetPacketCount(first_count);
    mgr_.Start([this](OrderedRequest& r) { return rec.Work(r); });
    feeder_ = std::thread([this] {
      while (auto r = feed_.Recv()) mgr_.Submit(std::move(r->r), r->run_here, r->hold, r->at_hand);
    });
    rec.feeder_thread = feeder_.get_id();
  }
  ~Dispatch() { Finish(); }

  // Queues a packet of the kind and returns its order id. With run_here the
  // feeder offers to dispatch it itself, as a read loop with nothing more to
  // read does; with hold, as a read loop with more input at hand; with
  // at_hand, as one whose next packet is already whole in its read-ahead.
  uint32_t Submit(RequestPacket p, bool run_here = false, bool hold = false,
                  bool at_hand = false) {
    OrderedRequest r;
    r.order_id = mgr_.NextOrderId();
    r.in.packet = std::move(p);
    uint32_t id = r.order_id;
    feed_.Send({std::move(r), run_here, hold, at_hand});
    return id;
  }
  void Finish() {
    if (finished_) return;
    finished_ = true;
    feed_.Close();
    feeder_.join();
    mgr_.CloseInput();
    mgr_.Wait();
  }

  Recorder rec;

 private:
  struct Fed {
    OrderedRequest r;
    bool run_here;
    bool hold;
    bool at_hand;
  };
  PacketManager mgr_;
  base::BlockingQueue<Fed> feed_;
  std::thread feeder_;
  bool finished_ = false;
};

TEST(DispatchTest, RepliesLeaveInRequestOrderWhateverOrderWorkersFinish) {
  // A blocked first request holds back the reply of the second, which has
  // finished, in every mode.
  for (Mode m : {Mode{}, Mode{false, true}}) {
    SCOPED_TRACE(m.sequential_writes ? "sequential writes" : "default");
    Dispatch d(m);
    d.rec.Hold(1);
    d.Submit(Kind(kFxpRead));
    d.Submit(Kind(kFxpRead));
    ASSERT_TRUE(d.rec.WaitStarted(1));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(d.rec.sent().empty());
    d.rec.Release(1);
    d.Finish();
    EXPECT_EQ(d.rec.sent(), (std::vector<uint32_t>{1, 2}));
  }
}

TEST(DispatchTest, DefaultModeRunsCloseAfterEveryWriteBeforeIt) {
  Dispatch d(Mode{});
  for (uint32_t id : {1u, 2u, 3u}) d.rec.Hold(id);
  for (int i = 0; i < 3; ++i) d.Submit(Kind(kFxpWrite));
  for (uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(d.rec.WaitStarted(id));
  uint32_t close_id = d.Submit(Kind(kFxpClose));
  // The writes run together; the close must not start while they are held.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(d.rec.IndexLocked("start", 4), -1);
  for (uint32_t id : {1u, 2u, 3u}) d.rec.Release(id);
  d.Finish();
  EXPECT_EQ(close_id, 4u);
  EXPECT_EQ(d.rec.RunningAtStart(4), 0);
  for (uint32_t id : {1u, 2u, 3u}) {
    EXPECT_LT(d.rec.IndexLocked("end", id), d.rec.IndexLocked("start", 4));
  }
  EXPECT_EQ(d.rec.sent(), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(DispatchTest, SequentialWritesModeRunsReadsTogetherAndEverythingElseAlone) {
  Dispatch d(Mode{false, true});
  // stat, stat, write, stat: the two stats run together, the write after
  // both, the last stat after the write.
  d.rec.Hold(1);
  d.rec.Hold(2);
  d.rec.Hold(3);
  d.Submit(Kind(kFxpStat));
  d.Submit(Kind(kFxpStat));
  ASSERT_TRUE(d.rec.WaitStarted(1));
  ASSERT_TRUE(d.rec.WaitStarted(2));
  d.Submit(Kind(kFxpWrite));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(d.rec.IndexLocked("start", 3), -1) << "the write started beside the stats";
  d.rec.Release(1);
  d.rec.Release(2);
  ASSERT_TRUE(d.rec.WaitStarted(3));
  d.Submit(Kind(kFxpStat));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(d.rec.IndexLocked("start", 4), -1) << "the stat started beside the write";
  d.rec.Release(3);
  d.Finish();
  EXPECT_EQ(d.rec.RunningAtStart(3), 0);
  EXPECT_EQ(d.rec.RunningAtStart(4), 0);
  EXPECT_EQ(d.rec.sent(), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(DispatchTest, SequentialWritesModeRunsConsecutiveReadsWithoutWaiting) {
  Dispatch d(Mode{false, true});
  for (uint32_t id : {1u, 2u, 3u}) d.rec.Hold(id);
  for (int i = 0; i < 3; ++i) d.Submit(Kind(kFxpRead));
  // All three are running at once, so none waited for the others.
  for (uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(d.rec.WaitStarted(id));
  for (uint32_t id : {1u, 2u, 3u}) d.rec.Release(id);
  d.Finish();
  EXPECT_EQ(d.rec.sent(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(DispatchTest, SequentialModeRunsOneRequestAtATime) {
  // With both flags the sequential mode applies.
  for (Mode m : {Mode{true, false}, Mode{true, true}}) {
    Dispatch d(m);
    d.rec.Hold(1);
    d.Submit(Kind(kFxpRead));
    ASSERT_TRUE(d.rec.WaitStarted(1));
    d.Submit(Kind(kFxpRead));
    d.Submit(Kind(kFxpStat));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(d.rec.IndexLocked("start", 2), -1);
    EXPECT_EQ(d.rec.IndexLocked("start", 3), -1);
    d.rec.Release(1);
    d.Finish();
    EXPECT_EQ(d.rec.RunningAtStart(2), 0);
    EXPECT_EQ(d.rec.RunningAtStart(3), 0);
    EXPECT_EQ(d.rec.sent(), (std::vector<uint32_t>{1, 2, 3}));
  }
}

TEST(DispatchTest, ModeRulesHoldWhenTheReadingThreadDispatchesAndRunsRequests) {
  // A long mix of kinds, some offered to the feeding thread itself as a read
  // loop with nothing more to read does: whichever thread dispatches or runs
  // a request, the replies leave in request order and each mode's rules on
  // what may run together hold.
  const uint8_t kinds[] = {kFxpRead, kFxpStat, kFxpRead,  kFxpWrite, kFxpClose,
                           kFxpOpen, kFxpRead, kFxpMkdir, kFxpStat};
  for (Mode m : {Mode{}, Mode{false, true}, Mode{true, false}}) {
    SCOPED_TRACE(m.sequential          ? "sequential"
                 : m.sequential_writes ? "sequential writes"
                                       : "default");
    Dispatch d(m);
    d.rec.jitter = true;
    std::vector<std::pair<uint32_t, uint8_t>> sent;
    for (uint32_t i = 0; i < 300; ++i) {
      uint8_t type = kinds[(i * 7 + i / 5) % std::size(kinds)];
      sent.emplace_back(d.Submit(Kind(type), i % 3 != 0), type);
      // Now and then the feeder catches up, as a reader waiting for input.
      if (i % 10 == 9) std::this_thread::sleep_for(5ms);
    }
    d.Finish();
    std::vector<uint32_t> ids;
    for (auto [id, type] : sent) ids.push_back(id);
    EXPECT_EQ(d.rec.sent(), ids);
    for (auto [id, type] : sent) {
      bool alone = m.sequential || (m.sequential_writes && !IsReadGroupForTest(type)) ||
                   (!m.sequential_writes && type == kFxpClose);
      if (!alone) continue;
      EXPECT_EQ(d.rec.RunningAtStart(id), 0) << id;
      if (m.sequential || m.sequential_writes) {
        EXPECT_FALSE(d.rec.Overlapped(id)) << id;
      }
    }
    if (m.sequential || m.sequential_writes) {
      EXPECT_GT(d.rec.RanOnFeeder(), 0);
    }
  }
}

TEST(DispatchTest, ReadsAtHandRunOnTheDispatchingThreadAndHeldRepliesLeaveTogether) {
  // Reads whose data are at hand, in the modes that answer them where they
  // are dispatched: the feeding thread (a read loop) runs each itself.
  // Replies it holds (its next packet at hand) go out with the next reply,
  // in one write and in order, and a long run of held replies is still
  // written as it goes, not all at the end.
  for (Mode m : {Mode{false, true}, Mode{true, false}}) {
    SCOPED_TRACE(m.sequential ? "sequential" : "sequential writes");
    Dispatch d(m);
    d.rec.reads_at_once = true;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(d.Submit(Kind(kFxpRead), false, true));
    ids.push_back(d.Submit(Kind(kFxpRead)));
    d.Finish();
    EXPECT_EQ(d.rec.sent(), ids);
    // The controller thread may send what is ready at any time (its first
    // look happens whenever it starts), so held replies can be split; but
    // they are not sent one by one.
    EXPECT_LT(d.rec.writes().size(), 5u);
    EXPECT_EQ(d.rec.RanOnFeeder(), 5);

    Dispatch many(m);
    many.rec.reads_at_once = true;
    ids.clear();
    for (int i = 0; i < 40; ++i) ids.push_back(many.Submit(Kind(kFxpRead), false, i < 39));
    many.Finish();
    EXPECT_EQ(many.rec.sent(), ids);
    EXPECT_GE(many.rec.writes().size(), 3u);
  }
}

TEST(DispatchTest, RequestsThatRunAloneRunOnTheReadingThreadWhenTheNextPacketIsAtHand) {
  // An OPEN or a CLOSE followed by an LSTAT in one read, as a pass over many
  // small files sends them. With the next packet whole at hand, the reading
  // thread runs the request itself (no thread switch) and holds its reply
  // for the stat's; with more input only arriving, the request goes to the
  // dispatching thread so that reading goes on beside it.
  for (Mode m : {Mode{false, true}, Mode{true, false}}) {
    SCOPED_TRACE(m.sequential ? "sequential" : "sequential writes");
    for (uint8_t type : {kFxpOpen, kFxpClose}) {
      SCOPED_TRACE(int(type));
      Dispatch at_hand(m);
      std::vector<uint32_t> ids;
      for (int i = 0; i < 3; ++i) {
        ids.push_back(at_hand.Submit(Kind(type), false, true, true));
        ids.push_back(at_hand.Submit(Kind(kFxpStat), true));
      }
      at_hand.Finish();
      EXPECT_EQ(at_hand.rec.sent(), ids);
      EXPECT_EQ(at_hand.rec.RanOnFeeder(), 6);
      // Each held reply left with the stat's after it, not on its own
      // (the controller may split a pair now and then).
      EXPECT_LT(at_hand.rec.writes().size(), 6u);

      Dispatch arriving(m);
      ids.clear();
      ids.push_back(arriving.Submit(Kind(type), false, true, false));
      arriving.Finish();
      EXPECT_EQ(arriving.rec.sent(), ids);
      EXPECT_EQ(arriving.rec.RanOnFeeder(), 0);
    }
  }
}

TEST(DispatchTest, HeldRepliesLeaveWithTheRepliesOfLaterRequestsOfAnyKind) {
  // A reply held by the reading thread, then requests that go elsewhere (a
  // read that must wait, handed to a worker; a write, queued or run alone):
  // every reply leaves, in order, whichever thread sends it.
  for (Mode m : {Mode{false, true}, Mode{true, false}}) {
    SCOPED_TRACE(m.sequential ? "sequential" : "sequential writes");
    Dispatch d(m);
    d.rec.reads_at_once = true;
    d.rec.jitter = true;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 60; ++i) {
      const uint8_t type = i % 4 == 3 ? kFxpWrite : i % 4 == 2 ? kFxpStat : kFxpRead;
      ids.push_back(d.Submit(Kind(type), false, i % 5 != 4));
    }
    d.Finish();
    EXPECT_EQ(d.rec.sent(), ids);
  }
}

TEST(DispatchTest, OrderSurvivesTheWrapOfOrderIds) {
  EXPECT_TRUE(OrderBefore(4294967295u, 0u));
  EXPECT_FALSE(OrderBefore(0u, 4294967295u));
  EXPECT_TRUE(OrderBefore(4294967294u, 1u));

  for (Mode m : {Mode{}, Mode{false, true}, Mode{true, false}}) {
    Dispatch d(m, 4294967293u);
    // Ids 4294967294, 4294967295, 0, 1, 2; the first is held so that the
    // later ones finish first where the mode lets them.
    d.rec.Hold(4294967294u);
    uint32_t first = d.Submit(Kind(kFxpRead));
    ASSERT_EQ(first, 4294967294u);
    ASSERT_TRUE(d.rec.WaitStarted(first));
    std::vector<uint32_t> ids = {first};
    for (int i = 0; i < 4; ++i) ids.push_back(d.Submit(Kind(kFxpRead)));
    std::this_thread::sleep_for(20ms);
    d.rec.Release(first);
    d.Finish();
    EXPECT_EQ(ids, (std::vector<uint32_t>{4294967294u, 4294967295u, 0u, 1u, 2u}));
    EXPECT_EQ(d.rec.sent(), ids);
  }
}

}  // namespace
}  // namespace tolv::sharing::sftp
