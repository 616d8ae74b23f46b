// A datagram relay: clients send datagrams to a listener, and each client
// gets a connection of its own towards one destination, dialled at its
// first datagram, whose answers go back to that client. An outside
// connection ends after 90 s without a datagram either way; the client's
// next datagram dials again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/foundation/base/error.h"
#include "internal/vm/network/packet_conn.h"
#include "internal/foundation/web/conn.h"

namespace tolv::vm::network::forwarder {

inline constexpr auto kUDPIdleTimeout = std::chrono::seconds(90);
// The largest UDP payload over IPv4.
inline constexpr size_t kUDPBufferSize = 65507;

// One client by address and port.
struct connTrackKey {
  uint64_t IPHigh = 0;
  uint64_t IPLow = 0;
  int Port = 0;
  friend auto operator<=>(const connTrackKey&, const connTrackKey&) = default;
};
connTrackKey newConnTrackKey(const UDPAddr& addr);

// True for the error of a connection or socket that was closed.
bool isClosedError(const base::Error& err);

class UDPProxy {
 public:
  using Dialer = std::function<base::Result<std::unique_ptr<web::Conn>>()>;

  static std::shared_ptr<UDPProxy> NewUDPProxy(std::shared_ptr<PacketConn> listener, Dialer dialer,
                                                std::chrono::nanoseconds idle = kUDPIdleTimeout);
  // Closes the proxy and waits for its reply loops; none of them may drop
  // the last reference.
  ~UDPProxy();
  UDPProxy(const UDPProxy&) = delete;
  UDPProxy& operator=(const UDPProxy&) = delete;

  // Serves the listener until reading from it fails or the proxy closes.
  void Run();
  // Closes the listener and every tracked connection, and returns once
  // every reply loop has ended. Called by a reply loop (from the listener's
  // WriteTo), it only closes: a later Close or the destructor waits. Run
  // ends at its next datagram at the latest.
  void Close();

  // The number of clients with an outside connection.
  size_t Tracked();

 private:
  // The thread of a client's answers; done once it no longer needs the
  // proxy's state and only has to be joined.
  struct ReplyLoop {
    std::thread thread;
    bool done = false;
  };

  UDPProxy(std::shared_ptr<PacketConn> listener, Dialer dialer, std::chrono::nanoseconds idle)
      : listener_(std::move(listener)), dialer_(std::move(dialer)), idle_(idle) {}
  void replyLoop(const std::shared_ptr<web::Conn>& conn, const UDPAddr& client,
                 const connTrackKey& key, uint64_t id);
  // Joins the reply loops that have ended.
  void reap();

  std::shared_ptr<PacketConn> listener_;
  Dialer dialer_;
  std::chrono::nanoseconds idle_;
  std::mutex connTrackLock_;  // a leaf: everything below; the dialer runs under it
  std::map<connTrackKey, std::shared_ptr<web::Conn>> connTrackTable_;
  std::map<uint64_t, ReplyLoop> replyLoops_;
  uint64_t nextReplyLoop_ = 0;
  bool closed_ = false;
};

// A guest-side endpoint that stops by itself: every read and write moves
// its read deadline to idle from now, so a flow silent both ways for that
// long fails its pending read.
class autoStoppingListener final : public PacketConn {
 public:
  explicit autoStoppingListener(std::unique_ptr<PacketConn> underlying,
                                std::chrono::nanoseconds idle = kUDPIdleTimeout)
      : underlying_(std::move(underlying)), idle_(idle) {}
  base::Result<size_t> ReadFrom(char* buf, size_t n, UDPAddr* from) override;
  base::Error WriteTo(std::string_view data, const UDPAddr& to) override;
  base::Error SetReadDeadline(base::Clock::time_point t) override { return underlying_->SetReadDeadline(t); }
  base::Error Close() override { return underlying_->Close(); }

 private:
  std::unique_ptr<PacketConn> underlying_;
  std::chrono::nanoseconds idle_;
};

// A UDP socket of the host bound to "ip:port" (IPv4), for the clients of a
// UDP port forward.
base::Result<std::unique_ptr<PacketConn>> ListenHostUDP(std::string_view address);

// A connected UDP socket of the host towards ip:port.
base::Result<std::unique_ptr<web::Conn>> DialUDP(const netip::IPAddr& ip, uint16_t port);

}  // namespace tolv::vm::network::forwarder
