// The VM hardware identity: the machine-specific values a VM shows its guest
// and its network (host name, SMBIOS UUID and serials, the guest's and the
// gateway's MAC addresses). It is kept in vuvu.yaml under guestIdentity, and
// by a container environment as a label with the same JSON keys.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/json/codec.h"

namespace tolv::vm::store {

struct Identity {
  std::string hostname;
  std::string uuid;
  std::string mac_address;
  std::string gateway_mac_address;
  std::string system_serial;
  std::string board_serial;
  std::string chassis_serial;

  friend bool operator==(const Identity&, const Identity&) = default;
};

constexpr auto JsonFields(const Identity*) {
  return json::Fields(json::Field("hostname", &Identity::hostname),
                      json::Field("uuid", &Identity::uuid),
                      json::Field("macAddress", &Identity::mac_address),
                      json::Field("gatewayMacAddress", &Identity::gateway_mac_address),
                      json::Field("systemSerial", &Identity::system_serial, json::OmitEmpty),
                      json::Field("boardSerial", &Identity::board_serial, json::OmitEmpty),
                      json::Field("chassisSerial", &Identity::chassis_serial, json::OmitEmpty));
}

// The first rule the identity breaks, or none. A missing identity (nullptr)
// breaks the host-name rule.
base::Error Validate(const Identity* identity);

// A new identity from the system's cryptographic random source. Its host
// name is "DESKTOP" or "LAPTOP", a hyphen and 7 random upper-case letters or
// digits.
base::Result<Identity> NewIdentity();

}  // namespace tolv::vm::store
