// A byte-stream connection: what a handler gets when it takes over the
// connection of its request (WebSockets, upgraded proxies), and what the
// server and dialers are built on.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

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

// A connection that passes every call to an inner one; a wrapper derives
// from it and overrides only what it changes.
class WrappedConn : public Conn {
 public:
  explicit WrappedConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  base::Result<size_t> Write(std::string_view data) override { return inner_->Write(data); }
  base::Error Close() override { return inner_->Close(); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  base::Error SetReadDeadline(base::Clock::time_point t) override {
    return inner_->SetReadDeadline(t);
  }
  base::Error SetWriteDeadline(base::Clock::time_point t) override {
    return inner_->SetWriteDeadline(t);
  }
  size_t Buffered() const override { return inner_->Buffered(); }
  bool InputReady() override { return inner_->InputReady(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 protected:
  Conn& inner() { return *inner_; }

 private:
  std::unique_ptr<Conn> inner_;
};

}  // namespace tolv::web
