/*
 * Turns received bytes into checked IPv4, UDP, ARP and ICMP values, and values back into bytes.
 * The IPv4, UDP and ICMP code shares ChecksumSum: a writer sums with the checksum field at zero
 * and stores the inverse, a reader sums with the field in place and expects 0xffff. On send,
 * Fragment cuts a payload and has BuildIPv4 wrap each piece. On receive, a packet from ParseIPv4
 * can go to Reassembler::Add, which keeps fragments between calls and is the one part with state.
 */
#include "internal/vm/network/stack/ipv4.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "internal/vm/network/stack/bytes.h"

namespace tolv::vm::network::stack {
namespace {

// Callers put the result at fixed offsets, so it must be 4 bytes: a mapped address is unwrapped
// first, and one that is still not IPv4 becomes four zero bytes.
std::string V4(const netip::IPAddr& ip) {
  netip::IPAddr u = ip.Unmap();
  return u.Is4() ? u.bytes : std::string(4, '\0');
}

}  // namespace

uint16_t ChecksumSum(std::string_view data, uint32_t initial) {
  // Four bytes at a time in the machine's byte order into 64-bit sums,
  // which no carry can leave before 2^32 words, four of them side by side
  // so that the additions need not wait for each other; the carries are
  // folded back in at the end. The sum of RFC 1071 does not depend on the
  // byte order but for one swap at the end (its section 2B).
  const char* p = data.data();
  size_t n = data.size();
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  auto word = [](const char* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return uint64_t{v};
  };
  for (; n >= 16; p += 16, n -= 16) {
    s0 += word(p);
    s1 += word(p + 4);
    s2 += word(p + 8);
    s3 += word(p + 12);
  }
  for (; n >= 4; p += 4, n -= 4) s0 += word(p);
  if (n > 0) {
    uint32_t v = 0;  // the odd byte at the end is padded with zero
    std::memcpy(&v, p, n);
    s1 += v;
  }
  // No carry out of the 64 bits: each sum holds less than 2^62 for any
  // buffer shorter than 2^32 bytes.
  uint64_t sum = (s0 & 0xffffffff) + (s0 >> 32) + (s1 & 0xffffffff) + (s1 >> 32) + (s2 & 0xffffffff) +
                 (s2 >> 32) + (s3 & 0xffffffff) + (s3 >> 32);
  // Eight values below 2^32 sum to less than 2^35, so the first fold can still leave a carry and
  // the second removes it. The two 16-bit folds work alike: 0x1fffe becomes 0xffff. The byte swap
  // below needs a value of 16 bits.
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  uint64_t folded = sum;
  // On a little-endian machine the bytes 00 01 were loaded as 0x0100; the swap gives 0x0001, the
  // big-endian value.
  if constexpr (std::endian::native == std::endian::little) {
    folded = ((sum & 0xff) << 8) | (sum >> 8);
  }
  // Added after the swap because initial is already a big-endian sum, such as that of
  // PseudoHeaderSum. It may exceed 16 bits, hence the loop.
  folded += initial;
  while (folded >> 16) folded = (folded & 0xffff) + (folded >> 16);
  return static_cast<uint16_t>(folded);
}

uint16_t Checksum(std::string_view data, uint32_t initial) {
  return static_cast<uint16_t>(~ChecksumSum(data, initial));
}

// Lays out 12 bytes: both addresses, a zero, the protocol and the length. Their number is even, so
// the words of the data summed after them stay aligned.
uint32_t PseudoHeaderSum(const netip::IPAddr& src, const netip::IPAddr& dst, uint8_t protocol, size_t length) {
  std::string p = V4(src) + V4(dst);
  p += '\0';
  p += static_cast<char>(protocol);
  Put16(p, static_cast<uint16_t>(length));
  return ChecksumSum(p);
}

base::Result<IPv4Packet> ParseIPv4(std::string_view b) {
  if (b.size() < 20) return base::Fail("ipv4: packet of " + std::to_string(b.size()) + " bytes is too short");
  uint8_t vihl = static_cast<uint8_t>(b[0]);
  if ((vihl >> 4) != 4) return base::Fail("ipv4: not version 4");
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The bounds check must come
  // before ihl is used to cut the header for the checksum.
  size_t ihl = (vihl & 0x0f) * 4u;
  if (ihl < 20 || ihl > b.size()) return base::Fail("ipv4: bad header length");
  size_t total = Get16(b, 2);
  if (total < ihl || total > b.size()) return base::Fail("ipv4: bad total length");
  if (ChecksumSum(b.substr(0, ihl)) != 0xffff) return base::Fail("ipv4: bad header checksum");
  IPv4Packet p;
  p.header.tos = static_cast<uint8_t>(b[1]);
  p.header.id = Get16(b, 4);
  uint16_t frag = Get16(b, 6);
  p.header.dont_fragment = frag & 0x4000;
  p.header.more_fragments = frag & 0x2000;
  // The wire counts in units of 8 bytes: 185 means byte 1480. The largest, 0x1fff, gives 65528 and
  // still fits 16 bits.
  p.header.fragment_offset = static_cast<uint16_t>((frag & 0x1fff) * 8);
  p.header.ttl = static_cast<uint8_t>(b[8]);
  p.header.protocol = static_cast<uint8_t>(b[9]);
  p.header.src = netip::IPAddr{std::string(b.substr(12, 4))};
  p.header.dst = netip::IPAddr{std::string(b.substr(16, 4))};
  // Starts at ihl, not 20: header options count in the checksum but are not kept.
  p.payload = std::string(b.substr(ihl, total - ihl));
  return p;
}

std::string BuildIPv4(const IPv4Header& h, std::string_view payload) {
  std::string out;
  out.reserve(20 + payload.size());
  out.resize(20);
  // The payload goes in before the header is written, because WriteIPv4Header takes the total
  // length from the size of the string.
  out.append(payload);
  WriteIPv4Header(out, h);
  return out;
}

void WriteIPv4Header(std::string& out, const IPv4Header& h, size_t at) {
  auto put16 = [&](size_t i, uint16_t v) { Set16(out, at + i, v); };
  out[at] = '\x45';
  out[at + 1] = static_cast<char>(h.tos);
  // Counts from at, so bytes in front of the IP header are left out of its length.
  put16(2, static_cast<uint16_t>(out.size() - at));
  put16(4, h.id);
  put16(6, static_cast<uint16_t>((h.dont_fragment ? 0x4000 : 0) | (h.more_fragments ? 0x2000 : 0) |
                                 ((h.fragment_offset / 8) & 0x1fff)));
  out[at + 8] = static_cast<char>(h.ttl);
  out[at + 9] = static_cast<char>(h.protocol);
  // The field may hold old bytes, which would enter the sum; it must be zero until the checksum is
  // computed.
  put16(10, 0);
  std::string src = V4(h.src), dst = V4(h.dst);
  std::copy(src.begin(), src.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 12));
  std::copy(dst.begin(), dst.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 16));
  put16(10, Checksum(std::string_view(out).substr(at, 20)));
}

