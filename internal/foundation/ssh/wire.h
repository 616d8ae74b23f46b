// The SSH wire encoding (uint32, uint64, string, mpint) and the text forms
// OpenSSH uses for keys: Base64 blobs, "SHA256:" fingerprints and
// authorized_keys lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::ssh {

// Reads SSH wire values from a byte string it does not own. A read past the
// end fails and leaves the reader failed.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  std::optional<uint32_t> U32();
  std::optional<uint64_t> U64();
  // A length-prefixed string; the view points into the input.
  std::optional<std::string_view> String();

  size_t offset() const { return pos_; }
  bool empty() const { return pos_ == data_.size(); }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

void PutU32(std::string& out, uint32_t v);
void PutString(std::string& out, std::string_view s);

// Standard Base64 with padding, and its decoding (white space refused).
std::string Base64Encode(std::string_view data);
base::Result<std::string> Base64Decode(std::string_view text);

// "SHA256:" and the unpadded Base64 of the SHA-256 of a key's wire form, as
// ssh-keygen -l prints it.
std::string FingerprintSHA256(std::string_view blob);

// The key type name at the start of a public key's wire form ("ssh-ed25519",
// "ssh-ed25519-cert-v01@openssh.com"); empty when the blob is malformed.
std::string KeyTypeOf(std::string_view blob);

// One line of the OpenSSH public-key format: "<type> <base64> [comment]".
struct AuthorizedKey {
  std::string type;
  std::string blob;
  std::string comment;
};
// Parses one such line (surrounding white space ignored). The type named in
// the text must equal the type inside the blob.
base::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line);
// "<type> <base64>" for a blob.
std::string AuthorizedKeyLine(std::string_view blob);

}  // namespace tolv::ssh
