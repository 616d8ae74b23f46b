/*
 * Moves Ethernet frames between the ports and the gateway. Accept runs a read loop for its
 * connection, which cuts the input into frames and passes them to RxBuf; that learns the source
 * MAC, forwards through TxPkt and gives the gateway its share. TxPkt picks ports from the MAC
 * table, and TxBuf writes a datagram at once or queues the frame for a stream port, whose queue
 * FlushPort empties in one write. Disconnect removes a port's table entries, queue and
 * registration, and is reached both from the end of a read loop and from a failed write.
 */
#include "internal/vm/network/switch/switch.h"

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal/foundation/base/log.h"
#include "internal/foundation/netip/netip.h"
#include "internal/vm/network/switch/notification.h"

namespace tolv::vm::network::tap {
namespace {

constexpr std::string_view kBroadcast("\xff\xff\xff\xff\xff\xff", 6);

// Network byte order: bytes 08 00 give 0x0800. The caller must have checked that the frame has its
// 14 header bytes.
uint16_t EtherType(std::string_view frame) {
  return static_cast<uint16_t>((static_cast<uint8_t>(frame[12]) << 8) | static_cast<uint8_t>(frame[13]));
}

// Low byte first, for the virtio-net header: 54 becomes 36 00 in hexadecimal.
void Put16LE(char* at, uint16_t v) {
  at[0] = static_cast<char>(v & 0xff);
  at[1] = static_cast<char>(v >> 8);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The switch whose batch this thread keeps open, and how deeply nested:
// another switch's frames meanwhile go out at once.
thread_local const void* tBatching = nullptr;
thread_local int tBatchDepth = 0;

}  // namespace

std::string MACString(std::string_view mac) {
  std::string out;
  for (size_t i = 0; i < mac.size(); i++) {
    if (i > 0) out += ':';
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<uint8_t>(mac[i]));
    out += hex;
  }
  return out;
}

base::Result<std::string> ParseMAC(std::string_view text) {
  auto invalid = [&] { return base::Fail("address " + std::string(text) + ": invalid MAC address"); };
  std::string out;
  // The shortest text here has three groups and two dots: 14 characters, and 14 + 1 is a multiple
  // of 5. That test makes the last group complete, so the indexes in the loop stay in range.
  if (text.size() >= 14 && text[4] == '.') {
    // Groups of four hexadecimal digits: 0000.5e00.5301.
    if ((text.size() + 1) % 5 != 0) return invalid();
    for (size_t i = 0; i < text.size(); i += 5) {
      if (i + 4 < text.size() && text[i + 4] != '.') return invalid();
      for (size_t j = 0; j < 4; j += 2) {
        int hi = HexDigit(text[i + j]), lo = HexDigit(text[i + j + 1]);
        if (hi < 0 || lo < 0) return invalid();
        out += static_cast<char>(hi * 16 + lo);
      }
    }
  } else if (text.size() >= 17 && (text[2] == ':' || text[2] == '-')) {
    char sep = text[2];
    // Six pairs take 17 characters, and 17 + 1 is a multiple of 3. The first separator found must
    // be used throughout, so a mix of ':' and '-' is refused.
    if ((text.size() + 1) % 3 != 0) return invalid();
    for (size_t i = 0; i < text.size(); i += 3) {
      if (i + 2 < text.size() && text[i + 2] != sep) return invalid();
      int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
      if (hi < 0 || lo < 0) return invalid();
      out += static_cast<char>(hi * 16 + lo);
    }
  } else {
    return invalid();
  }
  // The shape tests let other lengths through: seven pairs are 20 characters and pass, but their 7
  // bytes are refused here.
  if (out.size() != 6 && out.size() != 8 && out.size() != 20) return invalid();
  return out;
}

Switch::Switch(bool debug) : debug_(debug) {}
Switch::~Switch() = default;

// The gateway is not owned. This and the two setters below write plain members that are read
// without a lock while ports are served, so they must be called before the first Accept.
void Switch::Connect(VirtualDevice* gateway) { gateway_ = gateway; }

void Switch::SetDroppedIPv6(std::function<void(std::string_view)> hook) { droppedIPv6_ = std::move(hook); }

void Switch::SetNotificationSender(notification::NotificationSender* sender) { notificationSender_ = sender; }

std::map<std::string, int> Switch::CAM() const {
  std::shared_lock lock(camLock_);
  std::map<std::string, int> out;
  for (const auto& [mac, entry] : cam_) out[MACString(mac)] = entry.id;
  return out;
}

// Ids count up from 0 and are not reused, so an id kept past its port's end finds nothing in
// conns_ instead of another port. framing is kept as a pointer and must outlive the port.
int Switch::Register(std::shared_ptr<web::Conn> conn, const Framing* framing) {
  std::lock_guard lock(connLock_);
  int id = nextConnID_++;
  conns_[id] = ProtocolConn{std::move(conn), framing};
  (framing->OffloadHeaderSize() ? offloadPorts_ : plainPorts_).fetch_add(1);
  return id;
}

namespace {

// Calls write until it succeeds or fails for another reason than no buffer
// space, which is waited out a millisecond at a time.
template <class Write>
base::Error WaitingOutNoBufferSpace(Write write) {
  while (true) {
    auto r = write();
    if (r) return {};
    if (!base::IsErrno(r.error(), {ENOBUFS})) return r.error();
    // The callers hold writeLock_ and connLock_ during this wait, so other transmissions wait too.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

base::Error Switch::Accept(const base::Context& ctx, std::shared_ptr<web::Conn> conn,
                           std::string_view protocol) {
  const Framing& framing = FramingFor(protocol);
  base::log::Debug("new connection from " + conn->RemoteAddr() + " to " + conn->LocalAddr());
  int id = Register(conn, &framing);
  // A blocked read ends when the context does.
  auto stop = base::AfterFunc(ctx, [conn] { conn->Close(); });
  base::Error err = framing.Stream() ? RxStream(ctx, id, *conn, framing) : RxNonStream(ctx, id, *conn, framing);
  stop();
  {
    // A failed write may have removed this port already; Disconnect then finds no entries left to
    // erase.
    std::lock_guard lock(connLock_);
    Disconnect(id, *conn);
  }
  if (!err) return {};
  if (ctx.done()) return {};
  base::Error out = base::WithCause(
      "cannot receive packets from " + conn->RemoteAddr() + ", disconnecting: " + err.message(), err);
  base::log::Err(out.message());
  return out;
}

base::Error Switch::RxStream(const base::Context& ctx, int id, web::Conn& conn, const Framing& framing) {
  // Each read takes what the stream has, up to many frames; the frames are
  // handled where they lie, and what they send back goes out together.
  const size_t prefix = framing.PrefixSize();
  std::string buf(kStreamReadSize, '\0');
  size_t start = 0, end = 0;
  while (true) {
    if (ctx.done()) return {};
    // Unhandled bytes lie in [start, end). What is left after the loop below is less than one
    // whole frame with its prefix, so once moved to the front it leaves room for a frame of the
    // largest size: the buffer holds two of them. The copy may overlap, which is fine because it
    // goes towards the front.
    if (buf.size() - end < kMaxFrameSize + prefix) {
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(start), buf.begin() + static_cast<std::ptrdiff_t>(end),
                buf.begin());
      end -= start;
      start = 0;
    }
    const char* what = end - start < prefix ? "cannot read size from socket" : "cannot read packet from socket";
    auto n = conn.Read(buf.data() + end, buf.size() - end);
    if (!n) return base::Wrap(n.error(), what);
    // End of stream between two frames is a plain EOF; inside a prefix or a frame it is an
    // unexpected one.
    if (*n == 0) return base::Wrap(end == start ? base::ErrEOF() : base::ErrUnexpectedEOF(), what);
    end += *n;
    // Opened after the read, so no frame waits in the batch while Read blocks. It closes at the
    // end of this pass, also on the error return, and sends what the frames caused.
    BatchScope batch(this);
    while (end - start >= prefix) {
      uint64_t size = framing.Read(buf.data() + start);
      // Tested before waiting for the rest, because a frame above the limit might not fit in the
      // buffer.
      if (size > kMaxFrameSize) {
        return base::Wrap(base::Error::New("frame of " + std::to_string(size) + " bytes is too large"),
                          "cannot read packet from socket");
      }
      // The frame is incomplete: its bytes stay in place and the next read adds to them.
      if (end - start - prefix < size) break;
      RxBuf(id, std::string_view(buf.data() + start + prefix, size));
      start += prefix + size;
    }
    // With nothing left over, the window goes back to the front without a copy.
    if (start == end) start = end = 0;
  }
}

base::Error Switch::RxNonStream(const base::Context& ctx, int id, web::Conn& conn, const Framing& framing) {
  const size_t header = framing.OffloadHeaderSize();
  std::string buf(kMaxFrameSize + header, '\0');
  while (true) {
    if (ctx.done()) return {};
    auto n = conn.Read(buf.data(), buf.size());
    if (!n) return base::Wrap(n.error(), "cannot read size from socket");
    // A sequenced-packet socket reads nothing once the peer has gone.
    if (*n == 0) return base::Wrap(base::ErrEOF(), "cannot read size from socket");
    if (header) {
      // The TAP is not asked for offloads, so frames come whole and with
      // their checksums; one that would need the switch to finish it
      // (a checksum left open, a segment to cut) is dropped.
      if (*n < header) continue;
      if ((static_cast<uint8_t>(buf[0]) & kVnetNeedsChecksum) || static_cast<uint8_t>(buf[1]) != kVnetGSONone) {
        if (debug_) base::log::Debug("dropping a frame that asks for offload work");
        continue;
      }
    }
    // One read is one frame. The length test above keeps *n - header from wrapping; for framings
    // without a header, header is 0.
    RxBuf(id, std::string_view(buf.data() + header, *n - header));
  }
}

void Switch::RxBuf(int id, std::string_view frame) {
  if (debug_) base::log::Info(DescribeFrame(frame));
  if (frame.size() < kEthernetHeaderSize) return;
  uint16_t type = EtherType(frame);
  // With a hook set, IPv6 frames leave here: they are neither learned, forwarded nor counted in
  // Received. The view given to the hook points into the read buffer, which the next read
  // overwrites.
  if (droppedIPv6_ && type == 0x86DD) {
    droppedIPv6_(frame.substr(kEthernetHeaderSize));
    return;
  }
  std::string_view dst = frame.substr(0, 6), src = frame.substr(6, 6);
  bool known;
  {
    // Released before TxPkt, which takes connLock_ first and then camLock_ again; holding it on
    // would break the lock order and block on itself.
    std::unique_lock lock(camLock_);
    known = Learn(src, id);
  }
  // A MAC that moved here from another connection counts as known, so no message is sent for it.
  if (!known && notificationSender_) {
    notificationSender_->Send(notification::kConnectionEstablished, MACString(src));
  }
  // Without a gateway this stays empty and equals no 6-byte destination, so the frame goes to
  // TxPkt.
  std::string gatewayMAC = gateway_ ? gateway_->LinkAddress() : std::string();
  if (dst != gatewayMAC) {
    if (base::Error err = TxPkt(frame)) base::log::Err(err.message());
  }
  // A broadcast takes both branches: TxPkt floods it to the other ports, and the gateway gets a
  // copy too.
  if (gateway_ && (dst == gatewayMAC || dst == kBroadcast)) {
    gateway_->DeliverNetworkPacket(type, std::string(frame.substr(kEthernetHeaderSize)));
  }
  Received.fetch_add(frame.size());
}

// Returns whether the MAC was in the table before, under this id or another. Every entry in cam_
// holds an iterator to its node in seen_[id], so both containers must change together.
bool Switch::Learn(std::string_view src, int id) {
  std::string mac(src);
  auto it = cam_.find(mac);
  if (it != cam_.end() && it->second.id == id) {
    std::list<std::string>& mine = seen_[id];
    // splice relinks the node as most recently seen without invalidating the stored iterator.
    mine.splice(mine.end(), mine, it->second.seen);
    return true;
  }
  bool known = it != cam_.end();
  if (known) {
    // Moved to another connection.
    auto old = seen_.find(it->second.id);
    // Must come before cam_.erase, which destroys the entry that holds the iterator.
    old->second.erase(it->second.seen);
    if (old->second.empty()) seen_.erase(old);
    cam_.erase(it);
  }
  std::list<std::string>& mine = seen_[id];
  // The 257th MAC pushes out the front one. No closed message is sent for it, and if it is seen
  // again it counts as new.
  if (mine.size() >= kMaxMACsPerConnection) {
    cam_.erase(mine.front());
    mine.pop_front();
  }
  mine.push_back(mac);
  cam_.emplace(std::move(mac), CAMEntry{id, std::prev(mine.end())});
  return known;
}

void Switch::DeliverNetworkPacket(uint16_t /*protocol*/, std::string_view frame) {
  if (base::Error err = TxPkt(frame)) base::log::Err(err.message());
}

// The counters are read without a lock, so the answer can be out of date when the frame arrives;
// TxPkt checks the destination port again.
size_t Switch::OffloadSize() const {
  return offloadPorts_.load() > 0 && plainPorts_.load() == 0 ? kMaxOffloadPacket : 0;
}

void Switch::DeliverOffloaded(std::string_view frame, const SegmentOffload& offload) {
  if (base::Error err = TxPkt(frame, &offload)) base::log::Err(err.message());
}

// The same string goes in twice, as the view to read and as the buffer that TxBuf may move from.
void Switch::DeliverOwned(uint16_t /*protocol*/, std::string&& frame) {
  if (base::Error err = TxPkt(frame, nullptr, &frame)) base::log::Err(err.message());
}

bool Switch::Batching() const { return tBatching == this && tBatchDepth > 0; }

// If this thread already has another switch's batch open, this call changes nothing and the
// matching EndBatch returns early. Two nested calls on one switch give depth 2, and the outer
// EndBatch flushes.
void Switch::BeginBatch() {
  if (tBatchDepth == 0) tBatching = this;
  if (tBatching == this) tBatchDepth++;
}

void Switch::EndBatch() {
  if (tBatching != this || tBatchDepth == 0) return;
  if (--tBatchDepth > 0) return;
  tBatching = nullptr;
  Flush();
}

void Switch::Flush() {
  std::lock_guard wlock(writeLock_);
  std::lock_guard clock(connLock_);
  // Ids are collected first because FlushPort can call Disconnect, which erases from pending_ and
  // would invalidate the loop's iterator.
  std::vector<int> ids;
  for (const auto& [id, q] : pending_) {
    if (!q.frames.empty()) ids.push_back(id);
  }
  for (int id : ids) {
    auto it = conns_.find(id);
    if (it == conns_.end()) {
      pending_.erase(id);
      continue;
    }
    // A copy, so the shared_ptr keeps the connection alive when Disconnect erases the map entry
    // during the call.
    ProtocolConn pc = it->second;
    if (base::Error err = FlushPort(id, pc)) base::log::Err(err.message());
  }
}

base::Error Switch::TxPkt(std::string_view frame, const SegmentOffload* offload, std::string* owned) {
  std::lock_guard wlock(writeLock_);
  std::lock_guard clock(connLock_);
  if (frame.size() < kEthernetHeaderSize) return base::Error::New("packet size out of range");
  std::string_view dst = frame.substr(0, 6), src = frame.substr(6, 6);
  if (dst == kBroadcast) {
    if (offload) return {};  // a TCP segment is never flooded
    // A source missing from the table leaves -1, which matches no port, so the frame goes to all
    // of them. Otherwise the sender's own port is left out.
    int srcID = -1;
    {
      std::shared_lock lock(camLock_);
      if (auto it = cam_.find(std::string(src)); it != cam_.end()) srcID = it->second.id;
    }
    std::vector<int> ids;
    for (const auto& [id, pc] : conns_) {
      if (id != srcID) ids.push_back(id);
    }
    for (int id : ids) {
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;
      ProtocolConn pc = it->second;
      // owned is not passed on: several ports may need the bytes, so a stream port copies them.
      if (base::Error err = TxBuf(id, pc, frame, nullptr)) return err;
      Sent.fetch_add(frame.size());
    }
    return {};
  }
  int dstID;
  {
    std::shared_lock lock(camLock_);
    auto it = cam_.find(std::string(dst));
    // An unknown destination is dropped and reported as success. Multicast gets no flooding of its
    // own and is looked up like other addresses.
    if (it == cam_.end()) return {};
    dstID = it->second.id;
  }
  auto it = conns_.find(dstID);
  if (it == conns_.end()) return {};
  ProtocolConn pc = it->second;
  if (offload && !pc.framing->OffloadHeaderSize()) return {};  // too large for that port
  if (base::Error err = TxBuf(dstID, pc, frame, offload, owned)) return err;
  // The bytes may have been moved away by now, but the view still knows its length.
  Sent.fetch_add(frame.size());
  return {};
}

base::Error Switch::TxBuf(int id, const ProtocolConn& pc, std::string_view frame, const SegmentOffload* offload,
                          std::string* owned) {
  if (pc.framing->Stream()) {
    // The frame waits behind its prefix, for one write of all that waits:
    // at once outside a batch, else at the batch's end or when much waits.
    const size_t size = frame.size();
    Pending& q = pending_[id];
    std::array<char, 4> prefix{};
    pc.framing->Write(prefix.data(), size);
    q.prefixes.push_back(prefix);
    // frame may view the bytes of owned, so nothing reads them through it after the move; the size
    // was taken above.
    if (owned) {
      q.frames.push_back(std::move(*owned));
    } else {
      q.frames.emplace_back(frame);
    }
    q.bytes += size;
    // The 64th frame ends the wait, and so do two frames of 131072 bytes, which reach the byte
    // limit exactly. A flush also takes along frames that another thread's batch left for this
    // port, which keeps their order.
    if (Batching() && q.frames.size() < kMaxBatchFrames && q.bytes < kMaxBatchBytes) return {};
    return FlushPort(id, pc);
  }
  // The header and the frame go out in one datagram, assembled in a buffer
  // that stays with the switch.
  std::string_view out = frame;
  if (size_t header = pc.framing->OffloadHeaderSize()) {
    // A header of zeros asks for no offload, which is right for a plain frame; assign also clears
    // what the previous frame left.
    txbuf_.assign(header, '\0');
    if (offload) {
      txbuf_[0] = static_cast<char>(kVnetNeedsChecksum);
      txbuf_[1] = static_cast<char>(kVnetGSOTCPv4);
      // For IPv4 and TCP headers without options, header_length is 14 + 20 + 20 = 54,
      // checksum_start 34 and checksum_offset 16.
      Put16LE(txbuf_.data() + 2, offload->header_length);
      Put16LE(txbuf_.data() + 4, offload->segment_size);
      Put16LE(txbuf_.data() + 6, offload->checksum_start);
      Put16LE(txbuf_.data() + 8, offload->checksum_offset);
    }
    txbuf_.append(frame);
    out = txbuf_;
  }
  // Failure removes the port from conns_ and pending_, so callers must hold no iterators into them
  // across this call.
  if (base::Error err = WaitingOutNoBufferSpace([&] { return pc.conn->Write(out); })) {
    Disconnect(id, *pc.conn);
    return err;
  }
  return {};
}

base::Error Switch::FlushPort(int id, const ProtocolConn& pc) {
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.frames.empty()) return {};
  // Taking the queue out resets its byte count and keeps the strings in q alive while the views in
  // parts point at them. Frames of a failed write are not queued again.
  Pending q = std::move(it->second);
  it->second = Pending{};
  const size_t prefix = pc.framing->PrefixSize();
  std::vector<std::string_view> parts;
  parts.reserve(2 * q.frames.size());
  for (size_t i = 0; i < q.frames.size(); i++) {
    // Prefix and frame alternate, so three frames make six parts. Just the first PrefixSize bytes
    // of the 4-byte array belong to the stream.
    parts.emplace_back(q.prefixes[i].data(), prefix);
    parts.emplace_back(q.frames[i]);
  }
  // A stream socket takes the parts whole or in pieces; the write goes on
  // from where it stopped until everything is out. No buffer space is
  // waited out, as for one frame.
  if (base::Error err = WaitingOutNoBufferSpace([&] { return pc.conn->WriteV(parts); })) {
    Disconnect(id, *pc.conn);
    return err;
  }
  return {};
}

// The caller holds connLock_. A second call for the same id erases nothing more and sends no
// messages.
void Switch::Disconnect(int id, web::Conn& conn) {
  std::vector<std::string> gone;
  {
    std::unique_lock lock(camLock_);
    if (auto mine = seen_.find(id); mine != seen_.end()) {
      for (std::string& mac : mine->second) {
        // The table entry goes first, while mac still holds its key; the next line moves the
        // string away.
        cam_.erase(mac);
        gone.push_back(std::move(mac));
      }
      seen_.erase(mine);
    }
  }
  if (notificationSender_) {
    for (const std::string& mac : gone) notificationSender_->Send(notification::kConnectionClosed, MACString(mac));
  }
  conn.Close();
  pending_.erase(id);
  // The port counter drops only if the port is still registered, so repeated calls do not count it
  // twice.
  if (auto it = conns_.find(id); it != conns_.end()) {
    (it->second.framing->OffloadHeaderSize() ? offloadPorts_ : plainPorts_).fetch_sub(1);
    conns_.erase(it);
  }
}

std::string DescribeFrame(std::string_view frame) {
  if (frame.size() < kEthernetHeaderSize) return "short frame of " + std::to_string(frame.size()) + " bytes";
  uint16_t type = EtherType(frame);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04x", type);
  std::string out = MACString(frame.substr(6, 6)) + " > " + MACString(frame.substr(0, 6)) + " type 0x" + hex +
                    " length " + std::to_string(frame.size());
  std::string_view p = frame.substr(kEthernetHeaderSize);
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
  auto ip = [&](size_t at) { return netip::IPAddr{std::string(p.substr(at, 4))}.String(); };
  if (type == 0x0800 && p.size() >= 20 && (u8(0) >> 4) == 4) {
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, and the
    // ports follow there.
    size_t ihl = (u8(0) & 0x0f) * 4u;
    uint8_t proto = u8(9);
    // Four bytes past the IP header are enough for both ports; a packet cut shorter is described
    // by its addresses and protocol number.
    if ((proto == 6 || proto == 17) && p.size() >= ihl + 4) {
      unsigned sp = (u8(ihl) << 8) | u8(ihl + 1), dp = (u8(ihl + 2) << 8) | u8(ihl + 3);
      out += std::string(proto == 6 ? " TCP " : " UDP ") + ip(12) + ":" + std::to_string(sp) + " > " + ip(16) + ":" +
             std::to_string(dp);
    } else {
      out += " IPv4 " + ip(12) + " > " + ip(16) + " protocol " + std::to_string(proto);
    }
  } else if (type == 0x0806 && p.size() >= 28) {
    // For IPv4 over Ethernet, the sender's IP address is at offset 14 and the target's at 24,
    // which is why 28 bytes are required.
    out += " ARP op " + std::to_string((u8(6) << 8) | u8(7)) + " " + ip(14) + " > " + ip(24);
  }
  return out;
}

}  // namespace tolv::vm::network::tap
