#include "internal/vm/network/stack/tcp.h"

#include "internal/vm/network/stack/bytes.h"
#include "internal/vm/network/stack/ipv4.h"

namespace tolv::vm::network::stack {
base::Result<TCPSegment> ParseTCP(std::string_view bytes, const netip::IPAddr& src, const netip::IPAddr& dst) {
  if (bytes.size() < 20) return base::Fail("tcp: segment too short");
  size_t offset = static_cast<size_t>(static_cast<uint8_t>(bytes[12]) >> 4) * 4;
  if (offset < 20 || offset > bytes.size()) return base::Fail("tcp: bad data offset");
  if (Checksum(bytes, PseudoHeaderSum(src, dst, kProtocolTCP, bytes.size())) != 0) {
    return base::Fail("tcp: bad checksum");
  }
  TCPSegment s;
  s.src_port = Get16(bytes, 0);
  s.dst_port = Get16(bytes, 2);
  s.seq = Get32(bytes, 4);
  s.ack = Get32(bytes, 8);
  s.flags = static_cast<uint8_t>(bytes[13]) & 0x3f;
  s.window = Get16(bytes, 14);
  for (size_t i = 20; i < offset;) {
    uint8_t kind = static_cast<uint8_t>(bytes[i]);
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= offset) break;
    size_t len = static_cast<uint8_t>(bytes[i + 1]);
    if (len < 2 || i + len > offset) break;
    if (kind == 2 && len == 4) s.mss = Get16(bytes, i + 2);
    if (kind == 3 && len == 3) s.window_scale = static_cast<uint8_t>(bytes[i + 2]);
    i += len;
  }
  s.payload.assign(bytes.substr(offset));
  return s;
}

std::string BuildTCP(const TCPSegment& s, const netip::IPAddr& src, const netip::IPAddr& dst) {
  std::string options;
  if (s.mss) {
    options += "\x02\x04";
    Put16(options, *s.mss);
  }
  if (s.window_scale) {
    options += "\x01\x03\x03";
    options += static_cast<char>(*s.window_scale);
  }
  while (options.size() % 4) options += '\x01';
  std::string b;
  b.reserve(20 + options.size() + s.payload.size());
  Put16(b, s.src_port);
  Put16(b, s.dst_port);
  Put32(b, s.seq);
  Put32(b, s.ack);
  b += static_cast<char>(((20 + options.size()) / 4) << 4);
  b += static_cast<char>(s.flags);
  Put16(b, s.window);
  Put16(b, 0);  // checksum
  Put16(b, 0);  // urgent pointer
  b += options;
  b += s.payload;
  Set16(b, 16, Checksum(b, PseudoHeaderSum(src, dst, kProtocolTCP, b.size())));
  return b;
}

}  // namespace tolv::vm::network::stack
