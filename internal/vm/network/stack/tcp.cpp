/*
 * Turns raw TCP segments into TCPSegment values and back, with the checksum bound to the source
 * and destination addresses. Parsing validates length, data offset and checksum in that order
 * before any field is read, then walks the options. Building goes through AppendTCP, which writes
 * the segment at the end of a caller's buffer and fills in the checksum last.
 */
#include "internal/vm/network/stack/tcp.h"

#include "internal/vm/network/stack/bytes.h"
#include "internal/vm/network/stack/ipv4.h"

namespace tolv::vm::network::stack {
base::Result<TCPSegment> ParseTCP(std::string_view bytes, const netip::IPAddr& src, const netip::IPAddr& dst) {
  if (bytes.size() < 20) return base::Fail("tcp: segment too short");
  // The high four bits count 32-bit words: a byte of 0x80 gives 8 * 4 = 32, so 12 bytes of options
  // follow the fixed 20.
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
    // A length counts its own kind and length bytes, so below 2 it is malformed, and 0 would keep
    // the loop on the same byte forever. Options read before the break are kept.
    if (len < 2 || i + len > offset) break;
    if (kind == 2 && len == 4) s.mss = Get16(bytes, i + 2);
    if (kind == 3 && len == 3) s.window_scale = static_cast<uint8_t>(bytes[i + 2]);
    if (kind == 8 && len == 10) s.timestamp = TCPSegment::Timestamp{Get32(bytes, i + 2), Get32(bytes, i + 6)};
    i += len;
  }
  s.payload.assign(bytes.substr(offset));
  return s;
}

std::string BuildTCP(const TCPSegment& s, const netip::IPAddr& src, const netip::IPAddr& dst) {
  std::string b;
  AppendTCP(b, s, s.payload, src, dst);
  return b;
}

void AppendTCP(std::string& out, const TCPSegment& s, std::string_view payload, const netip::IPAddr& src,
               const netip::IPAddr& dst, bool partial_checksum) {
  // The three groups fill at most 4 + 4 + 12 = 20 bytes. The 0x01 padding keeps each a multiple of
  // four, as the data offset requires.
  char options[20];
  size_t olen = 0;
  if (s.mss) {
    options[olen++] = '\x02';
    options[olen++] = '\x04';
    options[olen++] = static_cast<char>(*s.mss >> 8);
    options[olen++] = static_cast<char>(*s.mss & 0xff);
  }
  if (s.window_scale) {
    options[olen++] = '\x01';
    options[olen++] = '\x03';
    options[olen++] = '\x03';
    options[olen++] = static_cast<char>(*s.window_scale);
  }
  if (s.timestamp) {
    options[olen++] = '\x01';
    options[olen++] = '\x01';
    options[olen++] = '\x08';
    options[olen++] = '\x0a';
    for (uint32_t v : {s.timestamp->value, s.timestamp->echo}) {
      for (int shift = 24; shift >= 0; shift -= 8) options[olen++] = static_cast<char>((v >> shift) & 0xff);
    }
  }
  size_t at = out.size();
  out.reserve(at + 20 + olen + payload.size());
  Put16(out, s.src_port);
  Put16(out, s.dst_port);
  Put32(out, s.seq);
  Put32(out, s.ack);
  out += static_cast<char>(((20 + olen) / 4) << 4);
  out += static_cast<char>(s.flags);
  Put16(out, s.window);
  Put16(out, 0);  // checksum
  Put16(out, 0);  // urgent pointer
  out.append(options, olen);
  out.append(payload);
  // Taken after the last append, since growing out could move its bytes. The checksum field is
  // still zero while it is summed.
  std::string_view segment = std::string_view(out).substr(at);
  uint32_t pseudo = PseudoHeaderSum(src, dst, kProtocolTCP, segment.size());
  Set16(out, at + 16, partial_checksum ? static_cast<uint16_t>(pseudo) : Checksum(segment, pseudo));
}

}  // namespace tolv::vm::network::stack
