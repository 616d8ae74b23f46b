// A small program for the data-protection tests: runs a sequence of
// operations with one DataProtector, as a fresh process of the user would,
// with the keyring reached through the Secret Service.
//
//   data_protection_tool [--timeout-ms N] OP PURPOSE HEX [OP PURPOSE HEX ...]
//
// OP is "protect" or "unprotect"; HEX is the input in hex ("-" for none).
// OP "keyring" (PURPOSE and HEX ignored) asks the keyring for its sealing
// key and prints "ok" (never the key) or why it is unavailable.
// One line per operation: "ok <hex output>", or "cannot-seal <text>" /
// "cannot-open <text>" / "error <text>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/platform/secret_store.h"

namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolv::platform;
  int i = 1;
  std::chrono::milliseconds timeout = std::chrono::seconds(2);
  if (i + 1 < argc && std::string(argv[i]) == "--timeout-ms") {
    timeout = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    i += 2;
  }
  auto keyring = SecretServiceKeyStore(timeout);
  DataProtector protector({.keyring = keyring});
  for (; i + 2 < argc; i += 3) {
    const std::string op = argv[i];
    const std::string purpose = argv[i + 1];
    const std::string input = Unhex(argv[i + 2]);
    tolv::base::Result<std::string> r = tolv::base::Fail("unknown operation");
    if (op == "protect") r = protector.Protect(purpose, input);
    if (op == "unprotect") r = protector.Unprotect(purpose, input);
    if (op == "keyring") {
      auto key = keyring->SealingKey();
      r = key ? tolv::base::Result<std::string>("") : tolv::base::Fail(key.error());
    }
    if (r) {
      std::printf("ok %s\n", Hex(*r).c_str());
    } else if (tolv::base::Is(r.error(), ErrCannotSeal())) {
      std::printf("cannot-seal %s\n", r.error().message().c_str());
    } else if (tolv::base::Is(r.error(), ErrCannotOpen())) {
      std::printf("cannot-open %s\n", r.error().message().c_str());
    } else {
      std::printf("error %s\n", r.error().message().c_str());
    }
  }
  return 0;
}
