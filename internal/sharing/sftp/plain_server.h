// The plain path server: an SFTP server that needs no handlers and works on
// the files below one root directory itself.
//
// Every client path is resolved inside the root as if the root were "/"
// (openat2 with RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS): "..", absolute
// paths and absolute link targets all stay inside it. Relative client paths
// start at the working directory, itself a path inside the root. A symbolic
// link request stores the client's target text, which is only ever resolved
// inside the root again. No drive list or other virtual root exists here.
//
// FIFOs, sockets and devices are never opened for I/O; chown is refused;
// chmod applies the permission bits only (no setuid, setgid or sticky).
//
// Nothing in the programs creates one: it is a complete alternative server
// of this package, kept safe for whoever uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/web/conn.h"

namespace tolv::sharing::sftp {

struct PlainServerOptions {
  // Refuses every request that would change a file with "operation not
  // permitted".
  bool readonly = false;
  // The directory relative client paths start at, as a path inside the root
  // ("/" when empty).
  std::string work_dir;
  // The most data bytes one READ returns (at least 32768).
  uint32_t max_tx_packet = 32768;
  // Receives diagnostic lines (each ends with a newline); none when empty.
  std::function<void(std::string_view)> debug;
};

class PlainServer {
 public:
  // Opens root (links in its own path are followed) and makes a server on
  // conn, which must outlive it. Fails when root cannot be opened as a rooted
  // directory (no openat2, no /proc, not a directory).
  static base::Result<std::unique_ptr<PlainServer>> Open(web::Conn& conn, const std::string& root,
                                                         PlainServerOptions options = {});
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;
  ~PlainServer();

  // Serves until the stream ends or fails, then reports and closes every
  // file still open. A clean end returns base::ErrEOF().
  base::Error Serve();
  // Closes the stream from any thread.
  base::Error Close();

 private:
  PlainServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::sharing::sftp
