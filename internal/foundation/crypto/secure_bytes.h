// SecureBytes: a move-only byte buffer for secrets. Its bytes are wiped
// (OPENSSL_cleanse) when the buffer is destroyed, assigned over, resized or
// cleared, so no copy of a key, password or plaintext stays behind in freed
// memory.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolv::crypto {

// Overwrites n bytes at p with zeros in a way the compiler keeps.
void Wipe(void* p, size_t n);
// Wipes the characters of s (its whole capacity) and clears it.
void Wipe(std::string& s);

// Wipes the strings it names (Wipe above) when it goes out of scope, so a
// secret is gone on every way out of a function:
//   crypto::WipeOnExit wipe{request.password, request.token};
// Declare it after the strings, so that it runs before they are destroyed,
// and never return a named string it guards: the guard would wipe the
// returned value as well.
template <size_t N>
class WipeOnExit {
 public:
  template <class... S>
    requires(sizeof...(S) == N && (std::same_as<S, std::string> && ...))
  explicit WipeOnExit(S&... strings) : strings_{&strings...} {}
  ~WipeOnExit() {
    for (std::string* s : strings_) Wipe(*s);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::array<std::string*, N> strings_;
};
template <class... S>
WipeOnExit(S&...) -> WipeOnExit<sizeof...(S)>;

class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(size_t n);  // n zero bytes
  explicit SecureBytes(std::span<const uint8_t> bytes);
  static SecureBytes FromString(std::string_view text);
  ~SecureBytes();

  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;

  // An explicit copy (for the rare place that needs two).
  SecureBytes Clone() const;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::span<uint8_t> mutable_span() { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Resizes, keeping the first min(old, n) bytes; the old buffer is wiped.
  void resize(size_t n);
  // Wipes and empties.
  void clear();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tolv::crypto
