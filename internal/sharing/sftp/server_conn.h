// The connection as a server holds it: the stream, and a send lock that
// keeps every reply whole on it.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/sharing/sftp/packets.h"
#include "internal/foundation/web/conn.h"

namespace tolv::sharing::sftp {

class ServerConn {
 public:
  // With use_pages, received packets and read replies live in pages of
  // this connection's allocator.
  explicit ServerConn(web::Conn& stream, bool use_pages = false) : stream_(stream) {
    if (use_pages) pages_ = std::make_unique<PageAllocator>();
  }

  // Only the read loop reads.
  web::Conn& stream() { return stream_; }
  // The page allocator, or null.
  PageAllocator* pages() { return pages_.get(); }

  // Writes one whole reply under the send lock, so replies never mix.
  base::Error Send(std::string& packet) {
    std::lock_guard lock(send_mu_);
    return SendPacket(stream_, packet);
  }

  // Writes whole replies back to back under one hold of the send lock, as
  // few writes as the stream allows.
  base::Error Send(std::span<WirePacket> packets) {
    std::lock_guard lock(send_mu_);
    return SendPackets(stream_, packets);
  }

  // Closes the stream without taking the send lock: a reply the peer stopped
  // reading must not hold up the end of a share. The stream's Close ends a
  // blocked write at once; a reply cut this way is the last thing the
  // connection carries.
  base::Error Close() { return stream_.Close(); }

 private:
  web::Conn& stream_;
  std::unique_ptr<PageAllocator> pages_;
  std::mutex send_mu_;
};

}  // namespace tolv::sharing::sftp
