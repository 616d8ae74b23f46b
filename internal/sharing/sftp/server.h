// The SFTP version 3 request server: serves one byte stream and turns every
// client request into a call on the handlers of request.h.
//
// Threads: Serve runs the read loop on the caller's thread; one dispatching
// thread hands packets to the workers (8 for reads and writes plus 1 for
// everything else, or a single one in the sequential mode) and one
// controller thread sends the replies, strictly in request order. Serve joins
// every thread before it returns.
//
// The server answers INIT with version 3 and the extensions hardlink,
// posix-rename, statvfs and fsync (OpenSSH's). Handles are "1", "2", ... and
// are never reused. A packet that cannot be read or decoded ends the
// connection; an unknown extended request is answered SSH_FX_OP_UNSUPPORTED.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/sharing/sftp/request.h"
#include "internal/foundation/web/conn.h"

namespace tolv::sharing::sftp {

struct RequestServerConfig {
  // The directory relative client paths are resolved against.
  std::string start_directory = "/";
  // The most data bytes one READ returns.
  uint32_t max_tx_packet = 32768;
  // The most handles open at once; 0 or less means no limit.
  int64_t max_handles = 0;
  // One request at a time, in arrival order (wins over sequential_writes).
  bool sequential = false;
  // Reads and status requests run in parallel with each other; every other
  // request runs alone after everything before it.
  bool sequential_writes = false;
};

using RequestServerOption = std::function<void(RequestServerConfig&)>;

// The start directory becomes the cleaned path.
RequestServerOption WithStartDirectory(std::string path);
// Raises the read limit; sizes below 32768 are ignored.
RequestServerOption WithMaxTxPacket(uint32_t size);
RequestServerOption WithMaxHandles(int64_t n);
RequestServerOption WithSequential();
RequestServerOption WithSequentialWrites();

class RequestServer {
 public:
  // Serves conn, which must outlive the server. Serve closes it only when a
  // packet cannot be decoded, after the replies to the requests before that
  // packet have been sent; otherwise the owner closes it (Close) once Serve
  // has returned. Options apply in order, after the defaults. No input
  // or output happens here.
  RequestServer(web::Conn& conn, Handlers handlers, std::vector<RequestServerOption> options = {});
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;
  // Stops the dispatcher's threads. Serve must have returned (or never
  // run).
  ~RequestServer();

  // Serves until the stream ends or fails, then closes every handle still
  // open. A clean end returns base::ErrEOF() when no handle was open and
  // base::ErrUnexpectedEOF() ("unexpected EOF") when one was; otherwise the
  // read or decode error. Call once.
  base::Error Serve();

  // Closes the stream from any thread, at any time (also before Serve); a
  // running Serve then ends at its next read. Never waits behind a write the
  // peer stopped reading.
  base::Error Close();

  const RequestServerConfig& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lexical path cleaning with "/" as the only separator: runs of slashes
// become one, "." elements go, ".." removes the element before it (and at
// the start of a rooted path goes); an empty result is ".".
std::string CleanSlashPath(std::string_view p);
// Cleans p by the server's rules ("/" and "\" both separate elements, a drive
// prefix "C:" or a share prefix "//srv/share" stays in front), turns "\"
// into "/", and joins a path that is not rooted to base.
std::string CleanPathWithBase(std::string_view base, std::string_view p);
inline std::string CleanPath(std::string_view p) { return CleanPathWithBase("/", p); }

}  // namespace tolv::sharing::sftp
