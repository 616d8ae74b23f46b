/*
 * Turns connection events into JSON lines on a Unix socket. Send puts a message in a bounded
 * queue, and the task that runs Start takes messages out one at a time and opens a new connection
 * for each. A slow or absent listener therefore costs messages, not the time of the thread that
 * reports them.
 */
#include "internal/vm/network/switch/notification.h"

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/log.h"
#include "internal/foundation/web/dialer.h"

namespace tolv::vm::network::notification {

std::string EncodeMessage(const NotificationMessage& msg) {
  nlohmann::ordered_json j;
  // The ordered variant keeps insertion order, so notification_type comes first in the line.
  j["notification_type"] = msg.notification_type;
  if (!msg.mac_address.empty()) j["mac_address"] = msg.mac_address;
  return j.dump() + "\n";
}

NotificationSender::NotificationSender(std::string socket, size_t capacity)
    : queue_(capacity), socket_(std::move(socket)) {}

void NotificationSender::Send(std::string_view type, std::string_view mac) {
  if (!queue_.TrySend(NotificationMessage{std::string(type), std::string(mac)})) {
    base::log::Warn("unable to send notification");
  }
}

void NotificationSender::Start(const base::Context& ctx) {
  // Closing the queue wakes a Recv that waits on an empty queue when ctx ends.
  auto stop = base::AfterFuncJoined(ctx, [this] { queue_.Close(); });
  while (!ctx.done()) {
    auto msg = queue_.Recv();
    // Messages still queued when ctx ends are not written.
    if (!msg || ctx.done()) break;
    if (base::Error err = SendToSocket(*msg)) {
      base::log::Err("failed to send notification: " + err.message());
    }
  }
  stop();
}

base::Error NotificationSender::SendToSocket(const NotificationMessage& msg) {
  if (socket_.empty()) return {};
  web::UnixDialer dialer;
  auto conn = dialer.Dial(base::Context::Background(), "unix", socket_);
  if (!conn) return base::Wrap(conn.error(), "cannot dial notification socket");
  auto wrote = (*conn)->Write(EncodeMessage(msg));
  base::Error result;
  if (!wrote) result = base::Wrap(wrote.error(), "failed to encode notification");
  (*conn)->Close();
  return result;
}

}  // namespace tolv::vm::network::notification
