// How Ethernet frames travel over a VM connection: one frame per datagram,
// or a length prefix in front of each frame on a byte stream.
//
//   "qemu"          stream, 4-byte big-endian length (QEMU's stream netdev)
//   "bess", "vfkit" datagram, one frame each
//   "vnet"          datagram, one frame each behind the 10-byte virtio-net
//                   header of a TAP descriptor opened with IFF_VNET_HDR
//   anything else   stream, 2-byte little-endian length
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolv::vm::network::tap {

class Framing {
 public:
  virtual ~Framing() = default;
  // True when frames are length-prefixed on a byte stream.
  virtual bool Stream() const = 0;
  // The size of the length prefix; 0 for a datagram framing.
  virtual size_t PrefixSize() const { return 0; }
  // A new zeroed length prefix.
  std::string Buf() const { return std::string(PrefixSize(), '\0'); }
  // Encodes a frame length into prefix (PrefixSize() bytes). A length the
  // prefix cannot hold is written as its largest value, with a warning.
  virtual void Write(char* /*prefix*/, uint64_t /*size*/) const {}
  // Decodes a prefix into a frame length.
  virtual uint64_t Read(const char* /*prefix*/) const { return 0; }
  // The size of the virtio-net header before each datagram's frame; 0 when
  // there is none. Only a port with the header takes a segment-offload
  // frame, which its far end cuts into segments.
  virtual size_t OffloadHeaderSize() const { return 0; }
};

// The virtio-net header (struct virtio_net_hdr, little-endian fields) as
// it travels in front of a frame.
inline constexpr size_t kVnetHeaderSize = 10;
inline constexpr uint8_t kVnetNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kVnetGSONone = 0;
inline constexpr uint8_t kVnetGSOTCPv4 = 1;

// The framing of a protocol name.
const Framing& FramingFor(std::string_view protocol);

}  // namespace tolv::vm::network::tap
