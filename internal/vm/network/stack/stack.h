// The gateway's TCP/IP stack on its link endpoint. One thread at a time
// owns all protocol state: packets from the switch and datagrams the
// gateway's sockets send are queued to the stack's thread, and a TCP
// stream's thread that has bytes to send, or a forwarder that answers a
// held attempt, takes the ownership and sends at once. It answers ARP (the endpoint lets out only
// replies about the gateway's own addresses), answers ICMP echo for its
// addresses, and delivers UDP to the sockets bound on it. Guest addresses
// are resolved by ARP; packets wait for the answer (a few per address).
//
// TCP segments for any destination that no endpoint of the stack holds
// go to the forwarder: a new connection is held while the forwarder dials
// the real destination and answered as that destination only once the dial
// succeeded, otherwise it is reset. TCP listeners on the stack's own
// addresses and connections the gateway opens into the guest complete the
// TCP side. The connections reach other threads as streams with bounded
// buffers in both directions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <tuple>
#include <functional>
#include <unordered_map>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/foundation/base/blocking_queue.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/netip/netip.h"
#include "internal/vm/network/capture.h"
#include "internal/vm/network/packet_conn.h"
#include "internal/vm/network/stack/ipv4.h"
#include "internal/vm/network/stack/neighbors.h"
#include "internal/vm/network/stack/tcp.h"
#include "internal/vm/network/switch/link_endpoint.h"

namespace tolv::vm::network::stack {

struct TCPEndpointID {
  netip::IPAddr local;  // what the guest connected to
  uint16_t local_port = 0;
  netip::IPAddr remote;  // the guest
  uint16_t remote_port = 0;
};

// A connection attempt of the guest, held while the forwarder dials. Its
// handshake completes with Complete; Reset, or dropping the request
// without either, answers the guest with a reset.
class TCPRequest {
 public:
  virtual ~TCPRequest() = default;
  virtual const TCPEndpointID& ID() const = 0;
  // The guest's stream; fails when the guest gave up meanwhile.
  virtual base::Result<std::unique_ptr<web::Conn>> Complete() = 0;
  virtual void Reset() = 0;
};

// Runs on a thread of its own for each attempt.
using TCPForwarder = std::function<void(std::unique_ptr<TCPRequest>)>;
// Runs first, on the stack's own thread, for each attempt, and must not
// block: it answers the attempt at once where it can (Complete and Reset
// answer the guest from this thread) and hands whatever waits to other
// threads, or it returns the request untouched for the forwarder.
using TCPStartForwarder = std::function<std::unique_ptr<TCPRequest>(std::unique_ptr<TCPRequest>)>;

// Takes what it can of bytes at once, without blocking: how many it took.
using StreamSink = std::function<size_t(std::string_view bytes)>;

// A stream whose sink takes the guest's bytes with no reader of its own
// until one is needed: no thread waits for the guest's side of a short
// connection (a request and its answer). Both run on the stack's thread,
// outside the connection's lock, at most once each and never both.
struct SinkWithoutReader {
  // Bytes wait that the sink did not take (more than it took at once, or
  // the full-sized segments of a bulk transfer, which a reader passes on
  // in large pieces): from now on a reader reads the stream as without
  // this (the sink still gets what comes while it holds none). Must not
  // block.
  std::function<void()> start_reader;
  // The guest's direction ended before any reader started: clean for its
  // FIN once the sink took every byte before it, else the connection
  // failed (a reset, a time-out, the stack's end). Must not block.
  std::function<void(bool clean)> ended;
};

// A UDP datagram of the guest that no socket of the stack holds: the first
// of a new flow.
class UDPRequest {
 public:
  virtual ~UDPRequest() = default;
  // Local is what the guest sent to, remote the guest.
  virtual const TCPEndpointID& ID() const = 0;
  // A socket of the flow: it reads the guest's datagrams of this flow,
  // this one first, and sends from the flow's destination. Fails when the
  // flow has one already or the stack is closed.
  virtual base::Result<std::unique_ptr<PacketConn>> CreateEndpoint() = 0;
};

// Runs on the stack's thread for each such datagram; it must not block.
// A datagram it creates no endpoint for is dropped.
using UDPForwarder = std::function<void(UDPRequest&)>;

// The most guest UDP flows that have an endpoint at once.
inline constexpr size_t kMaxUDPFlows = 4096;
// The most TCP connections the guest opens that the stack holds at once
// (being forwarded, open, or closing; not those that only linger after
// their end). Each forwarded one costs two relay
// threads and up to a buffer in each direction; a guest's real use stays
// far below it.
inline constexpr size_t kMaxTCPConnections = 2048;
// The most connections of the guest that linger after their end at once.
// A guest that opens and closes thousands of connections a second (a
// build fetching packages, a benchmark) has that many ended in the last
// seconds; each costs a small record and no thread.
inline constexpr size_t kMaxLingeringTCP = 16384;

struct StackOptions {
  tap::LinkEndpoint* endpoint = nullptr;
  netip::Prefix subnet;
  netip::IPAddr gateway;
  // The next hop to addresses outside the subnet, for a stack that plays a
  // guest's kernel in tests; without one (the gateway's own stack) nothing
  // outside the subnet is reached or answered.
  std::optional<netip::IPAddr> router;
  std::vector<netip::IPAddr> virtual_ips;
  // Each IP packet received and sent, when set.
  PcapWriter* capture = nullptr;
  // The clock of the TCP timers. With own_timer false nothing runs them but
  // RunTimers.
  std::function<std::chrono::steady_clock::time_point()> now;
  bool own_timer = true;
  // The bytes a TCP connection buffers in each direction: a megabyte keeps
  // a fast host-to-guest stream going while a thread waits for the CPU.
  size_t tcp_buffer = 1024 * 1024;
  // The most TCP connections of the guest at once; beyond it a SYN is
  // answered with a reset. The gateway's own connections into the guest do
  // not count.
  size_t max_tcp_connections = kMaxTCPConnections;
  // The most of the guest's connections that linger after their end; past
  // it the oldest is forgotten at once.
  size_t max_lingering = kMaxLingeringTCP;
};

class Stack final : public tap::NetworkDispatcher {
 public:
  explicit Stack(StackOptions options);
  ~Stack() override;

