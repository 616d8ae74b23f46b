// The primitives of the SFTP wire format: big-endian uint32 and uint64 (the
// high half first) and strings as a uint32 count followed by the bytes.
// Readers take the remaining input and advance it past what they read; every
// shortfall is "packet too short".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/sharing/sftp/status.h"

namespace tolv::sharing::sftp::wire {

inline void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

inline uint32_t GetU32(const char* p) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

inline void AppendU8(std::string& buf, uint8_t v) { buf.push_back(static_cast<char>(v)); }

inline void AppendU32(std::string& buf, uint32_t v) {
  char p[4];
  PutU32(p, v);
  buf.append(p, 4);
}

inline void AppendU64(std::string& buf, uint64_t v) {
  AppendU32(buf, static_cast<uint32_t>(v >> 32));
  AppendU32(buf, static_cast<uint32_t>(v));
}

inline void AppendString(std::string& buf, std::string_view s) {
  AppendU32(buf, static_cast<uint32_t>(s.size()));
  buf.append(s);
}

inline base::Result<uint32_t> ReadU32(std::string_view& in) {
  if (in.size() < 4) return base::Fail(ErrPacketTooShort());
  uint32_t v = GetU32(in.data());
  in.remove_prefix(4);
  return v;
}

inline base::Result<uint64_t> ReadU64(std::string_view& in) {
  if (in.size() < 8) return base::Fail(ErrPacketTooShort());
  uint64_t v = (static_cast<uint64_t>(GetU32(in.data())) << 32) | GetU32(in.data() + 4);
  in.remove_prefix(8);
  return v;
}

// A string that refers into the input (no copy).
inline base::Result<std::string_view> ReadStringView(std::string_view& in) {
  auto n = ReadU32(in);
  if (!n) return base::Fail(n.error());
  if (*n > in.size()) return base::Fail(ErrPacketTooShort());
  std::string_view s = in.substr(0, *n);
  in.remove_prefix(*n);
  return s;
}

inline base::Result<std::string> ReadString(std::string_view& in) {
  auto s = ReadStringView(in);
  if (!s) return base::Fail(s.error());
  return std::string(*s);
}

}  // namespace tolv::sharing::sftp::wire
