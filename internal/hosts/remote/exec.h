// Running commands on the remote host. Deployment and the remote entry need
// only this: run one command line through the remote login shell, with an
// optional stream on its standard input, keep at most 64 KiB of its
// standard output, discard its standard error, and learn its exit status.
// The SSH connection implements RemoteExec; tests use a fake, or LocalShell
// to run the same commands with bash on this machine.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/exit_error.h"

namespace tolv::hosts::remote {

// Standard output of every remote command is kept to this many bytes.
inline constexpr size_t kRemoteOutputLimit = 65536;

// "SSH response exceeds limit": a command printed more than the limit.
const base::Error& ErrOutputTooLarge();

// A bounded output buffer. A write that would make the kept output longer
// than the limit is refused whole with ErrOutputTooLarge(), and so is every
// write after it.
class LimitedOutput {
 public:
  explicit LimitedOutput(size_t limit = kRemoteOutputLimit) : limit_(limit) {}
  base::Error Write(std::string_view data);
  const std::string& data() const { return data_; }
  std::string Take() { return std::move(data_); }
  bool overflowed() const { return overflowed_; }

 private:
  size_t limit_;
  std::string data_;
  bool overflowed_ = false;
};

// A stream of bytes for a command's standard input.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // Reads up to n bytes into buf; 0 at the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A remote command that ended with a non-zero exit status, or without one
// (signal: exit_code() is -1): "remote command exited with status 3".
class RemoteExitError : public base::ExitStatusError {
 public:
  explicit RemoteExitError(int code) : code_(code) {}
  std::string message() const override;
  int exit_code() const override { return code_; }

 private:
  int code_;
};
base::Error RemoteExit(int code);

// The exit status carried by err (a RemoteExitError or any other exit-status
// error of a child process); -1 when err holds none.
int ExitStatusOf(const base::Error& err);

class RemoteExec {
 public:
  virtual ~RemoteExec() = default;
  // Runs command in a new session on the remote host, through the user's
  // login shell. Standard input is `input` until its end (or nothing when
  // null); standard output is captured into a LimitedOutput of
  // kRemoteOutputLimit bytes; standard error is discarded. Gives the output
  // of a command that ended with status 0; otherwise an exit-status error
  // (ExitStatusOf finds the status), ErrOutputTooLarge(), or the failure of
  // the connection. Ending ctx ends the command.
  virtual base::Result<std::string> Run(const base::Context& ctx, std::string_view command,
                                        InputSource* input) = 0;
};

// A RemoteExec that runs each command with `bash -c` on this machine, for
// tests and tools that exercise remote commands without an SSH server.
struct LocalShellOptions {
  // "NAME=value" entries added to the inherited environment.
  std::vector<std::string> env;
  // Words put before "bash -c command" (for example a program that changes
  // the user first); empty to run bash directly.
  std::vector<std::string> prefix;
  // Receives the standard error of each command (discarded when empty).
  std::function<void(std::string_view)> stderr_sink;
};

class LocalShell : public RemoteExec {
 public:
  explicit LocalShell(LocalShellOptions options = {}) : options_(std::move(options)) {}
  base::Result<std::string> Run(const base::Context& ctx, std::string_view command,
                                InputSource* input) override;

 private:
  LocalShellOptions options_;
};

}  // namespace tolv::hosts::remote
