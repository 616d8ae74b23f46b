/*
 * Turns the paired-phone file into records in memory and back. Reading picks one of two layouts by
 * whether a "devices" key is present, opens or decodes the secrets, then checks each record
 * against those before it; one bad record loses the whole list. Writing produces a single form,
 * version 3, so a clear file that is read and encoded again comes out sealed. Both directions take
 * the data protection as a function and share the purpose strings, which have to match for a
 * sealed field to open.
 */
#include "internal/browser/phone/records.h"

#include <set>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/json/codec.h"
#include "internal/browser/phonerelay/relay.h"
#include "internal/foundation/platform/random.h"

namespace tolv::browser::phone {

// A record as the file holds it.
struct WireRecord {
  std::string id;
  std::string Seed;
  std::string Pin;
  std::string Relay;
  std::string Lookup;
  std::string Admin;
  std::optional<DeviceInfo> device;
  std::string paired_at;
  // Seed, Lookup and Admin hold clear secrets when the file is a clear one. Declaring a destructor
  // also suppresses the implicit move, so a growing vector copies its records and each old one is
  // wiped as it is destroyed.
  ~WireRecord() {
    crypto::Wipe(Seed);
    crypto::Wipe(Lookup);
    crypto::Wipe(Admin);
  }
};
// The pointer only selects the overload for its type and is never read.
constexpr auto JsonFields(const WireRecord*) {
  return json::Fields(
      json::Field("id", &WireRecord::id, json::OmitEmpty), json::Field("Seed", &WireRecord::Seed),
      json::Field("Pin", &WireRecord::Pin), json::Field("Relay", &WireRecord::Relay),
      json::Field("Lookup", &WireRecord::Lookup), json::Field("Admin", &WireRecord::Admin),
      json::Field("device", &WireRecord::device, json::OmitEmpty),
      json::Field("paired_at", &WireRecord::paired_at));
}

struct WireStore {
  int version = 0;
  std::vector<WireRecord> devices;
};
constexpr auto JsonFields(const WireStore*) {
  return json::Fields(json::Field("version", &WireStore::version),
                      json::Field("devices", &WireStore::devices));
}

namespace {

// Each secret is sealed under its own purpose, so a Seed blob put in the Lookup field does not
// open. Changing one of these strings makes the files already written unreadable.
constexpr std::string_view kSeedPurpose = "mobile-paired-device:Seed";
constexpr std::string_view kLookupPurpose = "mobile-paired-device:Lookup";
constexpr std::string_view kAdminPurpose = "mobile-paired-device:Admin";

base::Error Unreadable() { return base::Error::New("无法读取手机配对记录"); }

// The clear value of a sealed field: standard Base64 of the blob.
base::Result<std::string> Open(const Seal& unseal, std::string_view purpose,
                               std::string_view text) {
  // The empty function is ruled out before the call, and a failure of either step becomes the same
  // error, so the caller learns nothing of the cause.
  auto blob = base::Base64DecodeStrict(text);
  if (!blob || !unseal) return base::Fail(Unreadable());
  auto plain = unseal(purpose, *blob);
  if (!plain) return base::Fail(Unreadable());
  return plain;
}

}  // namespace

// The seed is left to its own SecureBytes type; these two are plain strings and have to be wiped
// here.
PhoneRecord::~PhoneRecord() {
  crypto::Wipe(lookup);
  crypto::Wipe(admin);
}

// Declaring the moves deletes the implicit copy, so secrets are duplicated only by an explicit
// call. A new field must be added here too, or clones lose it.
PhoneRecord PhoneRecord::Clone() const {
  PhoneRecord r;
  r.id = id;
  r.seed = seed.Clone();
  r.pin = pin;
  r.relay = relay;
  r.lookup = lookup;
  r.admin = admin;
  r.device = device;
  r.paired_at = paired_at;
  return r;
}

base::Result<std::string> NewPhoneID(const RandomSource& random) {
  uint8_t raw[12];
  base::Error err = random ? random(raw, sizeof raw) : platform::RandomBytes(raw, sizeof raw);
  if (err) return base::Fail(err);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string LegacyPhoneID(std::span<const uint8_t> seed) {
  std::string input = "tolv-phone-id:";
  input.append(reinterpret_cast<const char*>(seed.data()), seed.size());
  // The same seed has to give the same id on every read, so the prefix and the cut to 12 of the
  // digest's 32 bytes must not change. The input is wiped because it contains the seed.
  auto digest = crypto::Sha256(crypto::AsBytes(input));
  crypto::Wipe(input);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 12));
}

