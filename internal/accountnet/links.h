// What the account links share with their callers: the error values every
// failure of an account network is recognised by, the bounded collector of
// an SSH session's error output, and the one-line form of that output for
// the event log.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tolv::accountnet {

// "账号专属网络启动失败，已阻止回落到环境出口": every AccountRouteError
// answers to it with base::Is, whatever its message.
const base::Error& ErrAccountNetworkFailed();
// "当前环境不支持这个账号出口".
const base::Error& ErrAccountNetworkUnsupported();

inline constexpr std::string_view kAccountNetworkFailedText =
    "账号专属网络启动失败，已阻止回落到环境出口";

// A failure of an account network: the user text, and the cause kept for
// the log (unwrapping gives it).
class AccountRouteError : public base::ErrorNode {
 public:
  AccountRouteError(std::string message, base::Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  std::vector<base::Error> causes() const override {
    if (!cause_) return {};
    return {cause_};
  }
  bool matches(const base::Error& target) const override {
    return target == ErrAccountNetworkFailed();
  }

 private:
  std::string message_;
  base::Error cause_;
};

base::Error AccountRouteFailure(std::string message, base::Error cause);

// Collects at most max bytes; a write always reports the whole input as
// written and never fails, keeping only what still fits.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(size_t max) : max_(max) {}
  size_t Write(std::string_view data);
  std::string Read() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t max_;
};

inline constexpr size_t kStderrCap = 2048;

// Pieces split at carriage returns and line feeds, trimmed, empty ones
// dropped, each cut to 160 bytes (then "..."), at most the first 4, joined
// with " | ".
std::string SanitizeAccountNetworkStderr(std::string_view text);

}  // namespace tolv::accountnet
