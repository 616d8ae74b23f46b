// Big-endian fields of the stack's packet headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolv::vm::network::stack {

// Reads and writes 16- and 32-bit big-endian values in a string: Put appends, Set overwrites bytes
// that must already exist. Nothing here checks bounds, so a caller must know the length first. The
// uint8_t casts keep a byte such as 0xf2 from sign-extending.
inline uint16_t Get16(std::string_view d, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(d[at]) << 8) | static_cast<uint8_t>(d[at + 1]));
}
inline uint32_t Get32(std::string_view d, size_t at) { return (uint32_t{Get16(d, at)} << 16) | Get16(d, at + 2); }
inline void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
inline void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}
inline void Set16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v & 0xff);
}

}  // namespace tolv::vm::network::stack
