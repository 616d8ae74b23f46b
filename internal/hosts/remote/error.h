// Failures of the remote-host operations: a snake_case code for programs, a
// message for the user and, for host-key failures, the key that the host
// presented so that the user can compare its fingerprint.
#pragma once

#include <optional>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::hosts::remote {

// A pinned or presented SSH host key: its algorithm ("ssh-ed25519") and its
// fingerprint ("SHA256:" and 43 characters of unpadded Base64).
struct HostKey {
  std::string algorithm;
  std::string fingerprint;

  friend bool operator==(const HostKey&, const HostKey&) = default;
};

constexpr auto JsonFields(const HostKey*) {
  return json::Fields(json::Field("algorithm", &HostKey::algorithm),
                      json::Field("fingerprint", &HostKey::fingerprint));
}

// The failure value of every remote-host operation. Its text is its message
// alone.
class Error : public base::ErrorNode {
 public:
  Error(std::string code, std::string message, std::optional<HostKey> host_key = std::nullopt)
      : code_(std::move(code)), message_(std::move(message)), host_key_(std::move(host_key)) {}

  std::string message() const override { return message_; }
  const std::string& code() const { return code_; }
  const std::optional<HostKey>& host_key() const { return host_key_; }

 private:
  std::string code_;
  std::string message_;
  std::optional<HostKey> host_key_;
};

// The wire form of an Error: {"code", "message", "host_key" when present}.
struct ErrorRecord {
  std::string code;
  std::string message;
  std::optional<HostKey> host_key;
};

constexpr auto JsonFields(const ErrorRecord*) {
  return json::Fields(json::Field("code", &ErrorRecord::code),
                      json::Field("message", &ErrorRecord::message),
                      json::Field("host_key", &ErrorRecord::host_key, json::OmitEmpty));
}

// A remote-host failure with this code and message.
base::Error Failure(std::string code, std::string message);
// The same with the host key the host presented.
base::Error HostKeyFailure(std::string code, std::string message, HostKey key);

// The remote-host failure inside err (wrapped or not); nullptr when none.
const Error* FindError(const base::Error& err);

// The wire form of the failure inside err; nullopt when err holds none.
std::optional<ErrorRecord> ToRecord(const base::Error& err);

}  // namespace tolv::hosts::remote