  // From the link endpoint (the switch's threads): queued for the stack.
  void DeliverNetworkPacket(uint16_t protocol, std::string packet) override;

  // A UDP socket on addr (0.0.0.0 for any of the stack's addresses) and
  // port. With broadcast it also gets datagrams to the broadcast addresses
  // and may send to them.
  base::Result<std::unique_ptr<PacketConn>> ListenUDP(const netip::IPAddr& addr, uint16_t port, bool broadcast);

  // A TCP listener on one of the stack's addresses and port. Connections
  // are accepted once their handshake completed; at most a backlog of them
  // wait for Accept, and further SYNs are dropped. The listener must not
  // outlive the stack; its connections may.
  base::Result<std::unique_ptr<StreamListener>> ListenTCP(const netip::IPAddr& addr, uint16_t port);

  // Opens a TCP connection from src (one of the stack's addresses) to
  // dst:port, as the gateway's own client. The context bounds the
  // handshake.
  base::Result<std::unique_ptr<web::Conn>> DialTCP(const base::Context& ctx, const netip::IPAddr& src,
                                                   const netip::IPAddr& dst, uint16_t port);

  // A UDP socket from src (one of the stack's addresses) on a free port to
  // dst:port, as the gateway's own client: each Write sends one datagram,
  // each Read returns one datagram that dst:port sent back.
  base::Result<std::unique_ptr<web::Conn>> DialUDP(const netip::IPAddr& src, const netip::IPAddr& dst,
                                                   uint16_t port);

