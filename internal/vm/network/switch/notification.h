// Connection notifications: a message when a MAC address is first seen on a
// switch port and when it goes, written as one JSON line to a Unix socket.
// Send never waits; a writer task empties the queue.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/blocking_queue.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::vm::network::notification {

inline constexpr std::string_view kConnectionEstablished = "connection_established";
inline constexpr std::string_view kConnectionClosed = "connection_closed";

struct NotificationMessage {
  std::string notification_type;
  std::string mac_address;  // left out when empty
};

// The message as written: {"notification_type":"...","mac_address":"..."}.
std::string EncodeMessage(const NotificationMessage& msg);

class NotificationSender {
 public:
  // An empty socket path sends nothing.
  explicit NotificationSender(std::string socket, size_t capacity = 100);

  // Queues the message without waiting; a full queue drops it with a
  // warning.
  void Send(std::string_view type, std::string_view mac);
  // Writes queued messages until ctx ends.
  void Start(const base::Context& ctx);

 private:
  base::Error SendToSocket(const NotificationMessage& msg);

  base::BlockingQueue<NotificationMessage> queue_;
  std::string socket_;
};

}  // namespace tolv::vm::network::notification
