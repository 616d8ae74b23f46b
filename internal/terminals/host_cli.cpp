#include "internal/terminals/host_cli.h"

#include "internal/crypto/crypto.h"
#include "internal/crypto/labels.h"

namespace tolv::terminals {

std::string HostCLIProof(const std::string& token) {
  return crypto::Sha256Hex(std::string(crypto::labels::kHostCLIProof) + token);
}

}  // namespace tolv::terminals