  // Hands every TCP connection attempt that matches no endpoint of the
  // stack to forward, at most max_in_flight at once: a repeated SYN of an
  // attempt in flight is ignored, and SYNs beyond the limit are dropped.
  // Without a forwarder such attempts are reset.
  // With start, each attempt goes to start first (see TCPStartForwarder).
  void SetTCPForwarder(size_t max_in_flight, TCPForwarder forward, TCPStartForwarder start = nullptr);
  // Hands every UDP datagram that matches no socket to forward, while fewer
  // than max_flows flows have an endpoint; beyond that they are dropped.
  // Without a forwarder such datagrams are counted and dropped.
  void SetUDPForwarder(size_t max_flows, UDPForwarder forward);

  // Gives a stream of a stack (a TCPRequest's Complete) a sink for its
  // reader: bytes the guest sends while the reader holds none it has yet
  // to pass on (it read none yet, or it came back for more, which is how a
  // relay says it passed the last ones on) go to the sink from the stack's
  // thread, and only what the sink does not take is left for the reader. A
  // relay then need not wake for each request. The stream's Close drops
  // the sink. False for a connection that is no stream of a stack.
  // With without_reader's functions set, the stream has no reader until
  // start_reader is called (see SinkWithoutReader); when the guest's bytes,
  // end or failure came before, start_reader is called at once, from here.
  static bool SetSink(web::Conn& stream, StreamSink sink, SinkWithoutReader without_reader = {});

  // Writes data to stream and closes its writing half, as Write and then
  // CloseWrite do; a stream of a stack sends its FIN with the last bytes.
  static base::Result<size_t> WriteLast(web::Conn& stream, std::string_view data);
  // Takes what of data the stream of a stack has room for now, without
  // waiting: how much it took (0 when it has no room). With last, once it
  // took all of data its writing half closes, the FIN going with the last
  // bytes. Fails for a stream that is closed or failed, or that is no
  // stream of a stack.
  static base::Result<size_t> WriteNow(web::Conn& stream, std::string_view data, bool last);

  // Runs the TCP timers that are due by the clock.
  void RunTimers();

  // The counters, as nested objects of unsigned numbers.
  json::Value Stats() const;

  // Ends the stack's thread; sockets fail from then on.
  void Close();

 private:
  class UDPSocket;
  class UDPFlowRequest;
  struct UDPTable;
  class TCPStream;
  class PendingRequest;
  class TCPListener;
  struct AcceptQueue;
  struct TCB;
  using Clock = std::chrono::steady_clock;
  using TCPKey = std::tuple<std::string, uint16_t, std::string, uint16_t>;
  struct Inbound {
    uint16_t protocol;
    std::string packet;
  };
  struct SendUDP {
    netip::IPAddr src;
    uint16_t src_port;
    UDPAddr to;
  };
  struct Event {
    std::variant<Inbound, std::pair<SendUDP, std::string>, std::function<void()>> what;
  };

  // Whoever runs protocol work holds mu: the stack's thread for what is
  // queued to it, or a stream's thread that sends its bytes at once. Shared
  // with the streams and held attempts, which may outlive the stack.
  struct Runner {
    std::mutex mu;
    bool closed = false;  // the stack is gone: nothing runs any more
    // Packets of the link that came while another thread ran the stack's
    // work. Nobody waits for them: whoever releases mu takes them on (see
    // RunHeld), so no thread wakes only to wait for mu. A full queue holds
    // its sender back until the one that runs took them.
    base::BlockingQueue<Event> held{4096};
  };
  enum class Ran { kNow, kReentered, kClosed };
  // Runs f on the calling thread as the owner of the protocol state, after
  // what is queued. A thread that runs the stack's work already (f was
  // reached from it) gets kReentered and f does not run.
  static Ran RunNow(const std::shared_ptr<Runner>& runner, Stack* stack, const std::function<void()>& f);
  // Called after mu was released: runs what is held, unless another thread
  // runs the stack's work now (that one does it when it releases mu).
  static void RunHeld(const std::shared_ptr<Runner>& runner, Stack* stack);
  // With the runner's lock held: everything queued, and what that work
  // left for later (Later).
  void Drain();
  // From the thread that runs the stack's work: run once the work now
  // running is done, by the same thread (no other thread wakes for it).
  void Later(std::function<void()> run);
  void Process(Event& ev);
  // Runs what the work left for after the connections' locks (see after_).
  void RunAfter();

