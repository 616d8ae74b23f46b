// The paired-device file, mobile-paired-device.json: the paired phones in
// pairing order, their secrets sealed with the user-scope data protection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/json/codec.h"

namespace tolv::browser::phone {

inline constexpr std::string_view kPhoneFile = "mobile-paired-device.json";
inline constexpr size_t kMaxPhones = 8;

struct DeviceInfo {
  std::string platform;
  std::string model;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};
constexpr auto JsonFields(const DeviceInfo*) {
  return json::Fields(json::Field("platform", &DeviceInfo::platform),
                      json::Field("model", &DeviceInfo::model));
}

// One paired phone, with its secrets in the clear (in memory only).
struct PhoneRecord {
  std::string id;
  crypto::SecureBytes seed;  // 32 bytes
  std::string pin;
  std::string relay;
  std::string lookup;
  std::string admin;
  std::optional<DeviceInfo> device;
  std::string paired_at;  // RFC 3339, UTC
  PhoneRecord() = default;
  PhoneRecord(PhoneRecord&&) = default;
  PhoneRecord& operator=(PhoneRecord&&) = default;
  ~PhoneRecord();
  PhoneRecord Clone() const;
};

using Seal =
    std::function<base::Result<std::string>(std::string_view purpose, std::string_view plain)>;

// The records of the file's bytes: versions 3 (sealed) and 2 and the
// legacy single record (clear); *clear tells the latter. Any fault fails
// the whole file with "无法读取手机配对记录".
base::Result<std::vector<PhoneRecord>> ParsePhoneRecords(std::string_view bytes, const Seal& unseal,
                                                         bool* clear = nullptr);
// The file's bytes for records, version 3, sealed, indented by two spaces.
base::Result<std::string> EncodePhoneRecords(const std::vector<PhoneRecord>& records,
                                             const Seal& seal);

// Fills n bytes at buf from a secure random source, or fails.
using RandomSource = std::function<base::Error(void* buf, size_t n)>;

// 12 bytes from random (the kernel's source when it is empty) as 24
// lower-case hexadecimal digits. A failing source fails the id: none is
// made of bytes it did not fill.
base::Result<std::string> NewPhoneID(const RandomSource& random = {});
// The stable id of a record read without one.
std::string LegacyPhoneID(std::span<const uint8_t> seed);

}  // namespace tolv::browser::phone
