/*
 * Hashes a label and the controller token into a proof, with one label for each kind, and checks
 * cookies against it.
 */
#include "internal/foundation/crypto/view_proof.h"

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/labels.h"

namespace tolv::crypto {

namespace {

std::string Proof(std::string_view label, std::string_view controller_token) {
  // Copied by length, so a zero byte inside the label is hashed too.
  std::string message(label);
  message.append(controller_token);
  std::string proof = Sha256Hex(message);
  Wipe(message);
  return proof;
}

}  // namespace

std::string TrustedViewProof(std::string_view controller_token) {
  return Proof(labels::kTrustedView, controller_token);
}

std::string RemoteDesktopProof(std::string_view controller_token) {
  return Proof(labels::kRemoteDesktop, controller_token);
}

bool ProofMatches(const std::optional<std::string>& cookie, std::string_view expected) {
  // An empty expected value proves nothing, even for an empty cookie.
  if (!cookie || cookie->empty() || expected.empty()) return false;
  return ConstantTimeEqual(*cookie, expected);
}

}  // namespace tolv::crypto
