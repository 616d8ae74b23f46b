/*
 * Turns a frame length into the prefix bytes that a VM connection carries and back again.
 * FramingFor maps a protocol name to one of four stateless objects; the two stream framings
 * override the prefix calls, and the two datagram ones keep the base class's empty prefix.
 */
#include "internal/vm/network/switch/framing.h"

#include <string>

#include "internal/foundation/base/log.h"

namespace tolv::vm::network::tap {
namespace {

class QemuFraming final : public Framing {
 public:
  bool Stream() const override { return true; }
  size_t PrefixSize() const override { return 4; }
  void Write(char* prefix, uint64_t size) const override {
    if (size > 2147483647u) {
      size = 2147483647u;
      base::log::Warn("size exceeds max limit. Resetting to: " + std::to_string(size));
    }
    for (int i = 0; i < 4; i++) prefix[i] = static_cast<char>((size >> (8 * (3 - i))) & 0xff);
  }
  uint64_t Read(const char* prefix) const override {
    uint64_t v = 0;
    // Without the cast a char of 0x80 or more could be negative and would set all the higher bits.
    for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<uint8_t>(prefix[i]);
    return v;
  }
};

class HyperkitFraming final : public Framing {
 public:
  bool Stream() const override { return true; }
  size_t PrefixSize() const override { return 2; }
  void Write(char* prefix, uint64_t size) const override {
    if (size > 65535) {
      size = 65535;
      base::log::Warn("size out of range. Resetting to " + std::to_string(size));
    }
    // Low byte first: 1500 is 0x05dc and goes out as dc 05, where QemuFraming writes 00 00 05 dc.
    prefix[0] = static_cast<char>(size & 0xff);
    prefix[1] = static_cast<char>((size >> 8) & 0xff);
  }
  uint64_t Read(const char* prefix) const override {
    return static_cast<uint8_t>(prefix[0]) | (uint64_t{static_cast<uint8_t>(prefix[1])} << 8);
  }
};

class DatagramFraming final : public Framing {
 public:
  bool Stream() const override { return false; }
};

class VnetFraming final : public Framing {
 public:
  bool Stream() const override { return false; }
  size_t OffloadHeaderSize() const override { return kVnetHeaderSize; }
};

}  // namespace

const Framing& FramingFor(std::string_view protocol) {
  // Built once and kept until the process ends, so the returned reference stays valid.
  static const QemuFraming qemu;
  static const HyperkitFraming hyperkit;
  static const DatagramFraming datagram;
  static const VnetFraming vnet;
  if (protocol == "qemu") return qemu;
  if (protocol == "vnet") return vnet;
  if (protocol == "bess" || protocol == "vfkit") return datagram;
  return hyperkit;
}

}  // namespace tolv::vm::network::tap
