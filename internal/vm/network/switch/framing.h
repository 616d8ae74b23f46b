// How Ethernet frames travel over a VM connection: one frame per datagram,
// or a length prefix in front of each frame on a byte stream.
//
//   "qemu"          stream, 4-byte big-endian length (QEMU's stream netdev)
//   "bess", "vfkit" datagram, one frame each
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
};

// The framing of a protocol name.
const Framing& FramingFor(std::string_view protocol);

}  // namespace tolv::vm::network::tap
