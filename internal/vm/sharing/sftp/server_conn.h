// The connection as a server holds it: the stream, and a send lock that
// keeps every reply whole on it.
#pragma once

#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/vm/sharing/sftp/packets.h"
#include "internal/web/conn.h"

namespace tolv::vm::sharing::sftp {

class ServerConn {
 public:
  explicit ServerConn(web::Conn& stream) : stream_(stream) {}

  // Only the read loop reads.
  web::Conn& stream() { return stream_; }

  // Writes one whole reply under the send lock, so replies never mix.
  base::Error Send(std::string& packet) {
    std::lock_guard lock(send_mu_);
    return SendPacket(stream_, packet);
  }

  // Closes the stream without taking the send lock: a reply the peer stopped
  // reading must not hold up the end of a share. The stream's Close ends a
  // blocked write at once; a reply cut this way is the last thing the
  // connection carries.
  base::Error Close() { return stream_.Close(); }

 private:
  web::Conn& stream_;
  std::mutex send_mu_;
};

}  // namespace tolv::vm::sharing::sftp
