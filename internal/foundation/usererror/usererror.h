// User failures: a technical failure turned into one Simplified Chinese
// message a user can act on, of one fixed shape:
//
//   <operation>失败：<reason>。<advice>[（代码 <code>）]
//
// The failure keeps its cause, so callers can still test for known causes
// with base::Is and base::As, and may carry a short code that agents and the
// web workbench use to recognise it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::usererror {

// The node behind every user failure. Its text is the whole message; its one
// cause (when there is one) is the underlying failure.
class Failure : public base::ErrorNode {
 public:
  Failure(std::string message, std::string code, base::Error cause)
      : message_(std::move(message)), code_(std::move(code)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  std::vector<base::Error> causes() const override;
  const std::string& code() const { return code_; }
  const base::Error& cause() const { return cause_; }

 private:
  std::string message_;
  std::string code_;
  base::Error cause_;
};

// The reason used when no known cause is recognised.
inline constexpr std::string_view kUnknownReason = "未能取得可识别的错误原因";

// The user reason for a failure, recognised anywhere in its cause chain; empty
// for no failure and for failures that no rule recognises.
std::string Reason(const base::Error& err);

// A user failure for err with the reason of Reason (kUnknownReason when that
// is empty), no code, and err as its cause. No failure gives no failure.
base::Error Wrap(std::string_view operation, const base::Error& err, std::string_view advice);

// Wrap for failures that come straight from the system (a process exit, a
// path failure, an errno, a failed system call). A network failure whose text
// already holds a Chinese character is a user message already and is returned
// as it is; anything else is wrapped. No failure gives no failure.
base::Error Display(std::string_view operation, const base::Error& err, std::string_view advice);

// A user failure with a reason chosen by the caller.
base::Error New(std::string_view operation, std::string_view reason, std::string_view advice,
                const base::Error& cause);

// A user failure whose whole text is message (already in the message shape
// or a sentence of its own), with no code.
base::Error Text(std::string message, const base::Error& cause);

// A user failure with a code that programs can test; the code is appended to
// the message as "（代码 <code>）".
base::Error Coded(std::string_view operation, std::string_view reason, std::string_view advice,
                  std::string_view code, const base::Error& cause);

// The code of the first user failure in the chain that has one.
std::string Code(const base::Error& err);

// True when the chain holds a connection reset or abort.
bool ConnectionReset(const base::Error& err);

// True when the chain holds any of these errno values.
bool IsErrno(const base::Error& err, std::initializer_list<int> codes);

// The message shape: operation, "失败：", the reason with every trailing "。",
// "；" and ";" removed, "。", the advice.
std::string Message(std::string_view operation, std::string_view reason, std::string_view advice);

// True when the text holds a Han (Chinese) character.
bool ContainsHan(std::string_view text);

}  // namespace tolv::usererror
