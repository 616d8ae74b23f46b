// Server-side WebSocket reading on arbitrary frames: the bytes come from an
// in-memory connection (the first input byte picks compression and the read
// limit), short messages are echoed, and reading ends in an error or the
// end of input, never in a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/websocket.h"

namespace {

using namespace tolv;

// Reads return the input in pieces of varying size, then end of stream;
// writes are counted and dropped.
class MemoryConn : public web::Conn {
 public:
  explicit MemoryConn(std::string_view in) : in_(in) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return std::unexpected(base::ErrClosed());
    size_t take = std::min({n, in_.size(), step_});
    step_ = step_ % 97 + 1;
    std::copy_n(in_.data(), take, buf);
    in_.remove_prefix(take);
    return take;
  }
  base::Result<size_t> Write(std::string_view data) override {
    if (closed_) return std::unexpected(base::ErrClosed());
    written_ += data.size();
    return data.size();
  }
  base::Error Close() override {
    closed_ = true;
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  base::Error SetReadDeadline(base::Clock::time_point) override { return {}; }
  base::Error SetWriteDeadline(base::Clock::time_point) override { return {}; }

 private:
  std::string_view in_;
  size_t step_ = 1;
  size_t written_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool compression = mode & 1;
  const int64_t limits[] = {0, 125, 4096, 1 << 20};
  const int64_t limit = limits[(mode >> 1) & 3];
  const int window_bits = 9 + (mode >> 3) % 7;
  web::WebSocket ws(std::make_unique<MemoryConn>(in), compression, 1, limit, "", window_bits);
  // Every message costs at least one input byte, so this ends.
  for (size_t i = 0; i <= size; ++i) {
    auto m = ws.ReadMessage();
    if (!m) break;
    // Short messages are echoed, so that replies (compressed or not) and
    // reads interleave; long ones would only time the compressor.
    if (m->data.size() <= 256 && ws.WriteMessage(m->type, m->data)) break;
  }
  return 0;
}
