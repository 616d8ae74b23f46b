// The display stream: a WebSocket of the service whose binary messages
// carry the raw bytes of one connection in the guest, both ways. The bytes
// are neither parsed nor changed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/http.h"

namespace tolv::desktop::display {

// The largest page message.
inline constexpr int64_t kStreamReadLimit = int64_t{4} << 20;
// The bytes accepted from the page and not yet written to the guest side.
inline constexpr int64_t kStreamPendingLimit = int64_t{8} << 20;
// Page messages waiting for the guest side.
inline constexpr size_t kStreamQueueChunks = 64;
// How long a page message waits for room in the queue.
inline constexpr auto kStreamEnqueueWait = std::chrono::seconds(3);
// One read of the guest side.
inline constexpr size_t kStreamBuffer = 65536;
// The limit of one send to the page.
inline constexpr auto kStreamSendLimit = std::chrono::seconds(10);
// How long an SSH child's output may drain after it ended.
inline constexpr auto kStreamSSHWaitDelay = std::chrono::seconds(2);

// The log source of the transport.
inline constexpr std::string_view kTransportSource = "display-transport";

// The guest side of one stream: a reader (guest to page), a writer (page
// to guest) and the clean-up of what the caller opened. The clean-up must
// make a read or write in progress return.
// The writer is given every page message queued since its last call, in
// order, to send in one gathered write.
struct GuestSide {
  std::function<base::Result<size_t>(char* buf, size_t n)> read;
  std::function<base::Error(std::span<const std::string_view> parts)> write;
  std::function<void()> cleanup;
};

// The guest side over one connection: reads and gathered writes on it; the
// clean-up runs also_on_cleanup (when given), then closes it.
GuestSide ConnGuestSide(std::shared_ptr<web::Conn> conn, std::function<void()> also_on_cleanup = {});

// What the transport needs of the service.
struct StreamCore {
  // The service's origin: the only Origin the upgrade accepts.
  std::string origin;
  // A log line (level, source, message).
  std::function<void(std::string_view, std::string_view, std::string_view)> log;
  // The SSH client with the guest link's options followed by args.
  std::function<base::Result<proc::Command>(const std::vector<std::string>& args)> ssh_command;
};

// Upgrades r and pumps until the stream is over. Returns only after both
// pump tasks have ended and the clean-up has run (once, also when the
// upgrade failed).
void StreamVNC(const StreamCore& core, web::ResponseWriter& w, web::Request& r, GuestSide guest);

// The transport over an SSH child whose standard output and input are the
// guest side; 502 "无法连接应用画面" when it cannot be started. Returns once
// the child has ended.
void StreamVNCOverSSH(const StreamCore& core, web::ResponseWriter& w, web::Request& r,
                      const std::vector<std::string>& ssh_args);

}  // namespace tolv::desktop::display