base::Result<std::vector<std::string>> Fragment(const IPv4Header& header, std::string_view payload, size_t mtu) {
  if (20 + payload.size() <= mtu) return std::vector<std::string>{BuildIPv4(header, payload)};
  if (header.dont_fragment) return base::Fail("ipv4: packet too big and must not be fragmented");
  // 28 is the header and the smallest piece of 8 bytes. Below that, piece could be 0 and the loop
  // would not advance.
  if (mtu < 28) return base::Fail("ipv4: MTU too small to fragment");
  if (20 + payload.size() > 65535) return base::Fail("ipv4: packet too big");
  // Offsets are sent in units of 8 bytes, so the piece is rounded down: an MTU of 1500 gives 1480,
  // one of 1499 gives 1472.
  size_t piece = (mtu - 20) / 8 * 8;
  std::vector<std::string> out;
  for (size_t off = 0; off < payload.size(); off += piece) {
    IPv4Header h = header;
    h.fragment_offset = static_cast<uint16_t>(header.fragment_offset + off);
    size_t n = std::min(piece, payload.size() - off);
    // The header may itself belong to a fragment: its offset is added to that of each piece, and
    // its flag stays set on the last one.
    h.more_fragments = header.more_fragments || off + n < payload.size();
    out.push_back(BuildIPv4(h, payload.substr(off, n)));
  }
  return out;
}

// Runs only when Add gets a fragment, so an overdue datagram stays in Pending() until the next one
// comes.
void Reassembler::Expire(Clock::time_point now) {
  std::erase_if(datagrams_, [&](const auto& kv) { return now - kv.second.started >= kTimeout; });
}

