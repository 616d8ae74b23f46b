// SFTP packet decoding on arbitrary bytes: framing from an in-memory stream
// (the first input byte picks how many bytes each read hands out), request
// records and the attribute blocks they carry, and reply records. Decoding
// ends in a record or an error, never in a crash; a decoded request written
// back decodes to the same bytes again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/sharing/sftp/attrs.h"
#include "internal/sharing/sftp/packets.h"
#include "internal/foundation/web/conn.h"

namespace {

using namespace tolv;
using namespace tolv::sharing::sftp;

class MemoryConn : public web::Conn {
 public:
  MemoryConn(std::string_view in, size_t step) : in_(in), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min({n, in_.size(), step_});
    std::copy_n(in_.data(), take, buf);
    in_.remove_prefix(take);
    return take;
  }
  base::Result<size_t> Write(std::string_view data) override { return data.size(); }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::Error SetReadDeadline(base::Clock::time_point) override { return {}; }
  base::Error SetWriteDeadline(base::Clock::time_point) override { return {}; }

 private:
  std::string_view in_;
  size_t step_;
};

void CheckRequest(uint8_t type, std::string_view body) {
  Decoded d = MakePacket(type, body);
  if (!d.packet) return;
  // Attribute blocks are decoded only on demand; do it now.
  std::visit(
      [](const auto& p) {
        if constexpr (requires { p.UnmarshalFileStat(0u); }) (void)p.UnmarshalFileStat(p.flags);
      },
      *d.packet);
  if (d.err) return;
  std::string once = MarshalRequest(*d.packet);
  Decoded again = MakePacket(static_cast<uint8_t>(once[4]), std::string_view(once).substr(5));
  if (again.err || !again.packet) std::abort();
  if (MarshalRequest(*again.packet) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t step = static_cast<uint8_t>(in[0]) % 64 + 1;
  in.remove_prefix(1);

  MemoryConn conn(in, step);
  for (int i = 0; i < 64; ++i) {
    auto raw = RecvPacket(conn);
    if (!raw) break;
    CheckRequest(raw->type, raw->body());
    (void)ParseReply(raw->type, raw->body());
  }

  // The whole input as one body of every kind, and as an attribute block.
  uint8_t type = static_cast<uint8_t>(in[0]);
  CheckRequest(type, in.substr(1));
  (void)ParseReply(type, in.substr(1));
  std::string_view attrs = in.substr(1);
  uint32_t flags = static_cast<uint32_t>(type) * 0x01010101u;
  (void)UnmarshalFileStat(flags, attrs);
  return 0;
}