  void Loop();
  void HandleARP(std::string_view packet);
  void HandleIPv4(std::string_view packet);
  void HandleUDP(const IPv4Packet& p);
  void SendIPv4(const IPv4Header& header, std::string_view payload);
  // The frames below have room for the Ethernet header in front of the
  // packet (tap::kEthernetHeaderSize bytes), which the link endpoint fills
  // in: a packet is built once, in the buffer that goes to the link.
  // frame: the room, 20 bytes for the IP header, then the payload.
  // With offload the frame is a segment-offload frame of up to
  // tap::kMaxOffloadPacket bytes of packet, which the link cuts.
  void SendIPv4Frame(const IPv4Header& header, std::string frame, const tap::SegmentOffload* offload = nullptr);
  void Transmit(const netip::IPAddr& dst, std::string frame, const tap::SegmentOffload* offload = nullptr);
  void WriteFrame(const std::string& mac, uint16_t protocol, std::string frame,
                  const tap::SegmentOffload* offload = nullptr);
  bool IsLocal(const netip::IPAddr& ip) const;
  bool IsBroadcast(const netip::IPAddr& ip) const;
  // Within the subnet the stack's one route reaches.
  bool OnLink(const netip::IPAddr& ip) const;
  // On the link, or behind the router.
  bool Reachable(const netip::IPAddr& ip) const { return o_.router || OnLink(ip); }
  void NoteNeighbors();
  bool Post(std::function<void()> run);
  Clock::time_point Now() const { return o_.now ? o_.now() : Clock::now(); }

  // TCP, all on the loop thread with the connection's lock held.
  void HandleTCP(const IPv4Packet& p);
  void Segment(TCB& t, const TCPSegment& s);
  void Receive(TCB& t, const TCPSegment& s);
  void Output(TCB& t, uint32_t min_window = 0);
  // Data longer than the connection's MSS goes out as one segment-offload
  // frame (only where the link takes them).
  void SendSegment(TCB& t, uint8_t flags, uint32_t seq, std::string_view data = {}, bool syn_options = false);
  void SendAck(TCB& t) { SendSegment(t, kTCPAck, t_snd_nxt(t)); }
  // The most payload one frame of t carries: its MSS, or many of them where
  // the link takes segment-offload frames.
  size_t OffloadPayload(const TCB& t);
  static uint32_t t_snd_nxt(const TCB& t);
  uint16_t Window(TCB& t);
  void ResetFor(const IPv4Packet& p, const TCPSegment& s);
  // Removes t from the table when it is there still.
  void Forget(TCB& t);
  void Abort(TCB& t, base::Error err, bool send_reset);
  void Timers(TCB& t, Clock::time_point now);
  void Kick(TCB& t);
  void Finish(TCB& t);
  // A stream without a reader (SinkWithoutReader) after its bytes or end
  // came, or it failed: queues the call that ends that state, if due.
  void SinkProgress(TCB& t, bool failed);
  void AbortAll();
  void HandOver(TCB& t);
  // Whether a segment for a connection of the guest that lingers after its
  // end is a SYN that opens a new one on the same ports.
  static bool Reopens(const TCB& t, const TCPSegment& s);
  std::shared_ptr<TCB> NewTCB(const IPv4Packet& p, const TCPSegment& s, const TCPKey& key);
  // Enters t in the table under its key, with its timers running.
  void Track(const std::shared_ptr<TCB>& t);
  // Ends the connections whose lingering is over, from the oldest on.
  void EndLingering(Clock::time_point now);
  void Resolve(const std::shared_ptr<TCB>& t, bool complete, std::promise<bool>* done);

