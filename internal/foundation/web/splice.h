// Moving reply bodies from one socket to another inside the kernel. The
// ability is optional: a reply writer or a reply body that has it also
// derives from PipeWriter or PipeReader, and ForwardBody uses it when both
// sides of a transfer do; everything else copies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/foundation/base/error.h"

namespace tolv::web {

class ResponseBody;
class ResponseWriter;
class SplicePipe;

// A reply writer that can send body bytes straight from a pipe.
class PipeWriter {
 public:
  virtual ~PipeWriter() = default;
  // Write of every byte the pipe holds, moved in the kernel; what earlier
  // writes buffered goes out first (with the status and header). Only for a
  // reply whose Content-Length was set before the status went out; other
  // replies (and writers without a plain socket) fail with ErrNotSupported()
  // before anything is written. Called with an empty pipe, it tells whether
  // the reply can take bytes this way and sends what is buffered.
  virtual base::Result<size_t> WriteFromPipe(SplicePipe& pipe) = 0;
};

// A reply body that can be read into a pipe.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  // Read, with the bytes going into pipe (moved in the kernel) instead of
  // memory: up to n of them, 0 at the end of the body, failures as for Read.
  // Fails with ErrNotSupported(), having read nothing, when the bytes that
  // come next cannot be taken that way (they are buffered in this process,
  // or need decoding); Read takes them, and a later call may succeed.
  virtual base::Result<size_t> ReadToPipe(SplicePipe& pipe, size_t n) = 0;
};

// Sends the rest of body as w's reply body, after the status and header
// (which the caller has set); length is the body's declared length, -1 when
// unknown. When the reply declares its length, the body is not small and
// both ends are plain sockets, the bytes move in the kernel without passing
// through this process; otherwise they are copied. A body that breaks off
// interrupts w's connection, so that a cut reply never looks complete; a
// write that fails closes body. Either way the failure is returned.
base::Error ForwardBody(ResponseWriter& w, ResponseBody& body, int64_t length);

}  // namespace tolv::web
