// Sealing small secrets for the current user.
//
// DataProtector encrypts bytes under a random per-user key so that only the
// same user can open them again. The key is 32 random bytes named by a 16-byte
// random id, and it lives in one of two places:
//   - the Secret Service (the desktop keyring), as an item of the schema
//     "org.tolv.DataProtection" with the attribute "key_id" in the default
//     collection; reaching it needs the tolv::platform_secret target;
//   - the key file $XDG_DATA_HOME/Tolv/data-protection/user-key.json, a
//     private record {"version": 1, "key_id": <32 hex>, "key": <Base64>} in a
//     private folder, made once and never replaced.
// Sealing uses the keyring when it answers without asking the user anything
// (a bus that answers within 2 s and an unlocked default collection), and
// otherwise the key file; the key is made on first use in either place.
// Opening uses the place and key the sealed bytes name.
//
// Sealed bytes (format 1):
//   "TDP1" | source (1 keyring, 2 key file) | key id (16) | nonce (12) |
//   AES-256-GCM ciphertext | tag (16)
// The additional authenticated data is the first 21 bytes followed by the
// purpose, so bytes sealed for one purpose never open for another.
//
// No key is ever built into the program. Keys stay in memory for the life of
// the protector and are wiped when it goes away; they never appear in an
// error text.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

// The two failures callers tell apart. Every error of Protect satisfies
// base::Is(err, ErrCannotSeal()), every error of Unprotect
// base::Is(err, ErrCannotOpen()); the rest of the chain says why.
const base::Error& ErrCannotSeal();
const base::Error& ErrCannotOpen();

// A user key and its id. The destructor wipes both.
struct UserKey {
  std::array<uint8_t, 16> id{};
  std::array<uint8_t, 32> key{};

  UserKey() = default;
  UserKey(const UserKey&) = default;
  UserKey& operator=(const UserKey&) = default;
  ~UserKey();
};

// Where the sealed bytes say their key is kept.
enum class KeySource : uint8_t { kSecretService = 1, kKeyFile = 2 };

// A keyring that can keep user keys. Implementations never prompt: anything
// that would need the user (a locked collection or item) counts as
// unavailable, as does a keyring that does not answer in time.
class UserKeyStore {
 public:
  virtual ~UserKeyStore() = default;
  // The key to seal with: an existing key of this user, or a new one stored
  // now. An error when the keyring cannot be used without the user.
  virtual base::Result<UserKey> SealingKey() = 0;
  // The key with this id; an error when it is missing or cannot be reached.
  virtual base::Result<UserKey> KeyById(const std::array<uint8_t, 16>& id) = 0;
};

class DataProtector {
 public:
  struct Options {
    // The keyring, or null for none (only the key file is used then).
    std::shared_ptr<UserKeyStore> keyring;
    // The key file; empty means the default path below UserDataDir().
    std::string key_file;
  };

  explicit DataProtector(Options opts);
  ~DataProtector();
  DataProtector(const DataProtector&) = delete;
  DataProtector& operator=(const DataProtector&) = delete;

  // Seals plaintext (at most 1 GiB) for purpose (which may be empty).
  base::Result<std::string> Protect(std::string_view purpose, std::string_view plaintext);
  // Opens bytes that Protect sealed for the same purpose.
  base::Result<std::string> Unprotect(std::string_view purpose, std::string_view blob);

  // The default key file: UserDataDir() + "/Tolv/data-protection/user-key.json"
  // (empty when no data directory is known).
  static std::string DefaultKeyFile();

 private:
  base::Result<UserKey> KeyForSealing(KeySource* source);
  base::Result<UserKey> KeyForOpening(KeySource source, const std::array<uint8_t, 16>& id);
  base::Result<UserKey> LoadOrCreateKeyFile();

  Options opts_;
  std::mutex mu_;  // guards the members below; never held across a keyring call
  std::optional<UserKey> sealing_key_;
  KeySource sealing_source_ = KeySource::kKeyFile;
  std::map<std::pair<uint8_t, std::array<uint8_t, 16>>, UserKey> opened_;
};

// Reads the key file at path: a private record in a private folder holding
// exactly {"version": 1, "key_id", "key"}. Anything else is refused.
base::Result<UserKey> ReadKeyFile(const std::string& path);

}  // namespace tolv::platform