  StackOptions o_;
  std::shared_ptr<base::BlockingQueue<Event>> events_ = std::make_shared<base::BlockingQueue<Event>>(4096);
  std::thread loop_;
  std::shared_ptr<Runner> runner_ = std::make_shared<Runner>();
  static thread_local const Stack* running_;  // the stack whose work this thread runs
  std::atomic<bool> closed_{false};

  // Owned by whoever holds the runner's lock.
  Reassembler reassembler_;
  Neighbors neighbors_;
  uint16_t next_id_ = 1;
  std::map<TCPKey, std::shared_ptr<TCB>> tcbs_;
  // Calls to other packages that the work queued while it held a
  // connection's lock: each runs once the lock is released, on the same
  // thread (a sink's end may close the stream, which takes that lock).
  std::vector<std::function<void()>> after_;
  std::vector<std::function<void()>> later_;  // see Later
  // Those of tcbs_ that do more than linger after their end: the ones the
  // timers look at. Those that linger only wait for their end, in the
  // order of lingering_, so the timers never walk the thousands of them a
  // guest that opens many short connections leaves.
  std::unordered_map<TCB*, std::shared_ptr<TCB>> timed_;
  size_t guest_tcbs_ = 0;  // those of tcbs_ the guest opened that count against its bound
  std::deque<std::weak_ptr<TCB>> lingering_;  // in the order they began to linger
  bool limit_logged_ = false;
  size_t pending_ = 0;
  uint32_t next_iss_ = 0x1f3a5c00;
  uint16_t next_port_ = 32768;
  uint16_t next_udp_port_ = 32768;  // under udp_->mu

  std::mutex forwardLock_;
  TCPForwarder forward_;
  TCPStartForwarder start_;
  size_t max_in_flight_ = 10;
  // The held attempt that the start forwarder has now, on the stack's
  // thread: its answer is given right there.
  const TCPRequest* starting_ = nullptr;

  std::thread ticker_;
  std::mutex tickLock_;
  std::condition_variable tickCv_;

  std::mutex bindLock_;  // the TCP listeners; taken before a socket's own lock
  std::shared_ptr<UDPTable> udp_;

  std::mutex udpForwardLock_;  // a leaf
  UDPForwarder udpForward_;
  size_t maxUDPFlows_ = kMaxUDPFlows;
  std::map<std::pair<std::string, uint16_t>, std::shared_ptr<AcceptQueue>> tcp_listeners_;

  struct Counters {
    std::atomic<uint64_t> ip_received{0}, ip_sent{0}, ip_malformed{0}, ip_not_local{0}, fragments_received{0};
    std::atomic<uint64_t> arp_requests_received{0}, arp_replies_received{0}, arp_requests_sent{0}, arp_replies_sent{0};
    std::atomic<uint64_t> arp_neighbors{0}, arp_resolving{0}, arp_held{0}, ip_no_route{0};
    // Packets of the link left to the thread that ran the stack's work.
    std::atomic<uint64_t> link_held{0};
    std::atomic<uint64_t> icmp_echo_requests{0}, icmp_echo_replies{0};
    std::atomic<uint64_t> tcp_received{0}, tcp_sent{0}, tcp_malformed{0}, tcp_resets_sent{0}, tcp_resets_received{0};
    std::atomic<uint64_t> tcp_retransmits{0}, tcp_fast_retransmits{0}, tcp_attempts{0}, tcp_attempts_dropped{0};
    std::atomic<uint64_t> tcp_established{0}, tcp_timeouts{0}, tcp_connections_refused{0};
    std::atomic<uint64_t> udp_received{0}, udp_sent{0}, udp_unknown_port{0}, udp_malformed{0}, udp_receive_dropped{0};
    std::atomic<uint64_t> udp_flows{0}, udp_flows_dropped{0};
  };
  mutable Counters c_;
};

}  // namespace tolv::vm::network::stack
