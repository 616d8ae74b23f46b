// Shared pieces of the phone area's tests: a data protector over a key
// file in a temporary folder.
#pragma once

#include <memory>

#include "internal/browser/phone/core.h"
#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::browser::phone::testing {

struct Sealing {
  std::shared_ptr<platform::DataProtector> protector;
  explicit Sealing(const std::string& key_file)
      : protector(std::make_shared<platform::DataProtector>(
            platform::DataProtector::Options{nullptr, key_file})) {}
  auto Seal() const {
    auto p = protector;
    return [p](std::string_view purpose, std::string_view plain) {
      return p->Protect(purpose, plain);
    };
  }
  auto Unseal() const {
    auto p = protector;
    return [p](std::string_view purpose, std::string_view blob) {
      return p->Unprotect(purpose, blob);
    };
  }
};

}  // namespace tolv::browser::phone::testing