std::optional<IPv4Packet> Reassembler::Add(IPv4Packet f, Clock::time_point now) {
  if (!f.header.more_fragments && f.header.fragment_offset == 0) return f;
  Expire(now);
  size_t off = f.header.fragment_offset;
  size_t end = off + f.payload.size();
  // 20 bytes are left for the header of the whole packet, so a payload may end at 65515 at most.
  if (end > kMaxSize - 20) return std::nullopt;
  // Every piece but the last carries a multiple of 8 bytes.
  if (f.header.more_fragments && f.payload.size() % 8 != 0) return std::nullopt;
  Key key{f.header.src.bytes, f.header.dst.bytes, f.header.id, f.header.protocol};
  auto it = datagrams_.find(key);
  if (it == datagrams_.end()) {
    if (datagrams_.size() >= kMaxDatagrams) {
      // started is set by the first piece to arrive and not renewed by later ones, so this evicts
      // the datagram that has waited longest.
      auto oldest = std::min_element(datagrams_.begin(), datagrams_.end(), [](const auto& a, const auto& b) {
        return a.second.started < b.second.started;
      });
      datagrams_.erase(oldest);
    }
    it = datagrams_.emplace(key, Datagram{now, {}, false, {}, std::nullopt, 0}).first;
  }
  // d refers into the map and dies with erase(it), so each path that erases must be done with d by
  // then.
  Datagram& d = it->second;
  if (!f.header.more_fragments) {
    // The fragment without the flag fixes the length. A second one that ends elsewhere contradicts
    // it, and the datagram is given up.
    if (d.total && *d.total != end) {
      datagrams_.erase(it);
      return std::nullopt;
    }
    d.total = end;
  }
  if (d.total && end > *d.total) {
    datagrams_.erase(it);
    return std::nullopt;
  }
  if (off == 0) {
    d.first = f.header;
    d.have_first = true;
  }
  // A repeated offset is ignored and not counted again, so a duplicated fragment does no harm to
  // the size limit.
  if (!d.pieces.contains(off)) {
    d.bytes += f.payload.size();
    // bytes counts what is stored, overlaps included, so overlapping pieces cannot pile up beyond
    // kMaxSize.
    if (d.bytes > kMaxSize) {
      datagrams_.erase(it);
      return std::nullopt;
    }
    d.pieces.emplace(off, std::move(f.payload));
  }
  // Without the last fragment the length is unknown, and without the one at offset 0 there is no
  // header to return.
  if (!d.total || !d.have_first) return std::nullopt;
  // Whole when the pieces cover 0 to total; overlaps keep the earlier bytes.
  std::string data(*d.total, '\0');
  size_t covered = 0;
  for (const auto& [at, bytes] : d.pieces) {
    if (at > covered) return std::nullopt;
    size_t stop = at + bytes.size();
    if (stop > covered) {
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(covered - at), bytes.end(),
                data.begin() + static_cast<std::ptrdiff_t>(covered));
      covered = stop;
    }
  }
  if (covered < *d.total) return std::nullopt;
  IPv4Packet whole;
  whole.header = d.first;
  whole.header.more_fragments = false;
  whole.header.fragment_offset = 0;
  whole.payload = std::move(data);
  datagrams_.erase(it);
  return whole;
}

base::Result<UDPDatagram> ParseUDP(std::string_view b, const netip::IPAddr& src, const netip::IPAddr& dst) {
  if (b.size() < 8) return base::Fail("udp: datagram too short");
  size_t len = Get16(b, 4);
  if (len < 8 || len > b.size()) return base::Fail("udp: bad length");
  // Cut to the UDP length first, so that padding does not enter the checksum.
  b = b.substr(0, len);
  if (Get16(b, 6) != 0 && ChecksumSum(b, PseudoHeaderSum(src, dst, kProtocolUDP, len)) != 0xffff) {
    return base::Fail("udp: bad checksum");
  }
  return UDPDatagram{Get16(b, 0), Get16(b, 2), std::string(b.substr(8))};
}

std::string BuildUDP(const UDPDatagram& d, const netip::IPAddr& src, const netip::IPAddr& dst) {
  std::string out;
  out.reserve(8 + d.payload.size());
  Put16(out, d.src_port);
  Put16(out, d.dst_port);
  Put16(out, static_cast<uint16_t>(8 + d.payload.size()));
  Put16(out, 0);
  out += d.payload;
  uint16_t sum = Checksum(out, PseudoHeaderSum(src, dst, kProtocolUDP, out.size()));
  // A field of 0 would tell the receiver that no checksum was sent; in one's complement 0xffff
  // stands for the same value.
  Set16(out, 6, sum == 0 ? 0xffff : sum);
  return out;
}

base::Result<ARPPacket> ParseARP(std::string_view b) {
  if (b.size() < 28) return base::Fail("arp: packet too short");
  // The address lengths 6 and 4 are what make the fixed offsets 8, 14, 18 and 24 below valid.
  if (Get16(b, 0) != 1 || Get16(b, 2) != kEtherTypeIPv4 || b[4] != 6 || b[5] != 4) {
    return base::Fail("arp: not Ethernet and IPv4");
  }
  ARPPacket p;
  p.op = Get16(b, 6);
  p.sender_mac = std::string(b.substr(8, 6));
  p.sender_ip = netip::IPAddr{std::string(b.substr(14, 4))};
  p.target_mac = std::string(b.substr(18, 6));
  p.target_ip = netip::IPAddr{std::string(b.substr(24, 4))};
  return p;
}

std::string BuildARP(const ARPPacket& p) {
  std::string out("\x00\x01\x08\x00\x06\x04", 6);
  Put16(out, p.op);
  // Cuts or zero-pads to 6 bytes, so the packet is 28 bytes whatever the caller's strings hold.
  auto mac = [](const std::string& m) {
    std::string v = m.substr(0, 6);
    v.resize(6, '\0');
    return v;
  };
  out += mac(p.sender_mac) + V4(p.sender_ip) + mac(p.target_mac) + V4(p.target_ip);
  return out;
}

std::optional<std::string> ICMPEchoReply(std::string_view icmp) {
  if (icmp.size() < 8 || static_cast<uint8_t>(icmp[0]) != 8) return std::nullopt;
  if (ChecksumSum(icmp) != 0xffff) return std::nullopt;
  std::string reply(icmp);
  reply[0] = 0;  // echo reply, same code, identifier, sequence and data
  // The copy still carries the request's checksum, which must be cleared before the new sum is
  // taken.
  Set16(reply, 2, 0);
  Set16(reply, 2, Checksum(reply));
  return reply;
}

}  // namespace tolv::vm::network::stack
