// The transport of the browser controller in a virtual machine: every
// connection is an OpenSSH child of its own that forwards its standard input
// and output to the controller's port in the guest (`ssh -W`). The way the
// child ends is turned into a classified failure with a user text and a
// code, and a failed controller call is worded for the user here.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::web {
class Conn;
}

namespace tolv::browser::browser {

// The first bytes of the child's error output; later output is dropped.
inline constexpr size_t kSSHStderrLimit = 4096;

class SSHStderr {
 public:
  // Keeps what still fits below kSSHStderrLimit; always reports the whole
  // input as written.
  size_t Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// A classified end of the forwarding child. Its text is "SSH 连接失败："
// and the reason.
class SSHFailure : public base::ErrorNode {
 public:
  SSHFailure(std::string code, std::string reason, std::string next)
      : code_(std::move(code)), reason_(std::move(reason)), next_(std::move(next)) {}
  std::string message() const override { return "SSH 连接失败：" + reason_; }
  const std::string& code() const { return code_; }  // "browser.ssh.<kind>"
  const std::string& reason() const { return reason_; }
  const std::string& next() const { return next_; }

 private:
  std::string code_, reason_, next_;
};

// The failure of a child that exited with a code above 0, by the first row
// of the classification table whose text the lower-cased error output holds
// (255 without a match: "failed"); none for anything else.
base::Error ClassifyBrowserSSH(std::string_view stderr_text, const base::Error& wait_error);

// The user wording of a failed controller call: a cancellation or an
// expired deadline in the cause is worded generically (even when an SSH
// failure was recorded too); a classified SSH failure gives its reason, its
// next step and its code; anything else is usererror::Wrap.
base::Error BrowserTransportError(std::string_view operation, const base::Error& cause,
                                  std::string_view next);

// One forwarded connection: cmd is the SSH child (its pipes are set here),
// started in its own process group and killed with it when life ends or the
// connection closes. A dial context that ends before the dial returns
// closes the connection.
base::Result<std::unique_ptr<web::Conn>> DialGuestBrowser(const base::Context& dial,
                                                          const base::Context& life,
                                                          proc::Command cmd);

}  // namespace tolv::browser::browser