base::Result<std::vector<PhoneRecord>> ParsePhoneRecords(std::string_view bytes, const Seal& unseal,
                                                         bool* clear) {
  // A file whose top-level object has no "devices" key (in any letter
  // case) is one legacy record.
  bool has_devices = false;
  // Bytes that do not parse leave has_devices false and take the legacy path, where decoding them
  // fails.
  if (auto doc = json::Parse(bytes); doc && doc->is_object()) {
    for (const auto& [key, value] : doc->items()) {
      (void)value;
      has_devices |= base::AsciiEqualFold(key, "devices");
    }
  }
  WireStore store;
  const bool legacy = !has_devices;
  if (legacy) {
    store.version = 0;
    store.devices.emplace_back();
    if (json::DecodeLenient(bytes, store.devices.back())) return base::Fail(Unreadable());
  } else if (json::DecodeLenient(bytes, store)) {
    return base::Fail(Unreadable());
  }
  const bool sealed = !legacy && store.version == 3;
  // Set before the records are checked, so it is filled in even when one of them fails later; a
  // file that does not decode leaves it untouched.
  if (clear != nullptr) *clear = !sealed;
  if (store.devices.size() > kMaxPhones) return base::Fail(Unreadable());
  std::vector<PhoneRecord> out;
  std::set<std::string> ids;
  std::vector<std::string> lookups;
  for (WireRecord& w : store.devices) {
    PhoneRecord r;
    std::string seed;
    if (sealed) {
      auto s = Open(unseal, kSeedPurpose, w.Seed);
      auto l = Open(unseal, kLookupPurpose, w.Lookup);
      if (!s || !l) return base::Fail(Unreadable());
      seed = std::move(*s);
      r.lookup = std::move(*l);
      // Admin is optional: an empty one stays empty and is not unsealed, as EncodePhoneRecords
      // writes it.
      if (!w.Admin.empty()) {
        auto a = Open(unseal, kAdminPurpose, w.Admin);
        if (!a) return base::Fail(Unreadable());
        r.admin = std::move(*a);
      }
    } else {
      auto s = base::Base64DecodeStrict(w.Seed);
      if (!s) return base::Fail(Unreadable());
      seed = std::move(*s);
      r.lookup = w.Lookup;
      r.admin = w.Admin;
    }
    crypto::WipeOnExit wipe{seed};
    if (seed.size() != 32 || !phonerelay::RelayOrigin(w.Relay) || r.lookup.empty())
      return base::Fail(Unreadable());
    r.seed = crypto::SecureBytes::FromString(seed);
    // A record without an id gets the one derived from its seed, so two such records with equal
    // seeds collide in the id check below.
    r.id = w.id.empty() ? LegacyPhoneID(r.seed.span()) : w.id;
    for (const std::string& other : lookups) {
      if (crypto::ConstantTimeEqual(other, r.lookup)) return base::Fail(Unreadable());
    }
    if (!ids.insert(r.id).second) return base::Fail(Unreadable());
    lookups.push_back(r.lookup);
    r.pin = w.Pin;
    r.relay = w.Relay;
    r.device = w.device;
    r.paired_at = w.paired_at;
    out.push_back(std::move(r));
  }
  for (std::string& l : lookups) crypto::Wipe(l);
  return out;
}

base::Result<std::string> EncodePhoneRecords(const std::vector<PhoneRecord>& records,
                                             const Seal& seal) {
  if (!seal) return base::Fail("data protection is not available");
  WireStore store;
  store.version = 3;
  auto sealed = [&seal](std::string_view purpose,
                        std::string_view plain) -> base::Result<std::string> {
    auto blob = seal(purpose, plain);
    if (!blob) return base::Fail(blob.error());
    return base::Base64Encode(*blob, base::Base64Alphabet::Std);
  };
  for (const PhoneRecord& r : records) {
    // The reference holds for this round only, since the next emplace_back may move the vector's
    // storage.
    WireRecord& w = store.devices.emplace_back();
    w.id = r.id;
    auto s = sealed(kSeedPurpose, r.seed.view());
    auto l = sealed(kLookupPurpose, r.lookup);
    if (!s) return base::Fail(s.error());
    if (!l) return base::Fail(l.error());
    w.Seed = std::move(*s);
    w.Lookup = std::move(*l);
    if (!r.admin.empty()) {
      auto a = sealed(kAdminPurpose, r.admin);
      if (!a) return base::Fail(a.error());
      w.Admin = std::move(*a);
    }
    w.Pin = r.pin;
    w.Relay = r.relay;
    w.device = r.device;
    w.paired_at = r.paired_at;
  }
  auto text = json::EncodeIndented(store);
  if (!text) return base::Fail(text.error());
  text->push_back('\n');
  return text;
}

}  // namespace tolv::browser::phone
