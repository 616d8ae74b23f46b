#include "internal/foundation/crypto/secure_bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tolv::crypto {

void Wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void Wipe(std::string& s) {
  // The whole capacity: a shorter string may still hold older bytes past its
  // end (or in its small-string buffer).
  s.resize(s.capacity());
  Wipe(s.data(), s.size());
  s.clear();
}

namespace {

uint8_t* Allocate(size_t n) { return n == 0 ? nullptr : new uint8_t[n](); }

void Release(uint8_t* p, size_t n) {
  Wipe(p, n);
  delete[] p;
}

}  // namespace

SecureBytes::SecureBytes(size_t n) : data_(Allocate(n)), size_(n) {}

SecureBytes::SecureBytes(std::span<const uint8_t> bytes)
    : data_(Allocate(bytes.size())), size_(bytes.size()) {
  if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
}

SecureBytes SecureBytes::FromString(std::string_view text) {
  return SecureBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

SecureBytes::~SecureBytes() { Release(data_, size_); }

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    Release(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecureBytes SecureBytes::Clone() const { return SecureBytes(span()); }

void SecureBytes::resize(size_t n) {
  if (n == size_) return;
  uint8_t* fresh = Allocate(n);
  if (fresh != nullptr && data_ != nullptr) std::memcpy(fresh, data_, std::min(n, size_));
  Release(data_, size_);
  data_ = fresh;
  size_ = n;
}

void SecureBytes::clear() {
  Release(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tolv::crypto
