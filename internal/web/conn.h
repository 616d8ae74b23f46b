// A byte-stream connection: what a handler gets when it takes over the
// connection of its request (WebSockets, upgraded proxies), and what the
// server and dialers are built on.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tolv::web {

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to n bytes; 0 means the peer finished sending. On a taken-over
  // connection the bytes the server had already read but not consumed come
  // first.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of data (a short count comes only with an error).
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // Writes the parts one after the other, as one Write of them joined would;
  // a stream that can gather them does so without joining them first.
  virtual base::Result<size_t> WriteV(std::span<const std::string_view> parts) {
    size_t total = 0;
    for (std::string_view p : parts) {
      auto r = Write(p);
      if (!r) return r;
      total += *r;
    }
    return total;
  }
  // Closes both directions; blocked reads and writes on other threads return.
  // Safe to call more than once and from any thread.
  virtual base::Error Close() = 0;
  // Ends the sending direction only (the peer reads end of stream).
  virtual base::Error CloseWrite() = 0;

  // Deadlines for the reads and writes that start after the call; the zero
  // time point means none. An operation past its deadline fails with an error
  // that base::IsNetTimeout recognises.
  virtual base::Error SetReadDeadline(base::Clock::time_point t) = 0;
  virtual base::Error SetWriteDeadline(base::Clock::time_point t) = 0;

  // How many bytes Read will return before it touches the network again.
  virtual size_t Buffered() const { return 0; }
  // Whether a Read now would return without waiting (bytes or the end of the
  // stream are there); false when the stream cannot tell.
  virtual bool InputReady() { return Buffered() > 0; }

  virtual std::string LocalAddr() const { return {}; }
  virtual std::string RemoteAddr() const { return {}; }
};

}  // namespace tolv::web
