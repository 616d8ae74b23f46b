// A client of the QEMU machine protocol over a Unix-domain socket: the
// greeting, capability negotiation, commands with ids, events skipped.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::vm::drivers::qemu {

// An error answer of the monitor: its class and description.
class QMPError : public base::ErrorNode {
 public:
  QMPError(std::string cls, std::string desc) : cls_(std::move(cls)), desc_(std::move(desc)) {}
  std::string message() const override { return desc_; }
  const std::string& error_class() const { return cls_; }

 private:
  std::string cls_, desc_;
};

class QMPClient {
 public:
  // Connects to the socket within the timeout (no handshake yet).
  static base::Result<std::unique_ptr<QMPClient>> Dial(const std::string& socket, std::chrono::nanoseconds timeout);
  ~QMPClient();
  QMPClient(const QMPClient&) = delete;
  QMPClient& operator=(const QMPClient&) = delete;

  // Reads the greeting and negotiates the capabilities.
  base::Error Connect();
  // Runs one command; the "return" value as JSON text.
  base::Result<std::string> Execute(const std::string& command, const json::Value& arguments = json::Value());
  void Close();

 private:
  explicit QMPClient(int fd, std::chrono::nanoseconds timeout) : fd_(fd), timeout_(timeout) {}
  base::Result<std::string> ReadLine();
  base::Result<json::Value> ReadMessage();

  int fd_ = -1;
  std::chrono::nanoseconds timeout_;
  std::string buf_;
  int next_id_ = 1;
};

// "human-monitor-command" with the command line; the monitor's output.
base::Result<std::string> HumanMonitorCommand(QMPClient& client, const std::string& command_line);

}  // namespace tolv::vm::drivers::qemu
