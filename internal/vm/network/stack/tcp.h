// TCP segments of the gateway's stack: the header with its MSS, window
// scale and timestamp options, built and parsed with the pseudo-header checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/netip/netip.h"

namespace tolv::vm::network::stack {

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPPsh = 0x08;
inline constexpr uint8_t kTCPAck = 0x10;

struct TCPSegment {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::optional<uint16_t> mss;
  std::optional<uint8_t> window_scale;
  // The timestamp option: the sender's clock and the echo of the peer's.
  struct Timestamp {
    uint32_t value = 0;
    uint32_t echo = 0;
  };
  std::optional<Timestamp> timestamp;
  std::string payload;

  bool Has(uint8_t f) const { return (flags & f) != 0; }
  // The sequence space the segment takes: its bytes, and one each for SYN
  // and FIN.
  uint32_t Length() const {
    return static_cast<uint32_t>(payload.size()) + (Has(kTCPSyn) ? 1 : 0) + (Has(kTCPFin) ? 1 : 0);
  }
};

// Parses a segment carried from src to dst; the checksum must match and
// the data offset must lie within the bytes. Unknown options are skipped.
base::Result<TCPSegment> ParseTCP(std::string_view bytes, const netip::IPAddr& src, const netip::IPAddr& dst);
// The segment with its options and checksum.
std::string BuildTCP(const TCPSegment& s, const netip::IPAddr& src, const netip::IPAddr& dst);
// The same carrying payload (s.payload is not used), appended to out: a
// sender builds the packet's own header in front in the same buffer. With
// partial_checksum the checksum field holds the pseudo header's sum only,
// for a link that completes it (a segment-offload frame).
void AppendTCP(std::string& out, const TCPSegment& s, std::string_view payload, const netip::IPAddr& src,
               const netip::IPAddr& dst, bool partial_checksum = false);

// Sequence number comparisons modulo 2^32.
inline bool SeqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool SeqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

}  // namespace tolv::vm::network::stack
