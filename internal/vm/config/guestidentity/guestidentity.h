// The VM hardware identity: the machine-specific values a VM shows its guest
// and its network (host name, SMBIOS UUID and serials, the guest's and the
// gateway's MAC addresses). It is kept in vuvu.yaml under guestIdentity and
// by a container environment as JSON with the same keys.
//
// New draws an identity whose host name looks like a real PC's: "DESKTOP-"
// or "LAPTOP-" and seven characters, or a model prefix of the built-in
// hardware catalogue, "-" and six or seven characters (lower-cased half of
// the time).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::vm::config::guestidentity {

struct Identity {
  std::string hostname;
  std::string uuid;
  std::string mac_address;
  std::string gateway_mac_address;
  std::string system_serial;
  std::string board_serial;
  std::string chassis_serial;

  // The first rule broken, or none. A missing identity (nullptr) breaks the
  // host-name rule.
  static base::Error Validate(const Identity* identity);
  base::Error Validate() const { return Validate(this); }
  // The UUID without its hyphens.
  std::string MachineID() const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

constexpr auto JsonFields(const Identity*) {
  return json::Fields(json::Field("hostname", &Identity::hostname), json::Field("uuid", &Identity::uuid),
                      json::Field("macAddress", &Identity::mac_address),
                      json::Field("gatewayMacAddress", &Identity::gateway_mac_address),
                      json::Field("systemSerial", &Identity::system_serial, json::OmitEmpty),
                      json::Field("boardSerial", &Identity::board_serial, json::OmitEmpty),
                      json::Field("chassisSerial", &Identity::chassis_serial, json::OmitEmpty));
}

// Where the draws come from. Read fills the whole buffer or fails.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual base::Error Read(std::span<uint8_t> buf) = 0;
};

// The kernel's cryptographic random source; safe on any thread.
RandomSource& SystemRandom();

// A new identity from the system's random source.
base::Result<Identity> New();
// A new identity from the given source, drawn in a fixed order: the host
// name, then 28 bytes for the UUID and the two MACs, then the three serials.
base::Result<Identity> Generate(RandomSource& random);

// ---- The hardware catalogue -------------------------------------------------

struct HardwareProfile {
  std::string kind;
  std::string vendor;
  std::string model;
  std::string prefix;
};

struct HardwareCatalog {
  // desktop, laptop and workstation rows, in file order.
  std::vector<HardwareProfile> computers;
  // motherboard rows, in file order.
  std::vector<HardwareProfile> motherboards;
};

// Reads and checks a catalogue text (CSV with the header
// "kind,vendor,model,prefix" and rows of exactly four fields); the first
// fault ends the parse.
base::Result<HardwareCatalog> ParseHardwareCatalog(std::string_view text);
// The built-in catalogue text.
std::string_view EmbeddedCatalogText();

// ---- Steps of the draw (exposed for tests) ---------------------------------

// Uniform in [0, n) by rejection sampling over big-endian bytes; "empty
// hostname choice" for n <= 0.
base::Result<int64_t> RandomIndex(RandomSource& random, int64_t n);
// n characters of A-Z0-9, bytes 252 to 255 discarded.
base::Result<std::string> RandomHostnameSuffix(RandomSource& random, size_t n);
// Generate with another catalogue (or its load error) in place of the
// built-in one.
base::Result<Identity> GenerateWith(RandomSource& random, const base::Result<HardwareCatalog>& catalog);
// A host name drawn from the given catalogue, or its load error.
base::Result<std::string> GenerateHostname(RandomSource& random, const base::Result<HardwareCatalog>& catalog);

}  // namespace tolv::vm::config::guestidentity
